/*
 * End-to-end tests of the JSON-RPC connection. ServeText feeds fixed input and collects every
 * output line. Pipe and Lines let a test write input and watch output while Serve runs on another
 * thread. Echo picks its behaviour by method name. The tests cover parse errors, ids kept as sent,
 * notifications, error mapping, the line limit, answers out of order, cancellation, the end of
 * input and concurrent writes.
 */
#include "internal/acp/conn.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <set>
#include <sstream>
#include <streambuf>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/jsonx/jsonx.h"

namespace acp {
namespace {

using namespace std::chrono_literals;

// An output that tests read line by line while the Conn writes, and that
// records how many write calls each line took.
class Lines : public std::streambuf {
 public:
  // The stream the Conn under test writes into. It has no buffer of its own, so each write reaches
  // xsputn directly.
  std::ostream os{this};

  std::vector<std::string> All() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  // Waits until n lines are there.
  std::vector<std::string> Wait(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    // The 10-second cap returns whatever has arrived instead of hanging. Callers then check the
    // size.
    cv_.wait_for(lock, 10s, [&] { return lines_.size() >= n; });
    return lines_;
  }
  int writes() {
    std::lock_guard<std::mutex> lock(mu_);
    return writes_;
  }

 protected:
  // Each call counts as one write; the flood test uses this count to show that each line took one
  // write.
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard<std::mutex> lock(mu_);
    writes_++;
    // A line without its line feed waits in partial_ until the feed arrives.
    partial_.append(s, static_cast<size_t>(n));
    size_t nl;
    while ((nl = partial_.find('\n')) != std::string::npos) {
      lines_.push_back(partial_.substr(0, nl));
      partial_.erase(0, nl + 1);
    }
    cv_.notify_all();
    return n;
  }
  int overflow(int ch) override {
    // An EOF flush stores nothing.
    if (ch == EOF) return 0;
    char c = static_cast<char>(ch);
    xsputn(&c, 1);
    return ch;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string partial_;
  std::vector<std::string> lines_;
  int writes_ = 0;
};

// A pipe whose read end is the Conn's input.
struct Pipe {
  int fds[2] = {-1, -1};
  std::shared_ptr<osfs::Input> in;
  Pipe() {
    EXPECT_EQ(::pipe(fds), 0);
    in = std::make_shared<osfs::Input>(fds[0]);
  }
  ~Pipe() {
    // Closing the write end is what lets Serve see the end of input.
    CloseWrite();
    if (fds[0] >= 0) ::close(fds[0]);
  }
  void Send(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::write(fds[1], s.data() + off, s.size() - off);
      // On failure, ASSERT returns from Send early.
      ASSERT_GT(n, 0);
      off += static_cast<size_t>(n);
    }
  }
  void CloseWrite() {
    if (fds[1] >= 0) ::close(fds[1]);
    fds[1] = -1;
  }
};

nlohmann::json J(const std::string& line) {
  auto [v, err] = jsonx::Parse(line);
  EXPECT_FALSE(err) << line;
  return v;
}

// A handler that echoes, fails and waits by method name.
errs::Result<nlohmann::ordered_json> Echo(const ctx::Context& c, const std::string& method, const std::string& params) {
  // Returns the params text unchanged, as raw JSON.
  if (method == "echo") return nlohmann::ordered_json(jsonx::Raw(params));
  if (method == "none") return nlohmann::ordered_json();
  if (method == "wrapped") {
    return errs::Errorf("outer: %w", Error{-32002, "no session x", nlohmann::json{{"k", 1}}}.Err());
  }
  if (method == "plain") return errs::Error::New("it broke");
  // NaN cannot be encoded, which exercises the -32603 answer path.
  if (method == "nan") return nlohmann::ordered_json(std::nan(""));
  if (method == "slow") {
    std::this_thread::sleep_for(200ms);  // not ended by the input's end
    return nlohmann::ordered_json("slow");
  }
  // Every other method gets a -32601 error.
  return Errorf(-32601, "%s is not supported", method);
}

std::string ServeText(const std::string& input, Handler h = Echo) {
  Lines out;
  // FromText input ends by itself, and Serve returns only after every handler finishes, so All()
  // is complete.
  Conn conn(osfs::Input::FromText(input), out.os, h);
  errs::Error err = conn.Serve(ctx::Context::Background());
  EXPECT_FALSE(err) << err.Text();
  std::string all;
  for (const auto& l : out.All()) all += l + "\n";
  return all;
}

constexpr const char* kNotJSONRPC =
    R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"not a JSON-RPC message"}})" "\n";

