// The acp command of the built program as an editor drives it over pipes,
// against the local test gateway's sign-in and cloud endpoints.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "acp_fixture.h"
#include "quorlin_e2e.h"
#include "test/gateway/fixture.h"
#include "test/gateway/oauth_routes.h"

// The Editor copies this whole environment before laying its own entries over it, so the spawned
// agent sees the test's variables plus the overrides.
extern char** environ;

namespace e2e {
namespace {

using nlohmann::json;
using testgateway::Route;
using namespace std::chrono_literals;

// One running `tolvane-quorlin acp`, with the editor's end of its pipes.
class Editor {
 public:
  // Two pipes give the agent its standard input and output. Its standard error is appended to
  // `err_file`. The environment is merged by name, and the reader thread starts only after both
  // pipe ends are stored. EXPECT rather than ASSERT lets a failed pipe or spawn be reported while
  // construction still finishes.
  Editor(const Quorlin& q, const std::vector<std::string>& env, const std::string& err_file) {
    // in carries editor-to-agent bytes (child reads in[0]); out carries agent-to-editor bytes
    // (child writes out[1]).
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // Opened for append, so several agents started in one test share the log; the signal test
    // empties it before each run.
    posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // The child must not keep the parent's ends open, or its own copy of in[1] would keep its
    // standard input from ever reaching end of file.
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    // Ours replace the test's own entries of the same name.
    std::map<std::string, std::string> merged;
    // Each entry is keyed by the text before its first '='; an entry with no '=' is keyed by its
    // whole text, because find returns npos.
    for (char** e = environ; *e; ++e) {
      std::string kv(*e);
      merged[kv.substr(0, kv.find('='))] = kv;
    }
    // Later entries overwrite earlier ones of the same name, so "PATH=/usr/bin:/bin" replaces the
    // test's PATH. "SUDO_USER=" sets the variable to empty rather than removing it.
    for (const auto& kv : env) merged[kv.substr(0, kv.find('='))] = kv;
    std::vector<std::string> envs;
    // The map yields entries sorted by name; envs must outlive posix_spawn because envp points
    // into its strings.
    for (auto& [k, kv] : merged) envs.push_back(kv);
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    // Copies are made so argv can hold mutable char pointers; argv[0] is the binary's path and the
    // only argument is "acp".
    std::string prog = TOLVANE_QUORLIN_BIN, word = "acp";
    char* argv[] = {prog.data(), word.data(), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, prog.c_str(), &fa, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    // Set before the reader thread starts, since Read uses from_ with no lock.
    to_ = in[1];
    from_ = out[0];
    reader_ = std::thread([this] { Read(); });
  }
  // Closing the input first gives the agent end of file. Any agent not yet reaped is then killed
  // and waited for, which closes its stdout so the reader's read returns 0 and join can finish.
  ~Editor() {
    Close();
    // pid_ is -1 after Exit or Stop, so an agent already waited for is not signalled again.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Exit();
    }
    reader_.join();
    ::close(from_);
  }

