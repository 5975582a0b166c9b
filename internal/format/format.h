// Go-style text formatting used by the program's fixed messages: %s, %v, %d,
// %q (a quoted string), %x (lower-case hex of bytes or an integer), %%.
// %w prints like %s; errs::Errorf gives it its wrapping meaning.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace format {

struct Arg {
  enum class Kind { kString, kInt, kUint, kFloat, kBool };
  Kind kind = Kind::kString;
  std::string s;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  bool b = false;

  Arg(const char* v) : s(v ? v : "") {}                 // NOLINT
  Arg(std::string_view v) : s(v) {}                      // NOLINT
  Arg(const std::string& v) : s(v) {}                    // NOLINT
  Arg(bool v) : kind(Kind::kBool), b(v) {}               // NOLINT
  Arg(double v) : kind(Kind::kFloat), f(v) {}            // NOLINT
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                          std::is_signed_v<T>, int> = 0>
  Arg(T v) : kind(Kind::kInt), i(v) {}                   // NOLINT
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                          std::is_unsigned_v<T>, int> = 0>
  Arg(T v) : kind(Kind::kUint), u(v) {}                  // NOLINT
};

std::string SprintfArgs(std::string_view fmt, const std::vector<Arg>& args);

template <class... A>
std::string Sprintf(std::string_view fmt, const A&... args) {
  return SprintfArgs(fmt, std::vector<Arg>{Arg(args)...});
}

// The verb letters of `fmt` in order, one per argument it consumes.
std::vector<char> Verbs(std::string_view fmt);

// A double-quoted string with Go escapes: \a \b \f \n \r \t \v \\ \", other
// control and non-printing characters as \xNN, \uNNNN or \UNNNNNNNN, and each
// byte of invalid UTF-8 as \xNN.
std::string Quote(std::string_view s);

// Removes surrounding white space: ASCII space, tab, CR, LF, VT, FF and the
// Unicode spaces (no-break space, ideographic space, ...), as Go does.
std::string_view Trim(std::string_view s);
std::string Lower(std::string_view s);
// Equal without regard to ASCII letter case.
bool EqualFold(std::string_view a, std::string_view b);
bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string JoinWords(const std::vector<std::string>& words, std::string_view sep);

// The one UTF-8 decoder: the code point of the sequence at s[i] and its
// length (1..4), or -1 and 1 when the byte starts no valid sequence
// (overlong forms, surrogates and values past U+10FFFF are invalid).
std::pair<int32_t, size_t> DecodeRune(std::string_view s, size_t i);

}  // namespace format