TEST(ConnTest, OneLineInOneAnswerOut) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // "spaces" is not blank and so gets the parse error. The big-id case has no final line feed,
  // showing that a last unterminated line is still read.
  const std::vector<Case> cases = {
      {"empty line", "\n\r\n", ""},
      {"spaces", "   \n", kNotJSONRPC},
      {"array", "[1,2]\n", kNotJSONRPC},
      {"not json", "{\"id\":1,\n", kNotJSONRPC},
      {"invalid UTF-8 outside a string", "{\"id\":1,\xff}\n", kNotJSONRPC},
      {"method not a string", R"({"jsonrpc":"2.0","id":1,"method":5})" "\n", kNotJSONRPC},
      {"error not an object", R"({"id":1,"error":"x"})" "\n", kNotJSONRPC},
      {"error code not an integer", R"({"id":1,"error":{"code":1.5}})" "\n", kNotJSONRPC},
      {"invalid UTF-8 inside a string is replaced",
       "{\"id\":1,\"method\":\"e\xffx\"}\n",
       "{\"jsonrpc\":\"2.0\",\"id\":1,\"error\":{\"code\":-32601,\"message\":\"e\xEF\xBF\xBDx is not supported\"}}\n"},
      {"unknown method", R"({"jsonrpc":"2.0","id":7,"method":"nope"})" "\n",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"nope is not supported"}})" "\n"},
      {"id kept as sent", R"({"id":"7","method":"echo","params":{"a":1.50}})" "\r\n",
       R"({"jsonrpc":"2.0","id":"7","result":{"a":1.50}})" "\n"},
      {"big id number kept", R"({"id":12345678901234567890123,"method":"none"})",
       R"({"jsonrpc":"2.0","id":12345678901234567890123,"result":null})" "\n"},
      {"id null is a notification", R"({"id":null,"method":"echo","params":1})" "\n", ""},
      {"no id is a notification", R"({"method":"nope"})" "\n", ""},
      {"null result", R"({"id":1,"method":"none"})" "\n", R"({"jsonrpc":"2.0","id":1,"result":null})" "\n"},
      {"wrapped Error keeps code, message and data", R"({"id":2,"method":"wrapped"})" "\n",
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32002,"message":"no session x","data":{"k":1}}})" "\n"},
      {"other error", R"({"id":3,"method":"plain"})" "\n",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32603,"message":"it broke"}})" "\n"},
      {"result that cannot be encoded", R"({"id":4,"method":"nan"})" "\n",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32603,"message":"json: unsupported value: NaN"}})" "\n"},
      {"answer nobody waits for", R"({"id":9,"result":1})" "\n", ""},
      {"neither method nor id", R"({"jsonrpc":"2.0"})" "\n", ""},
  };
  // Each case uses a fresh Conn.
  for (const auto& tc : cases) {
    EXPECT_EQ(ServeText(tc.in), tc.want) << tc.name;
  }
}

TEST(ConnTest, LongLinesAreReadUpToTheLimit) {
  // Far beyond the first buffer: read whole.
  std::string big(1 << 20, 'a');
  // A 1 MiB param is echoed whole.
  EXPECT_EQ(ServeText(R"({"id":1,"method":"echo","params":")" + big + "\"}\n"),
            R"({"jsonrpc":"2.0","id":1,"result":")" + big + "\"}\n");
  // One byte over the limit ends Serve with a read error, nothing answered.
  Lines out;
  // A line one byte over kMaxLine.
  Conn conn(osfs::Input::FromText(std::string(kMaxLine + 1, ' ') + "\n"), out.os, Echo);
  errs::Error err = conn.Serve(ctx::Context::Background());
  EXPECT_TRUE(err.Is(osfs::ErrLineTooLong)) << err.Text();
  EXPECT_TRUE(out.All().empty());
}

