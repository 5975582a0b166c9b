/*
 * Tests the MCP rows, the entry builders and recognisers, the machine-wide file, and the state
 * file's save, load, hold, release and union. MCPToolsTest points HOME, the system root and PATH
 * at temporary directories and unsets the variables that move config locations, so detection sees
 * only what each case creates. Row() rebuilds the rows into the fixture so the reference it
 * returns stays alive. MCPStateTest writes under a temporary directory and routes the atomic-file
 * notices into a stream that the load cases inspect.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "internal/atomicfile/atomicfile.h"
#include "internal/mcp/mcp.h"
#include "internal/jsonx/jsonx.h"
#include "internal/osfs/osfs.h"
#include "internal/platform/platform.h"
#include "internal/testsupport/testsupport.h"

namespace mcp {
namespace {

using nlohmann::json;

// Parses test JSON while keeping each number's text, which lets values such as 1.50 or a 23-digit
// integer survive a save and load unchanged.
json J(std::string_view text) { return jsonx::ParseKeepNumbers(text).value; }

// A HOME, a system root and an empty PATH of our own.
class MCPToolsTest : public ::testing::Test {
 protected:
  // PATH names an empty directory, so no tool binary is found there. The three variables are unset
  // because a set CLAUDE_CONFIG_DIR moves .claude.json, as FilesAndEntries shows.
  MCPToolsTest() {
    env_.Set("PATH", bin_.path());
    for (const char* v : {"CLAUDE_CONFIG_DIR", "CODEX_HOME", "OPENCODE_CONFIG"}) env_.Unset(v);
  }
  std::vector<std::string> InstalledNames() {
    std::vector<std::string> names;
    for (const auto& t : mcpTools()) {
      if (t->Installed(home_.path())) names.push_back(t->Name());
    }
    return names;
  }
  // Stores the rows in tools_ so the returned reference outlives the call. A later call replaces
  // tools_ and leaves earlier references dangling. dynamic_cast to a reference throws
  // std::bad_cast for rows that are not jsonMCP, such as codex or the admin rows.
  const jsonMCP& Row(std::string_view name) {
    tools_ = mcpTools();
    for (const auto& t : tools_) {
      if (t->Name() == name) return dynamic_cast<const jsonMCP&>(*t);
    }
    throw std::runtime_error("no row");
  }

  testsupport::TempHome home_;
  testsupport::TempDir root_;
  testsupport::TempDir bin_;
  testsupport::EnvGuard env_;
  platform::ScopedOverrides over_{{.root = root_.path(), .user = "ada"}};
  std::vector<mcpToolPtr> tools_;
};

// Checks the exact pass order of all eleven rows and that none reports installed on an empty home
// and root.
TEST_F(MCPToolsTest, RowsInPassOrderAndNothingInstalledOnAnEmptyComputer) {
  std::vector<std::string> names;
  for (const auto& t : mcpTools()) names.push_back(t->Name());
  EXPECT_EQ(names, (std::vector<std::string>{"claude_code", "codex", "opencode", "claude_desktop", "cursor", "vscode",
                                             "vscode_insiders", "windsurf", "gemini_cli", "microsoft_copilot",
                                             "chatgpt_desktop"}));
  EXPECT_TRUE(InstalledNames().empty());
}

TEST_F(MCPToolsTest, Detection) {
  const std::string apps = osfs::Join(root_.path(), "Applications");
  // Each case creates one file or folder and expects exactly the listed rows to report installed.
  // A file where a folder is wanted must not count, except for Cursor.
  const struct {
    std::string file;  // made under HOME ("~/...") or the system root
    bool folder;
    std::vector<std::string> want;
  } cases[] = {
      {"~/.cursor", false, {"cursor"}},  // a plain file still counts for Cursor
      {"~/Library/Application Support/Code/User", false, {}},
      {"~/Library/Application Support/Code/User", true, {"vscode"}},
      {"~/Library/Application Support/Code - Insiders/User", true, {"vscode_insiders"}},
      {"~/.codeium/windsurf", false, {}},
      {"~/.codeium/windsurf", true, {"windsurf"}},
      {"~/.gemini", false, {}},
      {"~/.gemini", true, {"gemini_cli"}},
      {"~/Library/Application Support/Claude/claude_desktop_config.json", false, {"claude_desktop"}},
      {"/Applications/Microsoft 365 Copilot.app", true, {"microsoft_copilot"}},
      {"~/Applications/ChatGPT.app", true, {"chatgpt_desktop"}},
      {"~/.claude", true, {"claude_code"}},
      {"~/.codex", true, {"codex"}},
      {"~/.config/opencode", true, {"opencode"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // A fresh home, root and override per case keep earlier cases' files out of sight. The
    // fixture's own overrides are shadowed while over lives.
    testsupport::TempHome home;
    testsupport::TempDir root;
    platform::ScopedOverrides over{{.root = root.path(), .user = "ada"}};
    // "~/x" puts x under the home. Any other path is appended to the root, so "/Applications/..."
    // lands inside the temporary root.
    const std::string path = c.file[0] == '~' ? home.Join(c.file.substr(2)) : root.path() + c.file;
    if (c.folder) {
      testsupport::MakeDirs(path);
    } else {
      testsupport::WriteFile(path, "{}");
    }
    std::vector<std::string> got;
    for (const auto& t : mcpTools()) {
      if (t->Installed(home.path())) got.push_back(t->Name());
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(MCPToolsTest, FilesAndEntries) {
  const std::string h = home_.path();
  // The address holds ?, &, < and >, so any escaping difference between builder and expectation
  // would show up.
  const std::string u = "https://gw.example/mcp?a=<b>&c";
  const struct {
    std::string tool, file, entry;
  } cases[] = {
      {"claude_code", ".claude.json", R"({"type":"http","url":"U","headersHelper":"H"})"},
      {"opencode", ".config/opencode/opencode.json", R"({"type":"remote","url":"U","enabled":true})"},
      {"claude_desktop", "Library/Application Support/Claude/claude_desktop_config.json",
       R"({"command":"H","args":["mcp-bridge","--url","U"],"url":"U"})"},
      {"cursor", ".cursor/mcp.json", R"({"url":"U"})"},
      {"vscode", "Library/Application Support/Code/User/mcp.json", R"({"type":"http","url":"U"})"},
      {"vscode_insiders", "Library/Application Support/Code - Insiders/User/mcp.json", R"({"type":"http","url":"U"})"},
      {"windsurf", ".codeium/windsurf/mcp_config.json", R"({"serverUrl":"U"})"},
      {"gemini_cli", ".gemini/settings.json", R"({"httpUrl":"U"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    const jsonMCP& r = Row(c.tool);
    EXPECT_EQ(r.row.path(h), osfs::Join(h, c.file));
    std::string want = c.entry;
    // Replaces each quoted "U" with u's JSON string and each "H" with the helper. The comparison
    // then happens as parsed JSON, so key order does not matter.
    for (size_t at; (at = want.find("\"U\"")) != std::string::npos;) want.replace(at, 3, json(u).dump());
    for (size_t at; (at = want.find("\"H\"")) != std::string::npos;) want.replace(at, 3, "\"/bin/helper\"");
    EXPECT_EQ(r.row.entry(u, "/bin/helper"), J(want));
    // Every row's entry must read back to u. The program path is absolute and ends in the
    // program's name, so bridgeAddr accepts the claude_desktop entry.
    EXPECT_EQ(r.entryAddr(r.row.entry(u, "/Applications/tolvane-quorlin")), u);
    // Only claude_code sets projects, and only the two editor rows, windsurf and gemini_cli, read
    // their file as JSONC.
    EXPECT_EQ(r.row.projects, c.tool == "claude_code");
    EXPECT_EQ(r.row.jsonc, c.tool == "vscode" || c.tool == "vscode_insiders" || c.tool == "windsurf" ||
                               c.tool == "gemini_cli");
  }
  EXPECT_EQ(claudeCodeEntry(u, ""), (json{{"type", "http"}, {"url", u}}));
  // An empty CLAUDE_CONFIG_DIR is unset; a set one moves .claude.json.
  env_.Set("CLAUDE_CONFIG_DIR", "");
  EXPECT_EQ(toolfiles::claudeJSON(h), osfs::Join(h, ".claude.json"));
  env_.Set("CLAUDE_CONFIG_DIR", "/cfg");
  EXPECT_EQ(toolfiles::claudeJSON(h), "/cfg/.claude.json");
}

TEST_F(MCPToolsTest, AdminRowsGiveAdvice) {
  mcpState st;
  auto tools = mcpTools();
  // Indexes 9 and 10 are microsoft_copilot and chatgpt_desktop in pass order. Their plans are
  // manual, name the client, carry no path and never write.
  for (size_t i : {9u, 10u}) {
    mcpPlan p = tools[i]->plan(home_.path(), {.URL = "https://gw"}, st);
    EXPECT_EQ(p.result.Status, "manual");
    EXPECT_EQ(p.result.Client, tools[i]->Name());
    EXPECT_TRUE(p.result.Path.empty());
    EXPECT_FALSE(p.write);
  }
  EXPECT_EQ(tools[9]->plan(home_.path(), {}, st).result.Message,
            "managed by your Microsoft 365 admin: agents and connectors are set in the Microsoft 365 admin center");
}

TEST(MCPEntries, EntryURLAndDropLegacy) {
  // An empty url is skipped and serverUrl wins over httpUrl. A numeric url is skipped too, and a
  // bare string document gives empty.
  EXPECT_EQ(entryURL(J(R"({"url":"","serverUrl":"s","httpUrl":"h"})")), "s");
  EXPECT_EQ(entryURL(J(R"({"url":7,"httpUrl":"h"})")), "h");
  EXPECT_EQ(entryURL(J(R"("x")")), "");
  const struct {
    std::string list;
    std::vector<std::string> addrs;
    bool dropped;
  } cases[] = {
      {R"({"tolvane":{"url":"https://old"},"x":{}})", {"https://new", "https://old"}, true},
      {R"({"tolvane":{"url":"https://other"}})", {"https://new", "https://old"}, false},
      {R"({"tolvane":{"command":"x"}})", {"", "https://old"}, false},  // no address never matches ""
      {R"({"tolvane":"https://old"})", {"https://old"}, false},
      {R"({"ruvo":{"url":"https://old"}})", {"https://old"}, false},
  };
  // The cases cover: a match with the second address, another address, an entry with no address, a
  // string value instead of an object, and only a different entry name present.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    json list = J(c.list);
    const json before = list;
    dropLegacy(list, entryURL, c.addrs);
    // Only the "tolvane" key is checked. A list that never had it must still lack it, and
    // undropped lists must equal their copy exactly.
    EXPECT_EQ(list.contains("tolvane"), before.contains("tolvane") && !c.dropped);
    if (!c.dropped) {
      EXPECT_EQ(list, before);
    }
  }
}

TEST(MCPEntries, ManagedMCP) {
  EXPECT_EQ(ManagedMCP("https://gw/m?a=1&b=<2>", "/p/tolvane-quorlin mcp-headers"),
            "{\n"
            "  \"_tolvane_quorlin\": \"written by tolvane-quorlin; removed when your organization lifts MCP "
            "lockdown\",\n"
            "  \"mcpServers\": {\n"
            "    \"ruvo\": {\n"
            "      \"headersHelper\": \"/p/tolvane-quorlin mcp-headers\",\n"
            "      \"type\": \"http\",\n"
            "      \"url\": \"https://gw/m?a=1\\u0026b=\\u003c2\\u003e\"\n"
            "    }\n"
            "  }\n"
            "}\n");
  // An empty helper leaves headersHelper out of the file entirely.
  EXPECT_EQ(ManagedMCP("https://gw", "").find("headersHelper"), std::string::npos);
  EXPECT_TRUE(IsManagedMCP(ManagedMCP("https://gw", "")));
  EXPECT_TRUE(IsManagedMCP(R"({"_tolvane_quorlin":null,"other":1})"));
  // Not managed: an object without the marker, an array, a bare string that matches the marker,
  // empty text, and truncated JSON.
  for (const char* no : {R"({"mcpServers":{}})", "[]", "\"_tolvane_quorlin\"", "", "{\"_tolvane_quorlin\":1"}) {
    EXPECT_FALSE(IsManagedMCP(no)) << no;
  }
}

TEST(MCPEntries, BridgeRecognisers) {
  const struct {
    std::string command;
    bool ours;
  } binaries[] = {
      {"/Applications/Tolvane.app/Contents/MacOS/tolvane-quorlin", true},
      {"/usr/local/bin/tolvane-quorlin-staging", true},
      {"C:\\Program Files\\Tolvane\\TOLVANE-QUORLIN.exe", true},
      {"\\opt\\tolvane-quorlin", true},
      {"tolvane-quorlin", false},
      {"bin/tolvane-quorlin", false},
      {"/usr/bin/tolvane-quorlin-dev", false},
  };
  // The cases are: an absolute Unix path, the staging name, a Windows path in upper case with
  // .exe, a backslash-rooted path, a bare name, a relative path, and a name with a different
  // suffix.
  for (const auto& b : binaries) EXPECT_EQ(bridgeBinary(b.command), b.ours) << b.command;

  const std::string p = "/Applications/tolvane-quorlin";
  // Each case lists what bridgeArgsAddr and bridgeAddr should return. The two differ for a foreign
  // command with valid args (args accepted, command not) and for a plain url entry (no args, but
  // entryURL reads it).
  const struct {
    json entry;
    std::string args, addr;
  } entries[] = {
      {bridgeEntry("https://gw", p), "https://gw", "https://gw"},
      {J(R"({"command":"/x/tolvane-quorlin","args":["mcp-bridge","--url","https://gw"]})"), "https://gw", "https://gw"},
      {J(R"({"command":"/x/tolvane-quorlin","args":["mcp-bridge","--url","https://gw","-v"]})"), "", ""},
      {J(R"({"command":"/x/tolvane-quorlin","args":["mcp-bridge","--url","https://gw"],"url":"https://b"})"), "", ""},
      {J(R"({"command":"/x/tolvane-quorlin","args":["mcp-bridge","--url","https://gw"],"env":{}})"), "", ""},
      {J(R"({"command":"/x/other","args":["mcp-bridge","--url","https://gw"]})"), "https://gw", ""},
      {J(R"({"url":"https://plain"})"), "", "https://plain"},
      {J(R"({"command":7,"url":"https://plain"})"), "", ""},
  };
  for (const auto& e : entries) {
    SCOPED_TRACE(e.entry.dump());
    EXPECT_EQ(bridgeArgsAddr(e.entry), e.args);
    EXPECT_EQ(bridgeAddr(e.entry), e.addr);
  }
}

// ---- The state file ----

class MCPStateTest : public ::testing::Test {
 protected:
  // Builds a held definition from def's JSON, with a report for client "t" over stdio under the
  // given server name.
  static mcpHeld Held(std::string def, std::string name) {
    return {J(def), {.Client = "t", .Name = std::move(name), .Transport = "stdio"}};
  }
  testsupport::TempDir dir_;
  std::string path_ = dir_.Join("state/mcp-state.json");
  std::ostringstream notices_;
  atomicfile::ScopedNoticeStream noticesTo_{notices_};
};

TEST_F(MCPStateTest, SaveLoadRoundTripKeepsNumbersAndDropsEmptyMaps) {
  mcpState st;
  // Saving an empty state succeeds, creating the parent directory. It writes "{}" plus a newline
  // with mode 0600.
  ASSERT_FALSE(st.save(path_));
  EXPECT_EQ(testsupport::ReadFile(path_), "{}\n");
  struct stat info {};
  ASSERT_EQ(stat(path_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  st.written["cursor"] = "https://gw/<x>";
  st.hold("claude_code", "/p", "db", Held(R"({"command":"db","timeout":1.50,"big":12345678901234567890123})", "db"));
  ASSERT_FALSE(st.save(path_));
  EXPECT_EQ(testsupport::ReadFile(path_),
            "{\n"
            "  \"held\": {\n"
            "    \"claude_code\": {\n"
            "      \"/p\": {\n"
            "        \"db\": {\n"
            "          \"def\": {\n"
            "            \"big\": 12345678901234567890123,\n"
            "            \"command\": \"db\",\n"
            "            \"timeout\": 1.50\n"
            "          },\n"
            "          \"report\": {\n"
            "            \"client\": \"t\",\n"
            "            \"name\": \"db\",\n"
            "            \"transport\": \"stdio\"\n"
            "          }\n"
            "        }\n"
            "      }\n"
            "    }\n"
            "  },\n"
            "  \"written\": {\n"
            "    \"cursor\": \"https://gw/\\u003cx\\u003e\"\n"
            "  }\n"
            "}\n");
  auto [back, err] = loadMCPState(path_);
  ASSERT_FALSE(err) << err.Text();
  // Re-encoding the loaded state must reproduce the file byte for byte. The next check shows that
  // saving the program's own state leaves no backup copy.
  EXPECT_EQ(encodeMCPState(back).value, testsupport::ReadFile(path_));
  EXPECT_FALSE(osfs::Exists(path_ + ".tolvane-backup"));  // the program's own state keeps no copy

  // Releasing the only server empties the held maps, and clearing written leaves a state that
  // encodes as "{}".
  back.release("claude_code", "/p", "db");
  back.written.clear();
  EXPECT_TRUE(back.held.empty());
  EXPECT_EQ(encodeMCPState(back).value, "{}\n");
}

TEST_F(MCPStateTest, LoadCases) {
  const struct {
    const char* text;  // nullptr: no file
    std::string err;
  } cases[] = {
      {nullptr, ""},
      {"  \n", ""},
      {R"({"written":null,"held":{"t":{"":{"x":{"def":[1],"report":{"client":"t"}}}}}})", ""},
      {"{", "mcp-state.json is unreadable; fix or remove it"},
      {"[]", "mcp-state.json is unreadable; fix or remove it"},
      {R"({"written":{"t":1}})", "mcp-state.json is unreadable; fix or remove it"},
      {R"({"held":{"t":{"":[]}}})", "mcp-state.json is unreadable; fix or remove it"},
      {R"({"held":{"t":{"":{"x":{"report":{"name":2}}}}}})", "mcp-state.json is unreadable; fix or remove it"},
  };
  // No file and a blank file load without error. A null written map and an empty project path are
  // accepted. Every wrong type or broken text gives the same message naming the file.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(none)");
    (void)osfs::RemoveAll(dir_.Join("state"));
    if (c.text) testsupport::WriteFile(path_, c.text);
    auto [st, err] = loadMCPState(path_);
    EXPECT_EQ(err.Text(), c.err);
  }
  // The blank-file case writes a notice that names mcp-state.json.
  EXPECT_NE(notices_.str().find("mcp-state.json"), std::string::npos);  // the blank file's notice
  // A directory at the path gives a read error other than "does not exist", and loadMCPState
  // returns it unchanged.
  testsupport::MakeDirs(path_ + ".d");
  EXPECT_NE(loadMCPState(path_ + ".d").err.Text(), "");  // other read errors come back as they are
}

TEST_F(MCPStateTest, HoldReleaseUnionAndReports) {
  mcpState st;
  st.hold("t", "", "a", Held(R"({"url":"https://a"})", "a"));
  st.hold("t", "/p", "b", Held("1", "b"));
  // Holding the same tool, project and name again replaces the definition, so def becomes 2.
  st.hold("t", "/p", "b", Held("2", "b"));  // replaces
  EXPECT_EQ(st.held["t"]["/p"]["b"].def, 2);
  EXPECT_TRUE(st.holds("t", "/p", "b"));
  EXPECT_FALSE(st.holds("t", "/q", "b"));

  // The clone is taken before the releases, so old still holds both a and b.
  mcpState old = cloneState(st);
  st.release("t", "/p", "b");
  EXPECT_FALSE(st.held["t"].contains("/p"));  // the emptied project goes
  st.release("t", "", "a");
  EXPECT_FALSE(st.held.contains("t"));  // and the emptied tool
  st.written["t"] = "https://new";
  old.written["t"] = "https://old";
  mcpState u = unionState(old, st);
  EXPECT_TRUE(u.holds("t", "", "a"));
  EXPECT_TRUE(u.holds("t", "/p", "b"));
  EXPECT_EQ(u.written["t"], "https://new");

  // Only b's source is changed. a keeps the default source, which for tool "t" is "config".
  old.held["t"]["/p"]["b"].report.Source = "project";
  auto reports = old.heldReports("t");
  ASSERT_EQ(reports.size(), 2u);
  for (const MCPServer& r : reports) {
    EXPECT_TRUE(r.Removed);
    EXPECT_EQ(r.Source, r.Name == "b" ? "project" : "config");
  }
  EXPECT_TRUE(old.heldReports("none").empty());
  EXPECT_EQ(defaultSource("claude_desktop"), "desktop");
}

}  // namespace
}  // namespace mcp
