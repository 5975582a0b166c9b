/*
 * Tests the MCP plan through a fixture that points the home, PATH, root, user and desktop mode at
 * temporary places. For each case it writes or removes the tool's file and calls the tool's plan.
 * Table-driven cases give a starting state, file and setup, and check the status, message, written
 * bytes, state afterwards and reported servers. Further suites cover the describe helpers and sort
 * order, the desktop bridge rows and removing that bridge at sign-out, and planAndWrite when the
 * file is edited between its last read and its replacement through the beforeReplace hook.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "internal/mcp/mcp.h"
#include "internal/format/format.h"
#include "internal/jsonx/jsonx.h"
#include "internal/osfs/osfs.h"
#include "internal/platform/platform.h"
#include "internal/testsupport/override.h"
#include "internal/testsupport/testsupport.h"

namespace mcp {
namespace {

using nlohmann::json;

// Parses keeping each number's text, so expected documents compare with the same number forms the
// plan writes.
json J(std::string_view text) { return jsonx::ParseKeepNumbers(text).value; }

// Decodes and re-encodes the state so that it compares in the same form as the expected JSON,
// which goes through J and Encode too.
std::string stateJSON(const mcpState& st) { return jsonx::Encode(J(encodeMCPState(st).value)).value; }

// "name=transport:target" of each server, "!" after removed ones.
std::string serverList(const std::vector<MCPServer>& servers) {
  std::vector<std::string> out;
  // A server shows as name=transport:target, with a ! after removed ones.
  for (const MCPServer& s : servers) out.push_back(s.Name + "=" + s.Transport + ":" + s.Target + (s.Removed ? "!" : ""));
  return format::JoinWords(out, " ");
}

class MCPPlanTest : public ::testing::Test {
 protected:
  MCPPlanTest() {
    // PATH holds only the temporary bin directory, and CLAUDE_CONFIG_DIR is unset, so paths come
    // from the temporary home.
    env_.Set("PATH", bin_.path());
    env_.Unset("CLAUDE_CONFIG_DIR");
  }

  const mcpTool& Tool(std::string_view name) {
    // Rebuilds tools_ on each call. A returned reference is only good until the next call to Tool.
    tools_ = mcpTools();
    for (const auto& t : tools_) {
      if (t->Name() == name) return *t;
    }
    // A tool name with no row fails the test by throwing.
    throw std::runtime_error("no row");
  }
  // The cast throws if the named tool is not file based.
  std::string PathOf(std::string_view tool) { return dynamic_cast<const jsonMCP&>(Tool(tool)).row.path(home_.path()); }
  // Plans `tool` over a file holding `file` (none: no file).
  mcpPlan Plan(std::string_view tool, const std::optional<std::string>& file, const MCPSetup& s, mcpState& st) {
    const std::string path = PathOf(tool);
    (void)osfs::Remove(path);
    // The file from an earlier case is removed first, so std::nullopt really means no file.
    if (file) testsupport::WriteFile(path, *file);
    return Tool(tool).plan(home_.path(), s, st);
  }

  testsupport::TempHome home_;
  testsupport::TempDir root_;
  testsupport::TempDir bin_;
  testsupport::EnvGuard env_;
  // The user name is fixed, so paths and results do not depend on who runs the tests.
  platform::ScopedOverrides over_{{.root = root_.path(), .user = "ada"}};
  std::vector<mcpToolPtr> tools_;
  // The desktop mode is fixed as claude_ai. The organizations test later sets it to managed.
  testsupport::Override<decltype(toolfiles::desktopMode)> mode_{toolfiles::desktopMode,
                                                                [] { return std::string("claude_ai"); }};
};

// kU is the gateway URL, kOld an earlier address and kH the headers helper path the claude_code
// entry carries.
constexpr const char* kU = "https://gw.example/mcp";
constexpr const char* kOld = "https://old.example/mcp";
constexpr const char* kH = "/bin/helper";
const std::string kRename =
    "a server named ruvo is already set up here; rename it so the Ruvo MCP Gateway can be added";

// The claude_code row. The entry string is what the builder makes from kU and kH.
TEST_F(MCPPlanTest, ClaudeCodeRows) {
  const std::string entry = R"({"type":"http","url":"https://gw.example/mcp","headersHelper":"/bin/helper"})";
  // Notable cases: a person's own ruvo is reported by host alone, with no query. A held ruvo comes
  // back over the gateway entry, so kRename is shown and the record is dropped. A held project
  // that is gone is made again, keeping 1.50. A blocked server stays held with an empty report,
  // because its state had none.
  const struct {
    std::string name;
    std::optional<std::string> file;
    std::string state;  // the state before, as JSON
    MCPSetup setup;
    std::string status, message;
    std::optional<std::string> after;  // the document written, as JSON; none: nothing written
    std::string stateAfter, servers;
  } cases[] = {
      {"no file, an address", std::nullopt, "{}", {.URL = kU, .HeadersHelper = kH}, "configured", "",
       R"({"mcpServers":{"ruvo":)" + entry + "}}", R"({"written":{"claude_code":"https://gw.example/mcp"}})", ""},
      {"no file, no address", std::nullopt, "{}", {}, "unchanged", "", std::nullopt, "{}", ""},
      {"entry as written", R"({"mcpServers":{"ruvo":)" + entry + R"(,"db":{"command":["npx","-y","db"]}}})",
       R"({"written":{"claude_code":"https://gw.example/mcp"}})", {.URL = kU, .HeadersHelper = kH}, "unchanged", "",
       std::nullopt, R"({"written":{"claude_code":"https://gw.example/mcp"}})", "db=stdio:npx"},
      {"entry without its helper", R"({"mcpServers":{"ruvo":{"type":"http","url":"https://gw.example/mcp"}}})",
       "{}", {.URL = kU, .HeadersHelper = kH}, "configured", "", R"({"mcpServers":{"ruvo":)" + entry + "}}",
       R"({"written":{"claude_code":"https://gw.example/mcp"}})", ""},
      {"address changed, old name dropped",
       R"({"mcpServers":{"ruvo":{"url":"https://old.example/mcp"},"tolvane":{"url":"https://old.example/mcp"}}})",
       R"({"written":{"claude_code":"https://old.example/mcp"}})", {.URL = kU, .HeadersHelper = kH}, "configured", "",
       R"({"mcpServers":{"ruvo":)" + entry + "}}", R"({"written":{"claude_code":"https://gw.example/mcp"}})", ""},
      {"a person's own ruvo", R"({"mcpServers":{"ruvo":{"url":"https://mine.example/x?k=secret"}}})", "{}",
       {.URL = kU, .HeadersHelper = kH}, "unchanged", kRename, std::nullopt, "{}", "ruvo=http:mine.example"},
      {"address gone: the entry and a legacy one come out",
       R"({"mcpServers":{"ruvo":{"url":"https://old.example/mcp"},"tolvane":{"url":"https://old.example/mcp"},"x":{"url":"https://x"}}})",
       R"({"written":{"claude_code":"https://old.example/mcp","cursor":"https://c"}})", {}, "configured", "",
       R"({"mcpServers":{"x":{"url":"https://x"}}})", R"({"written":{"cursor":"https://c"}})", "x=http:x"},
      {"a person's tolvane at another address stays", R"({"mcpServers":{"tolvane":{"url":"https://elsewhere"}}})",
       "{}", {.URL = kU, .HeadersHelper = kH}, "configured", "",
       R"({"mcpServers":{"ruvo":)" + entry + R"(,"tolvane":{"url":"https://elsewhere"}}})",
       R"({"written":{"claude_code":"https://gw.example/mcp"}})", "tolvane=http:elsewhere"},
      {"lockdown holds every list's servers",
       R"({"mcpServers":{"ruvo":{"command":"/opt/mine"},"a":{"command":"a"}},"projects":{"/p":{"mcpServers":{"b":{"url":"https://b"},"ruvo":{"url":"https://gw.example/mcp"}}},"/q":{}}})",
       "{}", {.URL = kU, .Lockdown = true, .HeadersHelper = kH}, "configured", "",
       R"({"mcpServers":{"ruvo":)" + entry +
           R"(},"projects":{"/p":{"mcpServers":{"ruvo":{"url":"https://gw.example/mcp"}}},"/q":{}}})",
       R"({"held":{"claude_code":{"":{"a":{"def":{"command":"a"},"report":{"client":"claude_code","name":"a","transport":"stdio","target":"a","source":"config"}},"ruvo":{"def":{"command":"/opt/mine"},"report":{"client":"claude_code","name":"ruvo","transport":"stdio","target":"mine","source":"config"}}},"/p":{"b":{"def":{"url":"https://b"},"report":{"client":"claude_code","name":"b","transport":"http","target":"b","source":"config"}}}}},"written":{"claude_code":"https://gw.example/mcp"}})",
       ""},
      {"held servers return, also to a project that went",
       R"({"mcpServers":{"ruvo":{"url":"https://gw.example/mcp"}}})",
       R"({"held":{"claude_code":{"":{"ruvo":{"def":{"command":"/opt/mine"}},"tolvane":{"def":{"url":"https://gw.example/mcp"}}},"/gone":{"b":{"def":{"url":"https://b","n":1.50}}}}},"written":{"claude_code":"https://gw.example/mcp"}})",
       {.URL = kU, .HeadersHelper = kH}, "configured", kRename,
       R"({"mcpServers":{"ruvo":{"command":"/opt/mine"}},"projects":{"/gone":{"mcpServers":{"b":{"url":"https://b","n":1.50}}}}})",
       "{}", "ruvo=stdio:mine b=http:b"},
      {"held server already back is released",
       R"({"mcpServers":{"a":{"command":"a","n":1.0}}})",
       R"({"held":{"claude_code":{"":{"a":{"def":{"n":1.0,"command":"a"}}}}}})", {}, "unchanged", "", std::nullopt,
       "{}", "a=stdio:a"},
      {"held server blocked by another stays held and says so", R"({"mcpServers":{"a":{"command":"other"}}})",
       R"({"held":{"claude_code":{"":{"a":{"def":{"command":"a"}}}}}})", {}, "unchanged",
       "your server a was set aside under MCP lockdown and another server named a now stands in its place; rename "
       "one of them so tolvane can put yours back",
       std::nullopt, R"({"held":{"claude_code":{"":{"a":{"def":{"command":"a"},"report":{"client":"","name":"","transport":""}}}}}})",
       "a=stdio:other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mcpState st;
    // Saving an empty state must succeed before the case's state JSON is written over that file.
    ASSERT_FALSE(mcpState{}.save(home_.Join("s.json")));
    testsupport::WriteFile(home_.Join("s.json"), c.state);
    // Each case's state goes through the same load as a real run, not built by hand.
    auto [loaded, err] = loadMCPState(home_.Join("s.json"));
    ASSERT_FALSE(err) << err.Text();
    st = loaded;
    mcpPlan p = Plan("claude_code", c.file, c.setup, st);
    EXPECT_EQ(p.result.Client, "claude_code");
    EXPECT_EQ(p.result.Path, home_.Join(".claude.json"));
    EXPECT_EQ(p.result.Status, c.status);
    EXPECT_EQ(p.result.Message, c.message);
    // A write is expected exactly when the case gives a document.
    EXPECT_EQ(p.write, c.after.has_value());
    if (c.after) {
      // Compared as bytes, after the expected document is encoded the same way the plan encodes.
      EXPECT_EQ(p.data, toolfiles::encodeJSONDoc(J(*c.after), false).value);
    }
    // The claude_code file in these cases has no comments, so a plan is never left for that
    // reason.
    EXPECT_FALSE(p.leave);
    EXPECT_EQ(stateJSON(st), jsonx::Encode(J(c.stateAfter)).value);
    EXPECT_EQ(serverList(p.servers), c.servers);
  }
}

// The rewritten bytes show sorted keys, two-space indents, a final newline, number text kept as
// written (1.0, 1.50, 1e3 and a 23-digit integer) and <, > and & not escaped. A second plan over
// that output must change nothing.
TEST_F(MCPPlanTest, WrittenFileIsExactAndASecondPlanChangesNothing) {
  const std::string file =
      "{\"z\": 1e3, \"mcpServers\": {\"x\": {\"command\": \"a<b>&c\", \"t\": 1.50}}, \"a\": [1.0, "
      "12345678901234567890123]}";
  mcpState st;
  const MCPSetup s{.URL = kU, .HeadersHelper = kH};
  mcpPlan p = Plan("claude_code", file, s, st);
  ASSERT_TRUE(p.write);
  EXPECT_EQ(p.data,
            "{\n"
            "  \"a\": [\n"
            "    1.0,\n"
            "    12345678901234567890123\n"
            "  ],\n"
            "  \"mcpServers\": {\n"
            "    \"ruvo\": {\n"
            "      \"headersHelper\": \"/bin/helper\",\n"
            "      \"type\": \"http\",\n"
            "      \"url\": \"https://gw.example/mcp\"\n"
            "    },\n"
            "    \"x\": {\n"
            "      \"command\": \"a<b>&c\",\n"
            "      \"t\": 1.50\n"
            "    }\n"
            "  },\n"
            "  \"z\": 1e3\n"
            "}\n");
  // The same state carries the record of the first plan, so the entry is recognised as written.
  mcpPlan again = Plan("claude_code", p.data, s, st);
  EXPECT_EQ(again.result.Status, "unchanged");
  EXPECT_FALSE(again.write);
}

// A helper from another start path is kept only when it is the quoted, absolute, still-existing
// program followed by mcp-headers. The apostrophe in "it's here" tests the '\'' unquoting.
TEST_F(MCPPlanTest, HeadersHelperOfAnotherStartPathThatStillExists) {
  const std::string there = bin_.Join("it's here/tolvane-quorlin");
  testsupport::WriteFile(there, "#!/bin/sh\n", 0755);
  // The helper this run would write. It points at a path that does not exist here.
  const std::string now = toolfiles::ShellCommand({"/usr/local/bin/tolvane-quorlin", "mcp-headers"});
  const struct {
    std::string helper;
    bool kept;
  } cases[] = {
      {toolfiles::ShellCommand({there, "mcp-headers"}), true},
      {toolfiles::ShellCommand({bin_.Join("gone/tolvane-quorlin"), "mcp-headers"}), false},
      {toolfiles::ShellCommand({"/bin/sh", "mcp-headers"}), false},
      {toolfiles::ShellCommand({there, "token"}), false},
      {"tolvane-quorlin mcp-headers", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.helper);
    mcpState st;
    const json entry = claudeCodeEntry(kU, c.helper);
    mcpPlan p = Plan("claude_code", json{{"mcpServers", {{"ruvo", entry}}}}.dump(), {.URL = kU, .HeadersHelper = now}, st);
    // A kept helper leaves the file as it is. Any other helper is replaced with this run's.
    EXPECT_EQ(p.result.Status, c.kept ? "unchanged" : "configured");
    if (!c.kept) {
      EXPECT_EQ(J(p.data)["mcpServers"]["ruvo"], claudeCodeEntry(kU, now));
    }
  }
}

// Each refused file fails with the same message, writes nothing and records no address. The tail
// case and the \xff case would lose data if rewritten.
TEST_F(MCPPlanTest, FilesThatAreRefused) {
  const std::string notObject = ".claude.json is not a JSON object; fix it so tolvane can set up MCP";
  const struct {
    std::string file, message;
  } cases[] = {
      {"[1]", notObject},
      {"null", notObject},
      {"{\"a\":", notObject},
      {"{\"mcpServers\":{}} {\"more\":1}", notObject},  // a rewrite would drop the tail
      {"{\"a\":\"\xff\"}", notObject},                  // a rewrite would replace the byte
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    mcpState st;
    mcpPlan p = Plan("claude_code", c.file, {.URL = kU}, st);
    EXPECT_EQ(p.result.Status, "failed");
    EXPECT_EQ(p.result.Message, c.message);
    EXPECT_FALSE(p.write);
    EXPECT_TRUE(st.written.empty());
  }
  // A blank file whose backup copy still has content is left for the person.
  testsupport::WriteFile(home_.Join(".claude.json.tolvane-backup"), "{\"mcpServers\":{}}");
  mcpState st;
  // The note comes from emptyFileNote, so only its presence is checked.
  mcpPlan p = Plan("claude_code", "", {.URL = kU}, st);
  EXPECT_EQ(p.result.Status, "failed");
  EXPECT_NE(p.result.Message, "");
  // A directory at cursor's path fails its plan.
  testsupport::MakeDirs(PathOf("cursor"));
  EXPECT_EQ(Tool("cursor").plan(home_.path(), {.URL = kU}, st).result.Status, "failed");
}

// A JSONC file with a comment and a trailing comma. With nothing to change, its servers are
// reported and nothing is written.
TEST_F(MCPPlanTest, CommentedFilesAreNeverRewritten) {
  const std::string file =
      "// mine\n{\"servers\": {\"ruvo\": {\"type\": \"http\", \"url\": \"https://gw.example/mcp\"},"
      " \"db\": {\"command\": \"db\"},}}\n";
  mcpState st;
  // The record marks the gw.example entry as written, so it is not reported.
  st.written["vscode"] = kU;
  mcpPlan same = Plan("vscode", file, {.URL = kU}, st);
  EXPECT_EQ(same.result.Status, "unchanged");
  EXPECT_FALSE(same.write);
  EXPECT_EQ(serverList(same.servers), "db=stdio:db");

  // Lockdown would hold db, which is a change, so the plan is skipped and keeps the file.
  mcpPlan change = Plan("vscode", file, {.URL = kU, .Lockdown = true}, st);
  EXPECT_EQ(change.result.Status, "skipped");
  EXPECT_EQ(change.result.Message,
            "mcp.json has comments, which tolvane keeps as written; remove them so tolvane can update it");
  EXPECT_TRUE(change.leave);
  EXPECT_FALSE(change.write);
  EXPECT_EQ(serverList(change.servers), "db=stdio:db");  // what stays in the file
}

// Lockdown holds the top and project servers, and putting them back without a URL gives back the
// exact original bytes. The state ends empty.
TEST_F(MCPPlanTest, LockdownAndBackLeavesThePersonsServers) {
  const std::string file =
      R"({"mcpServers":{"a":{"command":"a"},"ruvo":{"command":"mine"}},"projects":{"/p":{"mcpServers":{"b":{"url":"https://b","n":1.50}}}}})";
  mcpState st;
  mcpPlan locked = Plan("claude_code", file, {.URL = kU, .Lockdown = true}, st);
  ASSERT_TRUE(locked.write);
  std::vector<MCPServer> held = st.heldReports("claude_code");
  sortServers(held);
  // The held reports are marked removed, shown by the !, and are sorted for a fixed order.
  EXPECT_EQ(serverList(held), "a=stdio:a! b=http:b! ruvo=stdio:mine!");
  // With no URL, the gateway entry comes out and every held server returns.
  mcpPlan open = Plan("claude_code", locked.data, {}, st);
  ASSERT_TRUE(open.write);
  EXPECT_EQ(open.data, toolfiles::encodeJSONDoc(J(file), false).value);
  EXPECT_TRUE(st.held.empty());
  EXPECT_TRUE(st.written.empty());
}

TEST_F(MCPPlanTest, RowsWithoutProjectsAndTheirEntries) {
  // Projects are Claude Code's alone: elsewhere "projects" is just a key.
  mcpState st;
  // cursor's entry has only a url. A "projects" key passes through unheld, even under lockdown.
  mcpPlan p = Plan("cursor", R"({"projects":{"/p":{"mcpServers":{"b":{}}}}})", {.URL = kU, .Lockdown = true}, st);
  EXPECT_EQ(J(p.data), J(R"({"mcpServers":{"ruvo":{"url":"https://gw.example/mcp"}},"projects":{"/p":{"mcpServers":{"b":{}}}}})"));
  // For gemini_cli, s has a url and no type, so it is sse. h uses httpUrl, so it is http. They
  // list in the document's key order.
  mcpPlan g = Plan("gemini_cli", R"({"mcpServers":{"s":{"url":"https://s:8080/x"},"h":{"httpUrl":"https://h"}}})",
                   {.URL = kU}, st);
  EXPECT_EQ(serverList(g.servers), "h=http:h s=sse:s");
}

// Credentials, port and query never reach the target. An IPv6 host keeps its colons. A host over
// 120 characters, an encoded slash or an unparsable URL gives no target.
TEST(MCPDescribe, Targets) {
  const struct {
    std::string tool, entry;
    std::string transport, target;
  } cases[] = {
      {"cursor", R"({"command":["npx","-y","pkg"]})", "stdio", "npx"},
      {"cursor", R"({"command":"  C:\\tools\\srv.exe --token=abc"})", "stdio", "srv.exe"},
      {"cursor", R"({"command":"/usr/bin/my server"})", "stdio", "my"},
      {"cursor", R"({"command":""})", "stdio", ""},
      {"cursor", R"({"url":"https://user:pw@host.example:8443/p?q=1"})", "http", "host.example"},
      {"cursor", R"({"url":"http://[::1]:9/"})", "http", "::1"},
      {"cursor", R"({"type":"sse","serverUrl":"https://s"})", "sse", "s"},
      {"cursor", R"({"url":"https://)" + std::string(121, 'a') + R"("})", "http", ""},
      {"cursor", R"({"url":"https://a%2Fb"})", "http", ""},
      {"cursor", R"({"url":"::not a url"})", "http", ""},
      {"gemini_cli", R"({"url":"https://g"})", "sse", "g"},
      {"gemini_cli", R"({"url":"https://g","httpUrl":"https://h"})", "http", "h"},
      {"gemini_cli", R"({"url":"https://g","type":"http"})", "http", "g"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    json e = J(c.entry);
    MCPServer s = describeJSON(c.tool, "n", &e);
    EXPECT_EQ(s.Transport, c.transport);
    EXPECT_EQ(s.Target, c.target);
    EXPECT_EQ(s.Client, c.tool);
    EXPECT_FALSE(s.Removed);
  }
  // With no entry there is a stdio server with only client and name.
  EXPECT_EQ(describeJSON("cursor", "n", nullptr), (MCPServer{.Client = "cursor", .Name = "n", .Transport = "stdio"}));
  EXPECT_EQ(programName(""), ".");
  // 120 characters is the longest target kept.
  EXPECT_EQ(safeTarget(std::string(120, 'a')), std::string(120, 'a'));
}

// The expected order puts the desktop and empty sources first by client and name. Within a client
// and name the http entry goes before the removed stdio entry, because the transport compares
// before the removed flag. The config source goes before plugin.
TEST(MCPDescribe, HelpersAndOrder) {
  EXPECT_TRUE(equalJSON(J(R"({"b":1.50,"a":[1]})"), J(R"({"a":[1],"b":1.50})")));
  EXPECT_FALSE(equalJSON(J(R"({"b":1.50})"), J(R"({"b":1.5})")));
  EXPECT_TRUE(heldIsOurs(entryURL, {"", "https://a"}, J(R"({"url":"https://a"})")));
  EXPECT_FALSE(heldIsOurs(entryURL, {"", "https://a"}, J(R"({"command":"x"})")));
  EXPECT_FALSE(heldIsOurs(entryURL, {"https://a"}, J(R"("https://a")")));

  std::vector<MCPServer> list = {
      {.Client = "b", .Name = "x", .Transport = "stdio", .Source = "plugin"},
      {.Client = "b", .Name = "x", .Transport = "stdio", .Source = "config"},
      {.Client = "a", .Name = "y", .Transport = "stdio", .Removed = true},
      {.Client = "a", .Name = "y", .Transport = "http"},
      {.Client = "a", .Name = "x", .Transport = "stdio", .Source = "desktop"},
  };
  sortServers(list);
  std::vector<std::string> got;
  for (const MCPServer& s : list) got.push_back(s.Client + s.Name + s.Transport + s.Source + (s.Removed ? "!" : ""));
  EXPECT_EQ(got, (std::vector<std::string>{"axstdiodesktop", "ayhttp", "aystdio!", "bxstdioconfig", "bxstdioplugin"}));
}

}  // namespace
}  // namespace mcp

namespace mcp {
namespace {

// Two executable copies of the program, at a new and an old path, for the bridge entry to point
// at.
class DesktopPlanTest : public MCPPlanTest {
 protected:
  DesktopPlanTest() {
    testsupport::WriteFile(cur_, "#!/bin/sh\n", 0755);
    testsupport::WriteFile(old_, "#!/bin/sh\n", 0755);
  }
  std::string Entry(const std::string& program, const std::string& addr = kU) {
    // The bridge entry encoded as text, to be put into file literals.
    return jsonx::Encode(bridgeEntry(addr, program)).value;
  }
  std::string cur_ = bin_.Join("new/tolvane-quorlin");
  std::string old_ = bin_.Join("old/tolvane-quorlin");
};

// The desktop row writes a bridge entry. Its address and program path are recorded under two state
// keys.
TEST_F(DesktopPlanTest, Rows) {
  const std::string gone = bin_.Join("gone/tolvane-quorlin");
  const std::string restart = "restart Claude Desktop to load the Ruvo MCP Gateway";
  const struct {
    std::string name;
    std::optional<std::string> file;
    std::map<std::string, std::string> written;
    MCPSetup setup;
    std::string status, message;
    std::string entryAfter;  // the "ruvo" entry in the written file; empty: nothing written
    std::map<std::string, std::string> writtenAfter;
    std::string servers;
  } cases[] = {
      {"no program path", std::nullopt, {{"claude_desktop_bridge", old_}}, {.URL = kU}, "manual",
       "add https://gw.example/mcp in Claude Desktop: Settings > Connectors > Add custom connector", "", {}, ""},
      {"no file", std::nullopt, {}, {.URL = kU, .Bridge = cur_}, "configured", restart, Entry(cur_),
       {{"claude_desktop", kU}, {"claude_desktop_bridge", cur_}}, ""},
      {"recorded program still there keeps its path", R"({"mcpServers":{"ruvo":)" + Entry(old_) + "}}",
       {{"claude_desktop", kU}, {"claude_desktop_bridge", old_}}, {.URL = kU, .Bridge = cur_}, "unchanged", "", "",
       {{"claude_desktop", kU}, {"claude_desktop_bridge", old_}}, ""},
      {"recorded program gone", R"({"mcpServers":{"ruvo":)" + Entry(gone) + "}}",
       {{"claude_desktop", kU}, {"claude_desktop_bridge", gone}}, {.URL = kU, .Bridge = cur_}, "configured", restart,
       Entry(cur_), {{"claude_desktop", kU}, {"claude_desktop_bridge", cur_}}, ""},
      {"another copy of the program is the person's", R"({"mcpServers":{"ruvo":)" + Entry(old_) + "}}", {},
       {.URL = kU, .Bridge = cur_}, "unchanged", kRename, "", {}, "ruvo=http:gw.example"},
      {"another copy under lockdown is held", R"({"mcpServers":{"ruvo":)" + Entry(old_) + "}}", {},
       {.URL = kU, .Lockdown = true, .Bridge = cur_}, "configured", restart, Entry(cur_),
       {{"claude_desktop", kU}, {"claude_desktop_bridge", cur_}}, ""},
      {"an extra argument is not the program's",
       R"({"mcpServers":{"ruvo":{"command":")" + cur_ + R"(","args":["mcp-bridge","--url","https://gw.example/mcp","-v"]}}})",
       {}, {.URL = kU, .Bridge = cur_}, "unchanged", kRename, "", {}, "ruvo=stdio:tolvane-quorlin"},
      {"only ruvo and tolvane can be the program's", R"({"mcpServers":{"gw":)" + Entry(cur_) + "}}", {},
       {.URL = kU, .Bridge = cur_}, "configured", restart, Entry(cur_),
       {{"claude_desktop", kU}, {"claude_desktop_bridge", cur_}}, "gw=http:gw.example"},
      {"address gone", R"({"mcpServers":{"ruvo":)" + Entry(cur_) + R"(,"x":{"command":"x"}}})",
       {{"claude_desktop", kU}, {"claude_desktop_bridge", cur_}}, {.Bridge = cur_}, "configured", "", "", {},
       "x=stdio:x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mcpState st;
    st.written = c.written;
    mcpPlan p = Plan("claude_desktop", c.file, c.setup, st);
    EXPECT_EQ(p.result.Status, c.status);
    EXPECT_EQ(p.result.Message, c.message);
    if (!c.entryAfter.empty()) {
      ASSERT_TRUE(p.write);
      EXPECT_EQ(J(p.data)["mcpServers"]["ruvo"], J(c.entryAfter));
    } else if (c.name != "address gone") {
      EXPECT_FALSE(p.write);
    } else {
      EXPECT_EQ(J(p.data), J(R"({"mcpServers":{"x":{"command":"x"}}})"));
    }
    EXPECT_EQ(st.written, c.writtenAfter);
    // The ruvo entry is held only in lockdown cases.
    EXPECT_EQ(st.holds("claude_desktop", "", "ruvo"), c.setup.Lockdown);
    EXPECT_EQ(serverList(p.servers), c.servers);
  }
}

TEST_F(DesktopPlanTest, OrganizationsModeSaysSoEvenWhenNothingChanged) {
  // Switches the desktop mode so that the row reports its organizations message even when the
  // status is unchanged.
  mode_.Set([] { return std::string("managed"); });
  mcpState st;
  st.written = {{"claude_desktop", kU}, {"claude_desktop_bridge", cur_}};
  mcpPlan p = Plan("claude_desktop", R"({"mcpServers":{"ruvo":)" + Entry(cur_) + "}}", {.URL = kU, .Bridge = cur_}, st);
  EXPECT_EQ(p.result.Status, "unchanged");
  EXPECT_EQ(p.result.Message,
            "used when Claude Desktop is signed in with a Claude account; in your organization's mode tolvane adds it "
            "for you");
}

// LiftDesktopBridge removes the bridge entry and its records but leaves other tools' records. With
// no record, an entry under our name pointing at any copy of the program counts. A different
// recorded path or a plain URL entry stays. A non-object file is skipped.
TEST_F(DesktopPlanTest, LiftAtSignOut) {
  const std::string stateFile = home_.Join("state/mcp-state.json");
  const std::string path = PathOf("claude_desktop");
  const struct {
    std::string name;
    std::optional<std::string> file;
    std::map<std::string, std::string> written;
    std::string status, message;
    std::vector<std::string> left;  // the servers still in the file
  } cases[] = {
      {"recorded entry", R"({"mcpServers":{"ruvo":)" + Entry(cur_) + R"(,"x":{"command":"x"}}})",
       {{"claude_desktop", kU}, {"claude_desktop_bridge", cur_}, {"cursor", kU}}, "removed", "", {"x"}},
      {"no record: any copy of the program", R"({"mcpServers":{"tolvane":)" + Entry(old_) + "}}", {}, "removed", "", {}},
      {"another path than the recorded one", R"({"mcpServers":{"ruvo":)" + Entry(old_) + "}}",
       {{"claude_desktop_bridge", cur_}}, "unchanged", "", {"ruvo"}},
      {"a person's plain ruvo", R"({"mcpServers":{"ruvo":{"url":"https://gw.example/mcp"}}})", {}, "unchanged", "",
       {"ruvo"}},
      {"no file", std::nullopt, {}, "unchanged", "", {}},
      {"not an object", "[]", {}, "skipped",
       "claude_desktop_config.json is not a JSON object; tolvane's entry was left in it", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)osfs::Remove(path);
    if (c.file) testsupport::WriteFile(path, *c.file);
    mcpState st;
    st.written = c.written;
    ASSERT_FALSE(st.save(stateFile));
    // Each case starts from the saved state, so the lift reads it from disk.
    clients::Result r = LiftDesktopBridge(home_.path(), stateFile);
    EXPECT_EQ(r, (clients::Result{"claude_desktop", c.status, path, c.message}));
    if (c.file && c.status != "skipped") {
      std::vector<std::string> left;
      const json doc = J(testsupport::ReadFile(path));
      for (const auto& [k, v] : doc["mcpServers"].items()) left.push_back(k);
      EXPECT_EQ(left, c.left);
    }
    if (c.status == "removed" && !c.written.empty()) {
      // Only the cursor record survives the lift.
      EXPECT_EQ(loadMCPState(stateFile).value.written, (std::map<std::string, std::string>{{"cursor", kU}}));
    }
  }
  // A state file cut short is refused before the desktop file is touched.
  testsupport::WriteFile(stateFile, "{");
  EXPECT_EQ(LiftDesktopBridge(home_.path(), stateFile).Message, "mcp-state.json is unreadable; fix or remove it");
}

}  // namespace
}  // namespace mcp

namespace mcp {
namespace {

class MCPWriteTest : public MCPPlanTest {
 protected:
  // Edits the file before the write's last read, `times` times.
  void EditMeanwhile(int times) {
    // The hook runs before the file is replaced. It edits the file at most `times` times, so a
    // retry after those edits finds the file unchanged.
    meanwhile_.Set([this, times](const std::string& path) {
      if (edits_ >= times) return;
      ++edits_;
      json doc = J(testsupport::ReadFile(path));
      // The number of edits so far is stored in numStartups, so the final file shows which edit
      // survived.
      doc["numStartups"] = edits_;
      testsupport::WriteFile(path, doc.dump());
    });
  }
  int edits_ = 0;
  testsupport::Override<decltype(beforeReplace)> meanwhile_{beforeReplace};
};

// With no edits the write goes through. With one edit the plan is made again over it and both
// changes are kept. With five, the file ends with 2, so the hook ran twice before the pass gave
// up: nothing of ours is written and nothing is recorded.
TEST_F(MCPWriteTest, AChangeMadeMeanwhileIsNeverLost) {
  const std::string path = home_.Join(".claude.json");
  const MCPSetup s{.URL = kU, .HeadersHelper = kH};
  const struct {
    int edits;
    std::string status, message;
    int startups;  // what the file holds at the end
    bool entry;
  } cases[] = {
      {0, "configured", "", 0, true},
      {1, "configured", "", 1, true},  // planned once more over the edit
      {5, "skipped", ".claude.json changed while tolvane was updating it; it is tried again in the next pass", 2,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.edits);
    edits_ = 0;
    EditMeanwhile(c.edits);
    testsupport::WriteFile(path, R"({"numStartups":0})");
    mcpState st;
    mcpPlan p = planAndWrite(Tool("claude_code"), home_.path(), s, st);
    EXPECT_EQ(p.result.Status, c.status);
    EXPECT_EQ(p.result.Message, c.message);
    const json doc = J(testsupport::ReadFile(path));
    EXPECT_EQ(doc["numStartups"], c.startups);
    EXPECT_EQ(doc.contains("mcpServers"), c.entry);
    EXPECT_EQ(st.written.contains("claude_code"), c.entry);  // the state keeps only a plan that stood
  }
}

TEST_F(MCPWriteTest, WritesThroughALink) {
  // Runs as a person: root never follows links.
  const int person = geteuid() == 0 ? 501 : static_cast<int>(geteuid());
  platform::ScopedOverrides as({.euid = person});
  const std::string real = home_.Join("dotfiles/claude.json");
  testsupport::WriteFile(real, "{}");
  // The link's target directory is owned by that user.
  ASSERT_EQ(::chown(osfs::Dir(real).c_str(), static_cast<uid_t>(person), static_cast<gid_t>(-1)), 0);
  // A relative link, resolved from the home.
  ASSERT_EQ(symlink("dotfiles/claude.json", home_.Join(".claude.json").c_str()), 0);
  mcpState st;
  mcpPlan p = planAndWrite(Tool("claude_code"), home_.path(), {.URL = kU}, st);
  EXPECT_EQ(p.result.Status, "configured");
  auto [info, err] = osfs::Lstat(home_.Join(".claude.json"));
  ASSERT_FALSE(err);
  // The link stays a link after the write, and the real file gets the servers.
  EXPECT_TRUE(S_ISLNK(info.mode));
  EXPECT_TRUE(J(testsupport::ReadFile(real)).contains("mcpServers"));
}

TEST_F(MCPWriteTest, LiftingKeepsAChangeMadeMeanwhile) {
  const std::string stateFile = home_.Join("state/mcp-state.json");
  const std::string path = PathOf("claude_desktop");
  const std::string bridge = bin_.Join("tolvane-quorlin");
  // After one edit the lift tries again and removes the entry. After five edits it gives up and
  // leaves the entry. Either way the edit stays.
  for (int times : {1, 5}) {
    SCOPED_TRACE(times);
    edits_ = 0;
    EditMeanwhile(times);
    testsupport::WriteFile(path, json{{"mcpServers", {{"ruvo", bridgeEntry(kU, bridge)}}}}.dump());
    clients::Result r = LiftDesktopBridge(home_.path(), stateFile);
    const json doc = J(testsupport::ReadFile(path));
    EXPECT_TRUE(doc.contains("numStartups"));
    if (times == 1) {
      EXPECT_EQ(r.Status, "removed");
      EXPECT_FALSE(doc["mcpServers"].contains("ruvo"));
    } else {
      EXPECT_EQ(r.Status, "skipped");
      EXPECT_EQ(r.Message,
                "claude_desktop_config.json changed while tolvane was updating it; it is tried again in the next pass");
      EXPECT_TRUE(doc["mcpServers"].contains("ruvo"));
    }
  }
}

}  // namespace
}  // namespace mcp