TEST(ConnTest, AnswersComeAsHandlersFinish) {
  // Each request runs on its own thread, so id 2 is answered before the slow id 1. Serve still
  // waits for id 1.
  std::string all = ServeText(R"({"id":1,"method":"slow"})" "\n" R"({"id":2,"method":"none"})" "\n");
  EXPECT_EQ(all, R"({"jsonrpc":"2.0","id":2,"result":null})" "\n" R"({"jsonrpc":"2.0","id":1,"result":"slow"})" "\n");
}

TEST(ConnTest, CallsMatchAnswersByExactIdText) {
  Pipe p;
  Lines out;
  Conn conn(p.in, out.os, Echo);
  auto served = std::async(std::launch::async, [&] { return conn.Serve(ctx::Context::Background()); });
  nlohmann::json r1, r2;
  auto call1 = std::async(std::launch::async, [&] {
    return conn.Call(ctx::Context::Background(), "ask", nlohmann::ordered_json{{"n", 1}}, &r1);
  });
  // Waiting for the first line makes call1 take id 1 before call2 starts.
  out.Wait(1);
  auto call2 = std::async(std::launch::async, [&] {
    return conn.Call(ctx::Context::Background(), "ask", nlohmann::ordered_json{{"n", 2}}, &r2);
  });
  auto lines = out.Wait(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], R"({"jsonrpc":"2.0","id":1,"method":"ask","params":{"n":1}})");
  EXPECT_EQ(lines[1], R"({"jsonrpc":"2.0","id":2,"method":"ask","params":{"n":2}})");
  // "1" is not 1; then the answers come in reverse order.
  p.Send(R"({"jsonrpc":"2.0","id":"1","result":"wrong"})" "\n");
  p.Send(R"({"jsonrpc":"2.0","id":2,"error":{"code":-32000,"message":"denied","data":[1]}})" "\n");
  errs::Error e2 = call2.get();
  ASSERT_NE(e2.As<Error>(), nullptr);
  EXPECT_EQ(e2.As<Error>()->Code, -32000);
  EXPECT_EQ(e2.Text(), "denied");
  // call1 is still waiting after the id of the wrong type.
  EXPECT_EQ(call1.wait_for(100ms), std::future_status::timeout);
  p.Send(R"({"jsonrpc":"2.0","id":1,"result":{"outcome":"ok"}})" "\n");
  EXPECT_FALSE(call1.get());
  EXPECT_EQ(r1, nlohmann::json({{"outcome", "ok"}}));
  p.CloseWrite();
  // End of input ends Serve without an error.
  EXPECT_FALSE(served.get());
}

TEST(ConnTest, CancelledCallNotifiesAndDropsTheLateAnswer) {
  Pipe p;
  Lines out;
  Conn conn(p.in, out.os, Echo);
  auto served = std::async(std::launch::async, [&] { return conn.Serve(ctx::Context::Background()); });
  auto [c, cancel] = ctx::Context::Background().WithCancel();
  auto call = std::async(std::launch::async, [&, c = c] { return conn.Call(c, "ask", nullptr); });
  out.Wait(1);
  // The cancel comes after the request is on the wire, so the other end must be told.
  cancel();
  EXPECT_TRUE(call.get().Is(ctx::Canceled));
  auto lines = out.Wait(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], R"({"jsonrpc":"2.0","method":"$/cancel_request","params":{"requestId":1}})");
  // The late answer finds no pending id and produces no output.
  p.Send(R"({"jsonrpc":"2.0","id":1,"result":true})" "\n");
  p.CloseWrite();
  EXPECT_FALSE(served.get());
  // Still only the request and the cancel notification.
  EXPECT_EQ(out.All().size(), 2u);
}