  // Messages are newline-delimited JSON, one per line; a short or failed write fails the test
  // instead of being retried.
  void Send(const json& msg) {
    std::string line = msg.dump() + "\n";
    ASSERT_EQ(::write(to_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  // Sends a request and returns its id.
  int Request(const std::string& method, const json& params) {
    // Ids start at 1 and go up. Literal ids sent through Send, such as 50 or 99, bypass next_, so
    // a later Request could reuse one once next_ reaches it.
    int id = ++next_;
    Send({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}});
    return id;
  }
  // The first line from index `from` on that matches, waiting up to 30 s;
  // null when none came.
  json WaitFor(const std::function<bool(const json&)>& match, size_t from = 0) {
    std::unique_lock<std::mutex> lock(mu_);
    json found;
    // match runs while mu_ is held, so it must not call Lines, Count or Raw, which lock mu_ again.
    cv_.wait_for(lock, 30s, [&] {
      for (size_t i = from; i < lines_.size(); i++) {
        if (match(lines_[i])) {
          found = lines_[i];
          return true;
        }
      }
      // Once the agent's output has ended, the wait stops early and `found` stays null if nothing
      // matched.
      return done_;
    });
    return found;
  }
  // A reply carries our id and no "method". The agent's own requests, such as
  // session/request_permission, also carry ids that may equal ours, and this excludes them.
  json Answer(int id) {
    json a = WaitFor([&](const json& l) { return l.value("id", json()) == id && !l.contains("method"); });
    EXPECT_FALSE(a.is_null()) << "no answer to " << id;
    return a;
  }
  json Call(const std::string& method, const json& params) { return Answer(Request(method, params)); }
  // Returns a copy taken under the lock, so callers can iterate while the reader keeps appending.
  std::vector<json> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  // The updates of a session, in order, from line `from` on.
  std::vector<json> Updates(size_t from = 0) {
    // Keeps only session/update notifications and returns each one's params.update object.
    std::vector<json> out;
    auto lines = Lines();
    for (size_t i = from; i < lines.size(); i++) {
      if (lines[i].value("method", "") == "session/update") out.push_back(lines[i]["params"]["update"]);
    }
    return out;
  }
  // The index the next incoming line will get; tests use it as a mark before a step.
  size_t Count() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_.size();
  }
  // Idempotent: to_ becomes -1 after the first close.
  void Close() {
    if (to_ >= 0) ::close(to_);
    to_ = -1;
  }
  // Sends `sig` with the input still open and waits for the exit.
  int Stop(int sig) {
    ::kill(pid_, sig);
    // Because the input is still open, an exit here comes from the signal, not from end of file.
    return Exit();
  }
  // Returns the exit code, or -1 if the process died from a signal. If it was already reaped,
  // status stays 0, and WIFEXITED(0) makes a second call return 0.
  int Exit() {
    int status = 0;
    if (pid_ > 0) ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::vector<std::string> Raw() {
    std::lock_guard<std::mutex> lock(mu_);
    return raw_;
  }

 private:
  // Bytes accumulate in buf and are split at each '\n'. A partial line waits for the rest, and
  // text left without a newline at end of file is dropped.
  void Read() {
    std::string buf;
    char chunk[65536];
    for (;;) {
      ssize_t n = ::read(from_, chunk, sizeof chunk);
      // End of file or a read error both end the loop; either way waiters are released below.
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
      size_t nl;
      while ((nl = buf.find('\n')) != std::string::npos) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        std::lock_guard<std::mutex> lock(mu_);
        raw_.push_back(line);
        // Parsing without exceptions turns a non-JSON line into a discarded value instead of
        // throwing; raw_ keeps the text at the same index so the test can still report it.
        lines_.push_back(json::parse(line, nullptr, false));
        cv_.notify_all();
      }
    }
    // done_ is set under the lock and announced, so a WaitFor that is still waiting returns
    // instead of sitting out its 30 s.
    std::lock_guard<std::mutex> lock(mu_);
    done_ = true;
    cv_.notify_all();
  }

  // -1 when no agent is running or it has been reaped.
  pid_t pid_ = -1;
  // -1 marks a closed or unset descriptor.
  int to_ = -1, from_ = -1;
  // Id of the last request sent through Request.
  int next_ = 0;
  std::thread reader_;
  // Guards lines_, raw_ and done_, which the reader thread writes and the test thread reads.
  std::mutex mu_;
  // Notified after each line and once at end of output.
  std::condition_variable cv_;
  std::vector<json> lines_;
  std::vector<std::string> raw_;
  bool done_ = false;
};

// Each test gets a fresh test gateway and a sandboxed installation.
class ACPE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty Error() is required before anything is installed.
    ASSERT_EQ(gw_.Error(), "");
    q_.InstallOpen();
    testsupport::InstallSwVers(q_.root());
    testsupport::InstallDefaults(q_.root());
    // Created up front so tests can write session.json and acp-sessions.json before the agent
    // starts.
    testsupport::MakeDirs(q_.StateDir());
  }

