/*
 * Exercises the test helpers through what they leave behind: temporary folders that vanish with
 * everything inside, environment and HOME overrides that undo themselves, byte-exact file writes,
 * the security tool that InstallSecurity places under a root folder, the open tool that
 * InstallOpen places on PATH, and Override for plain, atomic, std::function and Seam values.
 * Restoring and cleanup happen in destructors, so each check sits inside or after a scope to see
 * the state before and after it ends. The tool tests run the installed programs through proc::Run
 * or proc::Start and judge them by exit code, output and the files in their state folder.
 */
#include "internal/testsupport/testsupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "internal/format/format.h"
#include "internal/proc/proc.h"
#include "internal/testsupport/override.h"

namespace testsupport {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A missing variable comes back as std::nullopt, so the restore checks below can tell unset apart
// from set to an empty string.
std::optional<std::string> Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::optional<std::string>(v) : std::nullopt;
}

// The folder must be gone after the scope even though a ends with mode 0 and a/b with mode 0500,
// so the destructor has to remove a tree it cannot read or write as left.
TEST(TempDirTest, CreatedAndRemovedWithEverythingInIt) {
  std::string path;
  {
    TempDir d;
    path = d.path();
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // A locked-down folder inside does not stop the removal.
    WriteFile(d.Join("a/b/c.txt"), "x");
    // a/b is locked before a, because once a has mode 0 nothing beneath it can be reached by path.
    ASSERT_EQ(chmod(d.Join("a/b").c_str(), 0500), 0);
    ASSERT_EQ(chmod(d.Join("a").c_str(), 0), 0);
  }
  EXPECT_FALSE(Exists(path));
  TempDir a, b;
  EXPECT_NE(a.path(), b.path());
}

TEST(TempDirTest, HonoursTmpdir) {
  TempDir outer;
  EnvGuard env;
  // TMPDIR ends in a slash while the expected prefix has only one, so TempDir must join the two
  // without doubling the separator.
  env.Set("TMPDIR", outer.path() + "/");
  TempDir inner;
  EXPECT_EQ(inner.path().rfind(outer.path() + "/tolvane-test.", 0), 0u) << inner.path();
}

// Covers the three cases a guard must undo: a variable that had a value, one that did not exist,
// and one it removes.
TEST(EnvGuardTest, RestoresSetAndUnsetVariables) {
  setenv("TS_TEST_SET", "before", 1);
  unsetenv("TS_TEST_NEW");
  setenv("TS_TEST_GONE", "here", 1);
  {
    EnvGuard g;
    g.Set("TS_TEST_SET", "during");
    g.Set("TS_TEST_SET", "again");  // the first saved value is what comes back
    g.Set("TS_TEST_NEW", "new");
    g.Unset("TS_TEST_GONE");
    EXPECT_EQ(Getenv("TS_TEST_SET"), "again");
    EXPECT_EQ(Getenv("TS_TEST_NEW"), "new");
    EXPECT_EQ(Getenv("TS_TEST_GONE"), std::nullopt);
  }
  // Once g is gone, each variable is as it was before g's first change: the old value is back, the
  // added one is unset again, the removed one is present.
  EXPECT_EQ(Getenv("TS_TEST_SET"), "before");
  EXPECT_EQ(Getenv("TS_TEST_NEW"), std::nullopt);
  EXPECT_EQ(Getenv("TS_TEST_GONE"), "here");
  // These were set before the guard existed, so the guard leaves them and the test removes them
  // itself.
  unsetenv("TS_TEST_SET");
  unsetenv("TS_TEST_GONE");
}

// old may be std::nullopt when HOME was unset; afterwards HOME must match exactly that and the
// folder must be gone.
TEST(TempHomeTest, IsHomeWhileItLives) {
  auto old = Getenv("HOME");
  std::string path;
  {
    TempHome home;
    path = home.path();
    EXPECT_EQ(Getenv("HOME"), path);
    EXPECT_TRUE(Exists(path));
  }
  EXPECT_EQ(Getenv("HOME"), old);
  EXPECT_FALSE(Exists(path));
}

TEST(FilesTest, WriteFileMakesParentsAndSetsTheMode) {
  TempDir d;
  std::string p = d.Join("x/y/z.bin");
  // The length argument keeps the embedded NUL, so the round trip checks all four bytes and not
  // just text up to the NUL.
  std::string data("a\0b\n", 4);
  WriteFile(p, data, 0600);
  EXPECT_EQ(ReadFile(p), data);
  struct stat st {};
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The shorter rewrite must leave no tail of the old bytes, and its mode 0755 replaces the 0600
  // set before.
  WriteFile(p, "shorter", 0755);
  EXPECT_EQ(ReadFile(p), "shorter");
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(ReadFile(d.Join("missing")), "");
}

