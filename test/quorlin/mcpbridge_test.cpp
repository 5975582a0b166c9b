// mcp-bridge of the built program on pipes, against the local test
// gateway's MCP endpoint: a row per edge case of the relay, the session
// recovery and the server stream.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <algorithm>
#include <optional>
#include <thread>

#include "internal/buildinfo/buildinfo.h"
#include "internal/format/format.h"
#include "quorlin_e2e.h"
#include "test/gateway/fixture.h"
#include "test/gateway/mcp_routes.h"

namespace e2e {
namespace {

using nlohmann::json;
using testgateway::Route;

// The built program with its standard streams on pipes we hold.
class Piped {
 public:
  Piped(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
    int in[2], out[2], err[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      // Closes every descriptor from 3 up to 255, including the original pipe ends already copied
      // onto 0 to 2, so that the only write end of the child's input is the parent's; without this
      // the bridge would never see end of input when CloseInput runs.
      for (int fd = 3; fd < 256; ++fd) close(fd);
      std::vector<std::string> words{TOLVANE_QUORLIN_BIN};
      words.insert(words.end(), args.begin(), args.end());
      std::vector<char*> argv, envp;
      for (auto& w : words) argv.push_back(w.data());
      argv.push_back(nullptr);
      std::vector<std::string> kv;
      for (const auto& [k, v] : env) kv.push_back(k + "=" + v);
      for (auto& e : kv) envp.push_back(e.data());
      envp.push_back(nullptr);
      // execve does no PATH search and passes only the map's entries, so argv[0] must be a full
      // path and the child sees no variable of the test process.
      execve(argv[0], argv.data(), envp.data());
      // Reached only when execve fails; _exit skips the atexit handlers and stdio buffers copied
      // from the test process, and 127 then shows up as the exit code from Wait.
      _exit(127);
    }
    // The parent drops the child's ends so that each Pump thread's read returns 0 once the child
    // has exited, which lets the joins in Wait and Stop finish.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    in_ = in[1];
    // With SIGPIPE ignored, a write to a bridge that has already exited fails inside Send instead
    // of killing the whole test binary.
    signal(SIGPIPE, SIG_IGN);
    // One thread per stream: standard output is split into lines for Line and Rest, while standard
    // error is only gathered for Err; both keep reading so that a full pipe never blocks the
    // child.
    out_thread_ = std::thread([this, fd = out[0]] { Pump(fd, true); });
    err_thread_ = std::thread([this, fd = err[0]] { Pump(fd, false); });
  }
  // The destructor kills and reaps a child that was never waited for, so a failed ASSERT in a test
  // cannot leave a bridge running; a child that was already waited for is not signalled again.
  ~Piped() {
    CloseInput();
    if (pid_ > 0 && !waited_) {
      kill(pid_, SIGKILL);
      Wait();
    }
    if (out_thread_.joinable()) out_thread_.join();
    if (err_thread_.joinable()) err_thread_.join();
  }

