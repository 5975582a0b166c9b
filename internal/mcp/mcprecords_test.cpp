/*
 * Checks the MCP report records: which mode NewMCPRun picks, the exact text MCPRunJSON writes, and
 * that ParseMCPRun reads that text back while rejecting a wrongly typed field.
 */
#include "internal/mcp/mcprecords.h"

#include <gtest/gtest.h>

#include "internal/jsonx/jsonx.h"

namespace mcp {
namespace {

// Marks the test failed if encoding errs but still returns the text, so the comparison after it
// also reports.
std::string encode(const nlohmann::ordered_json& v) {
  auto [text, err] = jsonx::Encode(v);
  EXPECT_FALSE(err);
  return text;
}

// A default setup has no lockdown and an empty mode, so the mode becomes allow, and each empty
// list is written as [] rather than null.
TEST(MCPRecords, EmptyRunWritesThreeEmptyLists) {
  MCPRun run = NewMCPRun({});
  EXPECT_EQ(encode(MCPRunJSON(run)),
            R"({"lockdown":false,"mode":"allow","results":[],"servers":[],"clients":[]})");
}

TEST(MCPRecords, RunModeFollowsLockdownAndValidRules) {
  // The cases cover lockdown beating a valid mode, both valid modes passing through, and an
  // unknown word and an empty string both falling back to allow.
  struct Case {
    bool lockdown;
    const char* mode;
    const char* want;
  } cases[] = {{true, "allow", "enforce"}, {false, "report", "report"}, {false, "enforce", "enforce"},
               {false, "block", "allow"},  {false, "", "allow"}};
  for (const auto& c : cases) {
    MCPSetup s;
    s.Lockdown = c.lockdown;
    s.Mode = c.mode;
    MCPRun run = NewMCPRun(s);
    EXPECT_EQ(run.Mode, c.want) << c.mode;
    EXPECT_EQ(run.Lockdown, c.lockdown);
  }
}

TEST(MCPRecords, FieldsInDeclaredOrderAndOmittedWhenEmpty) {
  MCPRun run;
  run.Lockdown = true;
  run.Mode = "enforce";
  run.Results = {{"codex", "configured", "/h/.codex/config.toml", ""}};
  run.Servers = {{"codex", "github", "http", "api.github.com", true, "config"},
                 {"cursor", "local", "stdio", "", false, ""}};
  // The records mix set and unset fields, so the expected text proves that empty strings, a false
  // Removed and an unset Apps are dropped, while an Apps holding false, being set, is still
  // written.
  run.Clients = {{"claude_desktop", "enforce", "managed", std::nullopt},
                 {"codex", "enforce", "", false},
                 {"codex", "enforce", "", true},
                 {"opencode", "enforce", "", std::nullopt}};
  // Filled only to show it never reaches the text.
  run.off = {"codex"};
  std::string want =
      R"({"lockdown":true,"mode":"enforce","results":[{"client":"codex","status":"configured","path":"/h/.codex/config.toml"}],)"
      R"("servers":[{"client":"codex","name":"github","transport":"http","target":"api.github.com","removed":true,"source":"config"},)"
      R"({"client":"cursor","name":"local","transport":"stdio"}],)"
      R"("clients":[{"client":"claude_desktop","mode":"enforce","desktop":"managed"},)"
      R"({"client":"codex","mode":"enforce","apps":false},{"client":"codex","mode":"enforce","apps":true},)"
      R"({"client":"opencode","mode":"enforce"}]})";
  std::string text = encode(MCPRunJSON(run));
  EXPECT_EQ(text, want);

  // Round trip: what was written must parse back to equal records, and the unwritten off comes
  // back empty.
  auto [back, err] = ParseMCPRun(text);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(back.Lockdown, true);
  EXPECT_EQ(back.Mode, "enforce");
  ASSERT_EQ(back.Results.size(), 1u);
  EXPECT_EQ(back.Results[0].Path, "/h/.codex/config.toml");
  EXPECT_EQ(back.Servers, run.Servers);
  EXPECT_EQ(back.Clients, run.Clients);
  EXPECT_TRUE(back.off.empty());
}

TEST(MCPRecords, WrongTypeIsAnError) {
  // A string where a bool belongs is an error; null for a whole list or for the optional reads as
  // empty or unset without one.
  auto [run, err] = ParseMCPRun(R"({"clients":[{"client":"codex","apps":"yes"}]})");
  EXPECT_TRUE(err);
  auto [run2, err2] = ParseMCPRun(R"({"servers":null,"clients":[{"client":"codex","apps":null}]})");
  EXPECT_FALSE(err2);
  ASSERT_EQ(run2.Clients.size(), 1u);
  EXPECT_FALSE(run2.Clients[0].Apps.has_value());
}

}  // namespace
}  // namespace mcp
