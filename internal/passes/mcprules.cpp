/*
 * Ranks the three MCP rule words, turns policy text into one of them, and raises the rule to
 * enforce under lockdown; text that is no rule word becomes allow before any raising.
 */
#include "internal/passes/mcprules.h"

#include "internal/format/format.h"

namespace passes {

int mcpRuleRank(std::string_view word) {
  if (word == "allow") return 0;
  if (word == "report") return 1;
  if (word == "enforce") return 2;
  return -1;
}

std::string parseMcpServers(std::string_view text) {
  std::string word = format::Lower(format::Trim(text));
  return mcpRuleRank(word) >= 0 ? word : "allow";
}

std::string effectiveMcpServers(std::string_view policy_rule, bool lockdown) {
  std::string rule = parseMcpServers(policy_rule);
  if (lockdown && mcpRuleRank(rule) < mcpRuleRank("enforce")) return "enforce";
  return rule;
}

}  // namespace passes
