/*
 * Implements a Go-style printf. SprintfArgs scans the format and lets ParseSpec fill a Spec for
 * each directive; '*' widths and precisions consume arguments. A Printer renders each Arg by its
 * kind into its out buffer, or writes Go's "%!verb(type=value)", MISSING, EXTRA, BADWIDTH or
 * BADPREC forms. When wrapped is non-null, the indexes of error arguments given to %w are recorded
 * for the caller. Quote, QuoteASCII and Visible share one escaping routine built on DecodeRune and
 * Printable, alongside small ASCII string helpers and a Unicode-aware Trim.
 */
#include "internal/format/format.h"

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <optional>

namespace format {
namespace {

const char kHex[] = "0123456789abcdef";

// Returns false for control characters and for every code point listed below. Any code point not
// excluded is treated as printable.
bool Printable(int32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp <= 0xA0) return false;
  if (cp == 0xAD) return false;
  // Spaces other than the ASCII one print escaped, as Go's %q does.
  if (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x202F || cp == 0x205F ||
      cp == 0x3000)
    return false;
  // Format characters outside the ranges below.
  if ((cp >= 0x600 && cp <= 0x605) || cp == 0x61C || cp == 0x6DD || cp == 0x70F || cp == 0x180E ||
      cp == 0x110BD || cp == 0x110CD || (cp >= 0x1D173 && cp <= 0x1D17A) || cp == 0xE0001 ||
      (cp >= 0xE0020 && cp <= 0xE007F))
    return false;
  if ((cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) ||
      (cp >= 0x2060 && cp <= 0x206F) || cp == 0xFEFF)
    return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;  // private use
  // Masking with 0xFFFE catches the last two code points of every plane, for example 0xFFFE,
  // 0xFFFF and 0x1FFFE.
  if ((cp & 0xFFFE) == 0xFFFE) return false;       // non-characters
  if (cp >= 0xFFF9 && cp <= 0xFFFB) return false;
  if (cp >= 0xF0000) return false;
  return true;
}

}  // namespace

