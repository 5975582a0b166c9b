/*
 * Tests config's address rules and readers: Normalize's accepted forms and exact error texts, the
 * flavor-dependent domain and default, swapping the saved-address reader while another thread
 * reads, Resolve's precedence with injected managed readers, environment values and saved text,
 * and SaveServer's file contents, permissions and removal under a temporary home. The
 * managed-preference readers run against a defaults tool that testsupport installs into a
 * temporary root and whose calls it records, with platform paths and the user name overridden. The
 * last test tables the words that ManagedBool and ManagedOff accept.
 */
#include "internal/config/config.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/buildinfo/buildinfo.h"
#include "internal/platform/platform.h"
#include "internal/testsupport/testsupport.h"

namespace config {
namespace {

// Each case gives the raw input and either the normalized address or the exact error text; ok
// picks which one is compared, so a changed error message must be changed here too.
TEST(Normalize, Cases) {
  const struct {
    std::string in;
    std::string want;  // the normalized address, or the error text
    bool ok;
  } cases[] = {
      // Accepted: scheme lower-cased, host as typed, port kept, the rest dropped.
      {"  HTTPS://Chat.Example.COM:8443/path/x?q=1#frag \n", "https://Chat.Example.COM:8443", true},
      {"https://example.com/", "https://example.com", true},
      {"https://[::1]:443", "https://[::1]:443", true},
      {"http://localhost", "http://localhost", true},
      {"HTTP://localhost:3000/x", "http://localhost:3000", true},
      {"http://127.0.0.1", "http://127.0.0.1", true},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080", true},
      // Plain http for any other host, even the loopback ones spelled otherwise.
      {"http://example.com", R"(scheme "http" not allowed, use https)", false},
      {"http://LOCALHOST", R"(scheme "http" not allowed, use https)", false},
      {"http://[::1]:8080", R"(scheme "http" not allowed, use https)", false},
      {"ftp://example.com", R"(scheme "ftp" not allowed, use https)", false},
      {"//example.com", R"(scheme "" not allowed, use https)", false},
      // No host.
      {"example.com", "missing host; write it as https://example.com", false},
      {"localhost:8080", "missing host; write it as https://localhost:8080", false},
      {"https://", "missing host", false},
      {"", "missing host", false},
      // Credentials, after the scheme test.
      {"https://user:pw@example.com", "credentials in URL not allowed", false},
      {"https://user@example.com", "credentials in URL not allowed", false},
      {"http://user:pw@example.com", R"(scheme "http" not allowed, use https)", false},
      // The parser's own errors, unwrapped.
      {"https://exa mple.com", R"(parse "https://exa mple.com": invalid character " " in host name)", false},
      {"https://example.com:port", R"(parse "https://example.com:port": invalid port ":port" after host)", false},
      {"https://[::1", R"(parse "https://[::1": missing ']' in host)", false},
  };
  // SCOPED_TRACE labels a failure with its input; an ASSERT failure ends the whole test at that
  // case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto [url, err] = Normalize(c.in);
    if (c.ok) {
      ASSERT_FALSE(err) << err.Text();
      EXPECT_EQ(url, c.want);
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Text(), c.want);
    }
  }
}

// Any flavor other than "staging" maps like prod, as "other" shows; both defaults must differ and
// must pass Normalize as https.
TEST(Domain, FollowsTheFlavor) {
  EXPECT_EQ(Domain("prod"), "ai.tolvane.desktop");
  EXPECT_EQ(Domain("staging"), "ai.tolvane.desktop.staging");
  EXPECT_EQ(Domain("other"), "ai.tolvane.desktop");
  EXPECT_NE(DefaultServer("prod"), DefaultServer("staging"));
  for (auto f : {"prod", "staging"}) {
    auto [url, err] = Normalize(DefaultServer(f));
    EXPECT_FALSE(err);
    EXPECT_EQ(url.rfind("https://", 0), 0u);
  }
}

// Tests replace the saved address while other threads resolve.
TEST(SavedServerTest, ReplacedWhileAnotherThreadReads) {
  // One thread calls savedServer without pause while the main thread installs and removes 2000
  // readers; every answer must be empty or start with https, which a half-replaced reader would
  // break.
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      std::string got = savedServer();
      EXPECT_TRUE(got.empty() || got.rfind("https://", 0) == 0) << got;
    }
  });
  for (int i = 0; i < 2000; ++i) {
    std::string text = "https://org" + std::to_string(i) + ".example";
    // The object is destroyed at the end of each loop pass, restoring the previous reader, so
    // installs and removals alternate.
    ScopedSavedServer s([text] { return text; });
    std::this_thread::yield();
  }
  stop = true;
  reader.join();
}

