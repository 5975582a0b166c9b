// The background agent as a real process against the local test gateway on
// a temporary HOME: passes a few milliseconds apart (a test build's
// interval), the device report sent once and then only on change, a failed
// report retried, SIGTERM during the wait, the restart after an update, and
// a gateway that is down, slow or answering garbage.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/buildinfo/buildinfo.h"
#include "internal/format/format.h"
#include "quorlin_e2e.h"
#include "test/gateway/fixture.h"
#include "test/gateway/oauth_routes.h"
#include "test/gateway/testkit.h"

extern char** environ;

namespace e2e {
namespace {

using testgateway::Route;

const std::string kOld = "2026.01.01.1";
const std::string kNew = "2026.02.01.1";

struct Exit {
  int code = -1;
  bool exited = false;
  long max_rss_kb = 0;
  std::string err;
};

class AgentLoopE2E : public GatewayTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(GatewayTest::SetUp());
    env_ = {{"HOME", q_.home()}, {"TOLVANE_TEST_ROOT", q_.root()}, {"PATH", "/usr/bin:/bin"}, {"SUDO_USER", ""},
            {"NO_COLOR", "1"}, {"TOLVANE_TEST_AGENT_INTERVAL_MS", "20"},
            // Freed memory is reused at once, so the resident size shows
            // what the program keeps rather than the sanitizer's quarantine.
            {"ASAN_OPTIONS", "detect_leaks=0:quarantine_size_mb=0:thread_local_quarantine_size_kb=0"}};
    for (const auto& [k, v] : gw_.Env()) env_[k] = v;
    Routes();
    ASSERT_NO_FATAL_FAILURE(Login());
    session_ = nlohmann::json::parse(testsupport::ReadFile(q_.StateDir() + "/session.json"));
    gw_.ClearRequests();
  }

  // Sign-in, the install record (with a release feed), the signed policy
  // and the report endpoint answering `report`.
  void Routes(Route report = {.status = 204}, int revision = 5, nlohmann::json feed_params = nullptr) {
    std::vector<Route> routes;
    for (auto& r : testgateway::SignInRoutes(gw_, R"({"interval": 1})")) {
      if (r.path == "/chat-backend/desktop/client-config") {
        nlohmann::json record = {{"environment", "test"},
                                 {"app_url", gw_.Origin("app.test")},
                                 {"llm_gateway_url", gw_.Origin("gateway.test")},
                                 {"mcp_gateway_url", gw_.Origin("mcp.org.test")},
                                 {"quorlin_update_url", "https://feed.test:" + std::to_string(gw_.Port()) + "/quorlin/"}};
        r.json = record.dump();
      }
      routes.push_back(r);
    }
    routes.push_back({.host = "gateway.test", .path = "/.well-known/jwks.json", .handler = "jwks"});
    std::string claims = format::Sprintf(R"({"revision": %d, "policy": {"revision": %d}})", revision, revision);
    routes.push_back({.host = "gateway.test", .path = "/quorlin/policy", .handler = "policy", .params = claims});
    report.host = "gateway.test";
    report.method = "POST";
    report.path = "/quorlin/report";
    routes.push_back(report);
    if (!feed_params.is_null()) {
      routes.push_back({.host = "feed.test",
                        .path_prefix = "/quorlin/" + std::string(buildinfo::BuildFlavor) + "/",
                        .handler = "release_feed",
                        .params = feed_params.dump()});
    }
    gw_.SetRoutes(routes);
    if (feed_params.contains("program")) {
      WarmReleaseFeed(gw_, "https://feed.test:" + std::to_string(gw_.Port()) + "/quorlin/" +
                               std::string(buildinfo::BuildFlavor) + "/");
    }
  }

  // Starts `program agent` with standard error going to a file.
  pid_t Start(const std::string& program = TOLVANE_QUORLIN_BIN) {
    err_file_ = q_.home() + "/agent-stderr.log";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, err_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> envs;
    for (const auto& [k, v] : env_) envs.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string arg0 = program, arg1 = "agent";
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    EXPECT_EQ(rc, 0);
    return pid;
  }

