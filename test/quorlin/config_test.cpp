// The built program's config command: the saved server, its JSON form and
// where the address in use comes from, with device management read through
// the stand-in defaults tool.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/buildinfo/buildinfo.h"
#include "internal/config/config.h"
#include "quorlin_e2e.h"
#include "test/gateway/fixture.h"
#include "internal/testsupport/testsupport.h"

namespace e2e {
namespace {

std::string UserName() {
  struct passwd* pw = getpwuid(getuid());
  return pw != nullptr && pw->pw_name != nullptr ? pw->pw_name : "";
}

class ConfigE2E : public GatewayTest {
 protected:
  ConfigE2E() : GatewayTest(Standins::kNone) {}
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(GatewayTest::SetUp());
    testsupport::InstallDefaults(q_.root());
  }

  std::string Saved() { return testsupport::ReadFile(q_.StateDir() + "/server-url"); }
  std::string Show(const std::string& url, const std::string& source, bool locked = false) {
    return "server:  " + url + (locked ? " (set by your organization)" : "") + "\nsource:  " + source +
           "\nflavor:  " + flavor_ + "\nmdm:     " + domain_ + "\n";
  }
  void Managed(const std::string& user, const std::string& value) {
    testsupport::WriteManagedPlist(q_.root(), user, domain_, "<key>ServerUrl</key><string>" + value + "</string>");
  }

