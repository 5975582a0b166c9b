// Any bytes through the key detector: every value it reports stands in the
// text, none twice, and SafePath leaves none of them outside a "[key]".
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "internal/secrets/secrets.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

// Whether every occurrence of `v` in `masked` overlaps a "[key]".
bool onlyInsideMarks(std::string_view masked, std::string_view v) {
  std::vector<bool> mark(masked.size(), false);
  for (size_t at = masked.find("[key]"); at != std::string_view::npos; at = masked.find("[key]", at + 1)) {
    for (size_t i = at; i < at + 5; ++i) mark[i] = true;
  }
  for (size_t at = masked.find(v); at != std::string_view::npos; at = masked.find(v, at + 1)) {
    bool covered = false;
    for (size_t i = at; i < at + v.size() && !covered; ++i) covered = mark[i];
    if (!covered) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto found = secrets::Find(text);
  std::set<std::string> seen;
  for (const auto& m : found) {
    check(!m.Value.empty(), "an empty value");
    check(text.find(m.Value) != std::string_view::npos, "a value that is not in the text");
    check(seen.insert(m.Value).second, "a value reported twice");
    check(!m.Kind.empty(), "a match without a kind");
  }
  std::string masked = secrets::SafePath(text);
  check(masked.size() <= secrets::kMaxSafePath, "SafePath longer than its cap");
  if (found.empty()) check(masked == text.substr(0, secrets::kMaxSafePath), "SafePath changed a text without keys");
  for (const auto& m : found) check(onlyInsideMarks(masked, m.Value), "SafePath left a key");
  (void)secrets::Classify(text, "/Users/ann");
  (void)secrets::Tilde(text, "/Users/ann");
  return 0;
}
