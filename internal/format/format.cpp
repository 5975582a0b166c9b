#include "internal/format/format.h"

#include <cinttypes>
#include <cstdio>

namespace format {
namespace {

const char kHex[] = "0123456789abcdef";

std::string ValueText(const Arg& a) {
  switch (a.kind) {
    case Arg::Kind::kString:
      return a.s;
    case Arg::Kind::kInt:
      return std::to_string(a.i);
    case Arg::Kind::kUint:
      return std::to_string(a.u);
    case Arg::Kind::kBool:
      return a.b ? "true" : "false";
    case Arg::Kind::kFloat: {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%g", a.f);
      return buf;
    }
  }
  return {};
}

std::string HexText(const Arg& a) {
  if (a.kind == Arg::Kind::kString) {
    std::string out;
    out.reserve(a.s.size() * 2);
    for (unsigned char c : a.s) {
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
    return out;
  }
  char buf[32];
  if (a.kind == Arg::Kind::kInt) {
    if (a.i < 0) {
      std::snprintf(buf, sizeof buf, "-%" PRIx64, static_cast<uint64_t>(-(a.i + 1)) + 1);
    } else {
      std::snprintf(buf, sizeof buf, "%" PRIx64, static_cast<uint64_t>(a.i));
    }
    return buf;
  }
  if (a.kind == Arg::Kind::kUint) {
    std::snprintf(buf, sizeof buf, "%" PRIx64, a.u);
    return buf;
  }
  return ValueText(a);
}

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
  if ((cp & 0xFFFE) == 0xFFFE) return false;       // non-characters
  if (cp >= 0xFFF9 && cp <= 0xFFFB) return false;
  if (cp >= 0xF0000) return false;
  return true;
}

}  // namespace

std::vector<char> Verbs(std::string_view fmt) {
  std::vector<char> verbs;
  for (size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] != '%') continue;
    if (i + 1 >= fmt.size()) break;
    char v = fmt[++i];
    if (v == '%') continue;
    verbs.push_back(v);
  }
  return verbs;
}

std::string SprintfArgs(std::string_view fmt, const std::vector<Arg>& args) {
  std::string out;
  out.reserve(fmt.size() + 16 * args.size());
  size_t next = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c != '%' || i + 1 >= fmt.size()) {
      out += c;
      continue;
    }
    char v = fmt[++i];
    if (v == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out += v;
      out += "(MISSING)";
      continue;
    }
    const Arg& a = args[next++];
    switch (v) {
      case 'q':
        out += Quote(ValueText(a));
        break;
      case 'x':
        out += HexText(a);
        break;
      default:  // s, v, d, w
        out += ValueText(a);
        break;
    }
  }
  return out;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto [cp, n] = DecodeRune(s, i);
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
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        if (Printable(cp)) {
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
  out += '"';
  return out;
}

namespace {

// The length of the white-space character (Unicode White_Space) that starts
// or ends `s`, or 0.
size_t SpaceAtFront(std::string_view s) {
  if (s.empty()) return 0;
  auto c = static_cast<unsigned char>(s[0]);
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
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool HasSuffix(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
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
    if (i) out += sep;
    out += words[i];
  }
  return out;
}

}  // namespace format