  // Waits for the agent to end, at most `limit`; kills it when it does not.
  Exit Wait(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(90)) {
    Exit out;
    auto until = std::chrono::steady_clock::now() + limit;
    int status = 0;
    struct rusage ru {};
    for (;;) {
      pid_t r = wait4(pid, &status, WNOHANG, &ru);
      if (r == pid) break;
      if (std::chrono::steady_clock::now() > until) {
        ::kill(pid, SIGKILL);
        wait4(pid, &status, 0, &ru);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    out.exited = WIFEXITED(status);
    out.code = out.exited ? WEXITSTATUS(status) : -1;
    out.max_rss_kb = ru.ru_maxrss;
    out.err = testsupport::ReadFile(err_file_);
    return out;
  }

  // Runs the agent for `passes` passes.
  Exit Passes(int passes, const std::string& program = TOLVANE_QUORLIN_BIN) {
    env_["TOLVANE_TEST_AGENT_PASSES"] = std::to_string(passes);
    return Wait(Start(program));
  }

  std::vector<testgateway::Recorded> Reports() {
    std::vector<testgateway::Recorded> out;
    for (auto& r : gw_.Requests()) {
      if (r.path == "/quorlin/report") out.push_back(r);
    }
    return out;
  }

  nlohmann::json State() {
    return nlohmann::json::parse(testsupport::ReadFile(q_.StateDir() + "/state.json"), nullptr, false);
  }
  void EditState(const std::function<void(nlohmann::json&)>& f) {
    nlohmann::json s = State();
    f(s);
    testsupport::WriteFile(q_.StateDir() + "/state.json", s.dump(2), 0600);
  }

  // No report body carries a token, key or refresh token (the gateway's
  // start "gat_" and "grt_"), nor the home folder.
  void ExpectNoSecretsInReports() {
    std::string access = session_.value("access_token", "");
    ASSERT_TRUE(format::HasPrefix(access, "gat_"));
    for (const auto& r : Reports()) {
      for (const char* word : {"gat_", "grt_", "refresh", "token", "Bearer"}) {
        EXPECT_EQ(r.body.find(word), std::string::npos) << word << " in " << r.body;
      }
      EXPECT_EQ(r.body.find(q_.home()), std::string::npos) << "the home folder in " << r.body;
    }
  }

  std::map<std::string, std::string> env_;
  std::string err_file_;
  nlohmann::json session_;
};

TEST_F(AgentLoopE2E, ReportsOnceThenOnlyOnChange) {
  Exit e = Passes(4);
  ASSERT_TRUE(e.exited);
  EXPECT_EQ(e.code, 0) << e.err;
  EXPECT_EQ(e.err, "");
  auto reports = Reports();
  ASSERT_EQ(reports.size(), 1u);
  nlohmann::json body = nlohmann::json::parse(reports[0].body);
  EXPECT_EQ(body["state"]["revision"], 5);
  EXPECT_EQ(body["state"]["agent"], true);
  EXPECT_EQ(body["app_version"], std::string(buildinfo::Version()));
  EXPECT_EQ(reports[0].Header("Content-Type"), "application/json");
  EXPECT_TRUE(format::HasPrefix(reports[0].Header("Authorization"), "Bearer "));
  EXPECT_EQ(State()["revision"], 5);
  EXPECT_FALSE(State().contains("report_pending"));

  // A new run from the saved state: nothing changed, nothing sent.
  gw_.ClearRequests();
  e = Passes(3);
  EXPECT_EQ(e.code, 0) << e.err;
  EXPECT_EQ(Reports().size(), 0u);

  // The next application brings revision 6: one report of it.
  Routes({.status = 200, .body = "garbage that is not read"}, 6);
  EditState([](nlohmann::json& s) { s["applied_at"] = "2020-01-01T00:00:00Z"; });
  e = Passes(3);
  EXPECT_EQ(e.code, 0) << e.err;
  reports = Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(reports[0].body)["state"]["revision"], 6);
  ExpectNoSecretsInReports();
}

TEST_F(AgentLoopE2E, APendingReportIsRetried) {
  Routes({.status = 500});
  Exit e = Passes(3);
  EXPECT_EQ(e.code, 0) << e.err;
  EXPECT_EQ(Reports().size(), 3u);
  std::string line = "could not report to your organization: " + gw_.Origin("gateway.test") +
                     "/quorlin/report answered 500\n";
  EXPECT_EQ(e.err, line + line + line);
  EXPECT_EQ(State()["report_pending"], true);

  // Back up: the owed report goes out once, though nothing else changed.
  gw_.ClearRequests();
  Routes();
  e = Passes(3);
  EXPECT_EQ(e.code, 0) << e.err;
  EXPECT_EQ(e.err, "");
  EXPECT_EQ(Reports().size(), 1u);
  EXPECT_FALSE(State().contains("report_pending"));
  ExpectNoSecretsInReports();
}

TEST_F(AgentLoopE2E, SigtermDuringTheWaitEndsAtOnce) {
  env_.erase("TOLVANE_TEST_AGENT_INTERVAL_MS");  // a minute between passes
  env_.erase("TOLVANE_TEST_AGENT_PASSES");
  pid_t pid = Start();
  // The first pass is done once its report arrived and the state is saved.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until &&
         (Reports().empty() || !State().is_object() || State().contains("report_pending"))) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(Reports().size(), 1u);
  std::string checked = State()["checked_at"];
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  // At once: far sooner than the minute the wait had left.
  Exit e = Wait(pid, std::chrono::seconds(20));
  ASSERT_TRUE(e.exited) << "the agent did not end on SIGTERM";
  EXPECT_EQ(e.code, 0) << e.err;
  EXPECT_EQ(State()["checked_at"], checked);  // no further pass
}