  // HOME and the test root point into the sandbox. The server URL points at the gateway's app.test
  // origin. The gateway's own variables come last, so on a name clash they win in the Editor's
  // merge.
  std::vector<std::string> Env() {
    std::vector<std::string> env = {"HOME=" + q_.home(), "TOLVANE_TEST_ROOT=" + q_.root(), "PATH=/usr/bin:/bin",
                                    "SUDO_USER=", "NO_COLOR=1",
                                    "TOLVANE_QUORLIN_SERVER_URL=" + gw_.Origin("app.test")};
    for (const auto& [k, v] : gw_.Env()) env.push_back(k + "=" + v);
    return env;
  }
  std::string ErrFile() { return q_.home() + "/acp-stderr.log"; }

  // Sign-in routes, then `first`, then the cloud stand-in with `params`.
  void Cloud(const json& params, std::vector<Route> first = {}) {
    // The route list is ordered: sign-in routes, then the caller's `first` routes, then the cloud
    // handler for everything under /quorlin/ on gateway.test.
    std::vector<Route> routes = testgateway::SignInRoutes(gw_);
    routes.insert(routes.end(), first.begin(), first.end());
    // The handler's parameters travel as serialized JSON text.
    routes.push_back({.host = "gateway.test", .path_prefix = "/quorlin/", .handler = "cloud", .params = params.dump()});
    gw_.SetRoutes(routes);
  }

  std::vector<testgateway::Recorded> Requests(const std::string& method, const std::string& prefix) {
    return acpfixture::Requests(gw_, method, prefix);
  }

  testgateway::Gateway gw_;
  Quorlin q_;
};

// A prompt made of one text block.
json Text(const std::string& t) { return json::array({{{"type", "text"}, {"text", t}}}); }

TEST_F(ACPE2E, SignInSessionsAndAFullTurn) {
  const std::string origin = gw_.Origin("gateway.test");
  Cloud({{"agents", acpfixture::TwoAgents(origin)},
         {"turns", {acpfixture::Full(), acpfixture::Short(), acpfixture::UntilStopped()}}});
  Editor ed(q_, Env(), ErrFile());

  // The editor offers version 7 and the agent answers 1.
  json init = ed.Call("initialize", {{"protocolVersion", 7}});
  EXPECT_EQ(init["result"]["protocolVersion"], 1);
  EXPECT_EQ(init["result"]["authMethods"][0]["id"], "tolvane-login");
  // An initialize with no params must fail with the parse message instead of being ignored.
  ed.Send({{"jsonrpc", "2.0"}, {"id", 50}, {"method", "initialize"}});
  EXPECT_EQ(ed.Answer(50)["error"]["message"], "initialize: unexpected end of JSON input");
  EXPECT_EQ(ed.Call("nope", json::object())["error"],
            json({{"code", -32601}, {"message", "nope is not supported"}}));

  // Signed out: sessions need a sign-in first.
  json refused = ed.Call("session/new", {{"cwd", "/"}, {"mcpServers", json::array()}});
  // Before sign-in, session/new is refused with code -32000.
  EXPECT_EQ(refused["error"], json({{"code", -32000}, {"message", "Sign in to tolvane first: this computer is not signed in."}}));
  EXPECT_EQ(ed.Call("authenticate", {{"methodId", "other"}})["error"]["message"], "unknown sign-in method \"other\"");
  // The known method runs the sign-in; the link it prints goes to standard error and is checked at
  // the end.
  json auth = ed.Call("authenticate", {{"methodId", "tolvane-login"}});
  EXPECT_EQ(auth["result"], json::object()) << auth.dump();
  ASSERT_TRUE(testsupport::Exists(q_.StateDir() + "/session.json")) << testsupport::ReadFile(ErrFile());
  // Signed in now: a second authenticate opens nothing.
  std::string opened = testsupport::ReadFile(q_.OpenCalls());
  EXPECT_EQ(ed.Call("authenticate", {{"methodId", "tolvane-login"}})["result"], json::object());
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(testsupport::ReadFile(q_.OpenCalls()), opened);

  json created = ed.Call("session/new", {{"cwd", "/"}, {"mcpServers", json::array()}});
  const std::string sid = created["result"]["sessionId"];
  // 35 characters: the "tv-" prefix plus 32 more.
  EXPECT_EQ(sid.size(), 35u);
  EXPECT_EQ(sid.substr(0, 3), "tv-");
  // agent-2 has an empty name, so its id stands in as the option name and its description is kept.
  EXPECT_EQ(created["result"]["configOptions"],
            json::parse(R"([{"id":"agent","name":"Agent","description":"The tolvane agent that answers","type":"select",
              "currentValue":"agent-1","options":[{"value":"agent-1","name":"Ann's agent"},
              {"value":"agent-2","name":"agent-2","description":"The second"}]}])"));