  // The loop covers partial writes, which the 32 MiB lines below cause. A write that returns 0 or
  // an error ends the send without reporting it, so the test then notices only through missing
  // answers.
  void Send(const std::string& line) {
    std::string data = line + "\n";
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = write(in_, data.data() + done, data.size() - done);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }
  void CloseInput() {
    // Repeat calls are harmless because in_ is set to -1 after the first close; Wait, Stop and the
    // destructor all rely on this.
    if (in_ >= 0) close(in_);
    in_ = -1;
  }
  // The next line of standard output, or nothing within the time.
  std::optional<std::string> Line(std::chrono::milliseconds within = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate also wakes on out_closed_, so a bridge that exits early ends the wait at once;
    // a timeout or a closed, empty stream both give nullopt.
    if (!cv_.wait_for(lock, within, [this] { return !lines_.empty() || out_closed_; })) return std::nullopt;
    if (lines_.empty()) return std::nullopt;
    std::string l = std::move(lines_.front());
    lines_.pop_front();
    return l;
  }
  // Whether `n` lines of standard output have come within the time.
  bool HasLines(size_t n, std::chrono::milliseconds within) {
    std::unique_lock<std::mutex> lock(mu_);
    // A true result needs both a wake and n queued lines. The bridge closing its output with fewer
    // lines gives false at once, without waiting out `within`.
    return cv_.wait_for(lock, within, [&] { return lines_.size() >= n || out_closed_; }) && lines_.size() >= n;
  }
  // Closes the input and waits for the exit; the exit code.
  int Wait() {
    // The input is closed before waitpid because the bridge ends on end of input; waiting first
    // would hang forever.
    CloseInput();
    int status = 0;
    waitpid(pid_, &status, 0);
    waited_ = true;
    // Joining the pumps after the exit guarantees that every byte of output is in lines_ and err_
    // before Rest or Err read them.
    if (out_thread_.joinable()) out_thread_.join();
    if (err_thread_.joinable()) err_thread_.join();
    // A death by signal is mapped to 128 plus its number, in the manner of a shell. For example,
    // SIGKILL (9) gives 137, which can never be mistaken for the bridge's own 0 or 2.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // Sends `sig` with the input still open and waits for the exit; the exit
  // code.
  int Stop(int sig) {
    // The signal comes while the input is still open, so any exit the test sees is the bridge's
    // answer to the signal and not to end of input.
    kill(pid_, sig);
    int status = 0;
    waitpid(pid_, &status, 0);
    waited_ = true;
    CloseInput();
    if (out_thread_.joinable()) out_thread_.join();
    if (err_thread_.joinable()) err_thread_.join();
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // Every line left, after Wait.
  std::vector<std::string> Rest() {
    // Meant for use after Wait or Stop have joined the pumps; called earlier, it returns only what
    // has arrived so far, and it empties the queue either way.
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out(lines_.begin(), lines_.end());
    lines_.clear();
    return out;
  }
  std::string Err() {
    std::lock_guard<std::mutex> lock(mu_);
    return err_;
  }

 private:
  // Reads in chunks of up to 64 KiB. A line split across reads waits in buf until its newline
  // arrives, so a 32 MiB answer becomes exactly one entry without its newline. At end of stream,
  // an unterminated tail is kept as a last line.
  void Pump(int fd, bool is_out) {
    std::string buf;
    char chunk[65536];
    while (true) {
      ssize_t n = read(fd, chunk, sizeof chunk);
      // A return of 0 (end of stream) and a return of -1 (read error) both end the pump.
      if (n <= 0) break;
      std::lock_guard<std::mutex> lock(mu_);
      // Standard error is kept raw and unsplit; it never notifies, because only Line and HasLines
      // wait, and they wait on output.
      if (!is_out) {
        err_.append(chunk, static_cast<size_t>(n));
        continue;
      }
      buf.append(chunk, static_cast<size_t>(n));
      size_t nl;
      while ((nl = buf.find('\n')) != std::string::npos) {
        lines_.push_back(buf.substr(0, nl));
        buf.erase(0, nl + 1);
      }
      cv_.notify_all();
    }
    close(fd);
    std::lock_guard<std::mutex> lock(mu_);
    if (is_out) {
      if (!buf.empty()) lines_.push_back(buf);
      // Only the output pump sets out_closed_, so the end of standard error never wakes a waiter.
      out_closed_ = true;
      cv_.notify_all();
    }
  }

  // Stays -1 when a pipe could not be made, and then the destructor sends no kill.
  pid_t pid_ = -1;
  int in_ = -1;
  bool waited_ = false;
  // Guards lines_, out_closed_ and err_, which the pump threads write and the test thread reads.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  bool out_closed_ = false;
  std::string err_;
  std::thread out_thread_, err_thread_;
};

// The clientInfo name and version are what the first row expects to find again, with the space
// removed, as the first product token of the User-Agent.
const std::string kInit =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"Claude Desktop","version":"1.2.3"}}})";
const std::string kReady = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

// The id and params are pasted in as raw JSON, so Req("1", …) sends the number 1, and a string id
// needs its quotes inside the argument, as in "\"2\"".
std::string Req(const std::string& id, const std::string& method, const std::string& params = "{}") {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":")" + method + R"(","params":)" + params + "}";
}

class BridgeE2E : public GatewayTest {
 protected:
  void SetUp() override {
    // Routes go in before Login so that the sign-in finds the gateway's endpoints; clearing
    // afterwards keeps the sign-in traffic out of every later request count.
    ASSERT_NO_FATAL_FAILURE(GatewayTest::SetUp());
    Routes();
    ASSERT_NO_FATAL_FAILURE(Login());
    gw_.ClearRequests();
  }

  // The default mcp params answer the server-stream GET with 405. `before` carries extra routes
  // handed to MCPRoutes, which the rows use to answer a number of POSTs or GETs with a fixed
  // status.
  void Routes(const std::string& mcp = R"({"get": 405})", std::vector<Route> before = {},
              const std::string& exchange = "") {
    gw_.SetRoutes(testgateway::MCPRoutes(gw_, mcp, exchange, std::move(before)));
  }
  std::string URL() { return testgateway::MCPGatewayURL(gw_); }