// Unsets the address variable and installs a reader that returns saved_text_, so no Resolve case
// reads the real saved file; TearDown removes it.
class ResolveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Unset("TOLVANE_QUORLIN_SERVER_URL");
    // The lambda reads saved_text_ at call time, so each case only has to set the member before
    // calling Resolve.
    saved_ = std::make_unique<ScopedSavedServer>([this] { return saved_text_; });
  }
  void TearDown() override { saved_.reset(); }

  testsupport::EnvGuard env_;
  std::string saved_text_;
  std::unique_ptr<ScopedSavedServer> saved_;
};

// Builds a reader that returns value, or err when set, and checks that it is asked for this
// build's domain.
ManagedReader Managed(std::string value, errs::Error err = {}) {
  return [value, err](const std::string& domain) -> errs::Result<std::string> {
    EXPECT_EQ(domain, Domain(buildinfo::Flavor()));
    if (err) return err;
    return value;
  };
}

// Each row gives a managed reader, flag, environment and saved text, then either the expected
// address and source or the expected error text.
TEST_F(ResolveTest, Precedence) {
  const struct {
    std::string name;
    ManagedReader managed;
    std::string flag, env, saved;
    std::string url, source, err;
  } cases[] = {
      {"managed wins", Managed(" https://m.example/x "), "https://f.example", "https://e.example",
       "https://s.example", "https://m.example", "managed"},
      {"blank managed is unset", Managed(" \t"), "https://f.example", "", "", "https://f.example", "flag"},
      {"no reader", nullptr, "https://f.example", "", "", "https://f.example", "flag"},
      {"env", Managed(""), "", "https://e.example", "https://s.example", "https://e.example", "env"},
      {"blank flag", Managed(""), "  ", "https://e.example", "", "https://e.example", "env"},
      {"saved", Managed(""), "", "", "https://s.example", "https://s.example", "saved"},
      {"default", Managed(""), "", "", "", DefaultServer(buildinfo::Flavor()), "default"},
      {"reader fails", Managed("", errs::Error::New("boom")), "https://f.example", "", "", "", "",
       "read managed settings: boom"},
      {"bad managed", Managed("http://m.example"), "https://f.example", "", "", "", "",
       R"(managed ServerUrl: scheme "http" not allowed, use https)"},
      {"bad flag", Managed(""), "f.example", "https://e.example", "", "", "", "flag server URL: missing host; write it as https://f.example"},
      {"bad env, good saved", Managed(""), "", "e.example", "https://s.example", "", "",
       "env server URL: missing host; write it as https://e.example"},
      {"bad saved", Managed(""), "", "", "ftp://s.example", "", "",
       R"(saved server URL: scheme "ftp" not allowed, use https)"},
  };
  // The variable is set or unset on every row so that no value carries over from the previous row.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.env.empty()) {
      env_.Unset("TOLVANE_QUORLIN_SERVER_URL");
    } else {
      env_.Set("TOLVANE_QUORLIN_SERVER_URL", c.env);
    }
    saved_text_ = c.saved;
    auto [r, err] = Resolve(c.flag, c.managed);
    // Both fields are checked before the error branch because a failed result carries them too.
    EXPECT_EQ(r.MDMDomain, Domain(buildinfo::Flavor()));
    EXPECT_EQ(r.Flavor, std::string(buildinfo::Flavor()));
    // On failure the result has no address or source and is not locked.
    if (!c.err.empty()) {
      EXPECT_EQ(err.Text(), c.err);
      EXPECT_EQ(r.ServerURL, "");
      EXPECT_EQ(r.Source, "");
      EXPECT_FALSE(r.Locked);
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(r.ServerURL, c.url);
    EXPECT_EQ(r.Source, c.source);
    // Locked holds exactly when the address came from device management.
    EXPECT_EQ(r.Locked, c.source == "managed");
  }
}

// With the staging flavor and a temporary home, the domain asked, the default address, the
// folder's program name and ManagedBool's domain all follow staging.
TEST_F(ResolveTest, StagingBuildsUseTheirOwnDomainDefaultAndFolder) {
  buildinfo::ScopedFlavor staging("staging");
  testsupport::TempHome home;
  std::string asked;
  auto [r, err] = Resolve("", [&](const std::string& domain) -> errs::Result<std::string> {
    asked = domain;
    return std::string();
  });
  ASSERT_FALSE(err);
  EXPECT_EQ(asked, "ai.tolvane.desktop.staging");
  EXPECT_EQ(r.MDMDomain, "ai.tolvane.desktop.staging");
  EXPECT_EQ(r.Flavor, "staging");
  EXPECT_EQ(r.ServerURL, DefaultServer("staging"));
  EXPECT_EQ(r.Source, "default");
  EXPECT_EQ(ServerFile().value, home.path() + "/Library/Application Support/tolvane-quorlin-staging/server-url");
  KeyReader read = [&](const std::string& domain, const std::string&) -> errs::Result<std::string> {
    asked = domain;
    return std::string("yes");
  };
  EXPECT_TRUE(ManagedBool(read, "QuorlinAutoSetup"));
  EXPECT_EQ(asked, "ai.tolvane.desktop.staging");
}

