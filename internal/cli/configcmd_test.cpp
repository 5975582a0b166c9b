/*
 * Drives the config command end to end through configCmd and checks its exit code, the exact text
 * on both streams, and the saved server file. Run builds a fresh Env for each call, with only the
 * Managed reader set, so a test picks the organization's value by passing a reader. The fixture
 * gives each test its own temporary home and clears the server environment variable first. The
 * last test checks the order in which cmdenv::updateServer picks a server: the saved file, then
 * the signed-in session, then the managed value.
 */
#include "internal/cmdenv/updateserver.h"
#include "internal/cli/configcmd.h"

#include <gtest/gtest.h>

#include <sstream>

#include "internal/buildinfo/buildinfo.h"
#include "internal/cli/handlers.h"
#include "internal/config/config.h"
#include "internal/osfs/osfs.h"
#include "internal/store/store.h"
#include "internal/testsupport/testsupport.h"

namespace cli {
namespace {

// What one configCmd run left behind: its exit code and everything written to standard output and
// standard error.
struct Ran {
  int code;
  std::string out, err;
};

// A reader that ignores the key it is asked for and always answers `value`, never an error; the
// failing reader is written inline where it is needed.
ManagedReader Managed(std::string value) {
  return [value](const std::string&) -> errs::Result<std::string> { return value; };
}

class ConfigCmdTest : public ::testing::Test {
 protected:
  // Keeps the caller's own environment out of resolution; ShowReportsAFailedResolution and
  // ClearServer set this variable on purpose.
  void SetUp() override { env_.Unset("TOLVANE_QUORLIN_SERVER_URL"); }

  // Every call starts from a default Env, so nothing but `managed` carries over between runs in
  // one test.
  Ran Run(const Words& words, ManagedReader managed = Managed("")) {
    std::ostringstream out, err;
    Env env;
    env.Managed = std::move(managed);
    int code = configCmd(ctx::Context::Background(), words, out, err, std::move(env));
    return {code, out.str(), err.str()};
  }
  // The saved-server file's path under this test's temporary home; tests check whether it exists
  // and what it holds.
  std::string SavedFile() { return config::ServerFile().value; }

