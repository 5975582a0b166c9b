// Ids and the start of over-long lines come from the MCP client: the scans
// never crash, a found id is one JSON number or string, and id equality is
// symmetric and agrees with the running table's keys.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/mcpbridge/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto id = mcpbridge::LeadingID(text)) {
    auto compact = mcpbridge::Compact(*id);
    if (!compact || *compact != *id) std::abort();
    if ((*id)[0] != '"' && (*id)[0] != '-' && ((*id)[0] < '0' || (*id)[0] > '9')) std::abort();
  }
  const size_t half = text.find('\n');
  if (half == std::string_view::npos) return 0;
  std::string_view a = text.substr(0, half), b = text.substr(half + 1);
  const bool same = mcpbridge::SameID(a, b);
  if (same != mcpbridge::SameID(b, a)) std::abort();
  if (same && mcpbridge::IDKey(a) != mcpbridge::IDKey(b)) std::abort();
  (void)mcpbridge::IsAnswerTo(a, b);
  (void)mcpbridge::ClientToken(a);
  return 0;
}