  std::map<std::string, std::string> Env() {
    // A small, fixed environment, so that nothing from the developer's shell reaches the bridge;
    // the gateway's variables are laid over it and win on any clash.
    std::map<std::string, std::string> env = {{"HOME", q_.home()},
                                              {"TOLVANE_TEST_ROOT", q_.root()},
                                              {"PATH", "/usr/bin:/bin"},
                                              {"ASAN_OPTIONS", "detect_leaks=0"}};
    for (const auto& [k, v] : gw_.Env()) env[k] = v;
    return env;
  }
  std::unique_ptr<Piped> Start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"mcp-bridge", "--url", URL()};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<Piped>(args, Env());
  }

  // Runs the bridge over `lines` (input closed after them): its output
  // lines, parsed, and its standard error.
  struct Run {
    int code = -1;
    std::vector<std::string> out;
    std::string err;
  };
  // Sends the lines, then closes the input once `answers` lines have come
  // and `settled` holds (or a minute has passed): what is in flight at the end
  // of input gets only the bridge's own few seconds, which a loaded machine
  // can outlast.
  Run RunLines(const std::vector<std::string>& lines, size_t answers = 0,
               const std::function<bool()>& settled = nullptr) {
    auto p = Start();
    for (const auto& l : lines) p->Send(l);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    // The result is not checked: if fewer answers arrive, the run carries on after the minute, and
    // the row's own check reports the shortfall with its name.
    p->HasLines(answers, std::chrono::minutes(1));
    // `settled` is polled every 20 ms against the same one-minute deadline, which counts from
    // before the wait for answers, so the two waits together take at most about a minute.
    while (settled && !settled() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Run r;
    // Wait closes the input here, so anything still in flight gets only the bridge's own
    // end-of-input grace period.
    r.code = p->Wait();
    r.out = p->Rest();
    r.err = p->Err();
    return r;
  }

  std::vector<testgateway::Recorded> MCPRequests(const std::string& method = "") {
    std::vector<testgateway::Recorded> out;
    for (auto& r : gw_.Requests()) {
      // The host and path pick out only the MCP endpoint, leaving out the sign-in and discovery
      // requests that the same gateway also records.
      if (r.host == "mcp.org.test" && r.path == "/mcp" && (method.empty() || r.method == method)) out.push_back(r);
    }
    return out;
  }
  // The POSTs whose body names `method`.
  std::vector<testgateway::Recorded> Posts(const std::string& method) {
    std::vector<testgateway::Recorded> out;
    for (auto& r : MCPRequests("POST")) {
      // A parse that fails yields a discarded value rather than an exception, and an array batch
      // is no object, so both are skipped without a match.
      json b = json::parse(r.body, nullptr, false);
      if (b.is_object() && b.value("method", "") == method) out.push_back(r);
    }
    return out;
  }
};

