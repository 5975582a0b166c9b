/*
 * Tests the view that merges adapter result rows, an MCP run and a rules record into one ToolBlock
 * per client, and the text and JSON it prints. toolBlocks puts blocks in a fixed table order,
 * whatever order the rows arrive in. Installed blocks print models, MCP, instructions and rules
 * lines. Uninstalled blocks are cut down to client and label and are only named in a closing "not
 * installed:" line. rulesOf turns the MCP mode plus stored skills and keys JSON into a
 * rulesRecord, which rulesLine renders as three parts; stateToolBlocks rebuilds the same blocks
 * from stored JSON strings.
 */
#include "internal/cli/tools.h"

#include <sstream>

#include <gtest/gtest.h>

#include "internal/jsonx/record.h"

namespace cli {
namespace {

using clients::Result;

// Prints with the "  " prefix that every expected string below assumes: a label line gets this
// indent and its detail lines get two more spaces.
std::string Print(const std::vector<ToolBlock>& blocks) {
  std::ostringstream out;
  printToolBlocks(out, blocks, "  ");
  return out.str();
}

// Builds an MCP run from just a mode and result rows; every other MCPRun member keeps its default.
mcp::MCPRun McpRun(std::string mode, std::vector<Result> rows) {
  mcp::MCPRun r;
  r.Mode = std::move(mode);
  r.Results = std::move(rows);
  return r;
}

// Linear search by client name; returns nullptr when no block has that client.
const ToolBlock* Block(const std::vector<ToolBlock>& blocks, std::string_view client) {
  for (const auto& b : blocks) {
    if (b.Client == client) return &b;
  }
  return nullptr;
}

// statusWord turns underscores into spaces and maps an empty status to "not set up", e.g. "a_b_c"
// becomes "a b c".
TEST(ToolView, StatusWordAndDetail) {
  EXPECT_EQ(statusWord("not_installed"), "not installed");
  EXPECT_EQ(statusWord(""), "not set up");
  EXPECT_EQ(statusWord("a_b_c"), "a b c");
  // detail joins status, path and message with two spaces and puts the message in parentheses.
  // "failed" drops the path, "skipped" and "not_installed" give the raw status only, with its
  // underscore kept unlike statusWord, and an empty status gives an empty string.
  struct Case {
    const char *status, *path, *message, *want;
  } cases[] = {
      {"configured", "/h/.claude/settings.json", "", "configured  /h/.claude/settings.json"},
      {"unchanged", "/p", "note", "unchanged  /p  (note)"},
      {"removed", "/p", "", "removed  /p"},
      {"failed", "/p", "disk full", "failed  (disk full)"},
      {"skipped", "/p", "", "skipped"},
      {"not_installed", "/p", "", "not_installed"},
      {"", "", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(detail(c.status, c.path, c.message), c.want) << c.status;
}

// With no rows, no MCP results and a default rules record there is no client at all, so not even
// the closing "not installed" line is printed.
TEST(ToolView, NoRowsNoBlocksNothingPrinted) {
  auto blocks = toolBlocks({}, {}, {});
  EXPECT_TRUE(blocks.empty());
  EXPECT_EQ(Print(blocks), "");
}

// The rows arrive out of order and the blocks still come out in table order; the "claude_shell"
// row produces no block of its own.
TEST(ToolView, AFullPassPrintsEveryBlockInTableOrder) {
  std::vector<Result> rows = {
      {"windsurf", "manual", "", "send its models through the gateway: not possible"},
      {"claude_code", "configured", "/h/.claude/settings.json", ""},
      {"codex", "failed", "/h/.codex/config.toml", "config.toml does not parse"},
      {"opencode", "not_installed", "", ""},
      {"cursor", "manual", "", "set the base URL in Cursor's settings"},
      {"claude_shell", "unchanged", "/h/.zshrc", ""},
  };
  // A row whose client ends in "_instructions" attaches to the client named before the suffix and
  // prints as its "instructions" line. The gemini_cli pair, both not_installed, keeps that client
  // out of the installed blocks.
  auto mcp = McpRun("enforce", {
                                {"claude_code", "configured", "/h/.claude.json", ""},
                                {"claude_code", "removed", "/h/p/.mcp.json", "held aside"},
                                {"claude_code_instructions", "unchanged", "/h/.claude/CLAUDE.md", ""},
                                {"codex", "unchanged", "/h/.codex/config.toml", ""},
                                {"chatgpt_desktop", "manual", "", "an admin adds servers"},
                                {"gemini_cli", "not_installed", "", ""},
                                {"gemini_cli_instructions", "not_installed", "", ""},
                            });
  // Setting MCPMode is what lets "other MCP servers: enforce" print without the "not applied" note
  // that an empty mode produces.
  rulesRecord rules;
  rules.MCPMode = "enforce";
  auto blocks = toolBlocks(rows, mcp, rules);
  std::vector<std::string> order;
  for (const auto& b : blocks) order.push_back(b.Client);
  EXPECT_EQ(order, (std::vector<std::string>{"claude_code", "codex", "opencode", "cursor", "windsurf",
                                             "gemini_cli", "chatgpt_desktop"}));
  // Among these clients only claude_code gets "skills people make: allow"; the others read "not
  // checked in this tool".
  const char* allow = "other MCP servers: enforce; skills people make: allow; keys on disk: allow";
  const char* other = "other MCP servers: enforce; skills people make: not checked in this tool; keys on disk: allow";
  // A client's first MCP row fills its "MCP" line and later MCP rows follow as extra MCP lines.
  // Rows with status "manual" show only their message in parentheses. windsurf's "manual" row is
  // shown as "not possible", and chatgpt_desktop's MCP rule points to the vendor console.
  EXPECT_EQ(Print(blocks),
            std::string("  Claude Code\n") +
                "    models  configured  /h/.claude/settings.json\n"
                "    MCP     configured  /h/.claude.json\n"
                "    MCP     removed  /h/p/.mcp.json  (held aside)\n"
                "    instructions  unchanged  /h/.claude/CLAUDE.md\n"
                "    rules   " + allow + "\n"
                "  Codex (CLI and app)\n"
                "    models  failed  (config.toml does not parse)\n"
                "    MCP     unchanged  /h/.codex/config.toml\n"
                "    rules   " + other + "\n"
                "  Cursor\n"
                "    models  manual  (set the base URL in Cursor's settings)\n"
                "    rules   " + other + "\n"
                "  Windsurf\n"
                "    models  not possible  (send its models through the gateway: not possible)\n"
                "    rules   " + other + "\n"
                "  ChatGPT desktop\n"
                "    MCP     manual  (an admin adds servers)\n"
                "    rules   other MCP servers: set in the vendor's admin console; skills people make: not "
                "checked in this tool; keys on disk: allow\n"
                "  not installed: OpenCode, Gemini CLI\n");
  // The second MCP row is finished in the block; the JSON form leaves empty members out.
  EXPECT_EQ(Block(blocks, "claude_code")->MCPMore, std::vector<std::string>{"removed  /h/p/.mcp.json  (held aside)"});
  // An uninstalled block marshals to client, label and installed:false only.
  EXPECT_EQ(jsonx::Marshal(*Block(blocks, "opencode")).value,
            R"({"client":"opencode","label":"OpenCode","installed":false})");
  // The JSON "models" member holds the displayed word "not possible" rather than the raw "manual"
  // status, and the message goes to "models_note".
  EXPECT_EQ(jsonx::Marshal(*Block(blocks, "windsurf")).value,
            R"({"client":"windsurf","label":"Windsurf","installed":true,"models":"not possible",)"
            R"("models_note":"send its models through the gateway: not possible","rules":")" +
                std::string(other) + R"("})");
}

// Installed starts from the adapter row, and a not_installed MCP row of the same client overrides
// it. An "_instructions" row that is not not_installed keeps the client installed, or makes it
// installed with no other row.
TEST(ToolView, InstalledFollowsTheMCPRowThenTheInstructionRow) {
  struct Case {
    const char* name;
    std::vector<Result> rows;
    std::vector<Result> mcp;
    bool installed;
  } cases[] = {
      {"adapter only, installed", {{"cursor", "manual", "", ""}}, {}, true},
      {"adapter only, not installed", {{"cursor", "not_installed", "", ""}}, {}, false},
      {"MCP row not installed wins over adapter", {{"cursor", "configured", "", ""}}, {{"cursor", "not_installed", "", ""}}, false},
      {"instruction row keeps it installed",
       {{"cursor", "configured", "", ""}},
       {{"cursor", "not_installed", "", ""}, {"cursor_instructions", "configured", "/i", ""}},
       true},
      {"instruction row alone", {}, {{"windsurf_instructions", "unchanged", "/i", ""}}, true},
      {"instruction row not installed", {}, {{"windsurf_instructions", "not_installed", "", ""}}, false},
  };
  for (const auto& c : cases) {
    auto blocks = toolBlocks(c.rows, McpRun("allow", c.mcp), {});
    ASSERT_EQ(blocks.size(), 1u) << c.name;
    EXPECT_EQ(blocks[0].Installed, c.installed) << c.name;
    // An uninstalled block must equal one holding only Client and Label, so details from its
    // adapter row, such as Models, are dropped.
    if (!c.installed) {
      EXPECT_EQ(blocks[0], (ToolBlock{.Client = blocks[0].Client, .Label = blocks[0].Label})) << c.name;
    }
  }
  // Only named in the closing line.
  EXPECT_EQ(Print(toolBlocks({{"cursor", "not_installed", "", ""}}, {}, {})), "  not installed: Cursor\n");
}

// Of two adapter rows for one client the later wins: "configured" with its path replaces the
// earlier "failed".
TEST(ToolView, ALaterAdapterRowOfOneNameCounts) {
  auto blocks = toolBlocks({{"codex", "failed", "", "x"}, {"codex", "configured", "/c", ""}}, {}, {});
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].Models, "configured");
  EXPECT_EQ(blocks[0].ModelsAt, "/c");
}