// Only SIGINT and SIGTERM end the agent: after a SIGHUP that ended it with
// status 0, launchd would leave it stopped until the next login.
TEST_F(AgentLoopE2E, SighupLeavesTheAgentRunning) {
  env_.erase("TOLVANE_TEST_AGENT_PASSES");
  pid_t pid = Start();
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until && !State().is_object()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(State().is_object()) << testsupport::ReadFile(err_file_);
  // Twice: a second signal nobody takes would end the program by default.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(::kill(pid, SIGHUP), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "the agent ended on SIGHUP";
  // Its passes go on.
  std::string checked = State()["checked_at"];
  until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until && State().value("checked_at", "") == checked) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(State().value("checked_at", ""), checked);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  Exit e = Wait(pid, std::chrono::seconds(20));
  ASSERT_TRUE(e.exited);
  EXPECT_EQ(e.code, 0) << e.err;
}

// Signing in again as the sign-in the agent's state belongs to sends the
// report at once, the one still owed included; another sign-in's state is
// not reported.
TEST_F(AgentLoopE2E, LoginReportsForTheSameSignInOnly) {
  Routes({.status = 500});
  Exit e = Passes(1);
  ASSERT_EQ(e.code, 0) << e.err;
  ASSERT_EQ(State()["report_pending"], true);
  Routes();
  gw_.ClearRequests();
  Result again = q_.Run({"login", "--server", gw_.Origin("app.test"), "--no-browser"});
  ASSERT_EQ(again.code, 0) << again.err;
  ASSERT_EQ(Reports().size(), 1u);
  EXPECT_FALSE(State().contains("report_pending"));
  EXPECT_EQ(nlohmann::json::parse(Reports()[0].body)["state"]["revision"], 5);

  EditState([](nlohmann::json& s) {
    s["signed_in_as"] = "qv_other:someone@example.com";
    s["report_pending"] = true;
  });
  gw_.ClearRequests();
  again = q_.Run({"login", "--server", gw_.Origin("app.test"), "--no-browser", "--json"});
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_TRUE(Reports().empty());
  EXPECT_EQ(State()["report_pending"], true);
}

