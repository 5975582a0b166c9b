// The agent's state file and the pass outcomes it reads back, with
// arbitrary text: nothing may crash or leak, and a file that reads must
// write and read back to the same text (so a damaged file is either
// refused or settles at its first save).
#include <cstddef>
#include <cstdint>
#include <string>

#include "internal/agent/state.h"
#include "internal/agent/step.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  (void)agent::failedTools(text);
  (void)agent::failedTools(agent::mcpResults(text));
  auto [s, err] = agent::DecodeState(text);
  if (err) return 0;
  auto [once, eerr] = agent::EncodeState(s);
  if (eerr) __builtin_trap();
  auto [back, berr] = agent::DecodeState(once);
  if (berr) __builtin_trap();
  auto [twice, terr] = agent::EncodeState(back);
  if (terr || twice != once) __builtin_trap();
  (void)agent::reportKey(back);
  return 0;
}