namespace {

const char kUpperHex[] = "0123456789ABCDEF";

// The shortest decimal digits that read back to |v| and the position of the
// decimal point relative to them (Go's decimal digits and dp).
void shortestDigits(double v, std::string& digits, int& dp) {
  // to_chars in scientific form without a precision gives the shortest text that reads back to the
  // same value. The digits are kept without the point, and dp is the exponent plus one. For
  // example, 1234.5 becomes "1.2345e+03", giving digits "12345" and dp 4. The sign is dropped
  // through fabs.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view t(buf, static_cast<size_t>(r.ptr - buf));
  size_t e = t.find('e');
  digits.clear();
  for (char c : t.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  // The '+' is skipped because from_chars does not accept a leading plus.
  std::from_chars(t.data() + e + 1 + (t[e + 1] == '+'), t.data() + t.size(), exp);
  dp = exp + 1;
}

// Go's %e form of digits: d.ddd e±XX with `prec` digits after the point.
void appendE(std::string& out, std::string_view d, int dp, int prec, char e) {
  // For example, d "12345" with dp 4 and prec 4 gives "1.2345e+03". The exponent always has at
  // least two digits.
  out += d.empty() ? '0' : d[0];
  if (prec > 0) {
    out += '.';
    for (int i = 1; i <= prec; ++i) out += static_cast<size_t>(i) < d.size() ? d[i] : '0';
  }
  int exp = d.empty() || d == "0" ? 0 : dp - 1;
  out += e;
  out += exp < 0 ? '-' : '+';
  if (exp < 0) exp = -exp;
  if (exp < 10) out += '0';
  out += std::to_string(exp);
}

// Go's %f form of digits with `prec` digits after the point.
void appendF(std::string& out, std::string_view d, int dp, int prec) {
  // at() yields '0' outside the digits, which supplies leading zeros after the point and trailing
  // zeros. For example, d "5" with dp -2 and prec 3 gives "0.005".
  auto at = [&](int i) { return i >= 0 && static_cast<size_t>(i) < d.size() ? d[i] : '0'; };
  if (dp > 0) {
    for (int i = 0; i < dp; ++i) out += at(i);
  } else {
    out += '0';
  }
  if (prec > 0) {
    out += '.';
    for (int i = 0; i < prec; ++i) out += at(dp + i);
  }
}

// strconv.FormatFloat(v, 'g', -1, 64) without the sign.
void appendShortest(std::string& out, double v, bool upper) {
  std::string d;
  int dp;
  shortestDigits(v, d, dp);
  if (d == "0") {
    out += '0';
    return;
  }
  int exp = dp - 1;
  int nd = static_cast<int>(d.size());
  // 1e6 has exp 6 and prints "1e+06"; 123456 has exp 5 and prints "123456"; 0.0001 has exp -4 and
  // prints "0.0001".
  if (exp < -4 || exp >= 6) {  // Go decides at six digits for the shortest form
    appendE(out, d, dp, nd - 1, upper ? 'E' : 'e');
  } else {
    // The precision is the number of digits right of the point, or 0 when all digits lie left of
    // it.
    appendF(out, d, dp, nd > dp ? nd - dp : 0);
  }
}

// Whether %#q may use backquotes: no control character but tab, no
// backquote, valid UTF-8 and no byte order mark.
bool canBackquote(std::string_view s);

// Holds the output and the Spec of the current directive; SprintfArgs resets both flag sets for
// each directive. For %v, the # and + flags are moved into sharp_v and plus_v so that numeric
// formatting does not see them.
class Printer {
 public:
  explicit Printer(size_t reserve) { out.reserve(reserve); }

  std::string out;
  Spec f;
  bool sharp_v = false, plus_v = false;

  void padding(int n, bool zero) {
    if (n > 0) out.append(static_cast<size_t>(n), zero ? '0' : ' ');
  }
  // `b` padded to the width; zeros only when asked and never on the right.
  void pad(std::string_view b, bool zero) {
    if (f.width <= 0) {
      out += b;
      return;
    }
    // Width is counted in runes, not bytes.
    int n = f.width - static_cast<int>(RuneCount(b));
    if (f.minus) {
      out += b;
      padding(n, false);
    } else {
      padding(n, zero);
      out += b;
    }
  }

  void integer(uint64_t u, bool negative, int base, char verb) {
    if (verb == 'c') {
      std::string r;
      // A negative value, or one above 0x10FFFF, prints the replacement character U+FFFD.
      AppendRune(r, negative || u > 0x10FFFF ? 0xFFFD : static_cast<uint32_t>(u));
      pad(r, f.zero);
      return;
    }
    const char* digits = verb == 'X' ? kUpperHex : kHex;
    int prec = 0;
    if (f.prec >= 0) {
      prec = f.prec;
      // A zero with an explicit precision of 0 prints nothing except the padding.
      if (prec == 0 && u == 0) {  // nothing but the padding
        padding(f.width, false);
        return;
      }
    } else if (f.zero && f.width >= 0) {
      prec = f.width;
      if (negative || f.plus || f.space) --prec;  // room for the sign
    }
    // Digits are built least significant first. The prefix and sign are appended after them, and
    // the whole string is then reversed.
    std::string num;  // backwards
    do {
      num += digits[u % static_cast<unsigned>(base)];
      u /= static_cast<unsigned>(base);
    } while (u != 0);
    while (static_cast<int>(num.size()) < prec) num += '0';
    if (f.sharp) {
      if (base == 16) {
        num += verb == 'X' ? 'X' : 'x';
        num += '0';
      } else if (base == 8 && num.back() != '0') {
        num += '0';
      } else if (base == 2) {
        num += "b0";
      }
    }
    if (negative) {
      num += '-';
    } else if (f.plus) {
      num += '+';
    } else if (f.space) {
      num += ' ';
    }
    std::reverse(num.begin(), num.end());
    pad(num, false);  // zeros were placed as precision
  }

  void integerVerb(uint64_t u, bool negative, bool is_signed, char verb) {
    switch (verb) {
      case 'v':
        // %#v prints unsigned values as 0x hex, while signed values stay decimal.
        if (sharp_v && !is_signed) {
          f.sharp = true;
          integer(u, negative, 16, 'x');
        } else {
          integer(u, negative, 10, verb);
        }
        return;
      case 'd': integer(u, negative, 10, verb); return;
      case 'x': case 'X': integer(u, negative, 16, verb); return;
      case 'o': integer(u, negative, 8, verb); return;
      case 'b': integer(u, negative, 2, verb); return;
      // Any other verb is rendered as a character, as with %c.
      default: integer(u, negative, 10, 'c'); return;
    }
  }

  void floating(double v, char verb) {
    std::string num;
    bool special = std::isinf(v) || std::isnan(v);
    if (std::isnan(v)) {
      num = "+NaN";
    } else if (std::isinf(v)) {
      num = v < 0 ? "-Inf" : "+Inf";
    } else {
      num = std::signbit(v) ? "-" : "+";
      char lower = static_cast<char>(verb | 0x20);
      // %v, %g and %G without a precision use the shortest round-trip form. Every other case goes
      // through snprintf, with a default precision of 6.
      if ((verb == 'v' || lower == 'g') && f.prec < 0) {
        appendShortest(num, v, verb == 'G');
      } else {
        // Builds "%.*<verb>", with %v mapped to %g. The first snprintf call only measures the
        // length needed.
        char spec[8] = {'%', '.', '*', verb == 'v' ? 'g' : verb, 0};
        int prec = f.prec >= 0 ? f.prec : 6;
        int n = std::snprintf(nullptr, 0, spec, prec, std::fabs(v));
        std::string body(static_cast<size_t>(n), '\0');
        std::snprintf(body.data(), body.size() + 1, spec, prec, std::fabs(v));
        num += body;
      }
    }
    // The space flag replaces a '+' sign with a space unless + was also given.
    if (f.space && num[0] == '+' && !f.plus) num[0] = ' ';
    if (special) {
      // NaN drops its placeholder sign unless + or space was given, while Inf keeps its sign.
      // Neither is zero-padded.
      if (num[1] == 'N' && !f.space && !f.plus) num.erase(0, 1);
      pad(num, false);
      return;
    }
    // The sign is printed when + was given or the value is negative. With the zero flag, zeros go
    // between sign and digits: %07.2f of -1.5 gives "-001.50".
    if (f.plus || num[0] != '+') {
      // With zeros the sign goes before them.
      if (f.zero && f.width > static_cast<int>(num.size())) {
        out += num[0];
        padding(f.width - static_cast<int>(num.size()), true);
        out.append(num, 1);
        return;
      }
      pad(num, false);
      return;
    }
    // Otherwise the '+' placeholder is dropped and zero padding is allowed.
    pad(std::string_view(num).substr(1), f.zero);
  }

  // The first `prec` characters, when a precision is set.
  std::string_view truncated(std::string_view s) const {
    // Precision counts runes, so multi-byte characters are never split.
    if (f.prec < 0) return s;
    size_t i = 0;
    for (int n = 0; i < s.size() && n < f.prec; ++n) i += runeLen(s, i);
    return s.substr(0, i);
  }

  static size_t runeLen(std::string_view s, size_t i);

  void hexBytes(std::string_view s, char verb) {
    const char* digits = verb == 'X' ? kUpperHex : kHex;
    size_t length = s.size();
    // Precision limits the number of bytes printed. For "ab" with "% #x", width goes from 4 to 8
    // for the 0x prefixes and then 9 for the separator, matching "0x61 0x62".
    if (f.prec >= 0 && static_cast<size_t>(f.prec) < length) length = static_cast<size_t>(f.prec);
    int width = 2 * static_cast<int>(length);
    if (width > 0) {
      if (f.space) {
        if (f.sharp) width *= 2;
        width += static_cast<int>(length) - 1;
      } else if (f.sharp) {
        width += 2;
      }
    } else {
      // Empty input prints only the padding.
      padding(f.width, false);
      return;
    }
    if (f.width > width && !f.minus) padding(f.width - width, false);
    if (f.sharp) {
      out += '0';
      out += verb;
    }
    for (size_t i = 0; i < length; ++i) {
      if (f.space && i > 0) {
        out += ' ';
        if (f.sharp) {
          out += '0';
          out += verb;
        }
      }
      auto c = static_cast<unsigned char>(s[i]);
      out += digits[c >> 4];
      out += digits[c & 15];
    }
    if (f.width > width && f.minus) padding(f.width - width, false);
  }

  void quoted(std::string_view s) {
    s = truncated(s);
    // %#q uses back quotes only when canBackquote allows it; otherwise %+q escapes every non-ASCII
    // character.
    if (f.sharp && canBackquote(s)) {
      pad("`" + std::string(s) + "`", false);
    } else {
      pad(f.plus ? QuoteASCII(s) : Quote(s), false);
    }
  }

  void text(std::string_view s, char verb) {
    switch (verb) {
      case 'v':
        if (sharp_v) {
          pad(Quote(s), false);
          return;
        }
        [[fallthrough]];
      // %w prints like %s.
      case 's': case 'w':
        pad(truncated(s), false);
        return;
      case 'q': quoted(s); return;
      default: hexBytes(s, verb); return;
    }
  }

  static std::string_view typeName(const Arg& a) {
    switch (a.kind) {
      case Kind::kString: return "string";
      case Kind::kInt: return "int";
      case Kind::kUint: return "uint";
      case Kind::kFloat: return "float64";
      case Kind::kBool: return "bool";
      case Kind::kError: return "error";
      case Kind::kNil: return "";
    }
    return "";
  }

  // Prints `a` for `verb`, or Go's "%!verb(type=value)" when they do not fit.
  void print(const Arg& a, std::string_view verb_text, char verb, bool wrap) {
    // An empty argument prints "<nil>" for %v and "%!verb(<nil>)" for any other verb.
    if (a.kind == Kind::kNil && verb == 'v') {
      pad("<nil>", false);
      return;
    }
    if (a.kind == Kind::kNil || !VerbFits(verb, a.kind, wrap)) {
      out += "%!";
      out += verb_text;
      out += '(';
      if (a.kind == Kind::kNil) {
        out += "<nil>";
      } else {
        out += typeName(a);
        out += '=';
        // The value inside "%!verb(...)" is printed with plain %v, so the outer directive's flags,
        // width and precision are cleared first.
        f = Spec{};
        sharp_v = plus_v = false;
        print(a, "v", 'v', false);
      }
      out += ')';
      return;
    }
    switch (a.kind) {
      case Kind::kString:
      case Kind::kError:
        text(a.s, verb);
        return;
      case Kind::kInt:
        // The magnitude is negated in unsigned arithmetic, so INT64_MIN does not overflow.
        integerVerb(a.i < 0 ? 0 - static_cast<uint64_t>(a.i) : static_cast<uint64_t>(a.i), a.i < 0, true,
                    verb);
        return;
      case Kind::kUint:
        integerVerb(a.u, false, false, verb);
        return;
      case Kind::kFloat:
        floating(a.f, verb);
        return;
      case Kind::kBool:
        pad(a.b ? "true" : "false", false);
        return;
      case Kind::kNil:
        return;
    }
  }
};

size_t Printer::runeLen(std::string_view s, size_t i) { return DecodeRune(s, i).second; }

bool canBackquote(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto [cp, n] = DecodeRune(s, i);
    // A negative code point from DecodeRune is one that quote prints as a raw \x byte.
    if (cp < 0 || cp == '`' || cp == 0xFEFF || cp == 0x7F || (cp < ' ' && cp != '\t')) return false;
    i += n;
  }
  return true;
}

// An integer from a "*" argument, or nothing.
std::optional<int> starValue(const Arg* a) {
  // null means the arguments are used up. Values outside ±1000000, and non-integers, also give
  // nothing.
  if (a == nullptr) return std::nullopt;
  int64_t n;
  if (a->kind == Kind::kInt) {
    n = a->i;
  } else if (a->kind == Kind::kUint && a->u <= 1000000) {
    n = static_cast<int64_t>(a->u);
  } else {
    return std::nullopt;
  }
  if (n > 1000000 || n < -1000000) return std::nullopt;
  return static_cast<int>(n);
}

}  // namespace

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  // Advances by the length DecodeRune reports for each rune.
  for (size_t i = 0; i < s.size(); ++n) i += DecodeRune(s, i).second;
  return n;
}

