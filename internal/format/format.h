// Go-style text formatting used by the program's fixed messages, with the
// flags, widths and precisions of Go's fmt:
//   %s %v %q %x %X      strings ("%-15s", "%.3s", "%08x" of a number...)
//   %d %v %x %X %o %b %c integers ("%5d", "%+d", "%08x", "%#x")
//   %v %f %F %e %E %g %G floats ("%.1f", "%.0f"; %v is the shortest form)
//   %t %v               bools
//   %%                  a percent sign
// Flags: '-' pads on the right, '0' pads numbers with zeros (never strings),
// '+' always signs numbers (%+q quotes in ASCII), ' ' leaves a space for the
// sign, '#' gives 0x for %x, backquotes for %#q and Go syntax for %#v.
// Width and precision count characters, not bytes; "*" takes them from the
// next argument (an integer).
//
// Sprintf checks its format text while compiling: the number of verbs must
// match the number of arguments and each verb must suit its argument, or the
// call does not build (the error names format_too_many_arguments,
// format_too_few_arguments, format_verb_does_not_fit_argument, ...).
// SprintfArgs formats a text known only at run time the way Go does:
// "%!d(MISSING)", "%!(EXTRA int=3)", "%!d(string=x)", "%!(NOVERB)".
// %w is errs::Errorf's wrapping verb; Sprintf refuses it.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace format {

// What an argument is, as the formatter sees it. kError and kNil come only
// from errs::Errorf (an error's text, and an empty error).
enum class Kind : unsigned char { kString, kInt, kUint, kFloat, kBool, kError, kNil };

// One argument. Text is viewed, not copied: an Arg must not outlive what it
// was made from (Sprintf's arguments live through the call).
struct Arg {
  Kind kind = Kind::kString;
  std::string_view s;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  bool b = false;

  Arg(const char* v) : s(v ? v : "") {}                  // NOLINT
  Arg(std::string_view v) : s(v) {}                       // NOLINT
  Arg(const std::string& v) : s(v) {}                     // NOLINT
  Arg(bool v) : kind(Kind::kBool), b(v) {}                // NOLINT
  Arg(double v) : kind(Kind::kFloat), f(v) {}             // NOLINT
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                          std::is_signed_v<T>, int> = 0>
  Arg(T v) : kind(Kind::kInt), i(v) {}                    // NOLINT
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                          std::is_unsigned_v<T>, int> = 0>
  Arg(T v) : kind(Kind::kUint), u(v) {}                   // NOLINT
  static Arg Error(std::string_view text) {
    Arg a(text);
    a.kind = Kind::kError;
    return a;
  }
  static Arg Nil() {
    Arg a("");
    a.kind = Kind::kNil;
    return a;
  }
};

// The kind of a Sprintf argument type.
template <class T>
constexpr Kind KindOf() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    return Kind::kBool;
  } else if constexpr (std::is_integral_v<U>) {
    return std::is_signed_v<U> ? Kind::kInt : Kind::kUint;
  } else if constexpr (std::is_floating_point_v<U>) {
    return Kind::kFloat;
  } else {
    static_assert(std::is_convertible_v<const U&, std::string_view> || std::is_convertible_v<const U&, const char*>,
                  "format: an argument must be a string, number or bool");
    return Kind::kString;
  }
}

// One directive after "%": flags, width, precision and verb.
struct Spec {
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  bool width_arg = false, prec_arg = false;  // "*"
  int width = -1;                            // -1: none
  int prec = -1;                             // -1: none
  size_t verb_at = 0;                        // index of the verb; == size when missing
  size_t verb_len = 0;                       // bytes of the verb (a UTF-8 sequence)
  char verb = 0;                             // the verb when ASCII, else 0x7f
};

// Parses the directive whose "%" is at fmt[at - 1].
constexpr Spec ParseSpec(std::string_view fmt, size_t at) {
  Spec s;
  size_t i = at;
  for (; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c == '-') {
      s.minus = true;
      s.zero = false;  // zeros only ever go on the left
    } else if (c == '+') {
      s.plus = true;
    } else if (c == '#') {
      s.sharp = true;
    } else if (c == ' ') {
      s.space = true;
    } else if (c == '0') {
      s.zero = !s.minus;
    } else {
      break;
    }
  }
  // A number too long to be meant runs to the end, leaving no verb.
  auto number = [&](int& out) {
    if (i >= fmt.size() || fmt[i] < '0' || fmt[i] > '9') return false;
    int n = 0;
    for (; i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9'; ++i) {
      if (n > 1000000) {
        i = fmt.size();
        return false;
      }
      n = n * 10 + (fmt[i] - '0');
    }
    out = n;
    return true;
  };
  if (i < fmt.size() && fmt[i] == '*') {
    s.width_arg = true;
    ++i;
  } else {
    number(s.width);
  }
  // A final "." is the verb, not the start of a precision.
  if (i + 1 < fmt.size() && fmt[i] == '.') {
    ++i;
    if (fmt[i] == '*') {
      s.prec_arg = true;
      ++i;
    } else if (!number(s.prec) && i < fmt.size()) {
      s.prec = 0;  // "%.f" has precision zero
    }
  }
  s.verb_at = i;
  if (i < fmt.size()) {
    auto c = static_cast<unsigned char>(fmt[i]);
    size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    s.verb_len = i + n <= fmt.size() ? n : fmt.size() - i;
    s.verb = c < 0x80 ? static_cast<char>(c) : '\x7f';
  }
  return s;
}

