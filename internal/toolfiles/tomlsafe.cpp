#include "internal/toolfiles/tomlsafe.h"

#include "internal/format/format.h"

namespace toolfiles {

namespace {

// Both ends are inclusive, so a range holds last - first + 1 characters.
struct Range {
  int32_t first, last;
};
// The characters the parser's white-space test has no answer for (U+3000,
// in the middle, has one).
constexpr Range kUnanswered[] = {{0xA1, 0x499}, {0x2C5E, 0x2FFF}, {0x3001, 0x3057}, {0xFB26, 0xFEFE}};
constexpr int32_t kStandIns = 0x100000;

// The stand-in of an unanswered character, or -1.
int32_t standIn(int32_t cp) {
  int32_t base = kStandIns;
  for (const Range& r : kUnanswered) {
    if (cp >= r.first && cp <= r.last) return base + (cp - r.first);
    base += r.last - r.first + 1;
  }
  return -1;
}

constexpr int32_t kStandInsEnd = [] {
  int32_t n = kStandIns;
  for (const Range& r : kUnanswered) n += r.last - r.first + 1;
  return n;
}();

// The character a stand-in stands for, or -1.
int32_t original(int32_t cp) {
  if (cp < kStandIns || cp >= kStandInsEnd) return -1;
  int32_t off = cp - kStandIns;
  for (const Range& r : kUnanswered) {
    if (off <= r.last - r.first) return r.first + off;
    off -= r.last - r.first + 1;
  }
  return -1;
}

}  // namespace

std::string tomlOriginalText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    auto [cp, n] = format::DecodeRune(text, i);
    if (int32_t o = original(cp); o >= 0) {
      format::AppendRune(out, static_cast<uint32_t>(o));
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::optional<std::string> tomlSafeText(std::string_view text, size_t* refusedAt) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    auto [cp, n] = format::DecodeRune(text, i);
    if (cp >= kStandIns && cp < kStandInsEnd) {
      if (refusedAt != nullptr) *refusedAt = i;
      return std::nullopt;
    }
    if (int32_t s = standIn(cp); s >= 0) {
      format::AppendRune(out, static_cast<uint32_t>(s));
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

TOMLParsed tomlParse(std::string_view text) {
  TOMLParsed r;
  size_t at = 0;
  std::optional<std::string> safe = tomlSafeText(text, &at);
  if (!safe) {
    // Line numbers count from 1: one plus each line feed before the refused byte offset.
    r.line = 1;
    for (size_t k = 0; k < at; ++k) r.line += text[k] == '\n';
    auto [cp, n] = format::DecodeRune(text, at);
    r.error = format::Sprintf("unexpected character U+%04X", cp);
    return r;
  }
  try {
    r.table = toml::parse(*safe);
  } catch (const toml::parse_error& e) {
    r.line = static_cast<int64_t>(e.source().begin.line);
    r.error = std::string(e.description());
  } catch (const std::exception& e) {
    r.error = e.what();
  }
  return r;
}

}  // namespace toolfiles
