// login, setup and sync when the server or the gateway cannot be reached:
// each command keeps its own words and says what befell the connection in
// plain words that name the host, never in the transport's.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "internal/format/format.h"
#include "quorlin_e2e.h"
#include "test/gateway/fixture.h"
#include "test/gateway/oauth_routes.h"

namespace e2e {
namespace {

using testgateway::Route;

// Takes connections at `address` and the gateway's port and never answers
// (the kernel completes the handshake; nobody accepts).
class SilentListener {
 public:
  SilentListener(const char* address, int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address, &a.sin_addr);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 64) == 0;
  }
  ~SilentListener() { ::close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

class UnreachableE2E : public GatewayTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(GatewayTest::SetUp());
    routes_ = testgateway::SignInRoutes(gw_, R"({"interval": 1})");
    gw_.SetRoutes(routes_);
    // A time-out comes after half a second instead of 30.
    q_.Setenv("TOLVANE_TEST_HTTP_LIMIT_MS", "500");
  }

  // The gateway's names, with `host` led to `address` ("" for not at all).
  void Lead(const std::string& host, const std::string& address) {
    std::vector<std::string> entries;
    for (const std::string& entry : format::Split(gw_.Resolve(), ",")) {
      if (!format::HasPrefix(entry, host + ":")) {
        entries.push_back(entry);
      } else if (!address.empty()) {
        entries.push_back(format::Sprintf("%s:%d:%s", host, static_cast<int64_t>(gw_.Port()), address));
      }
    }
    q_.Setenv("TOLVANE_TEST_RESOLVE", format::JoinWords(entries, ","));
  }

  std::string HostPort(const std::string& host) const {
    return format::Sprintf("%s:%d", host, static_cast<int64_t>(gw_.Port()));
  }

  std::vector<Route> routes_;
};

// {refused, unresolvable, time-out, cut} x {login, setup, sync}: the
// command's own prefix, then the cause in plain words naming the host.
TEST_F(UnreachableE2E, EachFailureIsSaidInPlainWordsAfterTheCommandsOwn) {
  ASSERT_NO_FATAL_FAILURE(Login());
  SilentListener silent("127.0.0.3", gw_.Port());
  ASSERT_TRUE(silent.ok());

  struct Fault {
    std::string name;
    std::string address;  // where the host's name leads: "" nowhere
    bool cut;             // the right address, but the answer is cut short
    std::string cause;    // with HOST for the host and its port, NAME for the bare name
  } faults[] = {
      {"refused", "127.0.0.2", false, "HOST refused the connection"},
      {"unresolvable", "", false, "the name NAME was not found"},
      {"time-out", "127.0.0.3", false, "HOST did not answer within 500 ms"},
      {"cut", "127.0.0.1", true, "the connection to HOST was cut off"},
  };
  struct Command {
    std::vector<std::string> args;
    std::string host;    // the one it asks first
    std::string path;    // what is cut short
    std::string prefix;  // its own words; for a cut after the head, cut_prefix
    std::string cut_prefix;
  };
  const std::string server = gw_.Origin("app.test");
  const Command commands[] = {
      {{"login", "--no-browser", "--server", server}, "app.test", "/chat-backend/desktop/client-config",
       "reach " + server + "/chat-backend: ", "read client-config: "},
      {{"setup"}, "gateway.test", "/quorlin/policy", "could not get your organization's settings: ",
       "could not get your organization's settings: "},
      {{"sync"}, "gateway.test", "/quorlin/policy", "could not get your organization's settings: ",
       "could not get your organization's settings: "},
  };
  for (const auto& cmd : commands) {
    for (const auto& f : faults) {
      SCOPED_TRACE(cmd.args[0] + ", " + f.name);
      Lead(cmd.host, f.address);
      std::vector<Route> routes = routes_;
      if (f.cut) {
        routes.insert(routes.begin(), Route{.host = cmd.host, .path = cmd.path, .json = R"({"a":")" +
                                                                          std::string(4000, 'x') + R"("})",
                                             .cut_after = 100});
      }
      gw_.SetRoutes(routes);
      Result r = q_.Run(cmd.args);
      std::string cause = f.cause;
      if (size_t at = cause.find("HOST"); at != std::string::npos) cause.replace(at, 4, HostPort(cmd.host));
      if (size_t at = cause.find("NAME"); at != std::string::npos) cause.replace(at, 4, cmd.host);
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "error: " + (f.cut ? cmd.cut_prefix : cmd.prefix) + cause + "\n");
      for (const char* raw : {"dial tcp", "Get \"", "Post \"", "context", "EOF"}) {
        EXPECT_EQ(r.err.find(raw), std::string::npos) << raw;
      }
    }
  }
}

}  // namespace
}  // namespace e2e