std::string SprintfArgs(std::string_view fmt, std::span<const Arg> args, std::vector<size_t>* wrapped) {
  Printer p(fmt.size() + 16 * args.size());
  size_t next = 0;
  // take yields null once the arguments are used up, which starValue turns into a BADWIDTH or
  // BADPREC marker.
  auto take = [&]() -> const Arg* { return next < args.size() ? &args[next++] : nullptr; };
  for (size_t i = 0; i < fmt.size();) {
    size_t pct = fmt.find('%', i);
    if (pct == std::string_view::npos) {
      p.out.append(fmt.substr(i));
      break;
    }
    p.out.append(fmt.substr(i, pct - i));
    p.f = ParseSpec(fmt, pct + 1);
    p.sharp_v = p.plus_v = false;
    if (p.f.width_arg) {
      if (auto w = starValue(take())) {
        p.f.width = *w;
        // A negative '*' width means left-justify, which also cancels zero padding.
        if (*w < 0) {
          p.f.width = -*w;
          p.f.minus = true;
          p.f.zero = false;
        }
      } else {
        p.out += "%!(BADWIDTH)";
      }
    }
    if (p.f.prec_arg) {
      auto pr = starValue(take());
      // A missing or negative precision counts as no precision and is marked with BADPREC.
      p.f.prec = pr && *pr >= 0 ? *pr : -1;
      if (p.f.prec < 0) p.out += "%!(BADPREC)";
    }
    // A format that ends before a verb gets NOVERB, and scanning stops.
    if (p.f.verb_at >= fmt.size()) {
      p.out += "%!(NOVERB)";
      break;
    }
    std::string_view verb_text = fmt.substr(p.f.verb_at, p.f.verb_len);
    char verb = p.f.verb;
    // i moves past the verb first, so every continue below resumes after it.
    i = p.f.verb_at + p.f.verb_len;
    // %% consumes no argument.
    if (verb == '%') {
      p.out += '%';
      continue;
    }
    if (next >= args.size()) {
      p.out += "%!";
      p.out += verb_text;
      p.out += "(MISSING)";
      continue;
    }
    if (verb == 'v') {
      p.sharp_v = p.f.sharp;
      p.f.sharp = false;
      p.plus_v = p.f.plus;
      p.f.plus = false;
    }
    // Only error arguments under %w are recorded, by their index in args.
    bool wrap = wrapped != nullptr && verb == 'w' && args[next].kind == Kind::kError;
    if (wrap) wrapped->push_back(next);
    p.print(args[next], verb_text, verb, wrapped != nullptr);
    ++next;
  }
  // Leftover arguments are listed as type=value, each printed with plain %v.
  if (next < args.size()) {
    p.out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) p.out += ", ";
      p.f = Spec{};
      p.sharp_v = p.plus_v = false;
      if (args[k].kind == Kind::kNil) {
        p.out += "<nil>";
        continue;
      }
      p.out += Printer::typeName(args[k]);
      p.out += '=';
      p.print(args[k], "v", 'v', false);
    }
    p.out += ')';
  }
  return std::move(p.out);
}