// Whether `verb` prints an argument of `kind` (%w only where `wrap`).
constexpr bool VerbFits(char verb, Kind kind, bool wrap) {
  std::string_view ok;
  switch (kind) {
    case Kind::kString: ok = "svqxX"; break;
    case Kind::kInt:
    case Kind::kUint: ok = "dvxXobc"; break;
    case Kind::kFloat: ok = "vfFeEgG"; break;
    case Kind::kBool: ok = "tv"; break;
    case Kind::kError:
    case Kind::kNil: ok = wrap ? "svqw" : "svq"; break;
  }
  return ok.find(verb) != std::string_view::npos;
}

// These are never defined: calling one while compiling stops the build, and
// the compiler's message names it.
void format_too_many_arguments();
void format_too_few_arguments();
void format_verb_does_not_fit_argument();
void format_star_takes_an_integer();
void format_text_ends_inside_a_verb();
void format_verb_not_supported();

// Checks a format text against the kinds of its arguments (compile time).
consteval void Check(std::string_view fmt, std::initializer_list<Kind> kinds, bool wrap) {
  const Kind* arg = kinds.begin();
  auto next = [&]() -> Kind {
    if (arg == kinds.end()) format_too_few_arguments();
    return *arg++;
  };
  for (size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] != '%') continue;
    Spec s = ParseSpec(fmt, i + 1);
    if (s.verb_at >= fmt.size()) format_text_ends_inside_a_verb();
    i = s.verb_at + s.verb_len - 1;
    if (s.verb == '%' && !s.width_arg && !s.prec_arg) continue;
    if (s.width_arg) {
      Kind k = next();
      if (k != Kind::kInt && k != Kind::kUint) format_star_takes_an_integer();
    }
    if (s.prec_arg) {
      Kind k = next();
      if (k != Kind::kInt && k != Kind::kUint) format_star_takes_an_integer();
    }
    if (s.verb == '%' || s.verb == '[' || s.verb == '\x7f') format_verb_not_supported();
    Kind k = next();
    if (!VerbFits(s.verb, k, wrap)) format_verb_does_not_fit_argument();
    if (s.sharp && k == Kind::kFloat) format_verb_not_supported();
  }
  if (arg != kinds.end()) format_too_many_arguments();
}

// A format text checked against argument kinds K while compiling.
template <bool Wrap, Kind... K>
struct Checked {
  std::string_view text;
  consteval Checked(const char* s) : text(s) { Check(text, {K...}, Wrap); }         // NOLINT
  consteval Checked(std::string_view s) : text(s) { Check(text, {K...}, Wrap); }    // NOLINT
};

template <class... A>
using FormatString = Checked<false, KindOf<A>()...>;

// Formats a text known only at run time. `wrapped`, when given, receives the
// indexes of the arguments printed by %w.
std::string SprintfArgs(std::string_view fmt, std::span<const Arg> args,
                        std::vector<size_t>* wrapped = nullptr);
inline std::string SprintfArgs(std::string_view fmt, std::initializer_list<Arg> args) {
  return SprintfArgs(fmt, std::span<const Arg>(args.begin(), args.size()));
}

template <class... A>
std::string Sprintf(FormatString<std::type_identity_t<A>...> fmt, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return SprintfArgs(fmt.text, std::span<const Arg>());
  } else {
    const Arg list[] = {Arg(args)...};
    return SprintfArgs(fmt.text, list);
  }
}

// A double-quoted string with Go escapes: \a \b \f \n \r \t \v \\ \", other
// control and non-printing characters as \xNN, \uNNNN or \UNNNNNNNN, and each
// byte of invalid UTF-8 as \xNN.
std::string Quote(std::string_view s);
// Like Quote, but every character outside ASCII is escaped as well.
std::string QuoteASCII(std::string_view s);
// Text from a file or a server made safe to print: Quote's escapes for
// control and non-printing characters and invalid UTF-8, without the
// surrounding quotes; quotes and backslashes stay as they are.
std::string Visible(std::string_view s);

// The number of characters (UTF-8 sequences; each invalid byte counts one).
size_t RuneCount(std::string_view s);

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
// Appends the UTF-8 form of a code point; surrogates and values beyond
// U+10FFFF become U+FFFD.
void AppendRune(std::string& out, uint32_t r);

}  // namespace format
