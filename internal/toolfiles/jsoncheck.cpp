// What a JSON rewrite could not give back as the person wrote it: bytes that
// are not UTF-8 and lone surrogates would come back as U+FFFD, and of a key
// written twice only the last value would survive.
#include <set>
#include <vector>

#include "internal/toolfiles/toolfiles.h"
#include "internal/format/format.h"
#include "internal/jsonx/escape.h"
#include "internal/jsonx/jsonx.h"

namespace toolfiles {

namespace {

// Turns a byte offset into a 1-based line and column. Bytes are counted, so a multi-byte character
// before the spot adds more than one column. An offset past the end stops at the text's end.
std::string where(std::string_view text, size_t at) {
  size_t line = 1, column = 1;
  for (size_t i = 0; i < at && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return format::Sprintf("line %d, column %d", static_cast<int64_t>(line), static_cast<int64_t>(column));
}

// One open container on the scan stack. expectKey is true after { or a comma inside an object and
// false after a colon. keys holds the decoded keys already seen in this object.
struct Frame {
  bool object = false;
  bool expectKey = false;
  std::set<std::string> keys;
};

}  // namespace

std::string jsonRewriteRefusal(std::string_view name, std::string_view text) {
  auto refuse = [&](std::string what, size_t at) {
    return format::Sprintf("%s has %s at %s; a rewrite would change it, so nothing was changed: fix it and run setup again",
                           name, what, where(text, at));
  };
  for (size_t i = 0; i < text.size();) {
    auto [cp, n] = format::DecodeRune(text, i);
    if (cp < 0) return refuse("bytes that are not UTF-8", i);
    i += n;
  }
  std::vector<Frame> stack;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '{' || c == '[') {
      stack.push_back(Frame{.object = c == '{', .expectKey = c == '{'});
    } else if (c == '}' || c == ']') {
      if (!stack.empty()) stack.pop_back();
    } else if (c == ',') {
      if (!stack.empty() && stack.back().object) stack.back().expectKey = true;
    } else if (c == ':') {
      if (!stack.empty()) stack.back().expectKey = false;
    } else if (c == '"') {
      const size_t start = i;
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] != '\\') continue;
        // Values outside both surrogate ranges take the last branch, which just steps over the
        // escaped character.
        const int32_t u = jsonx::UnicodeEscape(text, i);
        if (u >= 0xD800 && u <= 0xDBFF) {
          const int32_t low = jsonx::UnicodeEscape(text, i + 6);
          if (low < 0xDC00 || low > 0xDFFF) return refuse(format::Sprintf("a lone surrogate \\u%04x", u), i);
          i += 11;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
          return refuse(format::Sprintf("a lone surrogate \\u%04x", u), i);
        } else {
          ++i;  // the escaped byte
        }
      }
      // Only strings in key position inside an object are checked. Values and array elements are
      // skipped.
      if (stack.empty() || !stack.back().object || !stack.back().expectKey) continue;
      const std::string_view token = text.substr(start, i + 1 - start);
      // The key is decoded by the JSON parser, so escaped and plain spellings of the same key
      // compare equal.
      auto [key, err] = jsonx::Parse(token);
      if (err || !key.is_string()) continue;
      if (!stack.back().keys.insert(key.get<std::string>()).second) {
        // The message quotes the key as written, escapes included, and points at its opening
        // quote.
        return refuse(format::Sprintf("the key %s twice in one object", std::string(token)), start);
      }
    }
  }
  return "";
}

}  // namespace toolfiles