namespace {

// `bare`: no surrounding quotes, and quotes and backslashes as they stand.
std::string quote(std::string_view s, bool ascii, bool bare = false) {
  std::string out;
  out.reserve(s.size() + 2);
  if (!bare) out += '"';
  for (size_t i = 0; i < s.size();) {
    auto [cp, n] = DecodeRune(s, i);
    // An undecodable byte becomes \xNN, and the scan advances by one byte.
    if (cp < 0) {
      auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
      i += 1;
      continue;
    }
    switch (cp) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      // Bare mode leaves backslashes and quotes as they are, so Visible escapes only control and
      // non-printable characters.
      case '\\': out += bare ? "\\" : "\\\\"; break;
      case '"': out += bare ? "\"" : "\\\""; break;
      default:
        if (Printable(cp) && (!ascii || cp < 0x80)) {
          out.append(s.substr(i, n));
        } else if (cp < 0x80) {
          out += "\\x";
          out += kHex[(cp >> 4) & 15];
          out += kHex[cp & 15];
        } else if (cp < 0x10000) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
          out += buf;
        } else {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(cp));
          out += buf;
        }
    }
    i += n;
  }
  if (!bare) out += '"';
  return out;
}

}  // namespace

std::string Quote(std::string_view s) { return quote(s, false); }
std::string Visible(std::string_view s) { return quote(s, false, true); }
std::string QuoteASCII(std::string_view s) { return quote(s, true); }