TEST_F(AgentLoopE2E, AnUpdateReplacesTheCopyAndRestartsIt) {
  testsupport::TempDir dir;
  std::string copy = dir.path() + "/tolvane-quorlin";
  testsupport::WriteFile(copy, testkit::StampVersion(testsupport::ReadFile(TOLVANE_QUORLIN_BIN), kOld), 0755);
  // The sanitizer build is larger than a release may be.
  env_["TOLVANE_TEST_UPDATE_LIMIT_MB"] = "1024";
  Routes({.status = 204}, 5, {{"program", TOLVANE_QUORLIN_BIN}, {"version", kNew},
                              {"flavor", std::string(buildinfo::BuildFlavor)}});
  // One pass per process: the old copy updates itself and restarts; the new
  // release finds the check done and ends after its own pass.
  Exit e = Passes(1, copy);
  ASSERT_TRUE(e.exited);
  EXPECT_EQ(e.code, 0) << e.err;
  EXPECT_EQ(e.err, "updated to " + kNew + "; restarting\n");
  Result v = q_.RunProgram(copy, {"version"});
  EXPECT_NE(v.out.find(" " + kNew), std::string::npos) << v.out;
  nlohmann::json s = State();
  EXPECT_EQ(s["update_latest"], kNew);
  EXPECT_FALSE(s.contains("update_error"));
  // The restarted program ran a pass after the check.
  EXPECT_GT(std::string(s["checked_at"]), std::string(s["update_checked_at"]));
  EXPECT_FALSE(testsupport::Exists(copy + ".old"));
}

TEST_F(AgentLoopE2E, ANewReleaseThatCannotStartEndsWithStatus3) {
  testsupport::TempDir dir;
  std::string copy = dir.path() + "/tolvane-quorlin";
  testsupport::WriteFile(copy, testkit::StampVersion(testsupport::ReadFile(TOLVANE_QUORLIN_BIN), kOld), 0755);
  // The feed's program is a script with no interpreter.
  testsupport::WriteFile(dir.path() + "/broken", "#!/nonexistent/interpreter\n", 0755);
  Routes({.status = 204}, 5, {{"program", dir.path() + "/broken"}, {"version", kNew},
                              {"flavor", std::string(buildinfo::BuildFlavor)}});
  Exit e = Passes(1, copy);
  ASSERT_TRUE(e.exited);
  EXPECT_EQ(e.code, 3) << e.err;
  EXPECT_TRUE(format::HasPrefix(e.err, "updated to " + kNew + "; restarting\ncould not start the new release: exec "))
      << e.err;
}

// Every kind of trouble at the gateway, for many passes: the agent goes on,
// prints each failure, and its memory does not grow with the passes.
TEST_F(AgentLoopE2E, SurvivesATroubledGatewayWithSteadyMemory) {
  struct Case {
    const char* name;
    Route report;
  } cases[] = {
      {"cut answer", {.status = 200, .body = "<html>", .cut_after = 3}},
      {"cut connection", {.cut_after = 0}},
      {"garbage", {.status = 502, .body = std::string(5000, '\x01')}},  // the report stays owed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Routes(c.report);
    if (State().is_object()) EditState([](nlohmann::json& s) { s["report_pending"] = true; });
    Exit e = Passes(5);
    EXPECT_EQ(e.code, 0) << e.err;
  }

  // Down: nothing listens where the gateway's name leads.
  env_["TOLVANE_TEST_RESOLVE"] = format::Sprintf("gateway.test:%d:127.0.0.2,app.test:%d:127.0.0.2", gw_.Port(),
                                                 gw_.Port());
  Exit down = Passes(20);
  EXPECT_EQ(down.code, 0) << down.err;
  Exit many = Passes(200);
  EXPECT_EQ(many.code, 0);
  size_t failures = 0;
  const std::string refused = format::Sprintf("could not report to your organization: gateway.test:%d refused the "
                                              "connection",
                                              gw_.Port());
  for (const auto& line : format::Split(many.err, "\n")) {
    if (line == refused) ++failures;
  }
  EXPECT_EQ(failures, 200u) << many.err.substr(0, 1500);
  // Ten times the passes, not more than a little more memory.
  EXPECT_LT(many.max_rss_kb, down.max_rss_kb + 3 * 1024) << down.max_rss_kb << " KB after 20 passes";
  std::cout << "peak resident: " << down.max_rss_kb << " KB after 20 passes, " << many.max_rss_kb
            << " KB after 200\n";
}

TEST_F(AgentLoopE2E, ASlowGatewayIsGivenUpAfterItsDeadline) {
  Routes({.status = 204, .delay_ms = 20000});
  Exit e = Passes(1);
  EXPECT_EQ(e.code, 0);
  EXPECT_EQ(e.err, format::Sprintf("could not report to your organization: gateway.test:%d did not answer within "
                                   "15 seconds\n",
                                   gw_.Port()));
  EXPECT_EQ(State()["report_pending"], true);
}

}  // namespace
}  // namespace e2e
