// The one JSON scanner behind parsing, raw-text checking and raw-text
// re-indenting. It follows Go's encoding/json scanner state by state so that
// syntax errors read the same, and it keeps its nesting on the heap.
// Private to jsonx.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errs/errs.h"

namespace jsonx::detail {

// The private binary subtype that marks a raw node.
inline constexpr std::uint64_t kRawSubtype = 0x746c76726177;  // "tlvraw"

enum class Mode {
  kWhole,  // json.Unmarshal: one value, then only white space
  kFirst,  // json.Decoder.Decode: the first value; the rest is not looked at
};

inline bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// "invalid character 'x' <context>" with Go's quoting of the byte.
errs::Error SyntaxError(unsigned char c, std::string_view context);
errs::Error EndError(Mode mode, bool started);

// Decodes a valid string token (quotes included) as Go does: escapes
// resolved, invalid UTF-8 and lone surrogates as U+FFFD.
void AppendDecodedString(std::string& out, std::string_view token);

// Go's float text: shortest round trip, exponent only outside [1e-6, 1e21).
void AppendFloat(std::string& out, double f);

// A number token as ParseKeepNumbers holds it.
nlohmann::json KeptNumber(std::string_view token);

// The length of the UTF-8 sequence at s[i] when it is valid (1..4) and
// its code point; 0 when the byte starts no valid sequence.
int DecodeRune(std::string_view s, size_t i, uint32_t* rune);

// Scans `s` and reports its tokens to `h`, which has
//   void BeginObject(); void EndObject(); void BeginArray(); void EndArray();
//   void Key(std::string_view token); void String(std::string_view token);
//   void Number(std::string_view text); void Literal(char first);  // 't' 'f' 'n'
// String tokens include their quotes. `max_depth` caps the nesting.
template <class H>
errs::Error Scan(std::string_view s, H& h, Mode mode, int max_depth, size_t* consumed = nullptr) {
  const size_t n = s.size();
  size_t i = 0;
  std::vector<char> stack;
  auto skip = [&] {
    while (i < n && IsSpace(static_cast<unsigned char>(s[i]))) ++i;
  };
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const errs::Error end = EndError(mode, true);

  // A string token starting at s[i]; leaves i after it.
  auto string_token = [&](std::string_view* tok) -> errs::Error {
    size_t j = i + 1;
    for (;;) {
      if (j >= n) return end;
      unsigned char c = at(j);
      if (c == '"') break;
      if (c == '\\') {
        ++j;
        if (j >= n) return end;
        c = at(j);
        switch (c) {
          case 'b': case 'f': case 'n': case 'r': case 't': case '\\': case '/': case '"':
            ++j;
            break;
          case 'u':
            ++j;
            for (int k = 0; k < 4; ++k, ++j) {
              if (j >= n) return end;
              unsigned char h4 = at(j);
              bool hex = (h4 >= '0' && h4 <= '9') || (h4 >= 'a' && h4 <= 'f') || (h4 >= 'A' && h4 <= 'F');
              if (!hex) return SyntaxError(h4, "in \\u hexadecimal character escape");
            }
            break;
          default:
            return SyntaxError(c, "in string escape code");
        }
        continue;
      }
      if (c < 0x20) return SyntaxError(c, "in string literal");
      ++j;
    }
    *tok = s.substr(i, j + 1 - i);
    i = j + 1;
    return {};
  };

  auto digit = [&](size_t k) { return k < n && at(k) >= '0' && at(k) <= '9'; };
  // A number starting at s[i]; leaves i after it.
  auto number_token = [&](std::string_view* tok) -> errs::Error {
    size_t j = i;
    if (at(j) == '-') {
      ++j;
      if (j >= n) return end;
      if (!digit(j)) return SyntaxError(at(j), "in numeric literal");
    }
    if (at(j) == '0') {
      ++j;
    } else {
      while (digit(j)) ++j;
    }
    if (j < n && at(j) == '.') {
      ++j;
      if (j >= n) return end;
      if (!digit(j)) return SyntaxError(at(j), "after decimal point in numeric literal");
      while (digit(j)) ++j;
    }
    if (j < n && (at(j) == 'e' || at(j) == 'E')) {
      ++j;
      if (j >= n) return end;
      if (at(j) == '+' || at(j) == '-') {
        ++j;
        if (j >= n) return end;
      }
      if (!digit(j)) return SyntaxError(at(j), "in exponent of numeric literal");
      while (digit(j)) ++j;
    }
    *tok = s.substr(i, j - i);
    i = j;
    return {};
  };

  auto literal = [&](std::string_view word) -> errs::Error {
    for (size_t k = 1; k < word.size(); ++k) {
      if (i + k >= n) return end;
      if (at(i + k) != static_cast<unsigned char>(word[k])) {
        std::string ctx = "in literal ";
        ctx += word;
        ctx += " (expecting '";
        ctx += word[k];
        ctx += "')";
        return SyntaxError(at(i + k), ctx);
      }
    }
    i += word.size();
    return {};
  };

  // An object key and its colon; s[i] is the first byte of the key.
  auto key = [&]() -> errs::Error {
    if (at(i) != '"') return SyntaxError(at(i), "looking for beginning of object key string");
    std::string_view tok;
    if (auto e = string_token(&tok)) return e;
    h.Key(tok);
    skip();
    if (i >= n) return end;
    if (at(i) != ':') return SyntaxError(at(i), "after object key");
    ++i;
    return {};
  };

  skip();
  if (i >= n) return EndError(mode, false);
  bool want_value = true;
  for (;;) {
    if (want_value) {
      skip();
      if (i >= n) return end;
      unsigned char c = at(i);
      std::string_view tok;
      switch (c) {
        case '{':
        case '[': {
          if (static_cast<int>(stack.size()) >= max_depth) return SyntaxError(c, "exceeded max depth");
          stack.push_back(static_cast<char>(c));
          ++i;
          if (c == '{') {
            h.BeginObject();
          } else {
            h.BeginArray();
          }
          skip();
          if (i >= n) return end;
          if (at(i) == (c == '{' ? '}' : ']')) {
            ++i;
            stack.pop_back();
            if (c == '{') {
              h.EndObject();
            } else {
              h.EndArray();
            }
            want_value = false;
          } else if (c == '{') {
            if (auto e = key()) return e;
          }
          continue;
        }
        case '"':
          if (auto e = string_token(&tok)) return e;
          h.String(tok);
          break;
        case 't':
          if (auto e = literal("true")) return e;
          h.Literal('t');
          break;
        case 'f':
          if (auto e = literal("false")) return e;
          h.Literal('f');
          break;
        case 'n':
          if (auto e = literal("null")) return e;
          h.Literal('n');
          break;
        default:
          if (c == '-' || (c >= '0' && c <= '9')) {
            if (auto e = number_token(&tok)) return e;
            h.Number(tok);
            break;
          }
          return SyntaxError(c, "looking for beginning of value");
      }
      want_value = false;
      continue;
    }
    if (stack.empty()) break;
    skip();
    if (i >= n) return end;
    unsigned char c = at(i);
    if (stack.back() == '{') {
      if (c == ',') {
        ++i;
        skip();
        if (i >= n) return end;
        if (auto e = key()) return e;
        want_value = true;
      } else if (c == '}') {
        ++i;
        stack.pop_back();
        h.EndObject();
      } else {
        return SyntaxError(c, "after object key:value pair");
      }
    } else {
      if (c == ',') {
        ++i;
        want_value = true;
      } else if (c == ']') {
        ++i;
        stack.pop_back();
        h.EndArray();
      } else {
        return SyntaxError(c, "after array element");
      }
    }
  }
  if (mode == Mode::kWhole) {
    skip();
    if (i < n) return SyntaxError(at(i), "after top-level value");
  }
  if (consumed) *consumed = i;
  return {};
}

}  // namespace jsonx::detail