int Count(const std::string& text, const std::string& part) {
  int n = 0;
  // The search resumes one past each hit, so overlapping matches count: Count("aaa", "aa") is 2.
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

json Parse(const std::string& s) { return json::parse(s, nullptr, false); }

// Ids are compared as dumped JSON, so "1" matches the number 1 but not 1.0 or the string "1", and
// a string id is passed with its quotes, as in "\"early\"". When no error matches, a text comes
// back that no bridge message equals, so EXPECT_EQ fails and shows which id was missing.
std::string ErrorMessage(const std::vector<std::string>& out, const std::string& id) {
  for (const auto& l : out) {
    json j = Parse(l);
    if (j.is_object() && j.contains("error") && j["id"].dump() == id) return j["error"].value("message", "");
  }
  return "<no error for " + id + ">";
}

TEST_F(BridgeE2E, RelaysAndAnswersEachEdgeCase) {
  const std::string sign_in =
      "Your organization's MCP gateway did not accept this computer's sign-in. Run " +
      std::string(buildinfo::BinaryName()) + " login, then restart Claude Desktop.";
  struct Row {
    std::string name;
    std::string mcp;  // handler params
    std::vector<Route> before;
    std::vector<std::string> lines;
    std::function<void(const Run&)> check;
    // When 0, RunLines waits for no answers before closing the input.
    size_t answers = 0;                // lines to wait for before the input ends
    std::function<bool()> settled;     // and what else must have happened
  };
  const std::string mcp_host = "mcp.org.test";
  std::vector<Row> rows = {
      {"session id, version and the client's product token go on every later request",
       R"({"get": 405})", {}, {kInit, kReady, Req("1", "echo")},
       [&](const Run& r) {
         ASSERT_EQ(r.out.size(), 2u) << r.err;
         json init = Parse(r.out[0]);
         EXPECT_EQ(init["result"]["protocolVersion"], "2025-03-26");
         json echo = Parse(r.out[1])["result"];
         EXPECT_EQ(echo["session"], "sess-1");
         EXPECT_EQ(echo["version"], "2025-03-26");
         EXPECT_EQ(echo["accept"], "application/json, text/event-stream");
         EXPECT_EQ(echo["ua"], format::Sprintf("ClaudeDesktop/1.2.3 %s/%s (darwin) mcp-bridge",
                                                buildinfo::BinaryName(), buildinfo::Version()));
         auto posts = Posts("initialize");
         ASSERT_EQ(posts.size(), 1u);
         // The initialize request opens the session, so it has no session id to send, and the
         // gateway sign-in travels in the token header rather than in Authorization.
         EXPECT_FALSE(posts[0].HasHeader("Mcp-Session-Id"));
         EXPECT_FALSE(posts[0].HasHeader("Authorization"));
         EXPECT_TRUE(format::HasPrefix(posts[0].Header("X-Tolvane-Token"), "mcp_"));
         // The end of input ends the session.
         auto deletes = MCPRequests("DELETE");
         // The single DELETE carrying sess-1 shows that closing the input ends the gateway
         // session, and that it does so exactly once.
         ASSERT_EQ(deletes.size(), 1u);
         EXPECT_EQ(deletes[0].Header("Mcp-Session-Id"), "sess-1");
         EXPECT_EQ(r.code, 0);
       },
       2},
      {"a second initialize goes out without the session id", R"({"get": 405})", {},
       {kInit, kReady, kInit},
       [&](const Run& r) {
         auto posts = Posts("initialize");
         ASSERT_EQ(posts.size(), 2u);
         EXPECT_FALSE(posts[1].HasHeader("Mcp-Session-Id"));
         // Both initializes are answered, and the notification in between gets no answer, which
         // makes two lines.
         EXPECT_EQ(r.out.size(), 2u);
       }},
      {"the POST body is the line as read; answers come back compact", R"({"get": 405})", {},
       {kInit, R"({ "id" : 1.0 , "method":"tools/call","params":{"arguments":{"text":"\u003c \"x\""}}})"},
       [&](const Run& r) {
         auto posts = Posts("tools/call");
         ASSERT_EQ(posts.size(), 1u);
         EXPECT_EQ(posts[0].body,
                   R"({ "id" : 1.0 , "method":"tools/call","params":{"arguments":{"text":"\u003c \"x\""}}})");
         ASSERT_EQ(r.out.size(), 2u);
         // The answer keeps the id as 1.0, but the relayed line is compact and the escape has
         // become a plain character.
         EXPECT_EQ(r.out[1], R"({"jsonrpc":"2.0","id":1.0,"result":{"content":[{"text":"< \"x\"","type":"text"}]}})");
       },
       2},
      {"event streams: messages before the answer, in order", R"({"get": 405, "sse": true})", {},
       {kInit, Req("7", "tools/list")},
       [&](const Run& r) {
         // Four lines: each POST's stream carries a message notification before its answer, and
         // the order is checked line by line.
         ASSERT_EQ(r.out.size(), 4u) << r.err;
         EXPECT_EQ(Parse(r.out[0])["method"], "notifications/message");
         EXPECT_EQ(Parse(r.out[1])["id"], 0);
         EXPECT_EQ(Parse(r.out[2])["method"], "notifications/message");
         EXPECT_EQ(Parse(r.out[3])["id"], 7);
       },
       4},
      {"a batch, blanks and lines that are no message are dropped unanswered", R"({"get": 405})", {},
       {kInit, "[" + Req("1", "tools/list") + "]", "   ", "42", "{\"id\":1,"},
       [&](const Run& r) {
         EXPECT_EQ(r.out.size(), 1u);
         // The batch, the line of spaces and the number 42 each give one skip note; the note's
         // text appears three times in total.
         EXPECT_EQ(Count(r.err, "tolvane mcp-bridge: skipped a line that is not a JSON-RPC message\n"), 3);
         // Only the initialize reached the gateway; the three skipped lines went nowhere.
         EXPECT_EQ(MCPRequests("POST").size(), 1u);
       }},
      {"id null is a notification: posted, its failure unanswered; no jsonrpc member is fine",
       R"({"get": 405})", {}, {R"({"id":null,"method":"tools/list"})", R"({"id":3,"method":"tools/list"})"},
       [&](const Run& r) {
         EXPECT_EQ(MCPRequests("POST").size(), 2u);
         // Both POSTs fail with 400 because no session exists yet, but only id 3 is answered,
         // since a null id marks a notification.
         ASSERT_EQ(r.out.size(), 1u);  // only id 3's error: no session yet
         EXPECT_EQ(ErrorMessage(r.out, "3"), "Your organization's MCP gateway answered 400; try again in a moment.");
       },
       1, [&] { return MCPRequests("POST").size() >= 2; }},
      {"initialize without an id is a notification: not remembered, no product token", R"({"get": 405})", {},
       {R"({"jsonrpc":"2.0","method":"initialize","params":{"clientInfo":{"name":"X","version":"9"}}})"},
       [&](const Run& r) {
         EXPECT_TRUE(r.out.empty());
         auto posts = Posts("initialize");
         ASSERT_EQ(posts.size(), 1u);
         // The clientInfo of an id-less initialize does not become the product token.
         EXPECT_FALSE(format::HasPrefix(posts[0].Header("User-Agent"), "X/9"));
       },
       0, [&] { return !Posts("initialize").empty(); }},
      {"401 is retried once with a new token", R"({"get": 405})",
       {{.host = mcp_host, .method = "POST", .path = "/mcp", .times = 1, .status = 401}}, {kInit},
       [&](const Run& r) {
         ASSERT_EQ(r.out.size(), 1u);
         EXPECT_TRUE(Parse(r.out[0]).contains("result"));
         auto posts = Posts("initialize");
         ASSERT_EQ(posts.size(), 2u);
         // The retry carries a token different from the refused one, so the bridge fetched a new
         // token and did not simply resend the old one.
         EXPECT_NE(posts[0].Header("X-Tolvane-Token"), posts[1].Header("X-Tolvane-Token"));
       }},
      {"401 twice and 403 give the sign-in sentence", R"({"get": 405})",
       {{.host = mcp_host, .method = "POST", .path = "/mcp", .times = 2, .status = 401},
        {.host = mcp_host, .method = "POST", .path = "/mcp", .times = 1, .status = 403}},
       {kInit, Req("2", "tools/list")},
       [&](const Run& r) {
         // The first route answers 401 twice, which uses up initialize's one retry; the 403 that
         // follows then meets tools/list, which is not retried, so its POST count is 1.
         EXPECT_EQ(ErrorMessage(r.out, "0"), sign_in);
         EXPECT_EQ(ErrorMessage(r.out, "2"), sign_in);
         EXPECT_EQ(Posts("tools/list").size(), 1u);
       }},
      {"a redirect is not followed", R"({"get": 405})",
       {{.host = mcp_host, .method = "POST", .path = "/mcp", .status = 307,
         .redirect = "https://other.test:{{port}}/mcp"}},
       {kInit},
       [&](const Run& r) {
         EXPECT_EQ(ErrorMessage(r.out, "0"), "Your organization's MCP gateway answered 307; try again in a moment.");
         // No request at all reached the redirect's host.
         for (const auto& q : gw_.Requests()) EXPECT_NE(q.host, "other.test");
         EXPECT_NE(r.err.find("tolvane mcp-bridge: the MCP gateway answered 307"), std::string::npos);
       }},
      {"1 is answered by 1.0 but not by \"1\"", R"({"get": 405})", {},
       {kInit, Req("1", "answer_as", R"({"id":"1.0"})"), Req("2", "answer_as", R"({"id":"\"2\""})")},
       [&](const Run& r) {
         // Each line is counted by its id: the answer sent as 1.0 counts once, while the string
         // "2" and the real 2 each count, because the string answer was relayed as a message of
         // its own.
         int ones = 0, twos = 0;
         for (const auto& l : r.out) {
           json j = Parse(l);
           if (j["id"].dump() == "1.0" || j["id"] == 1) ++ones;
           if (j["id"] == "2" || j["id"] == 2) ++twos;
         }
         EXPECT_EQ(ones, 1);  // reading stopped at the answer under 1.0
         EXPECT_EQ(twos, 2);  // "2" was no answer; the real one came after it
       }},
      {"a cut answer stream is resumed with Last-Event-Id", "{}", {},
       {kInit, Req("4", "cut")},
       [&](const Run& r) {
         // The initialize answer, the message sent before the cut, and the resumed answer make
         // three lines.
         ASSERT_EQ(r.out.size(), 3u) << r.err;
         EXPECT_EQ(Parse(r.out[1])["params"]["data"], "before the cut") << r.out[1] << r.out[2];
         EXPECT_EQ(Parse(r.out[2])["result"]["resumed"], true) << r.out[2];
         auto gets = MCPRequests("GET");
         ASSERT_EQ(gets.size(), 1u);
         // The one GET is the resume, and it carries the last event id seen before the cut.
         EXPECT_FALSE(gets[0].Header("Last-Event-Id").empty());
       }},
      {"a cut stream whose resume fails gives the dropped sentence", "{}", {},
       {kInit, Req("4", "cut")},
       [&](const Run& r) {
         // The GET is answered 405 by the route below, so nothing resumes.
         EXPECT_EQ(ErrorMessage(r.out, "4"),
                   "The connection to your organization's MCP gateway dropped before it answered; try again.");
       }},
  };
  // The last row resumes against a GET that fails.
  rows.back().before = {{.host = mcp_host, .method = "GET", .path = "/mcp", .status = 405}};
  // For each row, the routes are reset and the request log cleared, so every check sees only its
  // own run; the check lambdas reach Posts and MCPRequests through `this`.
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    Routes(row.mcp, row.before);
    gw_.ClearRequests();
    Run r = RunLines(row.lines, row.answers, row.settled);
    row.check(r);
  }
}