TEST(ConnTest, InputEndingClosesWaitingAndLaterCalls) {
  Pipe p;
  Lines out;
  std::atomic<bool> handler_saw_end{false};
  Conn conn(p.in, out.os, [&](const ctx::Context& c, const std::string&, const std::string&) {
    // A handler stays until its context ends with the input.
    while (!c.Done()) c.Sleep(1s);
    handler_saw_end = true;
    return errs::Result<nlohmann::ordered_json>(nlohmann::ordered_json("late"));
  });
  auto served = std::async(std::launch::async, [&] { return conn.Serve(ctx::Context::Background()); });
  p.Send(R"({"id":"h","method":"wait"})" "\n");
  // params 1 is converted to ordered_json.
  auto call = std::async(std::launch::async, [&] { return conn.Call(ctx::Context::Background(), "ask", 1); });
  out.Wait(1);
  // End of input cancels the handler's context and closes the waiting call.
  p.CloseWrite();
  errs::Error err = call.get();
  EXPECT_TRUE(err.Is(errClosed)) << err.Text();
  EXPECT_EQ(err.Text(), "the editor closed the connection");
  EXPECT_FALSE(served.get());
  // Serve returned only after the handler had ended.
  EXPECT_TRUE(handler_saw_end);
  // A Call after the end fails at once, without writing.
  EXPECT_TRUE(conn.Call(ctx::Context::Background(), "ask", 1).Is(errClosed));
  conn.Notify("still", 1);  // still written after the end
  EXPECT_EQ(out.All().back(), R"({"jsonrpc":"2.0","method":"still","params":1})");
}

TEST(ConnTest, UnencodableParamsSendNothing) {
  Lines out;
  Conn conn(osfs::Input::FromText(""), out.os, Echo);
  // NaN params fail to encode before an id is taken or anything is written.
  errs::Error err = conn.Call(ctx::Context::Background(), "ask", std::nan(""));
  EXPECT_TRUE(err);
  conn.Notify("n", std::nan(""));
  EXPECT_TRUE(out.All().empty());
}

TEST(ConnTest, FloodKeepsEveryLineWholeAndAnswersEachIdOnce) {
  constexpr int kRequests = 600;
  std::string in;
  for (int i = 0; i < kRequests; i++) {
    in += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"echo","params":{"text":")" +
          std::string(static_cast<size_t>(i % 97) * 40, 'x') + "\"}}\n";
  }
  Pipe pipe;
  Lines out;
  // The handler calls Notify from worker threads while answers are being written, which stresses
  // wmu_.
  Conn conn(pipe.in, out.os, [&](const ctx::Context& c, const std::string& m, const std::string& p) {
    conn.Notify("note", nlohmann::ordered_json{{"from", m}});
    return Echo(c, m, p);
  });
  // Sending from another thread avoids blocking on a full pipe while Serve, on this thread, is not
  // yet reading.
  std::thread writer([&] {
    pipe.Send(in);
    pipe.CloseWrite();
  });
  ASSERT_FALSE(conn.Serve(ctx::Context::Background()));
  writer.join();
  auto lines = out.All();
  // Each request yields one note and one answer.
  ASSERT_EQ(lines.size(), 2u * kRequests);
  std::set<int64_t> ids;
  for (const auto& l : lines) {
    nlohmann::json v = J(l);
    ASSERT_TRUE(v.is_object()) << l;
    if (v.contains("method")) continue;
    EXPECT_TRUE(ids.insert(v["id"].get<int64_t>()).second);
    // Each echoed length matches its id (id%97*40), so no line was mixed with another.
    EXPECT_EQ(v["result"]["text"].get<std::string>().size(), static_cast<size_t>(v["id"].get<int64_t>() % 97) * 40);
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(kRequests));
  // One write per line.
  EXPECT_EQ(out.writes(), 2 * kRequests);
}

}  // namespace
}  // namespace acp

namespace acp {
namespace {

TEST(ConnTest, TaskThatCannotStartIsAnsweredAndServingGoesOn) {
  Lines out;
  Conn conn(osfs::Input::FromText(R"({"id":1,"method":"none"})" "\n" R"({"method":"none"})" "\n"
                                  R"({"id":2,"method":"none"})" "\n"),
            out.os, Echo);
  int started = 0;
  // The hook replaces the worker threads. Only the first start fails.
  conn.SetTaskStarter([&](std::function<void()> task) {
    if (started++ == 0) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    std::thread(std::move(task)).detach();
  });
  ASSERT_FALSE(conn.Serve(ctx::Context::Background()));
  auto lines = out.All();
  // The notification in the middle starts and runs but is not answered, so only ids 1 and 2
  // produce lines.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], ::testing::StartsWith(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"could not start a task for none: )"));
  EXPECT_EQ(lines[1], R"({"jsonrpc":"2.0","id":2,"result":null})");
}

}  // namespace
}  // namespace acp