// The security stand-in, driven as the program drives the real tool.
class SecurityStandinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // That variable moves the tool's state elsewhere, so clearing it keeps every call here on the
    // folder SecurityState reports for root_.
    env_.Unset("TOLVANE_STANDIN_STATE");
    InstallSecurity(root_.path());
    tool_ = root_.path() + "/usr/bin/security";
    state_ = SecurityState(root_.path());
  }

  // Input reaches the tool's stdin only when has_stdin is true. A non-zero exit comes back both as
  // out.exit_code and as an error whose text is "exit status N".
  errs::Result<proc::Output> Sec(std::vector<std::string> args, std::string input = "",
                                 bool has_stdin = false) {
    args.insert(args.begin(), tool_);
    proc::Options o;
    o.stdin_data = std::move(input);
    o.has_stdin = has_stdin;
    o.timeout = std::chrono::seconds(60);
    return proc::Run(args, o);
  }
  errs::Result<proc::Output> Find(const std::string& svc, const std::string& acct) {
    return Sec({"find-generic-password", "-s", svc, "-a", acct, "-w"});
  }
  // The log ends in a line feed, so Split leaves an empty last piece; dropping it makes the count
  // equal the number of logged entries.
  std::vector<std::string> LogLines() {
    auto lines = format::Split(ReadFile(state_ + "/security-calls.log"), "\n");
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
  }

  EnvGuard env_;
  TempDir root_;
  std::string tool_, state_;
};

TEST_F(SecurityStandinTest, DefaultKeychainOnAndOff) {
  auto [out, err] = Sec({"default-keychain", "-d", "user"});
  ASSERT_FALSE(err) << err.Text() << out.err;
  EXPECT_EQ(out.out, "    \"" + state_ + "/login.keychain-db\"\n");
  EXPECT_TRUE(Exists(state_ + "/login.keychain-db"));

  // An empty no-keychain file in the state folder turns the same query into a failure with exit 1
  // and nothing on stdout.
  WriteFile(state_ + "/no-keychain", "");
  auto [out2, err2] = Sec({"default-keychain", "-d", "user"});
  EXPECT_EQ(out2.exit_code, 1);
  EXPECT_EQ(out2.out, "");
  EXPECT_THAT(out2.err, HasSubstr("default keychain could not be found"));
}

TEST_F(SecurityStandinTest, StoreFindUpdateDelete) {
  auto [miss, merr] = Find("svc", "acct");
  EXPECT_EQ(miss.exit_code, 44);
  EXPECT_EQ(miss.err,
            "security: SecCopyItemFromKeychain: The specified item could not be found in the "
            "keychain.\n");

  // Quoted words keep their spaces; the quotes themselves are dropped.
  auto [add, aerr] = Sec({"-i"}, "add-generic-password -U -s \"svc\" -a \"acct\" -w \"se cret\"\n", true);
  ASSERT_FALSE(aerr) << aerr.Text() << add.err;
  EXPECT_EQ(Find("svc", "acct").value.out, "se cret\n");
  // SecurityItem reads the store file directly and gives the secret without the line feed that -w
  // output adds.
  EXPECT_EQ(SecurityItem(state_, "svc", "acct"), "se cret");
  // Another account or service is another item.
  EXPECT_EQ(Find("svc", "other").value.exit_code, 44);
  EXPECT_EQ(Find("other", "acct").value.exit_code, 44);

  // -U replaces; without it an existing item is refused.
  EXPECT_FALSE(Sec({"-i"}, "add-generic-password -U -s \"svc\" -a \"acct\" -w \"v2\"\n", true).err);
  EXPECT_EQ(Find("svc", "acct").value.out, "v2\n");
  // Without -U an existing service and account pair is refused with exit 45 and v2 stays stored.
  auto [dup, derr] = Sec({"add-generic-password", "-s", "svc", "-a", "acct", "-w", "v3"});
  EXPECT_EQ(dup.exit_code, 45);
  EXPECT_EQ(SecurityItem(state_, "svc", "acct"), "v2");

  auto [del, delerr] = Sec({"delete-generic-password", "-s", "svc", "-a", "acct"});
  EXPECT_FALSE(delerr) << delerr.Text() << del.err;
  EXPECT_EQ(Find("svc", "acct").value.exit_code, 44);
  // Deleting an item that is already gone exits with 44 too, which proc::Run also reports as an
  // error.
  auto [del2, del2err] = Sec({"delete-generic-password", "-s", "svc", "-a", "acct"});
  EXPECT_EQ(del2.exit_code, 44);
  EXPECT_EQ(del2err.Text(), "exit status 44");
}

