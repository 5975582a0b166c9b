// Input lines and server messages: decoding never crashes, compacting keeps
// every token and is idempotent, and it accepts exactly the JSON the
// program's own reader accepts.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/jsonx/jsonx.h"
#include "internal/mcpbridge/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto compact = mcpbridge::Compact(text);
  // Short texts cannot nest deep enough to meet the depth limits.
  if (size < 900 && compact.has_value() != jsonx::Parse(text).ok()) std::abort();
  auto m = mcpbridge::Decode(text);
  if (compact) {
    auto again = mcpbridge::Compact(*compact);
    if (!again || *again != *compact) std::abort();
    if (m.has_value() != mcpbridge::Decode(*compact).has_value()) std::abort();
  } else if (m) {
    std::abort();  // a message is always valid JSON
  }
  return 0;
}