TEST_F(BridgeE2E, AnswersOfThirtyTwoMebibytesAndOneByteMore) {
  // 32 MiB is 33,554,432 bytes; the answer for id 1 is exactly that size and the one for id 2 is
  // one byte more.
  const size_t max = size_t{32} << 20;
  auto p = Start();
  p->Send(kInit);
  ASSERT_TRUE(p->Line());
  p->Send(Req("1", "big", R"({"size":)" + std::to_string(max) + "}"));
  p->Send(Req("2", "big", R"({"size":)" + std::to_string(max + 1) + "}"));
  std::vector<std::string> out;
  for (int i = 0; i < 2; ++i) {
    // A long timeout leaves room for moving 32 MiB through TLS and the pipes on a loaded machine.
    auto l = p->Line(std::chrono::seconds(90));
    ASSERT_TRUE(l) << p->Err();
    out.push_back(*l);
  }
  EXPECT_EQ(p->Wait(), 0);
  bool whole = false;
  // Pump strips the newline, so a line whose size equals max is the whole 32 MiB answer, relayed
  // unchanged.
  for (const auto& l : out) whole = whole || l.size() == max;
  EXPECT_TRUE(whole);
  EXPECT_EQ(ErrorMessage(out, "2"),
            "Your organization's MCP gateway answered with more than 32 MB, which Claude Desktop cannot take; ask "
            "for less.");
}