// rulesOf takes the MCP mode, the local skills JSON and the keys JSON, in that order. Here the
// keys "mode" shows for the clients listed under "covered", matched by label; cursor, not listed,
// reads "not checked before writes in this tool".
TEST(ToolView, RulesLineKeysOnDisk) {
  // The keys rule "block", the hook in place in Claude Code and Codex, and enforcing "report".
  rulesRecord r = rulesOf("allow", "", R"({"mode":"report","rule":"block","status":"ok","covered":["Claude Code","Codex"]})");
  auto blocks = toolBlocks({{"claude_code", "configured", "", ""}, {"codex", "configured", "", ""},
                            {"cursor", "manual", "", ""}},
                           {}, r);
  EXPECT_EQ(Block(blocks, "claude_code")->Rules, "other MCP servers: allow; skills people make: allow; keys on disk: report");
  EXPECT_EQ(Block(blocks, "codex")->Rules,
            "other MCP servers: allow; skills people make: not checked in this tool; keys on disk: report");
  EXPECT_EQ(Block(blocks, "cursor")->Rules,
            "other MCP servers: allow; skills people make: not checked in this tool; keys on disk: not checked "
            "before writes in this tool");

  // A failed check with rule "block" shows the rule plus a note even for a client outside
  // "covered", while a failed check with "allow" shows plain "allow". With no "mode" member the
  // rule shows. Text that does not decode as JSON, or is empty, falls back to "allow".
  struct Case {
    const char* secrets;
    const char* client;
    const char* want;
  } cases[] = {
      {R"({"mode":"block","rule":"block","status":"failed","covered":["Codex"]})", "cursor", "block (the last check did not finish)"},
      {R"({"mode":"allow","rule":"allow","status":"failed"})", "codex", "allow"},
      {R"({"mode":"report","status":"ok","covered":["codex"]})", "codex", "report"},
      {R"({"rule":"block","status":"ok","covered":["Claude Desktop"]})", "claude_desktop", "block"},
      {R"({"mode":"report","rule":"","status":"ok","covered":["Claude Code"]})", "codex", "not checked before writes in this tool"},
      {"not json", "codex", "allow"},
      {"", "claude_code", "allow"},
  };
  for (const auto& c : cases) {
    rulesRecord rr = rulesOf("allow", "", c.secrets);
    auto blocks = toolBlocks({{c.client, "configured", "", ""}}, {}, rr);
    ASSERT_EQ(blocks.size(), 1u);
    std::string rules = blocks[0].Rules;
    // 14 is the length of "keys on disk: ", so the comparison covers everything after it.
    EXPECT_EQ(rules.substr(rules.find("keys on disk: ") + 14), c.want) << c.secrets;
  }
}