  // The editor answers the permission requests: allow once, then decline;
  // the third is withdrawn when the web app decides it.
  size_t mark = ed.Count();
  // The prompt stays unanswered while the agent asks for permissions; mark keeps earlier lines out
  // of the searches.
  int prompt = ed.Request("session/prompt", {{"sessionId", sid}, {"prompt", Text("Do it")}});
  json ask1 = ed.WaitFor([](const json& l) { return l.value("method", "") == "session/request_permission"; }, mark);
  ASSERT_FALSE(ask1.is_null());
  EXPECT_EQ(ask1["params"]["toolCall"]["toolCallId"], "approval-ap1");
  EXPECT_EQ(ask1["params"]["toolCall"]["title"], "Approve Bash");
  // A tool approval offers three options; the elicitation below offers only two.
  EXPECT_EQ(ask1["params"]["options"].size(), 3u);
  // The reply reuses the id of the agent's request, not one from next_.
  ed.Send({{"jsonrpc", "2.0"}, {"id", ask1["id"]}, {"result", {{"outcome", {{"outcome", "selected"}, {"optionId", "allow_once"}}}}}});
  json ask2 = ed.WaitFor([](const json& l) {
    return l.value("method", "") == "session/request_permission" && l["params"]["toolCall"]["toolCallId"] == "approval-ap2";
  }, mark);
  ASSERT_FALSE(ask2.is_null());
  EXPECT_EQ(ask2["params"]["toolCall"]["title"], "Jira asks: Pick a board?");
  EXPECT_EQ(ask2["params"]["options"],
            json::parse(R"([{"optionId":"allow_once","name":"Accept","kind":"allow_once"},
                           {"optionId":"reject_once","name":"Decline","kind":"reject_once"}])"));
  ed.Send({{"jsonrpc", "2.0"}, {"id", ask2["id"]}, {"result", {{"outcome", {{"outcome", "selected"}, {"optionId", "reject_once"}}}}}});
  json ask3 = ed.WaitFor([](const json& l) {
    return l.value("method", "") == "session/request_permission" && l["params"]["toolCall"]["toolCallId"] == "approval-ap3";
  }, mark);
  ASSERT_FALSE(ask3.is_null());
  // The web-app decision arrives after a 500 ms delay in the turn script and withdraws the open
  // question about ap3.
  json withdrawn = ed.WaitFor([&](const json& l) { return l.value("method", "") == "$/cancel_request"; }, mark);
  EXPECT_EQ(withdrawn["params"]["requestId"], ask3["id"]);

  // The prompt is answered only after the turn's finish event.
  json done = ed.Answer(prompt);
  EXPECT_EQ(done["result"]["stopReason"], "end_turn") << done.dump();
  EXPECT_EQ(done["result"]["_meta"]["tolvane"]["conversationId"], "conv-1");
  EXPECT_EQ(done["result"]["_meta"]["tolvane"]["conversationUrl"], origin + "/app/c/conv-1");