  testsupport::TempHome home_;
  testsupport::EnvGuard env_;
};

// The top-level usage text, printed for a missing or unknown subcommand and for an option given
// before any subcommand.
const std::string kUsage =
    "usage: config show [--server URL] [--json] | config set-server URL | config clear-server\n";
// The option listing that the show flag set prints; it follows a parse error and is all that -h
// prints.
const std::string kShowOptions =
    "Usage of config show:\n"
    "  -json\n"
    "    \tprint JSON\n"
    "  -server string\n"
    "    \ttolvane server URL (ignored when set by your organization)\n";

// Each bad invocation exits 2, writes nothing to standard output and prints the matching usage
// text; set-server takes exactly one word, so both zero and two words fail.
TEST_F(ConfigCmdTest, UsageErrors) {
  const struct {
    Words words;
    std::string err;
  } cases[] = {
      {{}, kUsage},
      {{"bogus"}, kUsage},
      {{"--json"}, kUsage},
      {{"set-server"}, "usage: config set-server URL (for example https://tolvane.example.com)\n"},
      {{"set-server", "https://a.example", "more"},
       "usage: config set-server URL (for example https://tolvane.example.com)\n"},
      {{"show", "--nope"}, "flag provided but not defined: -nope\n" + kShowOptions},
      {{"show", "--server"}, "flag needs an argument: -server\n" + kShowOptions},
      {{"show", "-h"}, kShowOptions},
  };
  for (const auto& c : cases) {
    Ran r = Run(c.words);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // Checked once, after all cases: no failing run created the saved file.
  EXPECT_FALSE(testsupport::Exists(SavedFile()));
}

TEST_F(ConfigCmdTest, ShowPlainAndJSON) {
  const std::string flavor(buildinfo::Flavor());
  const std::string domain = config::Domain(flavor);
  // The path "/x" is dropped and the host keeps its capital letter, so the origin is shown as
  // given.
  Ran plain = Run({"show", "--server", "https://Flag.example/x"});
  EXPECT_EQ(plain.code, 0);
  EXPECT_EQ(plain.err, "");
  EXPECT_EQ(plain.out, "server:  https://Flag.example\nsource:  flag\nflavor:  " + flavor +
                           "\nmdm:     " + domain + "\n");

  // Device management wins over the option, and says so.
  Ran locked = Run({"show", "-server=https://flag.example", "--json"}, Managed("https://org.example"));
  EXPECT_EQ(locked.code, 0);
  // The JSON members come in a fixed order: server_url, source, locked, mdm_domain, flavor.
  EXPECT_EQ(locked.out, "{\n  \"server_url\": \"https://org.example\",\n  \"source\": \"managed\",\n"
                        "  \"locked\": true,\n  \"mdm_domain\": \"" + domain + "\",\n  \"flavor\": \"" +
                            flavor + "\"\n}\n");
  // Only the first line is compared; with a managed value, the plain output adds the organization
  // note to it.
  Ran locked_plain = Run({"show"}, Managed("https://org.example"));
  EXPECT_EQ(locked_plain.out.substr(0, locked_plain.out.find('\n')),
            "server:  https://org.example (set by your organization)");

  // With no option, no saved file and an empty managed answer, the source is "default" and locked
  // is false; only this substring is checked because the default URL depends on the flavor.
  Ran json = Run({"show", "--json"});
  EXPECT_NE(json.out.find("\"source\": \"default\",\n  \"locked\": false,"), std::string::npos) << json.out;
}

TEST_F(ConfigCmdTest, ShowReportsAFailedResolution) {
  // An http URL in the environment fails resolution, so show exits 1 with nothing on standard
  // output and the error prefixed "env server URL:".
  env_.Set("TOLVANE_QUORLIN_SERVER_URL", "http://plain.example");
  Ran r = Run({"show", "--json"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: env server URL: scheme \"http\" not allowed, use https\n");
  // A reader that fails yields the error prefixed "read managed settings:".
  Ran bad = Run({"show"}, [](const std::string&) -> errs::Result<std::string> {
    return errs::Error::New("defaults broke");
  });
  EXPECT_EQ(bad.err, "error: read managed settings: defaults broke\n");
}

TEST_F(ConfigCmdTest, SetServer) {
  const std::string next = std::string(". Next: ") + std::string(buildinfo::BinaryName()) + " login\n";
  // The spaces around the word are trimmed, the path "/app" is dropped and the port is kept.
  Ran r = Run({"set-server", " https://Org.example:8443/app "});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "This computer now uses https://Org.example:8443" + next);
  EXPECT_EQ(testsupport::ReadFile(SavedFile()), "https://Org.example:8443\n");
  // 43 characters cover "server:  " (9), the 24-character URL (33), the newline (34) and "source:
  // " (43), so the source value itself is not compared.
  EXPECT_EQ(Run({"show"}).out.substr(0, 43), "server:  https://Org.example:8443\nsource:  ");

  // Refused addresses change nothing.
  for (const std::string bad : {"org.example", "http://org.example", "https://u:p@org.example"}) {
    // A missing scheme, http, and a user name with password are each refused with exit 1 and an
    // "error: " line.
    Ran b = Run({"set-server", bad});
    EXPECT_EQ(b.code, 1);
    EXPECT_EQ(b.out, "");
    EXPECT_EQ(b.err.rfind("error: ", 0), 0u) << b.err;
  }
  // The file still holds the earlier good address, so a refused address changes nothing.
  EXPECT_EQ(testsupport::ReadFile(SavedFile()), "https://Org.example:8443\n");
  // With both http and a user name with password, the scheme is the fault reported.
  EXPECT_EQ(Run({"set-server", "http://u:p@org.example"}).err,
            "error: scheme \"http\" not allowed, use https\n");

  // Saved even under device management, with a word that the managed one is used.
  Ran managed = Run({"set-server", "https://mine.example"}, Managed("https://org.example"));
  // The address is written anyway, and the message names both the saved address and the managed
  // one.
  EXPECT_EQ(managed.code, 0);
  EXPECT_EQ(managed.out,
            "Saved https://mine.example, but your organization set https://org.example on this "
            "computer, and that one is used.\n");
  EXPECT_EQ(testsupport::ReadFile(SavedFile()), "https://mine.example\n");
  Ran same = Run({"set-server", "https://org.example"}, Managed("https://org.example"));
  // When the saved address equals the managed one, the ordinary message is printed.
  EXPECT_EQ(same.out, "This computer now uses https://org.example" + next);

  // A blank address removes the saved file.
  Ran blank = Run({"set-server", "  "});
  // An address of only spaces succeeds, prints an empty server in the message, and deletes the
  // file.
  EXPECT_EQ(blank.code, 0);
  EXPECT_EQ(blank.out, "This computer now uses " + next);
  EXPECT_FALSE(testsupport::Exists(SavedFile()));
}

TEST_F(ConfigCmdTest, ClearServer) {
  // Precondition: a saved file exists before the cases run.
  ASSERT_FALSE(config::SaveServer("https://saved.example").err);
  // Words it does not take change nothing.
  Ran words = Run({"clear-server", "ignored", "words"});
  // Extra words exit 2 and name the first one; the saved file is kept.
  EXPECT_EQ(words.code, 2);
  EXPECT_EQ(words.err.rfind("unexpected word \"ignored\"\nUsage of config clear-server:\n", 0), 0u) << words.err;
  EXPECT_TRUE(testsupport::Exists(SavedFile()));
  Ran r = Run({"clear-server"});
  EXPECT_EQ(r.code, 0);
  // The message names the flavor's default server, since nothing else is set.
  EXPECT_EQ(r.out, "Saved server removed. This computer now uses " +
                       config::DefaultServer(buildinfo::Flavor()) + ".\n");
  EXPECT_FALSE(testsupport::Exists(SavedFile()));
  EXPECT_EQ(Run({"clear-server"}).code, 0);  // nothing saved is fine

  // An unusable environment URL does not fail clear-server: the file is still removed, and the
  // message shows an empty server.
  env_.Set("TOLVANE_QUORLIN_SERVER_URL", "bad.example");
  EXPECT_EQ(Run({"clear-server"}).out, "Saved server removed. This computer now uses .\n");

  env_.Set("HOME", "");
  Ran nohome = Run({"clear-server"});
  // With HOME empty the saved file cannot be located, so the command exits 1.
  EXPECT_EQ(nohome.code, 1);
  EXPECT_EQ(nohome.err, "error: $HOME is not defined\n");
}

TEST_F(ConfigCmdTest, UpdateServer) {
  Env env;
  env.Managed = Managed("");
  ASSERT_FALSE(config::SaveServer("https://saved.example").err);
  // With only a saved file, that address is chosen.
  EXPECT_EQ(cmdenv::updateServer(env).value, "https://saved.example");

  store::Session s;
  s.ServerURL = "https://signed-in.example";
  s.GatewayURL = "https://gateway.example";
  s.DeviceKey = "dev-1";
  s.RefreshToken = "refresh";
  // The store folder is created before store::Save, which here gets a null keychain.
  ASSERT_TRUE(osfs::MkdirAll(store::Dir().value, 0700).ok());
  ASSERT_FALSE(store::Save(nullptr, s).err);
  // A saved session's ServerURL beats the saved file.
  EXPECT_EQ(cmdenv::updateServer(env).value, "https://signed-in.example");

  env.Managed = Managed("https://org.example");
  // A managed value beats both.
  EXPECT_EQ(cmdenv::updateServer(env).value, "https://org.example");

  env.Managed = Managed("ftp://org.example");
  // A managed value with a refused scheme is an error rather than a fallback to the session or the
  // file.
  EXPECT_EQ(cmdenv::updateServer(env).err.Text(), "managed ServerUrl: scheme \"ftp\" not allowed, use https");
}

}  // namespace
}  // namespace cli