namespace {

// The length of the white-space character (Unicode White_Space) that starts
// or ends `s`, or 0.
size_t SpaceAtFront(std::string_view s) {
  if (s.empty()) return 0;
  auto c = static_cast<unsigned char>(s[0]);
  // A plain space and the one-byte characters tab through carriage return (\t \n \v \f \r) take
  // this quick path.
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  auto [cp, n] = DecodeRune(s, 0);
  switch (cp) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000:
      return n;
    default:
      return (cp >= 0x2000 && cp <= 0x200A) ? n : 0;
  }
}

size_t SpaceAtBack(std::string_view s) {
  // A UTF-8 sequence is at most 4 bytes; try each start that could end here.
  for (size_t n = 1; n <= 4 && n <= s.size(); ++n) {
    // Tries suffixes of 1 to 4 bytes and returns the first length that decodes exactly as one
    // white-space character.
    std::string_view tail = s.substr(s.size() - n);
    if (SpaceAtFront(tail) == n) return n;
  }
  return 0;
}

}  // namespace

std::string_view Trim(std::string_view s) {
  while (size_t n = SpaceAtFront(s)) s.remove_prefix(n);
  while (size_t n = SpaceAtBack(s)) s.remove_suffix(n);
  return s;
}

std::string Lower(std::string_view s) {
  // Only ASCII letters change; every other byte, UTF-8 included, is copied unchanged.
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Compares byte by byte, folding only ASCII case; texts of different byte lengths never match.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// substr clamps its length, so a prefix longer than s compares unequal.
bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool HasSuffix(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // An empty separator returns the whole text as one element. Otherwise adjacent separators give
  // empty fields: "a,,b" split on "," gives "a", "" and "b", and an empty text gives one empty
  // string.
  if (sep.empty()) {
    out.emplace_back(s);
    return out;
  }
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

std::string JoinWords(const std::vector<std::string>& words, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    // The separator goes only between words, so an empty list gives "".
    if (i) out += sep;
    out += words[i];
  }
  return out;
}

}  // namespace format