TEST_F(BridgeE2E, InputLinesOfThirtyTwoMebibytesAndOneByteMore) {
  const size_t max = size_t{32} << 20;
  // Builds a line of exactly `size` bytes: after the head and the opening of the arguments (L
  // bytes), it adds size − L − 4 x's and then the 4 closing bytes, so L + (size − L − 4) + 4 =
  // size.
  auto line = [&](const std::string& head, size_t size) {
    std::string l = head + R"(,"params":{"arguments":{"text":")";
    l.append(size - l.size() - 4, 'x');
    return l + "\"}}}";
  };
  const std::string exact = line(R"({"jsonrpc":"2.0","id":1,"method":"size")", max);
  // With the id ahead of the padding, the bridge can name the oversized line in an error answer.
  const std::string id_early = line(R"({"jsonrpc":"2.0","id":"early","method":"tools/call")", max + 1);
  std::string id_late = R"({"jsonrpc":"2.0","method":"tools/call","params":{"pad":")";
  id_late.append(max, 'y');
  id_late += R"("},"id":9})";
  auto p = Start();
  p->Send(kInit);
  ASSERT_TRUE(p->Line());
  p->Send(exact);
  p->Send(id_early);
  p->Send(id_late);
  std::vector<std::string> out;
  // Only two answers come: the size result for `exact` and the error for "early".
  for (int i = 0; i < 2; ++i) {
    auto l = p->Line(std::chrono::seconds(90));
    ASSERT_TRUE(l) << p->Err();
    out.push_back(*l);
  }
  EXPECT_EQ(ErrorMessage(out, "\"early\""),
            "This message is larger than 32 MB, so it was not sent to your organization's MCP gateway.");
  EXPECT_EQ(ErrorMessage(out, "9"), "<no error for 9>");
  // The line of exactly 32 MiB went out whole; the longer ones not at all.
  // (The gateway's own counts: its request log would be slow to read here.)
  json sized = json::object();
  for (const auto& l : out) {
    if (Parse(l).contains("result")) sized = Parse(l)["result"];
  }
  // The gateway's own count of body bytes proves that the 32 MiB line arrived whole.
  EXPECT_EQ(sized.value("body_bytes", size_t{0}), max);
  p->Send(Req("2", "posts"));
  auto posts = p->Line(std::chrono::seconds(60));
  ASSERT_TRUE(posts);
  // Three POSTs in all: initialize, the exact line, and this request; neither over-long line was
  // sent.
  EXPECT_EQ(Parse(*posts)["result"]["posts"], 3);  // initialize, the exact line, this one
  EXPECT_EQ(p->Wait(), 0);
}