// For claude_code the local mode shows, and it falls back to "allow" when missing or when the JSON
// is not an object. codex, named in rulesLine's list, shows only "block" and reads "allow" as not
// checked; cursor, outside the list, is not checked.
TEST(ToolView, RulesLineSkillsPeopleMake) {
  std::string covered = R"({"mode":"block","rule":"block","status":"ok","covered":["Codex"]})";
  struct Case {
    const char* local;
    const char* client;
    const char* want;
  } cases[] = {
      {R"({"mode":"block"})", "codex", "block"},
      {R"({"mode":"block"})", "cursor", "not checked in this tool"},
      {R"({"mode":"allow"})", "codex", "not checked in this tool"},
      {R"({"mode":"allow"})", "claude_code", "allow"},
      {R"({"mode":"report"})", "claude_code", "report"},
      {R"({"status":"ok"})", "claude_code", "allow"},
      {"[1,2]", "claude_code", "allow"},
  };
  for (const auto& c : cases) {
    rulesRecord r = rulesOf("allow", c.local, covered);
    std::string line = rulesLine(c.client, {"codex"}, r);
    // 20 is the length of "skills people make: "; the part is then cut at the next ';'.
    std::string part = line.substr(line.find("skills people make: ") + 20);
    EXPECT_EQ(part.substr(0, part.find(';')), c.want) << c.local << " " << c.client;
  }
}

