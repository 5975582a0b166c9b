/*
 * Tests the session store against a temporary home and a temporary root, where a scripted security
 * tool logs each call it gets. Each test runs SetUp first: it installs that tool, points the
 * platform overrides at the root, and caches the store folder. The tests then check several
 * things. Save and Load round-trip the session with and without a keychain. The refresh token goes
 * to the keychain only when the value can be stored there, and only through standard input. Peek
 * reads the file without asking the keychain. Clear removes session.json before it deletes the
 * keychain item. Files that are not regular files, device keys, secret-file permissions and the
 * lazy KeychainRef probe are checked too.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <vector>

#include "internal/atomicfile/atomicfile.h"
#include <sys/stat.h>

#include "internal/format/format.h"
#include "internal/osfs/osfs.h"
#include "internal/platform/platform.h"
#include "internal/store/store.h"
#include "internal/testsupport/testsupport.h"

namespace store {
namespace {

// Every test gets fresh temporary folders and overrides, so no test sees another's session, device
// key or security log.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Installs the security tool before the overrides are built, so the first keychain call of any
    // test finds it.
    testsupport::InstallSecurity(root_.path());
    over_ = std::make_unique<platform::ScopedOverrides>(platform::Overrides{.root = root_.path()});
    // Cached once, while HOME still points at home_; a test that unsets HOME later still has the
    // folder.
    dir_ = Dir().value;
  }
  std::string File(const std::string& name) { return dir_ + "/" + name; }
  std::string SecurityLog() {
    // The tool appends one line per call to this log; tests compare copies of it to prove whether
    // the keychain was asked and what it was given.
    return testsupport::ReadFile(testsupport::SecurityState(root_.path()) + "/security-calls.log");
  }
  Session Sample() {
    Session s;
    // Every field is set, so that a round trip shows which fields go to the file and which go to
    // the keychain.
    s.GatewayURL = "https://gw.example.com";
    s.ServerURL = "https://app.example.com";
    s.DeviceKey = "qv_AAAAAAAAAAAAAAAAAAAAAAAA";
    s.AccessToken = "at-1";
    // The 500 comes back as the seventh fractional digit (.0000005) in the saved JSON, so
    // sub-microsecond precision must survive a save and a load.
    s.AccessExpiry = timeutil::FromUnix(1765843200, 500);
    s.RefreshToken = "rt-secret";
    return s;
  }

  testsupport::TempHome home_;
  testsupport::TempDir root_;
  // Declared after home_ and root_, so it is destroyed first: the overrides are undone before the
  // temporary folders go.
  std::unique_ptr<platform::ScopedOverrides> over_;
  std::string dir_;
};

TEST_F(StoreTest, DirIsUnderApplicationSupport) {
  EXPECT_EQ(dir_, home_.path() + "/Library/Application Support/tolvane-quorlin");
  testsupport::EnvGuard env;
  env.Unset("HOME");
  // EnvGuard puts HOME back when the test ends, so only this check sees it unset.
  EXPECT_TRUE(Dir().err);
}

TEST_F(StoreTest, SaveWithoutKeychainKeepsTokenInFile) {
  // A null keychain means the refresh token cannot go anywhere but the file, so kept must be
  // false.
  auto [kept, err] = Save(nullptr, Sample());
  ASSERT_FALSE(err);
  EXPECT_FALSE(kept);
  // The folder is owner-only (0700) and the file owner-read/write (0600), because the file holds
  // the refresh token in this mode.
  EXPECT_EQ(osfs::Stat(dir_).value.Perm(), 0700u);
  EXPECT_EQ(osfs::Stat(File("session.json")).value.Perm(), 0600u);
  EXPECT_EQ(testsupport::ReadFile(File("session.json")),
            "{\n"
            "  \"gateway_url\": \"https://gw.example.com\",\n"
            "  \"server_url\": \"https://app.example.com\",\n"
            "  \"device_key\": \"qv_AAAAAAAAAAAAAAAAAAAAAAAA\",\n"
            "  \"access_token\": \"at-1\",\n"
            "  \"access_expiry\": \"2025-12-16T00:00:00.0000005Z\",\n"
            "  \"refresh_token\": \"rt-secret\"\n"
            "}");
  // Loading with no keychain must read the token straight from the file written above.
  auto [s, lerr] = Load(nullptr);
  ASSERT_FALSE(lerr);
  EXPECT_EQ(s.RefreshToken, "rt-secret");
  EXPECT_TRUE(s.AccessExpiry.Equal(Sample().AccessExpiry));
}

TEST_F(StoreTest, KeychainHoldsTheRefreshToken) {
  auto kc = OS();
  ASSERT_TRUE(kc);
  auto [kept, err] = Save(kc.get(), Sample());
  ASSERT_FALSE(err);
  // kept true means the keychain took the token, so the file must not name refresh_token at all.
  EXPECT_TRUE(kept);
  EXPECT_EQ(testsupport::ReadFile(File("session.json")).find("refresh_token"), std::string::npos);
  EXPECT_EQ(Load(kc.get()).value.RefreshToken, "rt-secret");
  // Without the keychain the file alone is not a sign-in.
  EXPECT_TRUE(Load(nullptr).err.Is(ErrNotSignedIn));
  // The secret went through standard input, never the argument list.
  std::string log = SecurityLog();
  // Lines that start with "stdin\t" record what was piped to the tool; every other line is an
  // argument list, and none of them may contain the secret.
  for (const auto& line : format::Split(log, "\n")) {
    if (line.rfind("stdin\t", 0) == 0) continue;
    EXPECT_EQ(line.find("rt-secret"), std::string::npos) << line;
  }
  // -U asks the tool to update an existing item rather than fail on a duplicate.
  EXPECT_NE(log.find("stdin\tadd-generic-password -U -s \"tolvane-quorlin\" -a "
                     "\"qv_AAAAAAAAAAAAAAAAAAAAAAAA\" -w \"rt-secret\""),
            std::string::npos)
      << log;
}

TEST_F(StoreTest, PeekReadsTheFileWithoutTheSecret) {
  // Before any Save there is no file, so Peek reports not signed in rather than an empty session.
  EXPECT_TRUE(Peek().err.Is(ErrNotSignedIn));
  auto kc = OS();
  ASSERT_TRUE(kc);
  ASSERT_TRUE(Save(kc.get(), Sample()).value);
  // The log is taken after Save, so any keychain call Peek made would show up as a difference
  // below.
  const std::string log = SecurityLog();
  auto [s, err] = Peek();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(s.DeviceKey, Sample().DeviceKey);
  EXPECT_EQ(s.GatewayURL, Sample().GatewayURL);
  // Peek never fills RefreshToken, even though the keychain holds one.
  EXPECT_EQ(s.RefreshToken, "");
  EXPECT_EQ(SecurityLog(), log);  // the keychain was not asked
  // Clear removes the file, so Peek goes back to not signed in.
  ASSERT_FALSE(Clear(kc.get(), Sample().DeviceKey));
  EXPECT_TRUE(Peek().err.Is(ErrNotSignedIn));
}

TEST_F(StoreTest, UnstorableSecretStaysInFile) {
  auto kc = OS();
  ASSERT_TRUE(kc);
  // The last ones would change on their way: a NUL cuts the line short, and
  // Get trims what it reads back.
  const std::vector<std::string> bads = {"a\\b", "a\"b", "a\nb", "a\rb",
                                         std::string("a\0b", 3), " rt", "rt\t"};
  for (const std::string& bad : bads) {
    EXPECT_EQ(kc->Set("acct", bad).Text(), "value not storable");
    ASSERT_TRUE(Save(kc.get(), Sample()).value);  // an older token in the keychain
    Session s = Sample();
    s.RefreshToken = bad;
    auto [kept, err] = Save(kc.get(), s);
    ASSERT_FALSE(err);
    EXPECT_FALSE(kept);
    // Load must return the file's token, not the older one that the first Save left in the
    // keychain.
    EXPECT_EQ(Load(kc.get()).value.RefreshToken, bad);
    // Falling back to the file must still leave it owner-only.
    EXPECT_EQ(osfs::Stat(File("session.json")).value.Perm(), 0600u);
  }
}

TEST_F(StoreTest, MoveToKeychainEmptiesTheFileCopy) {
  ASSERT_FALSE(Save(nullptr, Sample()).err);
  auto kc = OS();
  ASSERT_TRUE(kc);
  // The file starts with the token, since Save had no keychain; moving it leaves the file without
  // the field and the keychain with the value.
  ASSERT_FALSE(MoveToKeychain(kc.get()));
  EXPECT_EQ(testsupport::ReadFile(File("session.json")).find("refresh_token"), std::string::npos);
  EXPECT_EQ(Load(kc.get()).value.RefreshToken, "rt-secret");
  // With no keychain there is nowhere to move the token, and that is not an error.
  EXPECT_FALSE(MoveToKeychain(nullptr));
}

TEST_F(StoreTest, NoDefaultKeychain) {
  // An empty marker file under the tool's state folder makes the tool report that no default
  // keychain exists, so OS() returns an empty pointer.
  testsupport::WriteFile(testsupport::SecurityState(root_.path()) + "/no-keychain", "");
  EXPECT_FALSE(OS());
}

TEST_F(StoreTest, LoadFailures) {
  // With no file at all, Load reports not signed in before it tries to parse anything.
  EXPECT_TRUE(Load(nullptr).err.Is(ErrNotSignedIn));
  ASSERT_FALSE(osfs::MkdirAll(dir_, 0700));
  struct Case {
    std::string content, want;
  } cases[] = {
      {"{", "read session: unexpected end of JSON input"},
      {"", "read session: unexpected end of JSON input"},
      {"[1]", "read session: json: cannot unmarshal array into Session (an object)"},
      {"{\"gateway_url\": 5}",
       "read session: json: cannot unmarshal number into field Session.gateway_url (a string)"},
      {"{\"device_key\":\"k\"}", "not signed in; run login"},
      {"{\"refresh_token\":\"\xff\"}", ""},
  };
  for (const auto& c : cases) {
    testsupport::WriteFile(File("session.json"), c.content, 0600);
    auto [s, err] = Load(nullptr);
    EXPECT_EQ(err.Text(), c.want) << c.content;
  }
  // 100000 nested arrays must be refused, not followed until the stack runs out.
  std::string deep(100000, '[');
  testsupport::WriteFile(File("session.json"), deep, 0600);
  EXPECT_TRUE(Load(nullptr).err);
  // A huge but valid file still reads.
  std::string huge = "{\"email\":\"" + std::string(16 << 20, 'x') + "\",\"refresh_token\":\"r\"}";
  testsupport::WriteFile(File("session.json"), huge, 0600);
  auto [s, err] = Load(nullptr);
  EXPECT_FALSE(err);
  EXPECT_EQ(s.Email.size(), 16u << 20);
}

// Get always fails with ErrNoKeychain and Set always succeeds; only Delete's result can be set,
// through del.
class FakeKeychain : public Keychain {
 public:
  errs::Error del;
  errs::Error Delete(const std::string&) override { return del; }
  errs::Result<std::string> Get(const std::string&) override { return ErrNoKeychain; }
  errs::Error Set(const std::string&, const std::string&) override { return {}; }
};

TEST_F(StoreTest, ClearRemovesFileAndItem) {
  auto kc = OS();
  ASSERT_FALSE(Save(kc.get(), Sample()).err);
  ASSERT_FALSE(Clear(kc.get(), Sample().DeviceKey));
  EXPECT_FALSE(osfs::Exists(File("session.json")));
  // Already gone from the keychain (exit status 44) and from disk: fine.
  EXPECT_TRUE(kc->Delete(Sample().DeviceKey).Is(ErrNotInKeychain));
  // Clear treats an item already gone, and a file already gone, as success.
  EXPECT_FALSE(Clear(kc.get(), Sample().DeviceKey));

  FakeKeychain fake;
  fake.del = errs::Error::New("exit status 1");
  ASSERT_FALSE(Save(nullptr, Sample()).err);
  // Save had no keychain, so the file exists; the fake then fails the deletion.
  errs::Error err = Clear(&fake, "k");
  // Clear adds its own prefix and wraps the keychain's error, so callers can still match it with
  // Is.
  EXPECT_EQ(err.Text(), "the keychain kept the sign-in: exit status 1");
  EXPECT_TRUE(err.Is(fake.del));
  // The file goes even when the keychain refuses, because it is removed first.
  EXPECT_FALSE(osfs::Exists(File("session.json")));
}

// session.json goes before the keychain item, whatever stands at its name:
// a sign-out killed between the two leaves an item that signs nobody in,
// never an access token that `token` still hands out.
TEST_F(StoreTest, ClearRemovesTheSessionFileBeforeTheItem) {
  // Delete records whether anything stood at session.json at that moment; Lstat is used, so a
  // dangling link still counts as present.
  struct Watching : FakeKeychain {
    std::string file;
    std::vector<bool> sessionAtDelete;
    errs::Error Delete(const std::string&) override {
      sessionAtDelete.push_back(osfs::Lstat(file).ok());
      return del;
    }
  };
  struct Case {
    std::string name;
    std::function<void(const std::string&)> plant;
    // A folder with content cannot be removed as a file, so Clear must fail and leave it.
    bool cleared;  // else Clear fails and session.json stays
  } cases[] = {
      {"a session file", [this](const std::string&) { ASSERT_FALSE(Save(nullptr, Sample()).err); }, true},
      {"a link to nothing",
       [](const std::string& p) { ASSERT_EQ(symlink("/nowhere/session.json", p.c_str()), 0); }, true},
      {"nothing", [](const std::string&) {}, true},
      {"a folder with something in it",
       [](const std::string& p) { ASSERT_FALSE(osfs::MkdirAll(p + "/inside", 0700)); }, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_FALSE(osfs::MkdirAll(dir_, 0700));
    Watching kc;
    kc.file = File("session.json");
    tc.plant(kc.file);
    errs::Error err = Clear(&kc, "k");
    EXPECT_EQ(!err, tc.cleared) << err.Text();
    // Lstat, not Stat: a symlink left behind to a missing target must count as still there.
    EXPECT_EQ(osfs::Lstat(kc.file).ok(), !tc.cleared);
    // The item is asked to go in every case, after the file.
    EXPECT_EQ(kc.sessionAtDelete, std::vector<bool>{!tc.cleared});
    // Each case starts from an empty store folder, so one case's planted entry cannot affect the
    // next.
    ASSERT_FALSE(osfs::RemoveAll(dir_));
  }
}

// A state file that is not a regular file is unreadable, at once: the
// session is an error, the device key is made anew.
TEST_F(StoreTest, StateFilesThatAreNotRegularFiles) {
  ASSERT_FALSE(osfs::MkdirAll(dir_, 0700));
  // A FIFO at session.json must be refused as not regular rather than opened as a session.
  ASSERT_EQ(mkfifo(File("session.json").c_str(), 0600), 0);
  auto [s, err] = Load(nullptr);
  EXPECT_TRUE(err.Is(atomicfile::ErrNotRegular)) << err.Text();
  // MoveToKeychain reports no error when the session file is a FIFO.
  EXPECT_FALSE(MoveToKeychain(OS().get()));
  ASSERT_EQ(symlink("/dev/zero", File("device-key").c_str()), 0);
  // A symlink to a device is not used as a key; a new key is made and written in its place.
  EXPECT_EQ(DeviceKey([] { return std::string("qv_new"); }).value, "qv_new");
  // What was a symlink is now a regular file holding the new key.
  EXPECT_EQ(testsupport::ReadFile(File("device-key")), "qv_new");
}

TEST_F(StoreTest, DeviceKeyMadeOnceAndKeptVerbatim) {
  int made = 0;
  auto make = [&] {
    ++made;
    return std::string("qv_new");
  };
  EXPECT_EQ(DeviceKey(make).value, "qv_new");
  EXPECT_EQ(DeviceKey(make).value, "qv_new");
  // The second call reads the stored key, so make runs once.
  EXPECT_EQ(made, 1);
  EXPECT_EQ(osfs::Stat(File("device-key")).value.Perm(), 0600u);
  testsupport::WriteFile(File("device-key"), "qv_old\n", 0600);
  // The stored key is returned byte for byte, trailing newline included.
  EXPECT_EQ(DeviceKey(make).value, "qv_old\n");
  testsupport::WriteFile(File("device-key"), "", 0600);
  // An empty key file counts as no key, so a new one is made.
  EXPECT_EQ(DeviceKey(make).value, "qv_new");
}

TEST_F(StoreTest, SecretFilesAreForcedPrivate) {
  ASSERT_FALSE(osfs::MkdirAll(dir_, 0700));
  testsupport::WriteFile(File("state.json"), "old", 0644);
  ASSERT_FALSE(WriteSecretFile(File("state.json"), "new"));
  // The old 0644 file comes back as 0600, so an existing loose mode is not kept.
  EXPECT_EQ(osfs::Stat(File("state.json")).value.Perm(), 0600u);
  EXPECT_EQ(testsupport::ReadFile(File("state.json")), "new");
  // A missing parent folder is reported as ErrNotExist; it is not created.
  EXPECT_TRUE(WriteSecretFile(File("missing/x"), "x").Is(osfs::ErrNotExist));
}

TEST_F(StoreTest, LazyKeychainProbesOnce) {
  int probes = 0;
  // The lambda counts probes and returns an empty keychain, standing for a machine with none.
  KeychainRef ref = KeychainRef::Lazy([&] {
    ++probes;
    return std::shared_ptr<Keychain>();
  });
  KeychainRef copy = ref;
  // Neither building the ref nor copying it probes.
  EXPECT_EQ(probes, 0);
  EXPECT_FALSE(ref);
  EXPECT_FALSE(copy);
  // Testing the original and the copy probes once, so the copy shares the probe's result.
  EXPECT_EQ(probes, 1);
  EXPECT_FALSE(KeychainRef());
  EXPECT_TRUE(KeychainRef(std::make_shared<FakeKeychain>()));
}

}  // namespace
}  // namespace store