TEST_F(BridgeE2E, ThreeLostRequestsCauseOneReplay) {
  auto p = Start();
  p->Send(kInit);
  ASSERT_TRUE(p->Line());
  p->Send(kReady);
  // The gateway drops the session and answers this request, so each of the three echoes that
  // follow meets a lost session.
  p->Send(Req("1", "drop_session"));
  ASSERT_TRUE(p->Line());
  for (int i = 10; i < 13; ++i) p->Send(Req(std::to_string(i), "echo"));
  std::vector<json> got;
  for (int i = 0; i < 3; ++i) {
    auto l = p->Line();
    ASSERT_TRUE(l) << p->Err();
    got.push_back(Parse(*l));
  }
  for (const auto& g : got) EXPECT_EQ(g["result"]["session"], "sess-2") << g.dump();
  EXPECT_EQ(p->Wait(), 0);
  auto inits = Posts("initialize");
  ASSERT_EQ(inits.size(), 2u);
  // The replayed initialize has the bridge's own id, the remembered clientInfo and the negotiated
  // protocol version header, but no stale session id.
  EXPECT_EQ(Parse(inits[1].body)["id"], "tolvane-bridge-reinit-1");
  EXPECT_EQ(Parse(inits[1].body)["params"]["clientInfo"]["name"], "Claude Desktop");
  EXPECT_FALSE(inits[1].HasHeader("Mcp-Session-Id"));
  EXPECT_EQ(inits[1].Header("MCP-Protocol-Version"), "2025-03-26");
  // The replay's answer never reached the client; the gateway heard it is ready.
  EXPECT_TRUE(p->Rest().empty());
  auto ready = Posts("notifications/initialized");
  // After the replay, the bridge sends the ready notification again under the new session.
  ASSERT_EQ(ready.size(), 2u);
  EXPECT_EQ(ready[1].Header("Mcp-Session-Id"), "sess-2");
}

TEST_F(BridgeE2E, CancelledRequestIsGivenUpAfterTheCancellationWentOut) {
  auto p = Start();
  p->Send(kInit);
  ASSERT_TRUE(p->Line());
  p->Send(Req("5", "sleep", R"({"ms": 4000})"));
  // The pause lets the sleep POST get under way before it is cancelled.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The requestId 5.0 still refers to request 5, as numeric ids are matched by value.
  p->Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":5.0}})");
  p->Send(Req("6", "tools/list"));
  auto l = p->Line();
  ASSERT_TRUE(l);
  EXPECT_EQ(Parse(*l)["id"], 6);
  EXPECT_EQ(p->Wait(), 0);
  // After the cancellation, the answer to 5 is dropped even though the gateway would still send
  // it.
  EXPECT_TRUE(p->Rest().empty());  // nothing for 5
  ASSERT_EQ(Posts("notifications/cancelled").size(), 1u);
}