// chatgpt_desktop and microsoft_copilot defer to the vendor console. Other clients with an empty
// MCPMode get the "did not finish" note, prefixed by PolicyMCP when that is set. Once MCPMode is
// set it shows alone. Each substr length ends just past the part checked; e.g. 52 = 19 for "other
// MCP servers: " + 33 for the console text.
TEST(ToolView, RulesLineOtherMCPServers) {
  rulesRecord r;
  EXPECT_EQ(rulesLine("chatgpt_desktop", {}, r).substr(0, 52), "other MCP servers: set in the vendor's admin console");
  EXPECT_EQ(rulesLine("microsoft_copilot", {}, r).substr(0, 52), "other MCP servers: set in the vendor's admin console");
  EXPECT_EQ(rulesLine("codex", {}, r),
            "other MCP servers: (not applied: the MCP pass did not finish); skills people make: not checked in this "
            "tool; keys on disk: allow");
  r.PolicyMCP = "enforce";
  EXPECT_EQ(rulesLine("codex", {}, r).substr(0, 70),
            "other MCP servers: enforce (not applied: the MCP pass did not finish);");
  r.MCPMode = "report";
  EXPECT_EQ(rulesLine("codex", {}, r).substr(0, 26), "other MCP servers: report;");
}

// stateToolBlocks decodes the stored results array, the MCP run object (its "mode" becomes the MCP
// rule), the local skills JSON and the keys JSON, then builds blocks as toolBlocks does.
TEST(ToolView, StateBlocksFromStoredJSON) {
  std::string results = R"([{"client":"claude_code","status":"configured","path":"/h/s.json"},{"client":"cursor","status":"manual"}])";
  std::string mcp = R"({"lockdown":false,"mode":"report","results":[{"client":"claude_code","status":"unchanged","path":"/h/.claude.json"}],"servers":[],"clients":[]})";
  auto blocks = stateToolBlocks(results, mcp, R"({"mode":"block"})",
                                R"({"mode":"block","rule":"block","status":"ok","covered":["Claude Code"]})");
  EXPECT_EQ(Print(blocks),
            "  Claude Code\n"
            "    models  configured  /h/s.json\n"
            "    MCP     unchanged  /h/.claude.json\n"
            "    rules   other MCP servers: report; skills people make: block; keys on disk: block\n"
            "  Cursor\n"
            "    models  manual\n"
            "    rules   other MCP servers: report; skills people make: not checked in this tool; keys on disk: "
            "not checked before writes in this tool\n");
  // A state in which the MCP pass never finished; members that do not decode count as empty.
  auto none = stateToolBlocks(results, "", "{", "garbage");
  ASSERT_EQ(none.size(), 2u);
  EXPECT_EQ(none[0].Rules,
            "other MCP servers: (not applied: the MCP pass did not finish); skills people make: allow; keys on disk: "
            "allow");
  // Results that are not an array of rows with string members, such as a numeric client, give no
  // blocks at all.
  EXPECT_TRUE(stateToolBlocks("{", "[", "", "").empty());
  EXPECT_TRUE(stateToolBlocks(R"([{"client":1}])", "", "", "").empty());
}

}  // namespace
}  // namespace cli
