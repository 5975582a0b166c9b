// claude, the cloud session in the terminal, against the test gateway's
// cloud endpoints: piped runs and runs in a pseudo-terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sys/stat.h>
#include <nlohmann/json.hpp>
#include <thread>
#include <tuple>

#include "internal/format/format.h"
#include "internal/proc/proc.h"
#include "internal/testsupport/testsupport.h"
#include "pty.h"
#include "quorlin_e2e.h"
#include "test/gateway/fixture.h"

namespace e2e {
namespace {

using nlohmann::json;

// Each test gets its own gateway, a temporary home and root, and a work folder holding a README.
// It also gets a signed-in session and a cloud route that serves no turns. Tests then call Script,
// Claude or Terminal and check what the gateway recorded through Requests.
class ClaudeE2E : public ::testing::Test {
 protected:
  // The order of these steps matters: work_ must be set before the README is written into it, and
  // SignIn must write session.json before any run. Script({}) makes sure that even tests which
  // never script turns have a cloud route.
  void SetUp() override {
    // Fails at once if the gateway fixture reports an error, so no test runs against a gateway
    // that never came up.
    ASSERT_EQ(gw_.Error(), "");
    // The space in the name is deliberate: the expectations below show the folder uploaded as
    // My-App and landing as ./shared/My-App, so the program has to turn it into a name without a
    // space.
    work_ = home_.path() + "/My App";
    testsupport::WriteFile(work_ + "/README", "hi\n");
    SignIn();
    Script({});
  }

  // session.json and cloud-sessions.json are read and written here, under the temporary HOME, so
  // no run touches the real home.
  std::string StateDir() const { return home_.path() + "/Library/Application Support/tolvane-quorlin"; }

  // Writes a sign-in whose access expiry lies far in the future, so no run needs to refresh the
  // token. Its access token must equal the "token" param that Script gives the cloud handler.
  void SignIn() {
    json s = {{"gateway_url", gw_.Origin("gateway.test")},
              {"server_url", gw_.Origin("app.test")},
              {"device_key", "qv_test"},
              {"email", "ann@example.com"},
              {"access_token", "gat_cloud"},
              {"access_expiry", "2099-01-01T00:00:00Z"},
              {"refresh_token", "ref_cloud"}};
    // Written with mode 0600, as the session file is kept elsewhere in these tests.
    testsupport::WriteFile(StateDir() + "/session.json", s.dump(2), 0600);
  }

  // The cloud handler with these params; the event scripts go under "turns".
  void Script(json params, std::vector<testgateway::Route> before = {}) {
    // Set on every call, so a test's params can never leave out the token that matches SignIn's
    // access token.
    params["token"] = "gat_cloud";
    // A single route covers every path under /quorlin/ on gateway.test. It is appended after
    // `before`, so the more specific folder routes a test passes come first in the list given to
    // SetRoutes.
    testgateway::Route r{.host = "gateway.test", .path_prefix = "/quorlin/", .handler = "cloud"};
    r.params = params.dump();
    before.push_back(r);
    gw_.SetRoutes(before);
  }
  // Folder uploads kept by the gateway, and downloads of `download` (its
  // params) for sent folders and conversation folders.
  std::vector<testgateway::Route> Folders(const json& download) {
    // Three routes: a POST upload and a GET download under the folders prefix, plus the fixed
    // download path of conversation conv-1. Both downloads get the same params, so a session's own
    // folder and a sent folder come back alike.
    return {{.host = "gateway.test", .method = "POST", .path_prefix = "/quorlin/cloud/folders/",
             .handler = "folder_upload"},
            {.host = "gateway.test", .method = "GET", .path_prefix = "/quorlin/cloud/folders/",
             .handler = "folder_download", .params = download.dump()},
            {.host = "gateway.test", .method = "GET", .path = "/quorlin/cloud/conversations/conv-1/download",
             .handler = "folder_download", .params = download.dump()}};
  }

  // Builds the whole environment of a run rather than inheriting it. It uses the temporary HOME, a
  // minimal PATH, an empty SUDO_USER and a dumb TERM, then adds the gateway's variables, any
  // ASAN_OPTIONS of the test process, and more_env_ last.
  std::vector<std::string> Env(bool color) const {
    std::vector<std::string> env = {"HOME=" + home_.path(), "TOLVANE_TEST_ROOT=" + root_.path(),
                                    "PATH=/usr/bin:/bin", "SUDO_USER=", "TERM=dumb",
                                    std::string("NO_COLOR=") + (color ? "" : "1")};
    for (const auto& [k, v] : gw_.Env()) env.push_back(k + "=" + v);
    if (const char* asan = getenv("ASAN_OPTIONS")) env.push_back(std::string("ASAN_OPTIONS=") + asan);
    env.insert(env.end(), more_env_.begin(), more_env_.end());
    return env;
  }

  // Runs the program piped. Stdin is always open and holds `input`, so an empty input means
  // immediate end of input. Each run gets a 60 s timeout and starts in work_.
  Result Claude(const std::vector<std::string>& args, const std::string& input = "") {
    std::vector<std::string> argv{TOLVANE_QUORLIN_BIN, "claude"};
    argv.insert(argv.end(), args.begin(), args.end());
    proc::Options o;
    o.has_stdin = true;
    o.stdin_data = input;
    o.timeout = std::chrono::seconds(60);
    o.dir = work_;
    for (const auto& e : Env(color_)) o.env_set.push_back(e);
    // The error from proc::Run is discarded; only the exit code, stdout and stderr of the result
    // reach the test.
    auto [res, err] = proc::Run(argv, o);
    return {res.exit_code, res.out, res.err};
  }