  const std::string flavor_{buildinfo::BuildFlavor};
  const std::string domain_ = config::Domain(buildinfo::BuildFlavor);
};

TEST_F(ConfigE2E, SetShowAndClearTheServer) {
  const std::string org = gw_.Origin("app.test");
  Result set = q_.Run({"config", "set-server", org + "/chat/?x=1#top"});
  EXPECT_EQ(set.code, 0) << set.err;
  EXPECT_EQ(set.out, "This computer now uses " + org + ". Next: " + std::string(buildinfo::BinaryName()) + " login\n");
  EXPECT_EQ(set.err, "");
  EXPECT_EQ(Saved(), org + "\n");
  struct stat st {};
  ASSERT_EQ(stat((q_.StateDir() + "/server-url").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Result show = q_.Run({"config", "show"});
  EXPECT_EQ(show.code, 0);
  EXPECT_EQ(show.out, Show(org, "saved"));

  Result json = q_.Run({"config", "show", "--json"});
  EXPECT_EQ(json.code, 0);
  EXPECT_EQ(json.out, "{\n  \"server_url\": \"" + org + "\",\n  \"source\": \"saved\",\n  \"locked\": false,\n"
                      "  \"mdm_domain\": \"" + domain_ + "\",\n  \"flavor\": \"" + flavor_ + "\"\n}\n");

  Result clear = q_.Run({"config", "clear-server"});
  EXPECT_EQ(clear.code, 0);
  EXPECT_EQ(clear.out, "Saved server removed. This computer now uses " + config::DefaultServer(flavor_) + ".\n");
  EXPECT_FALSE(testsupport::Exists(q_.StateDir() + "/server-url"));
  EXPECT_EQ(q_.Run({"config", "show"}).out, Show(config::DefaultServer(flavor_), "default"));
  // The config command never talks to the network.
  EXPECT_TRUE(gw_.Requests().empty());
}

TEST_F(ConfigE2E, PrecedenceWithEachSource) {
  const std::string managed = gw_.Origin("app.test"), flag = gw_.Origin("gateway.test"),
                    env = gw_.Origin("other.test"), saved = gw_.Origin("chat.app.test");
  ASSERT_EQ(q_.Run({"config", "set-server", saved}).code, 0);
  q_.Setenv("TOLVANE_QUORLIN_SERVER_URL", env);
  const std::string me = UserName();
  ASSERT_NE(me, "");

  struct Step {
    std::string name;
    std::function<void()> arrange;
    std::vector<std::string> words;
    std::string want;
  };
  const std::vector<Step> steps = {
      {"person's managed file", [&] { Managed(me, managed); }, {"config", "show", "--server", flag},
       Show(managed, "managed", true)},
      {"computer's file when the person's lacks the key",
       [&] {
         testsupport::WriteManagedPlist(q_.root(), me, domain_, "<key>Other</key><true/>");
         Managed("", managed + "/x");
       },
       {"config", "show", "--server", flag}, Show(managed, "managed", true)},
      {"blank managed value", [&] { Managed("", "   "); }, {"config", "show", "-server", flag}, Show(flag, "flag")},
      {"option", [&] { testsupport::WriteFile(q_.root() + "/Library/Managed Preferences/" + domain_ + ".plist", "junk"); },
       {"config", "show", "--server=" + flag}, Show(flag, "flag")},
      {"environment", [] {}, {"config", "show"}, Show(env, "env")},
      {"saved file", [&] { q_.Unsetenv("TOLVANE_QUORLIN_SERVER_URL"); }, {"config", "show"}, Show(saved, "saved")},
      {"default", [&] { q_.Run({"config", "clear-server"}); }, {"config", "show"},
       Show(config::DefaultServer(flavor_), "default")},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    s.arrange();
    Result r = q_.Run(s.words);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, s.want);
  }
}

TEST_F(ConfigE2E, ManagedServerWinsButSavingStillWorks) {
  const std::string org = gw_.Origin("app.test");
  Managed("", org);
  Result r = q_.Run({"config", "set-server", gw_.Origin("other.test")});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "Saved " + gw_.Origin("other.test") + ", but your organization set " + org +
                       " on this computer, and that one is used.\n");
  EXPECT_EQ(Saved(), gw_.Origin("other.test") + "\n");
  Result json = q_.Run({"config", "show", "--json", "--server", gw_.Origin("gateway.test")});
  EXPECT_NE(json.out.find("\"source\": \"managed\",\n  \"locked\": true,"), std::string::npos) << json.out;
}

TEST_F(ConfigE2E, BadAddressesEndWithTheirMessageAndSaveNothing) {
  const struct {
    std::vector<std::string> words;
    std::map<std::string, std::string> env;
    std::string managed;  // for the computer's file
    int code;
    std::string err;
  } cases[] = {
      {{"config", "set-server", "https://ana:secret@app.test"}, {}, "", 1, "error: credentials in URL not allowed\n"},
      {{"config", "set-server", "http://app.test"}, {}, "", 1, "error: scheme \"http\" not allowed, use https\n"},
      {{"config", "set-server", "ftp://app.test"}, {}, "", 1, "error: scheme \"ftp\" not allowed, use https\n"},
      {{"config", "set-server", "app.test"}, {}, "", 1, "error: missing host; write it as https://app.test\n"},
      {{"config", "set-server", "https://app .test"}, {}, "", 1,
       "error: parse \"https://app .test\": invalid character \" \" in host name\n"},
      {{"config", "show"}, {{"TOLVANE_QUORLIN_SERVER_URL", "http://app.test"}}, "", 1,
       "error: env server URL: scheme \"http\" not allowed, use https\n"},
      {{"config", "show", "--server", "https://u@app.test"}, {}, "", 1,
       "error: flag server URL: credentials in URL not allowed\n"},
      {{"config", "show"}, {}, "http://app.test", 1,
       "error: managed ServerUrl: scheme \"http\" not allowed, use https\n"},
      {{"config", "set-server"}, {}, "", 2, "usage: config set-server URL (for example https://tolvane.example.com)\n"},
      {{"config"}, {}, "", 2,
       "usage: config show [--server URL] [--json] | config set-server URL | config clear-server\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words.back());
    Quorlin q;
    testsupport::InstallDefaults(q.root());
    for (const auto& [k, v] : c.env) q.Setenv(k, v);
    if (!c.managed.empty()) {
      testsupport::WriteManagedPlist(q.root(), "", domain_, "<key>ServerUrl</key><string>" + c.managed + "</string>");
    }
    Result r = q.Run(c.words);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(testsupport::Exists(q.StateDir() + "/server-url"));
  }
}

}  // namespace
}  // namespace e2e