  std::vector<json> u = ed.Updates(mark);
  auto find = [&](const std::function<bool(const json&)>& m) {
    for (const auto& x : u) {
      if (m(x)) return x;
    }
    return json();
  };
  EXPECT_EQ(find([](const json& x) { return x.value("sessionUpdate", "") == "user_message_chunk"; }), json())
      << "a live turn does not repeat the person's message";
  EXPECT_EQ(u.front()["content"]["text"], "Hello ");
  json result = find([](const json& x) { return x.value("toolCallId", "") == "t1" && x.value("status", "") == "completed"; });
  // The 5,000-byte result arrives cut to 4,000 bytes with "\n..." appended.
  EXPECT_EQ(result["content"][0]["content"]["text"], std::string(4000, 'r') + "\n...");
  EXPECT_EQ(find([](const json& x) { return x.value("toolCallId", "") == "t1" && x.contains("kind"); })["kind"], "execute");
  json ap1 = find([](const json& x) { return x.value("toolCallId", "") == "approval-ap1" && x.value("status", "") == "pending"; });
  // The intent and the payload summary, separated by a blank line.
  EXPECT_EQ(ap1["content"][0]["content"]["text"], "List files\n\nls -la");
  EXPECT_EQ(find([](const json& x) { return x.value("toolCallId", "") == "approval-ap1" && x.value("sessionUpdate", "") == "tool_call_update"; })["status"], "completed");
  EXPECT_EQ(find([](const json& x) { return x.value("toolCallId", "") == "approval-ap2" && x.value("sessionUpdate", "") == "tool_call_update"; })["status"], "failed");
  json ap3 = find([](const json& x) { return x.value("toolCallId", "") == "approval-ap3" && x.value("sessionUpdate", "") == "tool_call_update"; });
  // Decided in the web app, yet reported as completed, with the decider named in the content.
  EXPECT_EQ(ap3["status"], "completed");
  EXPECT_EQ(ap3["content"][0]["content"]["text"], "Approved by Ann in tolvane");
  int plans = 0;
  for (const auto& x : u) plans += x.value("sessionUpdate", "") == "plan";
  EXPECT_EQ(plans, 2);
  const std::string link = "\n\n[Open this conversation in tolvane](" + origin + "/app/c/conv-1)\n";
  // The first turn of a conversation ends with a link to it as its last update.
  EXPECT_EQ(u.back()["content"]["text"], link);
  auto approvals = Requests("POST", "/quorlin/cloud/conversations/conv-1/approvals/");
  // Only ap1 and ap2 are posted; ap3 was decided elsewhere, so nothing is sent for it.
  ASSERT_EQ(approvals.size(), 2u);
  EXPECT_EQ(approvals[0].path, "/quorlin/cloud/conversations/conv-1/approvals/ap1");
  EXPECT_EQ(json::parse(approvals[0].body), json({{"approved", true}, {"always", false}}));
  EXPECT_EQ(json::parse(approvals[1].body), json({{"approved", false}, {"always", false}}));
  auto messages = Requests("POST", "/quorlin/cloud/messages");
  ASSERT_EQ(messages.size(), 1u);
  json sent = json::parse(messages[0].body);
  // The first message has no conversation_id; the conversation is created by it.
  EXPECT_EQ(sent, json({{"text", "Do it"}, {"mode", "auto"}, {"agent_id", "agent-1"}, {"client", "acp"}})) << sent.dump();
  for (const auto& [k, v] : messages[0].headers) {
    if (k == "User-Agent") {
      EXPECT_TRUE(v.ends_with(" acp")) << v;
    }
  }

