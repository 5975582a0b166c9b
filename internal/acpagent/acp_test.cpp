/*
 * Checks the helpers that turn cloud data into ACP text, and the turn that turns cloud events into
 * session updates. Pure functions are called directly over tables of inputs and expected outputs.
 * The remembering test writes a sessions file under a temporary home with a fixed clock, then
 * reads it back. TurnTest points an agent at a connection whose output is a string stream, feeds
 * events to an acpTurn, and parses each written line as one session/update notification; Updates
 * clears that output, so each call sees only what was sent since the last one.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "internal/acpagent/acp.h"
#include "internal/jsonx/jsonx.h"
#include "internal/store/store.h"
#include "internal/testsupport/testsupport.h"

namespace acpagent {
namespace {

// Each name gets the kind of the first row it matches; names that match no row, the empty name
// among them, come back as "other".
TEST(ACPTest, ToolKindsTryTheRowsInOrder) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Read", "read"},          {"LS", "read"},         {"mcp__fs__read_file", "read"},
      {"MultiEdit", "edit"},     {"Write", "edit"},      {"edit_file", "edit"},
      {"Bash", "execute"},       {"run_terminal", "execute"},
      {"exec_search", "execute"},  // both rows match: execute comes first
      {"Grep", "search"},        {"Glob", "search"},     {"web_search", "search"},
      {"WebFetch", "fetch"},     {"http_get", "fetch"},  {"Task", "think"},
      {"Agent", "think"},        {"TodoWrite", "other"}, {"", "other"},
  };
  for (const auto& [name, kind] : cases) EXPECT_EQ(acpKind(name), kind) << name;
}

// Empty input and JSON null both give empty text, a JSON string gives its contents without quotes,
// and an object is printed with its keys sorted while numbers keep their written form (1.50 stays
// 1.50).
TEST(ACPTest, ResultTextCutsAtACharacterBoundary) {
  EXPECT_EQ(resultText(""), "");
  EXPECT_EQ(resultText("null"), "");
  EXPECT_EQ(resultText(R"("done")"), "done");
  EXPECT_EQ(resultText(R"({"b":1,"a":[1.50]})"), R"({"a":[1.50],"b":1})");
  std::string ascii(5000, 'x');
  // 5000 bytes are cut to 4000 and marked, while exactly 4000 bytes pass unmarked.
  EXPECT_EQ(resultText("\"" + ascii + "\""), std::string(4000, 'x') + "\n...");
  EXPECT_EQ(resultText("\"" + std::string(4000, 'x') + "\""), std::string(4000, 'x'));
  // "é" is two bytes: with 3999 ASCII bytes before it, byte 4000 is its
  // first half, so the cut keeps 3999 bytes and the result stays UTF-8.
  std::string mixed = std::string(3999, 'a') + "\xC3\xA9" + std::string(100, 'b');
  EXPECT_EQ(resultText("\"" + mixed + "\""), std::string(3999, 'a') + "\n...");
  // A four-byte character ending exactly at 4000 is kept whole.
  std::string emoji = std::string(3996, 'a') + "\xF0\x9F\x98\x80" + "z";
  // The trailing "z" falls past byte 4000, so it is dropped and the marker follows the whole
  // four-byte character.
  EXPECT_EQ(resultText("\"" + emoji + "\""), std::string(3996, 'a') + "\xF0\x9F\x98\x80" + "\n...");
}

// The joined text is trimmed only at its two ends, so the first block's trailing spaces stay. A
// resource with text is wrapped in a file tag with its uri quoted, one without text becomes its
// bare uri, a link without a name uses its uri as the name, and the image adds nothing.
TEST(ACPTest, PromptTextJoinsTheUsableBlocks) {
  EXPECT_EQ(promptText(R"([
    {"type":"text","text":"  Fix this  "},
    {"type":"resource","resource":{"uri":"file:///a.go","text":"package a"}},
    {"type":"resource","resource":{"uri":"file:///b.bin"}},
    {"type":"resource_link","uri":"file:///c.md","name":"c.md"},
    {"type":"resource_link","uri":"file:///d.md"},
    {"type":"image","data":"AAAA","mimeType":"image/png"}])"),
            "Fix this  \n\n<file uri=\"file:///a.go\">\npackage a\n</file>\n\nfile:///b.bin\n\n[c.md](file:///c.md)\n\n"
            "[file:///d.md](file:///d.md)");
  // An image alone, a lone object that is not a list, and unparseable input all give empty text.
  EXPECT_EQ(promptText(R"([{"type":"image","data":"AAAA"}])"), "");
  EXPECT_EQ(promptText(R"({"type":"text"})"), "");
  EXPECT_EQ(promptText(""), "");
}

// Gemini has no model_env of its own, so the built-in key and base URL apply, the base URL built
// from the gateway with its trailing slashes removed.
TEST(ACPTest, ModelVariablesFillTemplatesInOnePass) {
  policy::ACPAgent gemini{"gemini", "Gemini", "gemini", {"--experimental-acp"}, {}};
  EXPECT_THAT(acpModelVars("https://gw.test/", "tok", true, gemini),
              ::testing::ElementsAre("GEMINI_API_KEY=tok", "GOOGLE_GEMINI_BASE_URL=https://gw.test/gemini"));
  EXPECT_EQ(acpModelVars("https://gw.test//", "tok", true, gemini), acpModelVars("https://gw.test", "tok", true, gemini));
  // Built-ins only for allowed agents; an agent's own model_env replaces them.
  EXPECT_TRUE(acpModelVars("https://gw.test", "tok", false, gemini).empty());
  // Each "{token}" is filled, so two of them give "toktok", while the unclosed "{gateway" is left
  // as written; the output is sorted by name, putting A first.
  policy::ACPAgent own{"gemini", "", "gemini", {}, {{"X_URL", "{gateway}/x?t={token}{token}"}, {"A", "{gateway"}}};
  EXPECT_THAT(acpModelVars("https://gw.test", "tok", true, own),
              ::testing::ElementsAre("A={gateway", "X_URL=https://gw.test/x?t=toktok"));
  // A token that looks like a placeholder is not expanded again.
  policy::ACPAgent codex{"codex-acp", "", "codex-acp", {}, {}};
  EXPECT_THAT(acpModelVars("https://gw.test", "{gateway}", true, codex),
              ::testing::ElementsAre("OPENAI_API_KEY={gateway}", "OPENAI_BASE_URL=https://gw.test/v1"));
}

// Remembering a session drops the entries older than 90 days.
TEST(ACPTest, RememberKeepsNinetyDays) {
  testsupport::TempHome home;
  const timeutil::Time now = timeutil::FromUnix(1765000000);
  // Against a 90-day limit, an entry 91 days old is dropped and one 89 days old is kept.
  const struct {
    std::string id;
    int days;
    bool kept;
  } rows[] = {{"tv-91", 91, false}, {"tv-89", 89, true}};
  nlohmann::json doc = nlohmann::json::object();
  for (const auto& r : rows) {
    doc[r.id] = {{"conversation_id", "conv-" + r.id},
                 {"agent_id", "a"},
                 {"at", timeutil::FormatRFC3339Nano(now.Add(-std::chrono::hours(24 * r.days)))}};
  }
  testsupport::MakeDirs(store::Dir().value);
  testsupport::WriteFile(acpSessionsFile().value, doc.dump(), 0600);
  Env env;
  // A fixed clock, so the entries' ages are measured from the same instant they were written
  // relative to.
  env.Now = [now] { return now; };
  std::ostringstream log;
  // The agent lives for this statement only; remember needs no connection, just the store
  // directory and the clock.
  acpAgent(env, log).remember("tv-new", "conv-new", "a");
  acpSessions kept = readACPSessions();
  for (const auto& r : rows) EXPECT_EQ(kept.contains(r.id), r.kept) << r.id;
  EXPECT_EQ(kept["tv-new"].ConversationID, "conv-new");
  EXPECT_EQ(kept["tv-89"].ConversationID, "conv-tv-89");
}

// A turn whose updates are read back from the connection's output.
class TurnTest : public ::testing::Test {
 protected:
  // No input and no request handler: only the notifications the turn writes reach out_. The
  // session id is the one Updates expects on every line.
  TurnTest() : agent_(Env{}, log_), conn_(osfs::Input::FromText(""), out_, nullptr) {
    agent_.conn = &conn_;
    session_->id = "tv-1";
  }

  // Every written line must parse and be a session/update for tv-1; the output is then cleared for
  // the next batch.
  std::vector<nlohmann::json> Updates() {
    std::vector<nlohmann::json> out;
    std::istringstream lines(out_.str());
    std::string line;
    while (std::getline(lines, line)) {
      auto [v, err] = jsonx::Parse(line);
      EXPECT_FALSE(err) << line;
      EXPECT_EQ(v["method"], "session/update");
      EXPECT_EQ(v["params"]["sessionId"], "tv-1");
      out.push_back(v["params"]["update"]);
    }
    out_.str("");
    return out;
  }
  // The event handler must report no error for any event, known or not.
  void Event(acpTurn& t, const std::string& type, const std::string& data) {
    EXPECT_FALSE(t.event(cloud::Event{"", type, data}));
  }

  std::ostringstream log_, out_;
  acpAgent agent_;
  acp::Conn conn_;
  std::shared_ptr<acpSession> session_ = std::make_shared<acpSession>();
};

nlohmann::json J(const char* text) { return nlohmann::json::parse(text); }

// Twelve events give six updates. An empty chunk, a chunk that is not a string, an empty task
// list, turn_started outside a replay, a completed finish and an unknown type send nothing. In a
// plan the first task not yet completed is in_progress and those after it are pending. A failed
// finish shows its provider message, and task_finished with an error shows the fixed retry text.
TEST_F(TurnTest, TextPlansAndFinishes) {
  acpTurn t(agent_, session_, cloud::Client{}, ctx::Context::Background(), false, "c1");
  Event(t, "chunk", R"("Hello")");
  Event(t, "chunk", R"("")");
  Event(t, "chunk", R"({"text":"x"})");
  Event(t, "plan_updated", R"({"tasks":[{"title":"a","completed":true},{"title":"b"},{"title":"c"}]})");
  Event(t, "plan_updated", R"({"tasks":[{"title":"a"},{"title":"b","completed":true}]})");
  Event(t, "plan_updated", R"({"tasks":[]})");
  Event(t, "turn_started", R"({"text":"only in a replay"})");
  Event(t, "ask_user_questions", R"({"questions":[{"question":"Which one?"}]})");
  Event(t, "turn_finished", R"({"status":"failed","provider_error":{"message":"Overloaded"}})");
  Event(t, "task_finished", R"({"status":"error"})");
  Event(t, "turn_finished", R"({"status":"completed"})");
  Event(t, "unknown", R"({})");
  auto u = Updates();
  ASSERT_EQ(u.size(), 6u);
  EXPECT_EQ(u[0], J(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Hello"}})"));
  EXPECT_EQ(u[1]["entries"], J(R"([{"priority":"medium","content":"a","status":"completed"},
                                    {"priority":"medium","content":"b","status":"in_progress"},
                                    {"priority":"medium","content":"c","status":"pending"}])"));
  EXPECT_EQ(u[2]["entries"][0]["status"], "in_progress");
  EXPECT_EQ(u[2]["entries"][1]["status"], "completed");
  EXPECT_EQ(u[3]["content"]["text"], "\n\nWhich one?\n");
  EXPECT_EQ(u[4]["content"]["text"], "\n\nOverloaded\n");
  EXPECT_EQ(u[5]["content"]["text"],
            "\n\nThe turn did not finish. Send your message again, or open the conversation in tolvane to see why.\n");
}

// In a replay, turn_started shows the person's earlier input as a user message, and approval
// events send nothing, so nothing is asked.
TEST_F(TurnTest, ReplayShowsThePersonsMessagesAndAsksNothing) {
  acpTurn t(agent_, session_, cloud::Client{}, ctx::Context::Background(), true, "c1");
  Event(t, "turn_started", R"({"input":{"text":"Earlier question"}})");
  Event(t, "tool_approval_requested", R"({"request_id":"ap1","tool_name":"Bash"})");
  Event(t, "tool_approval_resolved", R"({"request_id":"ap1","approved":true})");
  auto u = Updates();
  ASSERT_EQ(u.size(), 1u);
  EXPECT_EQ(u[0], J(R"({"sessionUpdate":"user_message_chunk","content":{"type":"text","text":"Earlier question"}})"));
}

TEST_F(TurnTest, ToolCallsAreAnnouncedOnceAndTheirResultsFollow) {
  acpTurn t(agent_, session_, cloud::Client{}, ctx::Context::Background(), false, "c1");
  Event(t, "tool_call_request", R"({"request_id":"t1","tool_name":"Bash","payload":{"command":"ls"}})");
  Event(t, "tool_call_request", R"({"request_id":"t1","tool_name":"Bash","payload":{"command":"ls"}})");
  Event(t, "tool_call_request", R"({"request_id":"t1","tool_name":"Bash","reasoning":{"title":"List files"}})");
  Event(t, "tool_call_result", R"({"request_id":"t1","result":"a\nb"})");
  Event(t, "tool_call_result", R"({"tool_call_id":"t2","tool_name":"Grep","is_error":true,"result":{"code":2}})");
  Event(t, "tool_call_request", R"({"tool_name":"Read"})");
  Event(t, "tool_call_request",
        R"({"request_id":"t3","tool_name":"TodoWrite","payload":{"todos":[{"content":"x","status":"completed"},{"content":"y","status":"in_progress"},{"content":"z","status":"later"}]}})");
  auto u = Updates();
  ASSERT_EQ(u.size(), 7u);
  EXPECT_EQ(u[0], J(R"({"sessionUpdate":"tool_call","toolCallId":"t1","title":"Bash","kind":"execute",
                        "status":"in_progress","rawInput":{"command":"ls"}})"));
  EXPECT_EQ(u[1], J(R"({"sessionUpdate":"tool_call_update","toolCallId":"t1","title":"List files","rawInput":null})"));
  EXPECT_EQ(u[2], J(R"({"sessionUpdate":"tool_call_update","toolCallId":"t1","status":"completed",
                        "content":[{"type":"content","content":{"type":"text","text":"a\nb"}}]})"));
  EXPECT_EQ(u[3], J(R"({"sessionUpdate":"tool_call","toolCallId":"t2","title":"Grep","kind":"search","status":"in_progress"})"));
  EXPECT_EQ(u[4]["status"], "failed");
  EXPECT_EQ(u[4]["content"][0]["content"]["text"], R"({"code":2})");
  EXPECT_EQ(u[5], J(R"({"sessionUpdate":"plan","entries":[{"priority":"medium","content":"x","status":"completed"},
                        {"priority":"medium","content":"y","status":"in_progress"},
                        {"priority":"medium","content":"z","status":"pending"}]})"));
  EXPECT_EQ(u[6]["kind"], "other");
}

}  // namespace
}  // namespace acpagent
