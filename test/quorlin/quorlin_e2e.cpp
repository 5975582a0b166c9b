#include "quorlin_e2e.h"

#include <gtest/gtest.h>

#include "internal/httpc/httpc.h"
#include "internal/proc/proc.h"

namespace e2e {

void WarmReleaseFeed(const testgateway::Gateway& gw, const std::string& feed) {
  testgateway::EnvScope scope(gw);
  // Five minutes, far above the program's own limit, because this first request is the one that
  // builds the archive.
  httpc::Client client(std::chrono::minutes(5));
  httpc::Request req;
  req.url = feed + "latest.json";
  auto [resp, err] = client.Do(ctx::Context::Background(), req);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(resp.status, 200);
}

Quorlin::Quorlin() {
  env_["HOME"] = home_.path();
  env_["TOLVANE_TEST_ROOT"] = root_.path();
  env_["PATH"] = "/usr/bin:/bin";
  env_["SUDO_USER"] = "";
  env_["NO_COLOR"] = "1";
}

void Quorlin::InstallOpen() const { testsupport::InstallOpen(root_.path() + "/usr/bin"); }

std::string Quorlin::OpenCalls() const { return root_.path() + "/usr/bin/open-calls.log"; }

std::string Quorlin::StateDir() const {
  return home_.path() + "/Library/Application Support/tolvane-quorlin";
}

void GatewayTest::SetUp() {
  ASSERT_EQ(gw_.Error(), "");
  // The gateway's variables go in before anything a test sets, so a test's own Setenv after SetUp
  // overrides them.
  for (const auto& [k, v] : gw_.Env()) q_.Setenv(k, v);
  if (standins_ == Standins::kNone) return;
  testsupport::InstallSecurity(q_.root());
  testsupport::InstallSwVers(q_.root());
  testsupport::InstallDefaults(q_.root());
}

void GatewayTest::Login() {
  Result r = q_.Run({"login", "--no-browser", "--server", gw_.Origin("app.test")});
  ASSERT_EQ(r.code, 0) << r.err;
}

Result Quorlin::Run(const std::vector<std::string>& args, const std::string& stdin_data) {
  return RunProgram(TOLVANE_QUORLIN_BIN, args, stdin_data);
}

Result Quorlin::RunProgram(const std::string& program, const std::vector<std::string>& args,
                           const std::string& stdin_data) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  proc::Options o;
  o.has_stdin = true;
  o.stdin_data = stdin_data;
  o.timeout = std::chrono::seconds(60);
  for (const auto& [k, v] : env_) o.env_set.push_back(k + "=" + v);
  auto [out, err] = proc::Run(argv, o);
  return {out.exit_code, out.out, out.err};
}

}  // namespace e2e
