// Runs the built tolvane-quorlin in a sandbox of its own: a temporary HOME,
// a test root for system paths, and a controlled environment.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "internal/testsupport/testsupport.h"
#include "test/gateway/fixture.h"

namespace e2e {

// Asks the gateway's release feed at `feed` (ending in "/") for its
// latest.json once, with a generous limit: the first ask builds the release
// archive, which for the sanitizer binary can outlast the program's own
// limit on a busy machine.
void WarmReleaseFeed(const testgateway::Gateway& gw, const std::string& feed);

struct Result {
  int code = -1;
  std::string out, err;
};

class Quorlin {
 public:
  Quorlin();

  // Environment for the next runs ("K=V" pairs added to the defaults).
  void Setenv(const std::string& name, const std::string& value) { env_[name] = value; }
  void Unsetenv(const std::string& name) { env_.erase(name); }

  Result Run(const std::vector<std::string>& args, const std::string& stdin_data = "");
  // The same with another copy of the program.
  Result RunProgram(const std::string& program, const std::vector<std::string>& args,
                    const std::string& stdin_data = "");

  const std::string& home() const { return home_.path(); }
  const std::string& root() const { return root_.path(); }
  // Places the `open` stand-in where the program looks for it; OpenCalls()
  // is the log of its calls.
  void InstallOpen() const;
  std::string OpenCalls() const;
  // The state folder under the sandbox's HOME.
  std::string StateDir() const;

 private:
  testsupport::TempDir home_;
  testsupport::TempDir root_;
  std::map<std::string, std::string> env_;
};

// The program in its sandbox with the test gateway: the gateway's CA and
// name resolution in the program's environment and, unless a fixture asks
// for none, the security, sw_vers and defaults stand-ins under the test
// root. A fixture's own SetUp starts with
// ASSERT_NO_FATAL_FAILURE(GatewayTest::SetUp()).
class GatewayTest : public ::testing::Test {
 protected:
  enum class Standins { kAll, kNone };
  explicit GatewayTest(Standins s = Standins::kAll) : standins_(s) {}
  void SetUp() override;

  // Signs in with `login --no-browser` at the gateway's app.test; it must
  // succeed.
  void Login();

  testgateway::Gateway gw_;
  Quorlin q_;

 private:
  Standins standins_;
};

}  // namespace e2e
