// The MCP rule words and how the policy's word and device management's
// lockdown make the rule of one pass.
#pragma once

#include <string>
#include <string_view>

namespace passes {

// "allow" < "report" < "enforce"; these are the only rule words. -1 for any
// other word.
int mcpRuleRank(std::string_view word);

// The trimmed, lower-cased text when it is a rule word; otherwise "allow".
std::string parseMcpServers(std::string_view text);
// The policy's rule, raised to "enforce" while lockdown is on.
std::string effectiveMcpServers(std::string_view policy_rule, bool lockdown);

}  // namespace passes
