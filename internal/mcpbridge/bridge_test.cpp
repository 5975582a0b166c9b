// The bridge in this process against the local test gateway's MCP
// endpoint, with the server stream's waits recorded instead of waited.
#include "internal/mcpbridge/bridge.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include "test/gateway/fixture.h"

namespace mcpbridge {
namespace {

using testgateway::Route;

// The client's initialize request, which the bridge keeps so it can replay it when the gateway
// drops the session.
const std::string kInit =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"clientInfo":{"name":"t","version":"1"}}})";
// The notification that marks the client ready; only after it may the bridge open the server
// stream (GET).
const std::string kReady = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(gw_.Error(), "");
    // The bridge reads the read end as its input; closing the write end ends that input and so
    // lets Run finish its end steps and return.
    ASSERT_EQ(pipe(fds_), 0);
    b_.URL = gw_.Origin("mcp.test") + "/mcp";
    b_.Token = [](const ctx::Context&, bool) -> errs::Result<std::string> { return std::string("tok"); };
    b_.Header = "X-Tolvane-Token";
    b_.In = std::make_shared<osfs::Input>(fds_[0]);
    b_.Out = &out_;
    b_.Log = &log_;
    // Records every wait instead of sleeping. Below want_waits_ it returns at once, true unless
    // the run's context ended, so retries go on without real time passing. The want_waits_-th call
    // blocks, which stops further attempts so the recorded list stays fixed.
    b_.Sleep = [this](const ctx::Context& c, std::chrono::milliseconds d) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        waits_.push_back(d.count());
        if (waits_.size() < want_waits_) return !c.Done();
      }
      return c.Sleep(std::chrono::hours(1));  // until the run ends
    };
  }
  void TearDown() override {
    // The write end is still open when a test stopped before End; closing it here lets Run end so
    // the join cannot hang.
    if (fds_[1] >= 0) close(fds_[1]);
    if (runner_.joinable()) runner_.join();
    close(fds_[0]);
  }

  void Routes(const std::string& params, std::vector<Route> before = {}) {
    before.push_back({.host = "mcp.test", .path = "/mcp", .handler = "mcp", .params = params});
    gw_.SetRoutes(before);
  }
  void Start() {
    runner_ = std::thread([this] { errs::Ignore(b_.Run(ctx::Context::Background())); });
  }
  void Send(const std::string& line) {
    std::string data = line + "\n";
    ASSERT_EQ(write(fds_[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
  }
  // Waits (in real time) until `n` waits were recorded.
  std::vector<long long> Waits(size_t n) {
    // Polls at most 400 times 25 ms, about 10 s. It then returns whatever was recorded and leaves
    // the shortfall to the test's expectations.
    for (int i = 0; i < 400; ++i) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (waits_.size() >= n) return waits_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    std::lock_guard<std::mutex> lock(mu_);
    return waits_;
  }
  // Waits (in real time) until the gateway has seen `n` requests of `method`.
  void Seen(const std::string& method, size_t n) {
    // Has the same 10 s bound and returns silently when it runs out; the assertions that follow
    // catch a shortfall.
    for (int i = 0; i < 400; ++i) {
      size_t k = 0;
      for (const auto& r : gw_.Requests()) k += r.method == method;
      if (k >= n) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  void End() {
    close(fds_[1]);
    fds_[1] = -1;
    runner_.join();
  }
  std::vector<testgateway::Recorded> Gets() {
    std::vector<testgateway::Recorded> out;
    for (auto& r : gw_.Requests()) {
      if (r.method == "GET") out.push_back(r);
    }
    return out;
  }

  testgateway::Gateway gw_;
  testgateway::EnvScope scope_{gw_};
  int fds_[2] = {-1, -1};
  Bridge b_;
  std::ostringstream out_, log_;
  std::mutex mu_;
  std::vector<long long> waits_;
  // With 100, Sleep blocks only after more waits than any test here asks for.
  size_t want_waits_ = 100;
  std::thread runner_;
};

// Every GET answers 500, so each wait doubles from 2 s and stays at 64 s. The eighth wait blocks,
// so exactly eight are recorded.
TEST_F(BridgeTest, FailingServerStreamBacksOffToSixtyFourSeconds) {
  Routes(R"({"check_token": false})", {{.host = "mcp.test", .method = "GET", .path = "/mcp", .status = 500}});
  want_waits_ = 8;
  Start();
  Send(kInit);
  Send(kReady);
  auto waits = Waits(8);
  End();
  EXPECT_EQ(waits, (std::vector<long long>{2000, 4000, 8000, 16000, 32000, 64000, 64000, 64000}));
  EXPECT_NE(log_.str().find("tolvane mcp-bridge: the server stream answered 500\n"), std::string::npos);
}

TEST_F(BridgeTest, StreamSetsTheWaitAndReconnectsWithTheLastEventID) {
  Routes(R"({"check_token": false, "hold_ms": 300, "retry": 1500})");
  want_waits_ = 2;
  Start();
  Send(kInit);
  Send(R"({"jsonrpc":"2.0","id":1,"method":"notify","params":{"message":{"jsonrpc":"2.0","method":"notifications/x"}}})");
  // Both POSTs must reach the gateway before the client is ready, so the notify request comes
  // before the server stream that carries notifications/x back to the client.
  Seen("POST", 2);
  Send(kReady);
  auto waits = Waits(2);
  End();
  ASSERT_EQ(waits.size(), 2u);
  // The route's retry value of 1500 ms replaces the default first wait of 2000 ms.
  EXPECT_EQ(waits[0], 1500);  // the stream's retry
  EXPECT_EQ(waits[1], 2000);  // a 200 starts the waits afresh
  auto gets = Gets();
  ASSERT_GE(gets.size(), 2u);
  EXPECT_EQ(gets[0].Header("Last-Event-Id"), "");
  // The reconnect names the last event id that the first stream delivered.
  EXPECT_FALSE(gets[1].Header("Last-Event-Id").empty());
  EXPECT_NE(out_.str().find(R"({"jsonrpc":"2.0","method":"notifications/x"})"), std::string::npos) << out_.str();
}

TEST_F(BridgeTest, NotFoundWithoutASessionIsAnOrdinaryFailure) {
  // Without a session id, a 404 on GET cannot mean a dropped session. It backs off like any other
  // failure, and nothing is DELETEd at the end.
  Routes(R"({"check_token": false, "session": false})",
         {{.host = "mcp.test", .method = "GET", .path = "/mcp", .status = 404}});
  want_waits_ = 2;
  Start();
  Send(kInit);
  Send(kReady);
  auto waits = Waits(2);
  End();
  EXPECT_EQ(waits, (std::vector<long long>{2000, 4000}));
  EXPECT_NE(log_.str().find("the server stream answered 404"), std::string::npos);
  for (const auto& r : gw_.Requests()) EXPECT_NE(r.method, "DELETE");  // no session to end
}

TEST_F(BridgeTest, ReplayWithoutReadyClientOpensNoServerStream) {
  Routes(R"({"check_token": false})");
  Start();
  Send(kInit);
  Send(R"({"jsonrpc":"2.0","id":1,"method":"drop_session"})");
  Seen("POST", 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // This request meets the dropped session, so the bridge replays kInit. The answer must come from
  // the second session, and no GET may follow, because kReady was never sent.
  Send(R"({"jsonrpc":"2.0","id":2,"method":"echo"})");
  End();
  EXPECT_NE(out_.str().find(R"("session":"sess-2")"), std::string::npos) << out_.str() << log_.str();
  EXPECT_TRUE(Gets().empty());
  int ready = 0;
  for (const auto& r : gw_.Requests()) ready += r.body.find("notifications/initialized") != std::string::npos;
  EXPECT_EQ(ready, 1);  // sent by the bridge itself
}

TEST_F(BridgeTest, ServerStreamAnswered405IsNotRepeated) {
  // A 405 on GET means the gateway offers no server stream. The bridge must not try again and
  // records no waits.
  Routes(R"({"check_token": false, "get": 405})");
  Start();
  Send(kInit);
  Send(kReady);
  Send(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  Seen("GET", 1);
  Seen("POST", 3);
  // It is sent only after the first GET and the third POST were seen, so a repeated GET would have
  // had its chance to show up.
  Send(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
  Seen("POST", 4);
  End();
  std::string seen;
  for (const auto& r : gw_.Requests()) seen += r.method + " " + r.body + "\n";
  EXPECT_EQ(Gets().size(), 1u) << seen << log_.str();
  EXPECT_TRUE(waits_.empty());
}

}  // namespace
}  // namespace mcpbridge