  // The second turn of the conversation gives no link again.
  mark = ed.Count();
  json again = ed.Call("session/prompt", {{"sessionId", sid}, {"prompt", Text("More")}});
  EXPECT_EQ(again["result"]["stopReason"], "end_turn");
  // Updates without content compare as null, so they also pass this check.
  for (const auto& x : ed.Updates(mark)) EXPECT_NE(x["content"]["text"], link);
  // The second turn continues conv-1.
  EXPECT_EQ(json::parse(Requests("POST", "/quorlin/cloud/messages")[1].body)["conversation_id"], "conv-1");

  // Another agent: a new conversation, remembered beside the first.
  EXPECT_EQ(ed.Call("session/set_config_option", {{"sessionId", sid}, {"configId", "agent"}, {"value", "nobody"}})["error"]["message"],
            "\"nobody\" is not one of your agents");
  // Only the "agent" option exists; any other configId gets -32602.
  EXPECT_EQ(ed.Call("session/set_config_option", {{"sessionId", sid}, {"configId", "mode"}, {"value", "x"}})["error"]["code"], -32602);
  json switched = ed.Call("session/set_config_option", {{"sessionId", sid}, {"configId", "agent"}, {"value", "agent-2"}});
  EXPECT_EQ(switched["result"]["configOptions"][0]["currentValue"], "agent-2");

  // A cancel during the turn stops it in the cloud and answers "cancelled".
  mark = ed.Count();
  // This turn is served by the script that holds until the conversation is stopped.
  int third = ed.Request("session/prompt", {{"sessionId", sid}, {"prompt", Text("Long job")}});
  ASSERT_FALSE(ed.WaitFor([](const json& l) {
    return l.value("method", "") == "session/update" && l["params"]["update"]["content"]["text"] == "working";
  }, mark).is_null());
  // A second prompt while one runs is refused with -32600.
  EXPECT_EQ(ed.Call("session/prompt", {{"sessionId", sid}, {"prompt", Text("x")}})["error"],
            json({{"code", -32600}, {"message", "a turn is already running in this session"}}));
  // session/cancel is a notification and gets no answer of its own; the running prompt answers
  // instead.
  ed.Send({{"jsonrpc", "2.0"}, {"method", "session/cancel"}, {"params", {{"sessionId", sid}}}});
  json cancelled = ed.Answer(third);
  EXPECT_EQ(cancelled["result"]["stopReason"], "cancelled");
  EXPECT_EQ(cancelled["result"]["_meta"]["tolvane"]["conversationId"], "conv-2");
  EXPECT_EQ(Requests("POST", "/quorlin/cloud/conversations/conv-2/stop").size(), 1u);
  json third_sent = json::parse(Requests("POST", "/quorlin/cloud/messages")[2].body);
  // After the agent switch, the message starts a new conversation, conv-2, instead of continuing
  // conv-1.
  EXPECT_FALSE(third_sent.contains("conversation_id"));
  EXPECT_EQ(third_sent["agent_id"], "agent-2");

  // The state file is keyed by session id and holds the latest conversation and agent.
  json remembered = json::parse(testsupport::ReadFile(q_.StateDir() + "/acp-sessions.json"));
  ASSERT_TRUE(remembered.contains(sid));
  EXPECT_EQ(remembered[sid]["conversation_id"], "conv-2");
  EXPECT_EQ(remembered[sid]["agent_id"], "agent-2");

  // Every line on standard output is a protocol message.
  for (const auto& line : ed.Raw()) {
    json v = json::parse(line, nullptr, false);
    EXPECT_TRUE(v.is_object() && v["jsonrpc"] == "2.0") << line;
  }
  // End of input ends the agent with status 0.
  ed.Close();
  EXPECT_EQ(ed.Exit(), 0);
  EXPECT_NE(testsupport::ReadFile(ErrFile()).find("To sign this computer in to tolvane, open:"), std::string::npos);
}

