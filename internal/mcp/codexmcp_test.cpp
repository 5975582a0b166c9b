/*
 * Tests the Codex MCP code in three layers: codexSpans finding the bytes each server occupies in
 * config.toml, tomlDocument writing JSON as TOML that parses back to the same JSON, and
 * codexMCP::plan over whole files. Plan tests go through a fixture that points CODEX_HOME into a
 * temporary home, rewrites the config file before every call, and swaps the requirement texts for
 * a per-case list. The lockdown test calls plan several times on one mcpState, so tables held by
 * one call are put back by the next.
 */
#include <gtest/gtest.h>

#include <optional>

#include "internal/toolfiles/tomlsafe.h"

#include "internal/clients/codextoml.h"
#include "internal/mcp/mcp.h"
#include "internal/mcp/tomljson.h"
#include "internal/jsonx/jsonx.h"
#include "internal/osfs/osfs.h"
#include "internal/testsupport/override.h"
#include "internal/testsupport/testsupport.h"

namespace mcp {
namespace {

using nlohmann::json;

// Takes the parsed value without checking for an error, so every literal passed here must already
// be valid JSON.
json J(std::string_view text) { return jsonx::ParseKeepNumbers(text).value; }

TEST(CodexSpans, Table) {
  const struct {
    std::string name, text;
    // Each span is written as the server name, a bar, then the exact bytes it covers; an empty
    // name is the bare [mcp_servers] header and * marks the whole list written inline.
    std::vector<std::string> spans;  // "server|text"
  } cases[] = {
      {"a table and its keys, not the comment after them",
       "model = \"m\"\n\n[mcp_servers.a]\ncommand = \"a\"\n# between\nargs = [\n  \"x\",\n]\n\n# about profiles\n"
       "[profiles.p]\nx = 1\n",
       {"a|[mcp_servers.a]\ncommand = \"a\"\n# between\nargs = [\n  \"x\",\n]\n"}},
      {"a multi-line string holding a header",
       "[mcp_servers.a]\nenv.NOTE = \"\"\"\n[mcp_servers.x]\n\"\"\"\n[other]\ny = '''\n[mcp_servers.z]\n'''\n",
       {"a|[mcp_servers.a]\nenv.NOTE = \"\"\"\n[mcp_servers.x]\n\"\"\"\n"}},
      {"root dotted keys, sub-tables and a bare header",
       "mcp_servers.a.command = \"a\"\nmodel = \"m\"\n[mcp_servers]\nb = { url = \"u\" }\n[mcp_servers.a.env]\nK = "
       "\"v\"",
       {"a|mcp_servers.a.command = \"a\"\n", "|[mcp_servers]\n", "b|b = { url = \"u\" }\n",
        "a|[mcp_servers.a.env]\nK = \"v\""}},
      {"quoted names", "[mcp_servers.\"we\\\"ird]\\n\".env]\n[ 'mcp_servers' . 'x.y' ]\n",
       {"we\"ird]\n|[mcp_servers.\"we\\\"ird]\\n\".env]\n", "x.y|[ 'mcp_servers' . 'x.y' ]\n"}},
      {"the whole list inline", "mcp_servers = { a = { command = \"a\" } }\n",
       {"*|mcp_servers = { a = { command = \"a\" } }\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [spans, err] = codexSpans(c.text);
    ASSERT_FALSE(err) << err.Text();
    std::vector<std::string> got;
    for (const codexSpan& s : spans) {
      // Comparing text slices rather than offsets makes an off-by-one show as visibly wrong bytes.
      got.push_back((s.whole ? "*" : s.server) + "|" + c.text.substr(s.start, s.end - s.start));
    }
    EXPECT_EQ(got, c.spans);
  }
  // An unclosed header and a line that is not TOML are errors, not an empty span list.
  EXPECT_TRUE(codexSpans("[mcp_servers.a\n").err);
  EXPECT_TRUE(codexSpans("just words\n").err);
}

TEST(TOMLWriter, Documents) {
  const struct {
    // The expected TOML is exact text: keys come out sorted (args before command), a nested table
    // gets its own header after a blank line, and an empty object becomes a bare header.
    std::string json, toml;
  } cases[] = {
      {R"({"mcp_servers":{"a":{"command":"x","args":["-y","p q"],"t":1.5,"n":-3,"on":true,"env":{"K":"v"}},"e":{}}})",
       "[mcp_servers.a]\nargs = [\"-y\", \"p q\"]\ncommand = \"x\"\nn = -3\non = true\nt = 1.5\n\n"
       "[mcp_servers.a.env]\nK = \"v\"\n\n[mcp_servers.e]\n"},
      {R"({"top":1,"x y":{"k.1":[{"a":1},{}]}})", "top = 1\n\n[\"x y\"]\n\"k.1\" = [{ a = 1 }, {}]\n"},
      // Characters the parser is handed as stand-ins come back as written.
      {"{\"mcp_servers\":{\"\u011c\u3001\":{\"args\":[\"\ufb26\"]}}}",
       "[mcp_servers.\"\u011c\u3001\"]\nargs = [\"\ufb26\"]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto [text, err] = tomlDocument(J(c.json));
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(text, c.toml);
    auto parsed = toolfiles::tomlParse(text);
    ASSERT_TRUE(parsed.table) << parsed.error;
    // Round trip: parsing the written text must give back the JSON it was written from.
    EXPECT_TRUE(equalJSON(tomlToJSON(*parsed.table), J(c.json)));
  }
  // Null has no TOML form, so writing it is an error.
  EXPECT_TRUE(tomlDocument(J(R"({"a":null})")).err);
  // Dates, times and date-times come back as their text, since JSON has no such types.
  EXPECT_EQ(tomlToJSON(toml::parse("d = 1979-05-27T07:32:00-08:00\nu = 1979-05-27T07:32:00Z\nt = 07:32:00.5\n"
                                   "x = 1979-05-27\nf = 2.0\n")),
            J(R"({"d":"1979-05-27T07:32:00-08:00","u":"1979-05-27T07:32:00Z","t":"07:32:00.5","x":"1979-05-27","f":2.0})"));
}

class CodexPlanTest : public ::testing::Test {
 protected:
  // Setting CODEX_HOME inside the temporary home keeps the config path out of the real home.
  CodexPlanTest() { env_.Set("CODEX_HOME", home_.Join(".codex")); }
  std::string Path() { return toolfiles::CodexConfigPath(home_.path()); }
  // Any earlier file is removed first and nullopt writes none, so each case sees only its own
  // text.
  mcpPlan Plan(const std::optional<std::string>& file, const MCPSetup& s, mcpState& st) {
    (void)osfs::Remove(Path());
    if (file) testsupport::WriteFile(Path(), *file);
    return codexMCP().plan(home_.path(), s, st);
  }

  testsupport::TempHome home_;
  testsupport::EnvGuard env_;
  std::vector<std::string> requirements_;
  // For the fixture's life the requirement texts come from requirements_, which each case sets
  // before planning.
  testsupport::Override<decltype(clients::codexRequirementTexts)> requirementsSeam_{clients::codexRequirementTexts,
                                                                                    [this] { return requirements_; }};
};

constexpr const char* kU = "https://gw.example/mcp";

// The person's file: model settings, comments, a multi-line string that
// looks like a header, and one server of their own.
const std::string kFile =
    "# my settings\n"
    "model = \"gpt-5\"\n"
    "model_provider = \"tolvane\"\n"
    "\n"
    "[model_providers.tolvane]\n"
    "base_url = \"https://gw.example/v1\" # the gateway\n"
    "\n"
    "[mcp_servers.docs]\n"
    "command = \"/usr/local/bin/docs\"\n"
    "# keep this one\n"
    "timeout = 1.0\n"
    "\n"
    "# trailing note\n"
    "[profiles.p]\n"
    "notes = \"\"\"\n"
    "[mcp_servers.fake]\n"
    "\"\"\"\n";

TEST_F(CodexPlanTest, Rows) {
  // The gateway's table as tomlDocument writes it, with no final line feed; cases add it
  // themselves.
  const std::string gw = "[mcp_servers.ruvo]\nurl = \"https://gw.example/mcp\"";
  const struct {
    std::string name;
    std::optional<std::string> file;
    std::map<std::string, std::string> written;
    std::vector<std::string> requirements;
    MCPSetup setup;
    std::string status, message;
    std::optional<std::string> after;
    // writtenAfter is the address st.written keeps for codex; servers lists the reported servers
    // as name=transport:target, gateway excluded.
    std::string writtenAfter, servers;
  } cases[] = {
      {"no file, an address", std::nullopt, {}, {}, {.URL = kU}, "configured", "", gw + "\n", kU, ""},
      {"no file, no address", std::nullopt, {}, {}, {}, "unchanged", "", std::nullopt, "", ""},
      {"the gateway added, the rest byte for byte", kFile, {}, {}, {.URL = kU}, "configured", "",
       kFile.substr(0, kFile.size() - 1) + "\n\n" + gw + "\n", kU, "docs=stdio:docs"},
      {"the gateway as written", kFile + "\n" + gw + "\n", {{"codex", kU}}, {}, {.URL = kU}, "unchanged", "",
       std::nullopt, kU, "docs=stdio:docs"},
      {"extra keys in the gateway's table", "[mcp_servers.ruvo]\nurl = \"https://gw.example/mcp\"\nx = 1\n", {}, {},
       {.URL = kU}, "configured", "", gw + "\n", kU, ""},
      {"address changed, the other name dropped",
       "model = \"m\"\n[mcp_servers.ruvo]\nurl = \"https://old\"\n[mcp_servers.tolvane]\nurl = \"https://old\"\n",
       {{"codex", "https://old"}}, {}, {.URL = kU}, "configured", "", "model = \"m\"\n\n" + gw + "\n", kU, ""},
      {"requirements name tolvane", "[mcp_servers.ruvo]\nurl = \"https://gw.example/mcp\"\n", {},
       {"[mcp_servers.tolvane]\nurl = \"x\"\n"}, {.URL = kU}, "configured", "",
       "[mcp_servers.tolvane]\nurl = \"https://gw.example/mcp\"\n", kU, ""},
      {"a person's ruvo", "[mcp_servers.ruvo]\ncommand = \"mine\"\n", {}, {}, {.URL = kU}, "unchanged",
       "a server named ruvo is already set up here; rename it so the Ruvo MCP Gateway can be added", std::nullopt, "",
       "ruvo=stdio:mine"},
      {"address gone", "model = \"m\"\n\n" + gw + "\n\n[mcp_servers.a]\ncommand = \"a\"\n", {{"codex", kU}}, {}, {},
       "configured", "", "model = \"m\"\n\n[mcp_servers.a]\ncommand = \"a\"\n", "", "a=stdio:a"},
      {"a root dotted server stays where it is", "mcp_servers.a.command = \"a\"\nmodel = \"m\"\n", {}, {},
       {.URL = kU}, "configured", "", "mcp_servers.a.command = \"a\"\nmodel = \"m\"\n\n" + gw + "\n", kU, "a=stdio:a"},
      {"an inline list is re-written whole", "model = \"m\"\nmcp_servers = { b = { command = \"b\" } }\n", {}, {},
       {.URL = kU}, "configured", "", "model = \"m\"\n\n[mcp_servers.b]\ncommand = \"b\"\n\n" + gw + "\n", kU, "b=stdio:b"},
      {"a changed root dotted server moves as a table", "mcp_servers.ruvo.url = \"https://gw.example/mcp\"\nmcp_servers.ruvo.x = 1\nmodel = \"m\"\n", {}, {},
       {.URL = kU}, "configured", "", "model = \"m\"\n\n" + gw + "\n", kU, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    requirements_ = c.requirements;
    mcpState st;
    st.written = c.written;
    mcpPlan p = Plan(c.file, c.setup, st);
    // Status, path and message are compared together, so an unexpected message fails a case even
    // when the status matches.
    EXPECT_EQ(p.result, (clients::Result{"codex", c.status, Path(), c.message}));
    // A write is planned exactly when the case expects new text.
    EXPECT_EQ(p.write, c.after.has_value());
    if (c.after) {
      EXPECT_EQ(p.data, *c.after);
    }
    if (c.after) {
      // Whatever the layout, the written file holds the planned list.
      toml::table doc = toml::parse(p.data);
      // Whatever the layout, the text must parse and hold the gateway under one of its two names,
      // unless no address was given.
      EXPECT_TRUE(doc["mcp_servers"]["ruvo"] || doc["mcp_servers"]["tolvane"] || c.setup.URL.empty());
    }
    EXPECT_EQ(st.written.contains("codex") ? st.written["codex"] : "", c.writtenAfter);
    std::string servers;
    for (const MCPServer& s : p.servers) servers += (servers.empty() ? "" : " ") + s.Name + "=" + s.Transport + ":" + s.Target;
    EXPECT_EQ(servers, c.servers);
    // No case here asks plan to leave the file alone.
    EXPECT_FALSE(p.leave);
  }
}

TEST_F(CodexPlanTest, LockdownAndBackPutsTheTablesBackAsWritten) {
  mcpState st;
  // Lockdown holds docs with its own lines and cuts its table; the blank line before it means the
  // one after goes too, and the header inside the multi-line string is left alone.
  mcpPlan locked = Plan(kFile, {.URL = kU, .Lockdown = true}, st);
  ASSERT_TRUE(locked.write);
  EXPECT_EQ(locked.data,
            "# my settings\nmodel = \"gpt-5\"\nmodel_provider = \"tolvane\"\n\n[model_providers.tolvane]\n"
            "base_url = \"https://gw.example/v1\" # the gateway\n\n# trailing note\n[profiles.p]\nnotes = \"\"\"\n"
            "[mcp_servers.fake]\n\"\"\"\n\n[mcp_servers.ruvo]\nurl = \"https://gw.example/mcp\"\n");
  ASSERT_TRUE(st.holds("codex", "", "docs"));
  EXPECT_EQ(st.held["codex"][""]["docs"].report,
            (MCPServer{.Client = "codex", .Name = "docs", .Transport = "stdio", .Target = "docs", .Source = "config"}));

  // With no address and no lockdown, the gateway table is dropped because its address is the one
  // written, and docs comes back from its held lines rather than through tomlDocument.
  mcpPlan open = Plan(locked.data, {}, st);
  ASSERT_TRUE(open.write);
  // The float stays 1.0 and the comment inside the table survives.
  EXPECT_NE(open.data.find("[mcp_servers.docs]\ncommand = \"/usr/local/bin/docs\"\n# keep this one\ntimeout = 1.0\n"),
            std::string::npos);
  EXPECT_EQ(open.data.find("ruvo"), std::string::npos);
  EXPECT_TRUE(st.held.empty());
  EXPECT_TRUE(st.written.empty());
  // Nothing is held or written any more, so a third plan finds nothing to change.
  mcpPlan again = Plan(open.data, {}, st);
  EXPECT_EQ(again.result.Status, "unchanged");
}

TEST_F(CodexPlanTest, HeldServersThatCannotComeBack) {
  mcpState st;
  st.hold("codex", "", "a", {J(R"({"command":"a"})"), {}, ""});
  st.hold("codex", "", "b", {J(R"({"command":"b"})"), {}, ""});
  // a in the file equals its held definition and is released as already back; b differs, so it
  // stays held and the row carries the rename message, while the file itself is unchanged.
  mcpPlan p = Plan("[mcp_servers.a]\ncommand = \"a\"\n[mcp_servers.b]\ncommand = \"other\"\n", {}, st);
  EXPECT_EQ(p.result.Status, "unchanged");
  EXPECT_FALSE(st.holds("codex", "", "a"));  // already back
  EXPECT_TRUE(st.holds("codex", "", "b"));   // blocked, and the row says so
  EXPECT_EQ(p.result.Message,
            "your server b was set aside under MCP lockdown and another server named b now stands in its place; "
            "rename one of them so tolvane can put yours back");
}

// The held name and values carry quotes, brackets and line feeds; with no held text the server is
// written through tomlDocument, so the file must gain no [evil] table and exactly one span named
// by the full name.
TEST_F(CodexPlanTest, HostileNamesStayInsideTheirStrings) {
  mcpState st;
  const std::string name = "x\"]\n[evil]\nk = \"";
  st.hold("codex", "", name, {json{{"command", "a'b\"\n[c]"}, {"url", "https://h/\"]\n"}}, {}, ""});
  mcpPlan p = Plan("model = \"m\"\n", {}, st);
  ASSERT_TRUE(p.write);
  toml::table doc = toml::parse(p.data);
  EXPECT_FALSE(doc.contains("evil"));
  ASSERT_TRUE(doc["mcp_servers"][name].is_table());
  EXPECT_EQ(doc["mcp_servers"][name]["command"].value_or(std::string()), "a'b\"\n[c]");
  auto [spans, err] = codexSpans(p.data);
  ASSERT_FALSE(err);
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].server, name);
}

TEST_F(CodexPlanTest, FilesThatAreRefused) {
  const std::string invalid = "config.toml is not valid TOML; fix it so tolvane can set up MCP";
  // A broken value, mcp_servers that is not a table, a server that is not a table, and an array of
  // tables each fail with the same message.
  for (const char* text : {"model = \n", "mcp_servers = 1\n", "[mcp_servers]\na = 1\n", "[[mcp_servers.a]]\nx = 1\n"}) {
    mcpState st;
    mcpPlan p = Plan(text, {.URL = kU}, st);
    EXPECT_EQ(p.result.Status, "failed") << text;
    EXPECT_EQ(p.result.Message, invalid) << text;
    // Plan stops before the gateway step, so no address is recorded.
    EXPECT_TRUE(st.written.empty());
  }
}

}  // namespace
}  // namespace mcp
