/*
 * Tables for parseMcpServers and effectiveMcpServers: trimming and case folding, non-rule words
 * such as "block" or "enforce!" becoming allow, and lockdown raising any rule, junk included, to
 * enforce, while "Report" without lockdown stays report.
 */
#include "internal/passes/mcprules.h"

#include <gtest/gtest.h>

namespace passes {
namespace {

TEST(McpRules, ParseKeepsOnlyRuleWords) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{" Enforce ", "enforce"}, {"REPORT", "report"}, {"allow", "allow"},
               {"block", "allow"},       {"", "allow"},         {"enforce!", "allow"}};
  for (const auto& c : cases) EXPECT_EQ(parseMcpServers(c.in), c.want) << c.in;
}

TEST(McpRules, LockdownRaisesToEnforce) {
  struct Case {
    const char* rule;
    bool lockdown;
    const char* want;
  } cases[] = {{"report", true, "enforce"}, {"allow", false, "allow"}, {"allow", true, "enforce"},
               {"enforce", false, "enforce"}, {"junk", true, "enforce"}, {"Report", false, "report"}};
  for (const auto& c : cases) EXPECT_EQ(effectiveMcpServers(c.rule, c.lockdown), c.want) << c.rule;
}

}  // namespace
}  // namespace passes