// A cancel while the first message of a new conversation is still being
// sent stops that conversation once the answer names it.
TEST_F(ACPE2E, CancelDuringTheFirstMessageStopsItsConversation) {
  acpfixture::SignedIn(q_, gw_);
  Cloud({{"agents", acpfixture::TwoAgents(gw_.Origin("gateway.test"))},
         {"turns", {acpfixture::UntilStopped()}},
         {"message_delay_ms", 1500}});
  Editor ed(q_, Env(), ErrFile());
  json created = ed.Call("session/new", {{"cwd", "/"}, {"mcpServers", json::array()}});
  ASSERT_TRUE(created.contains("result")) << created.dump() << testsupport::ReadFile(ErrFile());
  const std::string sid = created["result"]["sessionId"];
  int prompt = ed.Request("session/prompt", {{"sessionId", sid}, {"prompt", Text("Go")}});
  // Polls up to 500 times at 10 ms (about 5 s) for the gateway to record the message POST.
  for (int i = 0; i < 500 && Requests("POST", "/quorlin/cloud/messages").empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(Requests("POST", "/quorlin/cloud/messages").size(), 1u);
  ed.Send({{"jsonrpc", "2.0"}, {"method", "session/cancel"}, {"params", {{"sessionId", sid}}}});
  json answer = ed.Answer(prompt);
  EXPECT_EQ(answer["result"]["stopReason"], "cancelled") << answer.dump();
  EXPECT_EQ(answer["result"]["_meta"]["tolvane"]["conversationId"], "conv-1");
  // The stop is sent once the delayed answer names conv-1.
  EXPECT_EQ(Requests("POST", "/quorlin/cloud/conversations/conv-1/stop").size(), 1u);
}

// An editor stops the agent with a signal: it ends as at the end of its
// input, with status 0 and nothing on standard error.
TEST_F(ACPE2E, SigtermOrSigintEndsQuietly) {
  // Each pass uses a new agent; after Stop, pid_ is -1, so the destructor kills nothing.
  for (int sig : {SIGTERM, SIGINT}) {
    // Emptied because stderr is opened for append.
    testsupport::WriteFile(ErrFile(), "");
    Editor ed(q_, Env(), ErrFile());
    EXPECT_EQ(ed.Call("initialize", {{"protocolVersion", 1}})["result"]["protocolVersion"], 1);
    EXPECT_EQ(ed.Stop(sig), 0) << sig;
    EXPECT_EQ(testsupport::ReadFile(ErrFile()), "") << sig;
  }
}

TEST_F(ACPE2E, LoadReplaysThePastWithoutAsking) {
  acpfixture::SignedIn(q_, gw_);
  const std::string origin = gw_.Origin("gateway.test");
  // Known sessions come from acp-sessions.json; others are conversation ids.
  json sessions = {{"tv-known", {{"conversation_id", "conv-7"}, {"agent_id", "agent-1"}, {"at", "2026-12-01T00:00:00.5Z"}}}};
  testsupport::WriteFile(q_.StateDir() + "/acp-sessions.json", sessions.dump(2), 0600);
  // The conversation read reports agent-9, and the agent list fails with 404 for one request only.
  std::vector<Route> first = {
      {.host = "gateway.test", .path = "/quorlin/cloud/conversations/conv-7",
       .json = R"({"conversation_id":"conv-7","agent_id":"agent-9","status":"idle"})"},
      {.host = "gateway.test", .path = "/quorlin/acp/agents", .times = 1, .status = 404, .json = "{}"},
  };
  // The opened session names agent "solo" with an empty name.
  Cloud({{"agents", acpfixture::TwoAgents(origin)}, {"turns", {acpfixture::Past()}},
         {"session", {{"agent_id", "solo"}, {"agent_name", ""}, {"conversation_url", origin + "/c/{conversation_id}"}}}},
        first);
  // The turn's stream exists once a message started it.
  Editor writer(q_, Env(), ErrFile());
  json created = writer.Call("session/new", json::object());
  ASSERT_TRUE(created.contains("result")) << created.dump() << testsupport::ReadFile(ErrFile());
  // A gateway without the agent list: one agent from the opened session.
  EXPECT_EQ(created["result"]["configOptions"][0]["options"],
            json::parse(R"([{"value":"solo","name":"Cloud Claude Code"}])"));
  writer.Send({{"jsonrpc", "2.0"}, {"id", 99}, {"method", "session/prompt"},
               {"params", {{"sessionId", created["result"]["sessionId"]}, {"prompt", Text("What changed?")}}}});
  // The live turn asks; the editor declines by cancelling the question.
  json ask = writer.WaitFor([](const json& l) { return l.value("method", "") == "session/request_permission"; });
  ASSERT_FALSE(ask.is_null());
  // A cancelled outcome declines the question, and the turn still ends normally.
  writer.Send({{"jsonrpc", "2.0"}, {"id", ask["id"]}, {"result", {{"outcome", {{"outcome", "cancelled"}}}}}});
  EXPECT_EQ(writer.Answer(99)["result"]["stopReason"], "end_turn");
  writer.Close();
  EXPECT_EQ(writer.Exit(), 0);

  Editor ed(q_, Env(), ErrFile());
  json loaded = ed.Call("session/load", {{"sessionId", "tv-known"}, {"cwd", "/"}, {"mcpServers", json::array()}});
  ASSERT_TRUE(loaded.contains("result")) << loaded.dump();
  json options = loaded["result"]["configOptions"][0];
  // conv-7 reports agent-9, which wins over the agent-1 recorded in the file.
  EXPECT_EQ(options["currentValue"], "agent-9");
  // agent-9 is not in the list served now, so it is appended last with its id as its name.
  EXPECT_EQ(options["options"].back(), json({{"value", "agent-9"}, {"name", "agent-9"}}));
  std::vector<json> u = ed.Updates();
  // Only the question and the text are replayed: the approval and the chunk after the finish are
  // not.
  ASSERT_EQ(u.size(), 2u);
  EXPECT_EQ(u[0], json({{"sessionUpdate", "user_message_chunk"}, {"content", {{"type", "text"}, {"text", "What changed?"}}}}));
  EXPECT_EQ(u[1]["content"]["text"], "Two files.");
  for (const auto& l : ed.Lines()) EXPECT_NE(l.value("method", ""), "session/request_permission");
  EXPECT_EQ(ed.Call("session/load", json::object())["error"]["message"], "session/load needs a sessionId");
  // An unknown id is taken as the conversation's own id.
  json unknown = ed.Call("session/load", {{"sessionId", "conv-1"}});
  EXPECT_TRUE(unknown.contains("result")) << unknown.dump();
  int reads = 0;
  // Only exact-path GETs are counted, since the prefix also matches longer paths under conv-1.
  for (const auto& r : Requests("GET", "/quorlin/cloud/conversations/conv-1")) reads += r.path == "/quorlin/cloud/conversations/conv-1";
  EXPECT_EQ(reads, 1);
  // A load writes nothing.
  json kept = json::parse(testsupport::ReadFile(q_.StateDir() + "/acp-sessions.json"));
  EXPECT_FALSE(kept.contains("conv-1"));
  // A prompt to a session neither created nor loaded gets -32002.
  EXPECT_EQ(ed.Call("session/prompt", {{"sessionId", "tv-none"}, {"prompt", Text("x")}})["error"],
            json({{"code", -32002}, {"message", "no session tv-none; start a new one"}}));
  // A prompt with only a non-text block counts as empty.
  EXPECT_EQ(ed.Call("session/prompt", {{"sessionId", "tv-known"}, {"prompt", json::array({{{"type", "image"}}})}})["error"],
            json({{"code", -32602}, {"message", "the message is empty"}}));
  ed.Close();
  EXPECT_EQ(ed.Exit(), 0);
}

}  // namespace
}  // namespace e2e