// The request still running at the end holds one connection; the DELETE
// goes out on the one a finished request left idle, so it needs no new TLS
// handshake (which its own 3 s limit may not cover on a busy machine).
TEST_F(BridgeE2E, EndOfInputWaitsAtMostFiveSecondsThenDeletes) {
  auto p = Start();
  p->Send(kInit);
  ASSERT_TRUE(p->Line());
  p->Send(Req("5", "sleep", R"({"ms": 9000})"));
  // Polls for up to 10 s (200 × 50 ms) until the gateway has the sleep POST, so that tools/list
  // has to use a second connection.
  for (int i = 0; i < 200 && Posts("sleep").empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  p->Send(Req("6", "tools/list"));
  auto listed = p->Line();
  ASSERT_TRUE(listed) << p->Err();
  EXPECT_EQ(Parse(*listed)["id"], 6);
  EXPECT_EQ(p->Wait(), 0);
  EXPECT_TRUE(p->Rest().empty());
  auto sleeps = Posts("sleep");
  auto lists = Posts("tools/list");
  auto deletes = MCPRequests("DELETE");
  ASSERT_EQ(sleeps.size(), 1u);
  ASSERT_EQ(lists.size(), 1u);
  ASSERT_EQ(deletes.size(), 1u);
  // Before the answer, which comes 9 s after the request arrived.
  EXPECT_LT(deletes[0].at_ms - sleeps[0].at_ms, 9000);
  // Different peer ports show two connections; the DELETE sharing the list's port shows it reused
  // that idle one.
  EXPECT_NE(lists[0].peer_port, sleeps[0].peer_port);
  EXPECT_EQ(deletes[0].peer_port, lists[0].peer_port);
}

// Claude Desktop stops the bridge with a signal: that ends it as the end of
// its input does, quietly and with the session deleted.
TEST_F(BridgeE2E, SigtermOrSigintEndsLikeTheEndOfInput) {
  for (int sig : {SIGTERM, SIGINT}) {
    // Each signal gets a fresh request log, so the DELETE count belongs to that run alone.
    gw_.ClearRequests();
    auto p = Start();
    p->Send(kInit);
    ASSERT_TRUE(p->Line()) << p->Err();
    // Exit code 0 rather than 128 plus the signal shows the bridge caught the signal and ended
    // normally.
    EXPECT_EQ(p->Stop(sig), 0) << sig;
    EXPECT_EQ(p->Err(), "") << sig;
    EXPECT_EQ(MCPRequests("DELETE").size(), 1u) << sig;
  }
}

TEST_F(BridgeE2E, ServerStreamRelaysAndAnswered405Ends) {
  // The mcp params hold the server-stream GET open rather than refusing it.
  Routes(R"({"hold_ms": 3000})");
  auto p = Start();
  p->Send(kInit);
  ASSERT_TRUE(p->Line());
  p->Send(kReady);
  // Wait until the GET stream is open, then have the gateway say something on it.
  for (int i = 0; i < 100 && MCPRequests("GET").empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  p->Send(Req("1", "notify", R"({"message":{"jsonrpc":"2.0","method":"notifications/tools/list_changed"}})"));
  std::vector<std::string> lines;
  for (int i = 0; i < 2; ++i) {
    auto l = p->Line();
    ASSERT_TRUE(l) << p->Err();
    lines.push_back(*l);
  }
  // The two lines may come in either order; sorting makes the check independent of arrival, and
  // the check expects the notification to sort after the answer.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(Parse(lines[1])["method"], "notifications/tools/list_changed") << lines[1];
  EXPECT_EQ(p->Wait(), 0);

  Routes(R"({"get": 405})");
  gw_.ClearRequests();
  auto q = Start();
  q->Send(kInit);
  ASSERT_TRUE(q->Line());
  q->Send(kReady);
  q->Send(Req("1", "tools/list"));
  ASSERT_TRUE(q->Line());
  // The pause gives the bridge time to try the refused GET again before the second request.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  q->Send(Req("2", "tools/list"));
  ASSERT_TRUE(q->Line());
  EXPECT_EQ(q->Wait(), 0);
  // A GET answered 405 is never retried: one GET across both requests and the pause.
  EXPECT_EQ(MCPRequests("GET").size(), 1u);
}

TEST_F(BridgeE2E, FailuresShowAddressesWithoutTheirQuery) {
  // The record gives an MCP address with port 1 and a query string; the test then checks that the
  // query value appears in neither the error answer nor standard error.
  const std::string record = R"({"environment":"test","app_url":")" + gw_.Origin("app.test") +
                             R"(","llm_gateway_url":")" + gw_.Origin("gateway.test") +
                             R"(","mcp_gateway_url":"https://mcp.org.test:1/mcp?key=hush"})";
  Routes(R"({"get": 405})",
         {{.host = "app.test", .path = "/chat-backend/desktop/client-config", .json = record}});
  // Without --url, the only MCP address on offer is the one in the record above.
  auto p = std::make_unique<Piped>(std::vector<std::string>{"mcp-bridge"}, Env());
  p->Send(kInit);
  EXPECT_EQ(p->Wait(), 0);
  auto out = p->Rest();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(format::HasPrefix(ErrorMessage(out, "0"), "Could not reach your organization's MCP gateway: "))
      << out[0];
  EXPECT_EQ(out[0].find("hush"), std::string::npos) << out[0];
  EXPECT_EQ(p->Err().find("hush"), std::string::npos) << p->Err();
}

TEST_F(BridgeE2E, BadOptionsExitTwo) {
  auto p = std::make_unique<Piped>(std::vector<std::string>{"mcp-bridge", "--nope"}, Env());
  EXPECT_EQ(p->Wait(), 2);
  // Exit code 2 and the flag library's message for an unknown option.
  EXPECT_NE(p->Err().find("flag provided but not defined: -nope"), std::string::npos) << p->Err();
}

}  // namespace
}  // namespace e2e