  // Unlike Claude, the colour choice here is a per-call argument and ignores color_.
  std::unique_ptr<Pty> Terminal(const std::vector<std::string>& args, bool color = false) {
    std::vector<std::string> argv{TOLVANE_QUORLIN_BIN, "claude"};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Pty>(argv, Env(color), work_);
  }

  // Matches on the end of the path only. For example, "/events" picks up every follow of a
  // conversation's events, and "/stop" every stop request.
  std::vector<testgateway::Recorded> Requests(const std::string& suffix) {
    std::vector<testgateway::Recorded> out;
    for (auto& r : gw_.Requests()) {
      if (format::HasSuffix(r.path, suffix)) out.push_back(r);
    }
    return out;
  }

  // Helpers for the "turns" scripts: a chunk of text and the turn's end, whose status defaults to
  // completed.
  static json Chunk(const std::string& text) { return {{"type", "chunk"}, {"data", text}}; }
  static json Finished(const std::string& status = "completed") {
    return {{"type", "turn_finished"}, {"data", {{"status", status}}}};
  }

  testgateway::Gateway gw_;
  testsupport::TempDir home_;
  testsupport::TempDir root_;
  std::string work_;
  // Read only by the piped Claude runs.
  bool color_ = false;
  // Appended after every other variable, so a test can add limits such as the shortened transfer
  // timers.
  std::vector<std::string> more_env_;  // "NAME=VALUE" for the runs
};

// The script holds a cut between two chunks. The program reports reconnecting, follows the events
// again and still prints all the text; the conversation link goes only to stderr.
TEST_F(ClaudeE2E, OneTurnPrintsTheAnswerAndTheLinkOnStandardError) {
  Script({{"turns", {{Chunk("Hello "), {{"cut", true}}, Chunk("there\n"), Finished()}}}});
  Result r = Claude({"-p", "say", "hi"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The reconnect note stands between the two chunks; the extra newline at the end separates the
  // finished turn.
  EXPECT_EQ(r.out, "Hello \n  reconnecting…\nthere\n\n");
  EXPECT_EQ(r.err, gw_.Origin("gateway.test") + "/app/c/conv-1\n");
  auto sent = Requests("/quorlin/cloud/messages");
  ASSERT_EQ(sent.size(), 1u);
  // The words of -p are joined with one space into a single message, sent in auto mode.
  EXPECT_EQ(json::parse(sent[0].body), json::parse(R"({"text":"say hi","mode":"auto"})"));
  auto follows = Requests("/events");
  // Two follows: the first before the cut and the second after it. The second's Last-Event-ID, 1-1
  // against 1-0, shows it resumes after the chunk already printed.
  ASSERT_EQ(follows.size(), 2u);
  EXPECT_EQ(follows[0].Header("Last-Event-ID"), "1-0");
  EXPECT_EQ(follows[1].Header("Last-Event-ID"), "1-1");
  // find returning 0 means the User-Agent starts with the program's name.
  EXPECT_EQ(follows[0].Header("User-Agent").find("tolvane-quorlin/"), 0u);
  // The folder remembers its conversation.
  json last = json::parse(testsupport::ReadFile(StateDir() + "/cloud-sessions.json"));
  // The remembered conversation is keyed by the absolute path of the work folder.
  EXPECT_EQ(last[work_]["conversation_id"], "conv-1");
}

// The message comes from stdin when -p has no words and is trimmed there: "  from input \n" is
// sent as "from input". A turn that finishes with status error exits 1.
TEST_F(ClaudeE2E, OneTurnFromStandardInputAndItsExitCodes) {
  Script({{"turns", {{Chunk("x"), Finished("error")}}}});
  Result failed = Claude({"-p"}, "  from input \n");
  EXPECT_EQ(failed.code, 1);
  EXPECT_NE(failed.out.find("The turn did not finish."), std::string::npos) << failed.out;
  EXPECT_EQ(json::parse(Requests("/quorlin/cloud/messages")[0].body)["text"], "from input");

  // Input of whitespace only counts as no message: exit 2 and the usage hint.
  Result empty = Claude({"-p"}, " \n");
  EXPECT_EQ(empty.code, 2);
  EXPECT_EQ(empty.err, "Pass the message to run: tolvane-quorlin claude -p \"...\"\n");

  // An unknown flag gives exit 2 with the flag error followed by the usage text; --help also exits
  // 2.
  Result bad = Claude({"--nope"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_EQ(bad.err.find("flag provided but not defined: -nope\ntolvane-quorlin claude: Claude Code on your own"),
            0u)
      << bad.err;
  // Each explanation starts in its column (counting from 1).
  for (const auto& [form, what, column] : std::vector<std::tuple<std::string, std::string, size_t>>{
           {"tolvane-quorlin claude ", "start a session;", 44},
           {"tolvane-quorlin claude -c ", "continue this folder's", 44},
           {"tolvane-quorlin claude --upload ", "send this folder first", 44},
           {"tolvane-quorlin claude upload [DIR]", "send a folder without", 59},
           {"tolvane-quorlin claude pull [NAME]", "bring a sent folder back", 62},
           {"tolvane-quorlin claude pull --session", "bring back a session's own folder", 62}}) {
    // `line` is the index of the newline before the form. Counting from it makes the newline
    // column 0 and the line's first character column 1. For example, "tolvane-quorlin" itself
    // starts at column 3, after the two spaces.
    size_t line = bad.err.find("\n  " + form);
    ASSERT_NE(line, std::string::npos) << form;
    EXPECT_EQ(bad.err.find(what, line) - line, column) << form;  // the "\n" stands for column 0
  }
  EXPECT_EQ(Claude({"--help"}).code, 2);
}

TEST_F(ClaudeE2E, FailuresBeforeTheSession) {
  // A 503 answer to the message ends the run before any session begins.
  Script({{"message_status", 503}});
  Result busy = Claude({"-p", "hi"});
  EXPECT_EQ(busy.code, 1);
  EXPECT_EQ(busy.err, "Cloud Claude Code answered 503. Try again in a moment.\n");

  // With no routes at all, the program reports cloud sessions as not available on the gateway.
  gw_.SetRoutes({});
  Result none = Claude({"-p", "hi"});
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.err, "Cloud Claude Code is not available on your organization's AI Gateway yet.\n");

  // The only event is a status of 500. The message itself was accepted, so the conversation link
  // is already on stderr before the error.
  Script({{"turns", {{{{"status", 500}}}}}});
  Result broken = Claude({"-p", "hi"});
  EXPECT_EQ(broken.code, 1);
  EXPECT_EQ(broken.err, gw_.Origin("gateway.test") + "/app/c/conv-1\nCloud Claude Code answered 500. Try again in a moment.\n");

  // Removing session.json leaves the program signed out.
  std::remove((StateDir() + "/session.json").c_str());
  Result out = Claude({"-p", "hi"});
  EXPECT_EQ(out.code, 1);
  EXPECT_EQ(out.err, "This computer is not signed in to tolvane. Run tolvane-quorlin login first.\n");
}

// Each local command is answered before the next prompt and sends nothing. /resume alone gives a
// hint, /resume conv-7 picks the next conversation, /LINK shows that commands ignore case, and
// /new clears the choice again.
TEST_F(ClaudeE2E, PipedSessionWithLocalCommands) {
  Script({{"turns", {{Chunk("done\n"), Finished()}}}});
  // Piped lines reach the prompt only while no turn runs: the last line
  // starts one, and the end of input lets it finish first.
  Result r = Claude({}, "/link\n/vim\n/resume\n/resume conv-7\n/LINK\n/status\n/new\n/clear\n");
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string gw = gw_.Origin("gateway.test");
  // The /status block shows the picked session conv-7 and this folder's upload name My-App. The
  // final /clear starts conv-1, whose link is printed before the turn's text.
  EXPECT_EQ(r.out,
            "● Cloud Claude Code · ann@example.com\n"
            "  Claude Code runs on your own cloud agent in tolvane, not on this computer, with your organization's "
            "tools and rules.\n"
            "  Type while it works to steer it · Ctrl-C stops a turn · / and Enter for commands · /exit or Ctrl-D "
            "leaves\n\n"
            "> "
            "  (it gets a link with its first message)\n\n> "
            "  /vim is part of Claude Code's own terminal and has no effect in a cloud session. This terminal reads "
            "whole lines; there is no vim mode here.\n\n> "
            "  Use /resume <session id> here, or tolvane-quorlin claude -c to continue this folder's last "
            "session.\n\n> "
            "  The next message continues session conv-7.\n\n> "
            "  " + gw + "/app/c/conv-7\n\n> "
            "  Signed in as ann@example.com through " + gw + "\n  Cloud agent: Ann's agent  " + gw +
                "/app/agent-1\n  This session: " + gw + "/app/c/conv-7\n  This folder: " + work_ +
                " (send it with /upload; it lands in ./shared/My-App)\n\n> "
            "  The next message starts a new session.\n\n> "
            "  " + gw + "/app/c/conv-1\ndone\n\n> \n");
  // /clear went to the cloud as a message, in a new conversation.
  auto sent = Requests("/quorlin/cloud/messages");
  // Only /clear reached the cloud, as an ordinary message with no conversation_id, because /new
  // came before it.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(json::parse(sent[0].body), json::parse(R"({"text":"/clear","mode":"auto"})"));
}

TEST_F(ClaudeE2E, TheGatewaysEmailShowsEscaped) {
  json s = json::parse(testsupport::ReadFile(StateDir() + "/session.json"));
  // The email carries an escape sequence and a newline followed by text that looks like a separate
  // line.
  s["email"] = "ann\x1b[31m@x.example\nnote: forged";
  testsupport::WriteFile(StateDir() + "/session.json", s.dump(2), 0600);
  Result r = Claude({}, "/status\n");
  ASSERT_EQ(r.code, 0) << r.err;
  // Both are printed as visible \x1b and \n sequences, so no raw escape byte is output and no line
  // starts with the forged text.
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("\nnote: forged"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("● Cloud Claude Code · ann\\x1b[31m@x.example\\nnote: forged\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Signed in as ann\\x1b[31m@x.example\\nnote: forged through "), std::string::npos) << r.out;
}

TEST_F(ClaudeE2E, ExitWordsLeave) {
  // Exit words are matched ignoring case and surrounding spaces, with or without the slash and
  // even with trailing words. The next line is never sent.
  for (const std::string& word : std::vector<std::string>{"QUIT", "  :q  ", "/Exit", "/exit now"}) {
    Result r = Claude({}, word + "\nnever sent\n");
    EXPECT_EQ(r.code, 0) << word;
    EXPECT_TRUE(format::HasSuffix(r.out, "> " "  Left.\n")) << word << r.out;
  }
  // No exit word, and no line after one, reached the cloud.
  EXPECT_TRUE(Requests("/quorlin/cloud/messages").empty());
}

TEST_F(ClaudeE2E, HelpMenuWithAndWithoutTheCloudList) {
  // "/" alone opens the help with the built-in cloud and skills sections, since the gateway serves
  // no command list yet.
  Result bare = Claude({}, "/\n");
  ASSERT_EQ(bare.code, 0) << bare.err;
  EXPECT_NE(bare.out.find("  In this terminal:\n    /help                  this list\n"), std::string::npos) << bare.out;
  EXPECT_NE(bare.out.find("    /upload [folder]       send a folder"), std::string::npos);
  EXPECT_NE(bare.out.find("\n  Run on your cloud agent:\n    /clear [message]       start a fresh Claude Code "
                          "session; the files stay\n    /plan <goal>           a read-only planning turn"),
            std::string::npos);
  EXPECT_NE(bare.out.find("\n  Skills on your cloud agent:\n    /<skill> [arguments]   run a skill"), std::string::npos);
  EXPECT_NE(bare.out.find("(each says what to do instead):\n    /add-dir /agents /config /doctor /export /hooks /ide "
                          "/install-github-app /keybindings /login /logout /memory /permissions /release-notes "
                          "/resume /statusline /terminal-setup /theme /upgrade /vim\n\n  Anything else"),
            std::string::npos)
      << bare.out;

  // A command list with an argument form, a cloud /help, a skill whose description spans two
  // lines, and an unavailable command.
  json commands = {
      {"commands",
       {{{"command", "/plan"}, {"args", "<goal>"}, {"description", "plan first"}, {"available", true}},
        {{"command", "/help"}, {"description", "cloud help"}, {"available", true}},
        {{"command", "/review"},
         {"description", "Review the code.\nSecond line."},
         {"kind", "skill"},
         {"available", true}},
        {{"command", "/bashes"}, {"available", false}}}},
      {"mcp_servers", json::array()},
      {"tools", json::array()}};
  Script({{"commands", commands}});
  Result full = Claude({}, "/HELP\n");
  ASSERT_EQ(full.code, 0) << full.err;
  // /plan shows its argument form and description, and the skill appears in its own section with
  // only the first line of its description.
  EXPECT_NE(full.out.find("\n  Run on your cloud agent:\n    /plan <goal>           plan first\n\n  Skills on your "
                          "cloud agent:\n    /review                Review the code.\n"),
            std::string::npos)
      << full.out;
  // The cloud's own /help entry is left out in favour of the local one.
  EXPECT_EQ(full.out.find("cloud help"), std::string::npos);
  // The unavailable /bashes joins, in alphabetical order, the list of commands that have no effect
  // here.
  EXPECT_NE(full.out.find("    /add-dir /agents /bashes /config"), std::string::npos);
}

TEST_F(ClaudeE2E, SteeringFromPipedInput) {
  // The turn waits for a steer, so the second piped line arrives while it runs.
  Script({{"turns", {{Chunk("working\n"), {{"wait", "steer"}}, Finished()}}}});
  Result r = Claude({}, "start\n  also this  \n");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("  sent into the running turn\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("steered:   also this  \n"), std::string::npos) << r.out;
  auto sent = Requests("/quorlin/cloud/messages");
  // The steer goes as a second message in steer mode with the turn's conversation. Its spaces are
  // kept exactly, unlike the trimmed -p message from stdin.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(json::parse(sent[1].body),
            json::parse(R"({"text":"  also this  ","mode":"steer","conversation_id":"conv-1"})"));
}

TEST_F(ClaudeE2E, ContinueAndResume) {
  Script({{"turns", {{Finished()}}}});
  // -c with no remembered conversation says so on stderr and starts a new one.
  Result fresh = Claude({"-c", "-p", "one"});
  EXPECT_EQ(fresh.code, 0);
  EXPECT_EQ(fresh.err.find("No earlier cloud session from this folder; starting a new one.\n"), 0u) << fresh.err;
  ASSERT_EQ(Claude({"-c", "-p", "two"}).code, 0);
  // --resume wins over -c, and the conversation it names becomes this folder's remembered one.
  ASSERT_EQ(Claude({"-c", "--resume", "X-9", "-p", "three"}).code, 0);
  auto sent = Requests("/quorlin/cloud/messages");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_FALSE(json::parse(sent[0].body).contains("conversation_id"));
  EXPECT_EQ(json::parse(sent[1].body)["conversation_id"], "conv-1");
  EXPECT_EQ(json::parse(sent[2].body)["conversation_id"], "X-9");
  // An option after the message is read as an option, not sent.
  ASSERT_EQ(Claude({"-p", "fix", "-c"}).code, 0);
  EXPECT_EQ(json::parse(Requests("/quorlin/cloud/messages")[3].body)["text"], "fix");
  EXPECT_EQ(json::parse(Requests("/quorlin/cloud/messages")[3].body)["conversation_id"], "X-9");
}

TEST_F(ClaudeE2E, OverlongLineIsDroppedAndReadingGoesOn) {
  Script({{"turns", {{Chunk("ok\n"), Finished()}}}});
  // The first line is 1 MiB plus 5 bytes (1048581 'x'), just over the limit, so only "after" is
  // sent.
  Result r = Claude({}, std::string((1 << 20) + 5, 'x') + "\nafter\n");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("longer than 1 MiB"), std::string::npos);
  auto sent = Requests("/quorlin/cloud/messages");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(json::parse(sent[0].body)["text"], "after");
}

TEST_F(ClaudeE2E, TerminalTurnSteerAndCtrlD) {
  Script({{"turns", {{Chunk("thinking\n"), {{"wait", "steer"}}, Finished()}}}});
  auto p = Terminal({});
  // On the terminal Enter is typed as "\r", and "\x04" is Ctrl-D.
  ASSERT_TRUE(p->WaitFor("> ")) << p->out();
  p->Type("first\r");
  ASSERT_TRUE(p->WaitFor("thinking")) << p->out();
  p->Type("more please\r");
  ASSERT_TRUE(p->WaitFor("steered: more please")) << p->out();
  // Looks for a prompt only from where "steered" appears, so the prompt shown before the turn does
  // not count.
  ASSERT_TRUE(p->WaitFor("> ", p->out().find("steered"))) << p->out();
  p->Type("\x04");
  EXPECT_EQ(p->Exit(), 0) << p->out();
  // NO_COLOR=1 is set here, so the terminal output has no escape sequences.
  EXPECT_EQ(p->out().find("\33["), std::string::npos);  // NO_COLOR set
}

TEST_F(ClaudeE2E, TerminalCtrlCOnceStopsTwiceLeaves) {
  // The turn waits for a stop, then prints "stopped" and finishes with status stopped.
  Script({{"turns", {{Chunk("long job\n"), {{"wait", "stop"}}, Chunk("stopped\n"), Finished("stopped")}}}});
  auto p = Terminal({"go"});
  ASSERT_TRUE(p->WaitFor("long job")) << p->out();
  p->Type("\x03");
  ASSERT_TRUE(p->WaitFor("stopping… (Ctrl-C again to leave)")) << p->out();
  ASSERT_TRUE(p->WaitFor("stopped\r\n")) << p->out();
  ASSERT_TRUE(p->WaitFor("> ", p->out().find("stopped\r\n"))) << p->out();
  // The first Ctrl-C sent exactly one stop request and kept the session open.
  EXPECT_EQ(Requests("/stop").size(), 1u);
  p->Type("again\r");
  ASSERT_TRUE(p->WaitFor("long job", p->out().find("again"))) << p->out();
  p->Type("\x03");
  ASSERT_TRUE(p->WaitFor("Ctrl-C again", p->out().find("again"))) << p->out();
  p->Type("\x03");
  // A second Ctrl-C soon after the first leaves with 130, after a second stop request.
  EXPECT_EQ(p->Exit(), 130) << p->out();
  EXPECT_EQ(Requests("/stop").size(), 2u);
}

// Ctrl-C twice leaves only within three seconds; four seconds apart, each
// asks the cloud to stop the turn.
TEST_F(ClaudeE2E, TerminalCtrlCTwiceFourSecondsApartStopsTwice) {
  // Each Ctrl-C releases one stop wait. The 4 s sleep puts the second one outside the window in
  // which a second Ctrl-C would leave.
  Script({{"turns", {{Chunk("long job\n"), {{"wait", "stop"}}, Chunk("once\n"), {{"wait", "stop"}}, Chunk("twice\n"),
                      Finished("stopped")}}}});
  auto p = Terminal({"go"});
  ASSERT_TRUE(p->WaitFor("long job")) << p->out();
  p->Type("\x03");
  ASSERT_TRUE(p->WaitFor("once\r\n")) << p->out();
  std::this_thread::sleep_for(std::chrono::seconds(4));
  p->Type("\x03");
  ASSERT_TRUE(p->WaitFor("twice\r\n")) << p->out();
  ASSERT_TRUE(p->WaitFor("> ", p->out().find("twice\r\n"))) << p->out();
  EXPECT_EQ(Requests("/stop").size(), 2u);
  p->Type("\x04");
  EXPECT_EQ(p->Exit(), 0) << p->out();
}

TEST_F(ClaudeE2E, TerminalCtrlCAtThePromptAndCtrlDDuringATurn) {
  auto p = Terminal({});
  ASSERT_TRUE(p->WaitFor("> ")) << p->out();
  // At an idle prompt a single Ctrl-C leaves at once with 130.
  p->Type("\x03");
  EXPECT_EQ(p->Exit(), 130) << p->out();

  Script({{"turns", {{Chunk("busy\n"), {{"wait", "stop"}}, Finished()}}}});
  auto q = Terminal({"go"});
  ASSERT_TRUE(q->WaitFor("busy")) << q->out();
  // Ctrl-D during a turn leaves with 0 and says the session carries on in the cloud.
  q->Type("\x04");
  EXPECT_EQ(q->Exit(), 0) << q->out();
  EXPECT_NE(q->out().find("Left. The session stays on your cloud agent"), std::string::npos) << q->out();
}

TEST_F(ClaudeE2E, ColourOnlyOnATerminalWithoutNoColor) {
  // A tool call event comes before the turn ends.
  Script({{"turns", {{{{"type", "tool_call_request"}, {"data", {{"tool_name", "Read"}}}}, Finished()}}}});
  auto p = Terminal({}, true);
  // The prompt is dimmed only because this terminal run has colour allowed.
  ASSERT_TRUE(p->WaitFor("\33[2m>\33[0m ")) << p->out();
  p->Type("/exit\r");
  EXPECT_EQ(p->Exit(), 0);
  EXPECT_NE(p->out().find("\33[2m  Claude Code runs on your own cloud agent"), std::string::npos) << p->out();
  // Piped output never gets escapes, NO_COLOR empty or not.
  color_ = true;
  Result piped = Claude({"-p", "x"});
  EXPECT_EQ(piped.code, 0);
  EXPECT_EQ(piped.out.find("\33["), std::string::npos);
}

// The files under `dir` with their content and mode bits.
std::map<std::string, std::pair<std::string, int>> Tree(const std::string& dir) {
  // Maps each regular file's path, relative to `dir`, to its content and permission bits. Masking
  // with 0777 keeps the file-type bits out of the comparison.
  std::map<std::string, std::pair<std::string, int>> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    struct stat st {};
    stat(entry.path().c_str(), &st);
    out[entry.path().lexically_relative(dir).string()] = {testsupport::ReadFile(entry.path()),
                                                          static_cast<int>(st.st_mode & 0777)};
  }
  return out;
}

TEST_F(ClaudeE2E, UploadThenPullKeepsBytesAndModes) {
  // A path of 60+1+60+1+78 = 200 characters, below three levels of folders.
  const std::string longName = std::string(60, 'd') + "/" + std::string(60, 'e') + "/" + std::string(78, 'f');
  testsupport::WriteFile(work_ + "/with space.txt", "spaced\n", 0600);
  testsupport::WriteFile(work_ + "/Ünïcødé/ß.md", "umlaut\n", 0644);
  testsupport::WriteFile(work_ + "/" + longName, std::string(70000, 'z'), 0755);
  testsupport::WriteFile(work_ + "/empty", "", 0644);
  // Five files: README (3 B), "with space.txt" (7 B), ß.md (7 B), the long path (70000 B) and an
  // empty file, 70017 B in all. That is 68 KB in the upload and pull lines.
  auto before = Tree(work_);
  Script({}, Folders({{"uploaded", "My-App"}}));

  Result up = Claude({"upload"});
  ASSERT_EQ(up.code, 0) << up.err;
  EXPECT_EQ(up.out.find("  ↑ Sending My-App (5 files, 68 KB) to your cloud agent\n"), 0u) << up.out;
  EXPECT_NE(up.out.find("\n  ✓ My-App is on your cloud agent as ./shared/My-App (5 files); every cloud session of "
                        "yours sees it there.\n    Changes made in the cloud stay there; bring them back with: "
                        "tolvane-quorlin claude pull My-App\n\n"),
            std::string::npos)
      << up.out;

  Result pull = Claude({"pull"});
  ASSERT_EQ(pull.code, 0) << pull.err;
  EXPECT_NE(pull.out.find("\n  ✓ 5 files (68 KB) from your cloud agent in " + work_ +
                          "/My-App-cloud, every file checked against the cloud's checksum\n"),
            std::string::npos)
      << pull.out;
  // The pulled tree must match the original byte for byte and mode for mode.
  EXPECT_EQ(Tree(work_ + "/My-App-cloud"), before);

  // Pulling again does not touch what is there, unless asked to keep it aside.
  Result again = Claude({"pull"});
  // A second pull into the existing folder fails with exit 1 and leaves it alone.
  EXPECT_EQ(again.code, 1);
  EXPECT_NE(again.err.find("already exists"), std::string::npos) << again.err;
  // --replace moves the existing folder aside to a name starting ".previous-" and then pulls.
  Result replaced = Claude({"pull", "--replace", "My-App"});
  ASSERT_EQ(replaced.code, 0) << replaced.err << replaced.out;
  EXPECT_NE(replaced.out.find("  The folder that was there is kept as " + work_ + "/My-App-cloud.previous-"),
            std::string::npos)
      << replaced.out;
}

TEST_F(ClaudeE2E, FolderCommandsInTheSessionAndTheirFailures) {
  Script({{"turns", {{Chunk("seen\n"), Finished()}}}}, Folders({{"uploaded", "My-App"}}));
  // A session's own folder needs a session.
  Result none = Claude({"pull", "--session"});
  // pull --session with no remembered conversation is a usage error: exit 2.
  EXPECT_EQ(none.code, 2);
  EXPECT_EQ(none.err, "No cloud session from this folder yet; pass --resume <session id>.\n");

  Result r = Claude({"--upload", "-p", "look at it"});
  ASSERT_EQ(r.code, 0) << r.err;
  // Only the README ("hi\n", 3 B) is in the folder, and the upload comes before the turn's text.
  EXPECT_EQ(r.out.find("  ↑ Sending My-App (1 files, 3 B) to your cloud agent\n"), 0u) << r.out;
  EXPECT_NE(r.out.find("seen\n"), std::string::npos);

  Result s = Claude({}, "/upload\n/pull\n/pull My-App\n");
  ASSERT_EQ(s.code, 0) << s.err;
  EXPECT_NE(s.out.find("> " "  ↑ Sending My-App"), std::string::npos) << s.out;
  EXPECT_NE(s.out.find("  ✓ 1 files (3 B) in " + work_ + "/My-App-cloud\n\n> "), std::string::npos) << s.out;
  // The third command, /pull My-App, finds the folder the second one wrote and reports it already
  // exists.
  EXPECT_NE(s.out.find("  " + work_ + "/My-App-cloud already exists"), std::string::npos) << s.out;
  EXPECT_EQ(testsupport::ReadFile(work_ + "/My-App-cloud/README"), "hi\n");

  // A session's own folder comes from the conversation download route, into the folder named by
  // --to.
  Result own = Claude({"pull", "--resume", "conv-1", "--to", "back"});
  ASSERT_EQ(own.code, 0) << own.err;
  EXPECT_EQ(testsupport::ReadFile(work_ + "/back/README"), "hi\n");
  EXPECT_EQ(Claude({"pull", "--nope"}).code, 2);
  EXPECT_EQ(Claude({"upload", "--nope"}).code, 2);

  // These routes replace the previous ones, so the upload is answered with the 503 status given in
  // its params.
  Script({}, {{.host = "gateway.test", .path_prefix = "/quorlin/cloud/folders/", .handler = "folder_upload",
               .params = R"({"status": 503})"}});
  Result refused = Claude({"upload", "."});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err, "refused\n");
}

// Options are read wherever they stand before "--": after a folder, a
// name, or the message of a one-turn run, whose words stay exactly its own.
TEST_F(ClaudeE2E, OptionsAfterTheWordsAreRead) {
  Script({{"turns", {{Chunk("seen\n"), Finished()}}}}, Folders({{"uploaded", "Renamed"}}));
  // --name after the folder still applies: the upload goes to the folders path under the new name.
  Result up = Claude({"upload", ".", "--name", "Renamed"});
  ASSERT_EQ(up.code, 0) << up.err;
  EXPECT_EQ(up.out.find("  ↑ Sending Renamed ("), 0u) << up.out;
  EXPECT_EQ(Requests("/quorlin/cloud/folders/Renamed").size(), 1u);

  // A folder already at the pull target, so --replace has something to keep aside.
  testsupport::WriteFile(work_ + "/back/old", "old\n");
  Result pull = Claude({"pull", "Renamed", "--to", "back", "--replace"});
  ASSERT_EQ(pull.code, 0) << pull.err;
  EXPECT_EQ(testsupport::ReadFile(work_ + "/back/README"), "hi\n");
  EXPECT_NE(pull.out.find("  The folder that was there is kept as " + work_ + "/back.previous-"), std::string::npos)
      << pull.out;

  // --upload after the message is an option: the folder is sent and the text stays "fix the
  // build".
  Result turn = Claude({"-p", "fix the build", "--upload"});
  ASSERT_EQ(turn.code, 0) << turn.err;
  auto sent = Requests("/quorlin/cloud/messages");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(json::parse(sent[0].body)["text"], "fix the build");
  EXPECT_EQ(Requests("/quorlin/cloud/folders/My-App").size(), 1u);
  // After "--" every word is the message's.
  Result dashes = Claude({"-p", "--", "explain", "--upload"});
  ASSERT_EQ(dashes.code, 0) << dashes.err;
  sent = Requests("/quorlin/cloud/messages");
  ASSERT_EQ(sent.size(), 2u);
  // After "--" the words are joined as the message, "--upload" included.
  EXPECT_EQ(json::parse(sent[1].body)["text"], "explain --upload");
}

// Progress: into a pipe or a log only whole lines (no carriage returns),
// and a pull opens with a line as an upload does; on a terminal the line
// is rewritten in place and cleared to its end each time.
TEST_F(ClaudeE2E, ProgressLinesInAPipeAndOnATerminal) {
  Script({}, Folders({{"uploaded", "My-App"}}));
  Result up = Claude({"upload"});
  ASSERT_EQ(up.code, 0) << up.err;
  // Piped progress has no carriage returns: each update is a whole line.
  EXPECT_EQ(up.out.find('\r'), std::string::npos) << up.out;
  EXPECT_NE(up.out.find(" to your cloud agent\n  ↑ "), std::string::npos) << up.out;
  EXPECT_NE(up.out.find(" sent\n  ✓ My-App is on your cloud agent"), std::string::npos) << up.out;
  Result pull = Claude({"pull"});
  ASSERT_EQ(pull.code, 0) << pull.err;
  EXPECT_EQ(pull.out.find("  ↓ Fetching My-App from your cloud agent\n  ↓ "), 0u) << pull.out;
  EXPECT_EQ(pull.out.find('\r'), std::string::npos) << pull.out;

  auto pty = Terminal({"pull", "--to", "again"});
  EXPECT_EQ(pty->Exit(), 0) << pty->out();
  // The opening line ends with a newline, which the terminal outputs as "\r\n". Each later update
  // starts with "\r" to rewrite the line in place.
  EXPECT_NE(pty->out().find("  ↓ Fetching My-App from your cloud agent\r\n\r  ↓ "), std::string::npos) << pty->out();
  // "\33[K" clears what is left of a longer earlier update.
  EXPECT_NE(pty->out().find(" received\33[K"), std::string::npos) << pty->out();
}

// Ctrl-C during a transfer ends it with 130 and one line; a pull keeps
// nothing of what it had begun to write.
TEST_F(ClaudeE2E, CtrlCEndsATransferWith130) {
  // The download sends one byte and holds the rest for 20 s, and the upload's answer is held 20 s.
  // Both transfers are therefore still running when Ctrl-C arrives.
  Script({}, {{.host = "gateway.test", .method = "GET", .path_prefix = "/quorlin/cloud/folders/",
               .chunks = {{.data = "\x1f"}, {.data = "x", .delay_ms = 20000}}},
              {.host = "gateway.test", .method = "POST", .path_prefix = "/quorlin/cloud/folders/",
               .delay_ms = 20000}});
  for (const char* sub : {"pull", "upload"}) {
    auto pty = Terminal({sub});
    ASSERT_TRUE(pty->WaitFor(std::string(sub) == "pull" ? "Fetching" : "Sending")) << pty->out();
    // Wait for the request itself, so the interrupt lands in the transfer.
    for (int i = 0; i < 200 && Requests("/quorlin/cloud/folders/My-App").empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Clears the record so the next round's wait sees only its own request.
    gw_.ClearRequests();
    pty->Type("\x03");
    EXPECT_EQ(pty->Exit(), 130) << sub << pty->out();
    const std::string& out = pty->out();
    EXPECT_NE(out.find("Interrupted.\r\n"), std::string::npos) << sub << out;
    EXPECT_EQ(out.find("context canceled"), std::string::npos) << sub << out;
    EXPECT_EQ(out.find("Can't reach"), std::string::npos) << sub << out;
  }
  // Nothing of the interrupted pull is left: no target folder and no entry with ".pull-" in its
  // name.
  EXPECT_FALSE(testsupport::Exists(work_ + "/My-App-cloud"));
  for (const auto& entry : std::filesystem::directory_iterator(work_)) {
    EXPECT_EQ(entry.path().filename().string().find(".pull-"), std::string::npos) << entry.path();
  }
}

// A pull that stops receiving ends after the idle limit (shortened here)
// and keeps nothing; one cut off says so, not that the gateway is out of
// reach.
TEST_F(ClaudeE2E, StalledAndCutPullsSayWhatHappened) {
  // Shortens the idle limit so the 20 s stall ends the pull after 500 ms.
  more_env_ = {"TOLVANE_TEST_TRANSFER_IDLE_MS=500"};
  Script({}, {{.host = "gateway.test", .method = "GET", .path_prefix = "/quorlin/cloud/folders/",
               .chunks = {{.data = "\x1f"}, {.data = "x", .delay_ms = 20000}}}});
  Result stalled = Claude({"pull"});
  EXPECT_EQ(stalled.code, 1);
  EXPECT_EQ(stalled.err,
            "the download stalled: nothing arrived for 500 ms, and nothing was written. Check your connection and "
            "pull again.\n");
  EXPECT_FALSE(testsupport::Exists(work_ + "/My-App-cloud"));

  // The cut case runs with the default idle limit.
  more_env_.clear();
  // Letters that compress poorly, so the cut falls inside the file.
  std::string noisy(200000, ' ');
  // A fixed seed, so the 200000 letters a..z are the same on every run.
  uint32_t x = 12345;
  for (char& ch : noisy) {
    x = x * 1103515245 + 12345;
    ch = static_cast<char>('a' + (x >> 16) % 26);
  }
  Script({}, {{.host = "gateway.test", .method = "GET", .path_prefix = "/quorlin/cloud/folders/",
               .handler = "folder_download",
               .params = json{{"files", {{{"name", "big"}, {"data", noisy}}}}, {"cut_after", 20000}}.dump()}});
  Result cut = Claude({"pull"});
  EXPECT_EQ(cut.code, 1);
  // rfind with position 0 tests that the error starts with this text; the part after it varies.
  EXPECT_EQ(cut.err.rfind("the download was cut off at big: ", 0), 0u) << cut.err;
  EXPECT_NE(cut.err.find("; nothing was written. Check your connection and pull again.\n"), std::string::npos)
      << cut.err;
  EXPECT_FALSE(testsupport::Exists(work_ + "/My-App-cloud"));
}

// An upload all sent whose answer never comes ends after the answer limit
// (shortened here) with a sentence of its own, instead of waiting for ever.
TEST_F(ClaudeE2E, AnUnansweredUploadEnds) {
  // Shortens the wait for the upload's answer to 500 ms, while the gateway holds that answer for
  // 20 s.
  more_env_ = {"TOLVANE_TEST_UPLOAD_ANSWER_MS=500"};
  Script({}, {{.host = "gateway.test", .method = "POST", .path_prefix = "/quorlin/cloud/folders/",
               .json = R"({"files": 1})", .delay_ms = 20000}});
  const auto start = std::chrono::steady_clock::now();
  Result r = Claude({"upload"});
  // The 15 s bound lies between the 500 ms limit and the 20 s delay, so passing it shows the
  // program gave up on its own.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "the folder was sent, but your cloud agent did not confirm it within 500 ms; it may still appear as "
            "./shared/My-App. Look for it in a session before you send it again.\n");
}

// A folder that cannot be read fails in the program's usual shape, before
// anything is sent.
TEST_F(ClaudeE2E, AFolderThatCannotBeSentSaysErrorFirst) {
  Script({}, Folders({{"uploaded", "My-App"}}));
  const std::string missing = work_ + "/missing";
  // The folder named for upload does not exist.
  Result r = Claude({"upload", missing});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: open " + missing + ": no such file or directory\n");
  // No request under the folders prefix was made, so the failure came before any transfer.
  for (const auto& req : gw_.Requests()) {
    EXPECT_FALSE(format::HasPrefix(req.path, "/quorlin/cloud/folders/")) << req.path;
  }
}

}  // namespace
}  // namespace e2e