TEST_F(SecurityStandinTest, InteractiveLines) {
  struct Case {
    std::string line;
    std::optional<std::string> stored;  // secret of svc/acct afterwards
    int code;
  } cases[] = {
      {"add-generic-password -U -s \"svc\" -a \"acct\" -w \"plain\"", "plain", 0},
      {"add-generic-password -U -s svc -a acct -w bare", "bare", 0},
      {"  add-generic-password   -U -s \"svc\"\t-a \"acct\" -w \"a  b\"  ", "a  b", 0},
      {"add-generic-password -U -s \"svc\" -a \"acct\" -w \"\"", "", 0},
      {"add-generic-password -U -s \"svc\" -a \"acct\" -w \"-s x\"", "-s x", 0},
      {"add-generic-password -U -s \"svc\" -a \"acct\" -w \"open", std::nullopt, 1},
      {"add-generic-password -U -s \"svc\" -a \"acct\"", std::nullopt, 2},
      {"no-such-command", std::nullopt, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Each case starts from an empty store, so stored reflects that one line alone.
    std::remove((state_ + "/security-store.json").c_str());
    auto [out, err] = Sec({"-i"}, c.line + "\n", true);
    EXPECT_EQ(out.exit_code, c.code) << out.err;
    EXPECT_EQ(SecurityItem(state_, "svc", "acct"), c.stored);
  }
  // Several lines run in order; a failed line makes the exit status non-zero.
  std::remove((state_ + "/security-store.json").c_str());
  // The blank line is passed over, the delete of an absent item fails with 44, and the add after
  // it still runs; the overall status is the failed line's.
  auto [out, err] = Sec({"-i"},
                        "add-generic-password -U -s \"s1\" -a \"a\" -w \"one\"\n"
                        "\n"
                        "delete-generic-password -s \"nope\" -a \"a\"\n"
                        "add-generic-password -U -s \"s2\" -a \"a\" -w \"two\"\n",
                        true);
  EXPECT_EQ(out.exit_code, 44);
  EXPECT_EQ(SecurityItem(state_, "s1", "a"), "one");
  EXPECT_EQ(SecurityItem(state_, "s2", "a"), "two");
}

TEST_F(SecurityStandinTest, FailAddSwitch) {
  WriteFile(state_ + "/fail-add", "");
  auto [out, err] = Sec({"-i"}, "add-generic-password -U -s \"svc\" -a \"acct\" -w \"x\"\n", true);
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_EQ(err.Text(), "exit status 1");
  EXPECT_EQ(SecurityItem(state_, "svc", "acct"), std::nullopt);
}

TEST_F(SecurityStandinTest, CallLogSeparatesArgumentsFromInput) {
  errs::Ignore(Sec({"-i"}, "add-generic-password -U -s \"svc\" -a \"acct\" -w \"hunter2\"\n", true));
  errs::Ignore(Sec({"find-generic-password", "-s", "svc", "-a", "acct", "-w"}));
  auto lines = LogLines();
  ASSERT_EQ(lines.size(), 3u);
  // An -i call logs its argv, then one stdin entry per input line without its line feed; words in
  // an argv entry are joined by tabs.
  EXPECT_EQ(lines[0], "argv\t-i");
  EXPECT_EQ(lines[1], "stdin\tadd-generic-password -U -s \"svc\" -a \"acct\" -w \"hunter2\"");
  EXPECT_EQ(lines[2], "argv\tfind-generic-password\t-s\tsvc\t-a\tacct\t-w");
  // The secret went in on stdin, so no argv entry may contain it.
  for (const auto& l : lines) {
    if (l.rfind("argv\t", 0) == 0) {
      EXPECT_THAT(l, Not(HasSubstr("hunter2")));
    }
  }
}

TEST_F(SecurityStandinTest, StateFolderFromTheEnvironmentAndSeededItems) {
  TempDir other;
  PutSecurityItem(other.path(), "svc", "acct", "seeded");
  proc::Options o;
  // env_set reaches this child only, so the tool reads and logs in other while state_ gets no log.
  o.env_set = {"TOLVANE_STANDIN_STATE=" + other.path()};
  auto [out, err] = proc::Run({tool_, "find-generic-password", "-s", "svc", "-a", "acct", "-w"}, o);
  ASSERT_FALSE(err) << err.Text() << out.err;
  EXPECT_EQ(out.out, "seeded\n");
  EXPECT_FALSE(Exists(state_ + "/security-calls.log"));
  EXPECT_TRUE(Exists(other.Join("security-calls.log")));

  // Seeding replaces an existing item rather than adding a second one.
  PutSecurityItem(state_, "svc", "acct", "first");
  PutSecurityItem(state_, "svc", "acct", "second");
  EXPECT_EQ(Find("svc", "acct").value.out, "second\n");
  EXPECT_FALSE(Sec({"delete-generic-password", "-s", "svc", "-a", "acct"}).err);
  EXPECT_EQ(Find("svc", "acct").value.exit_code, 44);
}

TEST(OpenStandinTest, LogsItsArgumentsWhereverItIsFound) {
  TempDir bin;
  InstallOpen(bin.path());
  EnvGuard env;
  // With the log variable cleared, the tool writes open-calls.log into the folder it was installed
  // in.
  env.Unset("TOLVANE_STANDIN_OPEN_LOG");
  // bin comes first so the bare name open resolves to the installed tool; the fallback covers an
  // unset PATH.
  env.Set("PATH", bin.path() + ":" + Getenv("PATH").value_or("/usr/bin:/bin"));
  // Found on PATH by its bare name, so it cannot tell its folder from argv[0].
  auto [out, err] = proc::Run({"open", "https://example.test/a?b=c d"});
  ASSERT_FALSE(err) << err.Text() << out.err;
  ASSERT_FALSE(proc::Run({"open", "-a", "Two Words"}).err);
  EXPECT_EQ(ReadFile(bin.Join("open-calls.log")), "https://example.test/a?b=c d\n-a\tTwo Words\n");

  TempDir logs;
  env.Set("TOLVANE_STANDIN_OPEN_LOG", logs.Join("log"));
  // Start does not wait for the child, so the loop polls the log up to 1000 times at 10 ms, about
  // ten seconds.
  ASSERT_FALSE(proc::Start({"open", "https://x.test/"}));
  std::string got;
  for (int i = 0; i < 1000 && got.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    got = ReadFile(logs.Join("log"));
  }
  EXPECT_EQ(got, "https://x.test/\n");
}

int plainSeam = 1;
std::atomic<int> atomicSeam{2};
std::function<int()> functionSeam = [] { return 3; };

// Override(x, v) saves x and sets v at once; Override(x) only saves, and Set changes the value
// later. Both put the saved value back when their scope ends.
TEST(Override, TheOldValueComesBackAtTheEndOfTheScope) {
  {
    Override plain(plainSeam, 10);
    Override shared(atomicSeam, 20);
    Override fn(functionSeam, [] { return 30; });
    // kept saves the 10 that plain has just set, not the original 1.
    Override kept(plainSeam);
    EXPECT_EQ(plainSeam, 10);
    EXPECT_EQ(atomicSeam, 20);
    EXPECT_EQ(functionSeam(), 30);
    kept.Set(11);
    shared.Set(21);
    EXPECT_EQ(plainSeam, 11);
    EXPECT_EQ(atomicSeam, 21);
  }
  // Destruction runs in reverse: kept puts back 10, then plain puts back 1.
  EXPECT_EQ(plainSeam, 1);
  EXPECT_EQ(atomicSeam, 2);
  EXPECT_EQ(functionSeam(), 3);
}

size_t lengthOf(const std::string& s) { return s.size(); }
constinit platform::Seam<size_t(const std::string&)> lengthSeam{lengthOf};

TEST(Override, AFunctionSeamTakesACapturingReplacementAndGetsItsDefaultBack) {
  EXPECT_EQ(lengthSeam("abc"), 3u);
  {
    size_t extra = 100;
    // The replacement captures extra by reference, so a Seam must hold stateful callables: "abc"
    // gives 3 + 100 = 103.
    Override outer(lengthSeam, [&extra](const std::string& s) { return s.size() + extra; });
    EXPECT_EQ(lengthSeam("abc"), 103u);
    {
      // inner saves outer's replacement, so leaving its scope brings back 103, not lengthOf.
      Override inner(lengthSeam);
      EXPECT_EQ(lengthSeam("abc"), 103u);
      inner.Set([](const std::string&) { return size_t{7}; });
      EXPECT_EQ(lengthSeam("abc"), 7u);
    }
    EXPECT_EQ(lengthSeam("abc"), 103u);
    outer.Set([](const std::string& s) { return s.size() * 2; });
    EXPECT_EQ(lengthSeam("abcd"), 8u);
  }
  EXPECT_EQ(lengthSeam("abcd"), 4u);
}

}  // namespace
}  // namespace testsupport
