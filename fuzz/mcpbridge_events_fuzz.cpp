// Event streams come from the MCP gateway: the parser never crashes, hands
// over the same events however the bytes are cut into pieces, and never
// keeps an id that could not go back out as Last-Event-Id.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/mcpbridge/events.h"

namespace {

struct Seen {
  std::string id, data;
  long long retry;
  bool operator==(const Seen&) const = default;
};

std::vector<Seen> Read(std::string_view text, size_t cut, int stop_after) {
  std::vector<Seen> out;
  mcpbridge::EventReader r([&](const std::string& id, const std::string& data, std::chrono::milliseconds retry) {
    for (unsigned char c : id) {
      if (c < 0x20 || c == 0x7f) std::abort();
    }
    out.push_back({id, data, retry.count()});
    return static_cast<int>(out.size()) != stop_after;
  });
  if (r.Feed(text.substr(0, cut))) r.Feed(text.substr(cut));
  r.Finish();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t cut = data[0] % size;
  const int stop_after = data[1] % 4;
  std::string_view text(reinterpret_cast<const char*>(data) + 2, size - 2);
  auto whole = Read(text, text.size(), stop_after);
  auto split = Read(text, cut < text.size() ? cut : text.size(), stop_after);
  if (whole != split) std::abort();
  return 0;
}
