/*
 * Reduces a policy's MCP-server rule to allow, report or enforce, ranked in that order; lockdown
 * lifts any lower rule to enforce.
 */
#include "internal/cli/mcprules.h"

#include "internal/format/format.h"

namespace cli {

const std::map<std::string, int, std::less<>> mcpRuleRank = {{"allow", 0}, {"report", 1}, {"enforce", 2}};

std::string parseMcpServers(std::string_view text) {
  std::string word = format::Lower(format::Trim(text));
  // The word is trimmed and lowercased, so " Report " gives report, while an unknown or empty word
  // gives allow.
  return mcpRuleRank.count(word) ? word : "allow";
}

std::string effectiveMcpServers(std::string_view policy_rule, bool lockdown) {
  std::string rule = parseMcpServers(policy_rule);
  if (lockdown && mcpRuleRank.find(rule)->second < mcpRuleRank.find("enforce")->second) return "enforce";
  return rule;
}

}  // namespace cli