// Is matches although the text is wrapped as "read managed settings: boom", so the original error
// is kept as the cause.
TEST_F(ResolveTest, ReaderErrorIsWrapped) {
  const errs::Error boom = errs::Error::New("boom");
  auto [r, err] = Resolve("", Managed("", boom));
  EXPECT_TRUE(err.Is(boom));
}

// Path builds the expected file location independently of ServerFile, so the test catches a change
// to either.
class SaveTest : public ::testing::Test {
 protected:
  testsupport::TempHome home_;
  std::string Path() { return home_.path() + "/Library/Application Support/" + std::string(buildinfo::BinaryName()) + "/server-url"; }
};

// Checks trimming, the dropped path, query and fragment, the kept case and port, the trailing
// newline, mode 0600 on the file and 0700 on its folder, and that savedServer reads the address
// back.
TEST_F(SaveTest, SavesTheNormalizedAddressPrivately) {
  auto [file, ferr] = ServerFile();
  ASSERT_FALSE(ferr);
  EXPECT_EQ(file, Path());
  auto [url, err] = SaveServer("  https://Org.Example:444/app?x#y ");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(url, "https://Org.Example:444");
  EXPECT_EQ(testsupport::ReadFile(Path()), "https://Org.Example:444\n");
  struct stat st {};
  ASSERT_EQ(stat(Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(home_.Join("Library/Application Support/" + std::string(buildinfo::BinaryName())).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(savedServer(), "https://Org.Example:444");
}

// The rejected address gives an error and an empty result, and the earlier file keeps its content.
TEST_F(SaveTest, BadAddressLeavesTheFileAlone) {
  ASSERT_FALSE(SaveServer("https://good.example").err);
  auto [url, err] = SaveServer("https://user:pw@bad.example");
  EXPECT_EQ(err.Text(), "credentials in URL not allowed");
  EXPECT_EQ(url, "");
  EXPECT_EQ(testsupport::ReadFile(Path()), "https://good.example\n");
}

// A blank save removes the file, and a second blank save on the missing file still succeeds.
TEST_F(SaveTest, BlankRemovesAndMissingIsFine) {
  ASSERT_FALSE(SaveServer("https://good.example").err);
  auto [url, err] = SaveServer("  ");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(url, "");
  EXPECT_FALSE(testsupport::Exists(Path()));
  EXPECT_EQ(savedServer(), "");
  EXPECT_FALSE(SaveServer("").err);
}

// A saved file that cannot be read (a FIFO, a link to a device, a huge
// file) reads as not saved, at once and without reading it whole.
TEST_F(SaveTest, UnreadableSavedFileReadsAsNotSaved) {
  // Each step replaces the saved file with something unreadable: a FIFO, a link to /dev/zero and a
  // sparse file; opening the FIFO for reading with no writer could block, and reading the other
  // two whole could take long.
  ASSERT_FALSE(SaveServer("https://good.example").err);
  ASSERT_EQ(unlink(Path().c_str()), 0);
  ASSERT_EQ(mkfifo(Path().c_str(), 0600), 0);
  EXPECT_EQ(savedServer(), "");
  ASSERT_EQ(unlink(Path().c_str()), 0);
  ASSERT_EQ(symlink("/dev/zero", Path().c_str()), 0);
  EXPECT_EQ(savedServer(), "");
  ASSERT_EQ(unlink(Path().c_str()), 0);
  int fd = open(Path().c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  // 100 << 20 is 104857600 bytes, set by truncation so no data is written; its size alone must
  // make it read as not saved.
  ASSERT_EQ(ftruncate(fd, 100 << 20), 0);  // 100 MB, sparse
  close(fd);
  EXPECT_EQ(savedServer(), "");
}

// An empty HOME counts as unset: saving fails with the message and savedServer gives "".
TEST(SaveNoHome, FailsWithoutAHome) {
  testsupport::EnvGuard env;
  env.Set("HOME", "");
  EXPECT_EQ(SaveServer("https://x.example").err.Text(), "$HOME is not defined");
  EXPECT_EQ(savedServer(), "");
}

// InstallDefaults puts a recording defaults tool under root_, and the overrides point platform
// paths at root_ with a fixed user name.
class ManagedTest : public ::testing::Test {
 protected:
  void SetUp() override { testsupport::InstallDefaults(root_.path()); }
  std::string Calls() { return testsupport::DefaultsCalls(root_.path()); }
  std::string Base() { return root_.path() + "/Library/Managed Preferences"; }

  testsupport::TempDir root_;
  platform::ScopedOverrides over_{{.root = root_.path(), .user = "ada"}};
};

// The person's file answers, and Calls shows a single run for that file because the first success
// returns.
TEST_F(ManagedTest, PersonsFileWinsOverTheComputers) {
  testsupport::WriteManagedPlist(root_.path(), "ada", "ai.tolvane.desktop",
                                 "<key>ServerUrl</key><string>  https://person.example  </string>");
  testsupport::WriteManagedPlist(root_.path(), "", "ai.tolvane.desktop",
                                 "<key>ServerUrl</key><string>https://machine.example</string>"
                                 "<key>QuorlinAutoSetup</key><true/>");
  auto [v, err] = ReadManaged("ai.tolvane.desktop");
  EXPECT_FALSE(err);
  EXPECT_EQ(v, "https://person.example");
  EXPECT_EQ(Calls(), "read\t" + Base() + "/ada/ai.tolvane.desktop\tServerUrl\n");
  // The person's file lacks this key, so the computer's answers.
  EXPECT_EQ(ReadManagedKey("ai.tolvane.desktop", "QuorlinAutoSetup").value, "1");
}

// With no files the tool never runs; a file that lacks the key gives "" without an error, while a
// key that exists is read.
TEST_F(ManagedTest, MissingFilesAreNotReadAndMissingKeysAreEmpty) {
  auto [v, err] = ReadManagedKey("ai.tolvane.desktop", "ServerUrl");
  EXPECT_FALSE(err);
  EXPECT_EQ(v, "");
  EXPECT_EQ(Calls(), "");  // nothing ran: neither file exists

  testsupport::WriteManagedPlist(root_.path(), "", "ai.tolvane.desktop", "<key>Other</key><integer>3</integer>");
  auto [v2, err2] = ReadManagedKey("ai.tolvane.desktop", "ServerUrl");
  EXPECT_FALSE(err2);
  EXPECT_EQ(v2, "");
  EXPECT_EQ(ReadManagedKey("ai.tolvane.desktop", "Other").value, "3");
}

// With the tool removed, the failed run is skipped like a missing key, so the result is "" and no
// error.
TEST_F(ManagedTest, WithoutTheToolEverythingIsUnset) {
  testsupport::WriteManagedPlist(root_.path(), "", "ai.tolvane.desktop",
                                 "<key>ServerUrl</key><string>https://machine.example</string>");
  ASSERT_EQ(::unlink((root_.path() + "/usr/bin/defaults").c_str()), 0);
  auto [v, err] = ReadManaged("ai.tolvane.desktop");
  EXPECT_FALSE(err);
  EXPECT_EQ(v, "");
}

// nullopt makes the reader fail; only the listed words turn on or off, and empty, unknown or
// failed reads are neither.
TEST(ManagedWords, BoolAndOff) {
  const struct {
    std::optional<std::string> value;  // nullopt: the reader fails
    bool on, off;
  } cases[] = {
      {"1", true, false},     {"yes", true, false},   {"TRUE ", true, false}, {" True\n", true, false},
      {"0", false, true},     {"no", false, true},    {"FALSE", false, true}, {"", false, false},
      {"maybe", false, false}, {"2", false, false},   {std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<error>"));
    std::string asked;
    KeyReader read = [&](const std::string& domain, const std::string& key) -> errs::Result<std::string> {
      asked = domain + " " + key;
      if (!c.value) return errs::Error::New("unreadable");
      return *c.value;
    };
    EXPECT_EQ(ManagedBool(read, "QuorlinAutoSetup"), c.on);
    // Shows that the key is passed through unchanged with this build's domain.
    EXPECT_EQ(asked, Domain(buildinfo::Flavor()) + " QuorlinAutoSetup");
    EXPECT_EQ(ManagedOff(read, "QuorlinAutoUpdate"), c.off);
  }
  // A null reader is neither on nor off.
  EXPECT_FALSE(ManagedBool(nullptr, "QuorlinAutoSetup"));
  EXPECT_FALSE(ManagedOff(nullptr, "QuorlinAutoUpdate"));
}

}  // namespace
}  // namespace config
