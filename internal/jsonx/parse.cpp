// Parsing: the scanner's tokens built into nlohmann values without recursion.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "internal/format/format.h"
#include "internal/jsonx/escape.h"
#include "internal/jsonx/jsonx.h"
#include "internal/jsonx/scan.h"

namespace jsonx {

namespace {

// Returns -1 for any byte that is not a hex digit.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

int32_t UnicodeEscape(std::string_view s, size_t i) noexcept {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int32_t v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    int h = hexValue(s[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

namespace detail {

errs::Error SyntaxError(unsigned char c, std::string_view context) {
  // Go quotes the byte as if it were the code point of the same number.
  std::string q;
  // The apostrophe and the double quote get fixed spellings; other bytes go through format::Quote.
  if (c == '\'') {
    q = "'\\''";
  } else if (c == '"') {
    q = "'\"'";
  } else {
    std::string rune;
    if (c < 0x80) {
      rune += static_cast<char>(c);
    } else {
      // A byte of 0x80 or above is written as the two-byte UTF-8 form of the code point with that
      // number, so 0xFF becomes the bytes C3 BF.
      rune += static_cast<char>(0xC0 | (c >> 6));
      rune += static_cast<char>(0x80 | (c & 0x3F));
    }
    std::string quoted = format::Quote(rune);
    // Strips the double quotes that Quote adds and wraps the inner text in single quotes.
    q = "'" + quoted.substr(1, quoted.size() - 2) + "'";
  }
  std::string text = "invalid character " + q + " ";
  text += context;
  return errs::Error::New(std::move(text));
}

const errs::Error kUnexpectedEnd{errs::kSentinel, "unexpected end of JSON input"};

errs::Error EndError(Mode mode, bool started) {
  if (mode == Mode::kWhole) return kUnexpectedEnd;
  // In first-value mode, started tells input that held nothing (ErrEOF) apart from a value cut off
  // partway (ErrUnexpectedEOF).
  return started ? ErrUnexpectedEOF : ErrEOF;
}

int DecodeRune(std::string_view s, size_t i, uint32_t* rune) {
  auto [cp, n] = format::DecodeRune(s, i);
  // A length of 0 tells the caller the byte does not begin a valid UTF-8 sequence.
  if (cp < 0) return 0;
  *rune = static_cast<uint32_t>(cp);
  return static_cast<int>(n);
}

void AppendDecodedString(std::string& out, std::string_view token) {
  // The token still has its quotes, and the scanner has already checked its escapes, so s[i + 1]
  // and the four hex digits exist.
  std::string_view s = token.substr(1, token.size() - 2);
  constexpr uint32_t kReplacement = 0xFFFD;
  for (size_t i = 0; i < s.size();) {
    // Copy each run of ASCII without escapes at once.
    size_t end = i;
    while (end < s.size() && s[end] != '\\' && static_cast<unsigned char>(s[end]) < 0x80) ++end;
    if (end > i) {
      out.append(s.data() + i, end - i);
      i = end;
      continue;
    }
    char c = s[i];
    if (c == '\\') {
      char e = s[i + 1];
      switch (e) {
        case 'b': out += '\b'; i += 2; continue;
        case 'f': out += '\f'; i += 2; continue;
        case 'n': out += '\n'; i += 2; continue;
        case 'r': out += '\r'; i += 2; continue;
        case 't': out += '\t'; i += 2; continue;
        default: break;
      }
      if (e != 'u') {  // \\ \/ \"
        out += e;
        i += 2;
        continue;
      }
      uint32_t r = static_cast<uint32_t>(UnicodeEscape(s, i));
      i += 6;
      if (r >= 0xD800 && r < 0xE000) {
        int32_t lo = UnicodeEscape(s, i);
        if (r < 0xDC00 && lo >= 0xDC00 && lo < 0xE000) {
          r = 0x10000 + ((r - 0xD800) << 10) + (static_cast<uint32_t>(lo) - 0xDC00);
          i += 6;
        } else {
          r = kReplacement;
        }
      }
      format::AppendRune(out, r);
      continue;
    }
    if (static_cast<unsigned char>(c) < 0x80) {
      out += c;
      ++i;
      continue;
    }
    uint32_t r;
    int len = DecodeRune(s, i, &r);
    // An invalid byte becomes U+FFFD and only that single byte is skipped, so decoding goes on
    // with the next byte.
    if (len == 0) {
      format::AppendRune(out, kReplacement);
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
}

}  // namespace detail

namespace {

using detail::Mode;
using Json = nlohmann::json;

// Text is stored verbatim as binary data tagged with kRawSubtype; RawText reads it back.
Json rawNode(std::string_view text) {
  return Json::binary(Json::binary_t::container_type(text.begin(), text.end()), detail::kRawSubtype);
}

// Whether a number that does not fit a double is too small rather than too
// large: its decimal exponent, from the first non-zero digit, is negative.
bool tooSmall(std::string_view t) {
  // Precondition: t is a valid, non-empty number. The result is the decimal exponent of the first
  // non-zero digit: int_digits - first - 1 + exp. For "12.5e-400" that is 2 - 0 - 1 - 400 = -399,
  // which is too small.
  size_t i = t.front() == '-' ? 1 : 0;
  int64_t int_digits = 0;
  int64_t first = -1;  // index of the first non-zero digit among all digits
  int64_t idx = 0;
  for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i, ++idx, ++int_digits) {
    if (first < 0 && t[i] != '0') first = idx;
  }
  if (i < t.size() && t[i] == '.') {
    for (++i; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i, ++idx) {
      if (first < 0 && t[i] != '0') first = idx;
    }
  }
  int64_t exp = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool neg = false;
    if (t[i] == '+' || t[i] == '-') neg = t[i++] == '-';
    for (; i < t.size(); ++i) {
      // Once exp reaches the bound, further exponent digits are consumed but ignored, so exp
      // cannot overflow.
      if (exp < 1000000000) exp = exp * 10 + (t[i] - '0');
    }
    if (neg) exp = -exp;
  }
  // With no non-zero digit the value is zero, which counts as too small.
  if (first < 0) return true;
  return int_digits - first - 1 + exp < 0;
}

}  // namespace

// A plain number when Encode writes it back as `t`, else `t` kept as written.
Json detail::KeptNumber(std::string_view t) {
  if (t.find_first_of(".eE") == std::string_view::npos) {
    int64_t i;
    const char* e = t.data() + t.size();
    if (auto r = std::from_chars(t.data(), e, i); r.ec == std::errc() && r.ptr == e) {
      // "-0" stays raw, because a plain 0 would be written back without its sign.
      if (!(i == 0 && t.front() == '-')) return i;  // "-0" reads back as 0
    } else if (uint64_t u; std::from_chars(t.data(), e, u).ec == std::errc() &&
                           std::from_chars(t.data(), e, u).ptr == e) {
      return u;
    }
    // Integer text too large even for uint64 is kept raw.
    return rawNode(t);
  }
  double d;
  const char* e = t.data() + t.size();
  if (auto r = std::from_chars(t.data(), e, d); r.ec == std::errc() && r.ptr == e) {
    std::string back;
    detail::AppendFloat(back, d);
    // A double is used only when AppendFloat spells it exactly as t; otherwise, as with "1.50",
    // the text is kept raw.
    if (back == t) return d;
  }
  return rawNode(t);
}

namespace {

// Receives the scanner's callbacks and builds root in place. stack_ holds pointers to the open
// containers, innermost last, and key_ holds the key for the next object member.
template <bool KeepNumbers>
class Builder {
 public:
  Json root;

  void BeginObject() { open(Json::object()); }
  void BeginArray() { open(Json::array()); }
  // Closing only pops the pointer, because the container was already placed in its parent.
  void EndObject() { stack_.pop_back(); }
  void EndArray() { stack_.pop_back(); }
  void Key(std::string_view token) {
    key_.clear();
    detail::AppendDecodedString(key_, token);
  }
  void String(std::string_view token) {
    std::string s;
    detail::AppendDecodedString(s, token);
    *slot() = std::move(s);
  }
  // The scanner passes the literal's first byte: 'n' gives null, 't' gives true, and anything else
  // gives false.
  void Literal(char c) {
    Json* p = slot();
    if (c == 'n') {
      *p = nullptr;
    } else {
      *p = c == 't';
    }
  }
  void Number(std::string_view t) {
    Json* p = slot();
    if constexpr (KeepNumbers) {
      *p = detail::KeptNumber(t);
    } else {
      *p = number(t);
    }
  }

 private:
  // Tries int64 first, then uint64 for integer text, then double. Text that no double can hold
  // becomes a signed zero when too small, or raw text when too large.
  static Json number(std::string_view t) {
    const char* b = t.data();
    const char* e = t.data() + t.size();
    if (t.find_first_of(".eE") == std::string_view::npos) {
      int64_t i;
      if (auto r = std::from_chars(b, e, i); r.ec == std::errc() && r.ptr == e) {
        if (i == 0 && t.front() == '-') return -0.0;  // Go reads numbers as float64
        return i;
      }
      uint64_t u;
      if (auto r = std::from_chars(b, e, u); r.ec == std::errc() && r.ptr == e) return u;
    }
    double d;
    auto r = std::from_chars(b, e, d);
    if (r.ec == std::errc() && r.ptr == e) return d;
    if (tooSmall(t)) return t.front() == '-' ? -0.0 : 0.0;
    return rawNode(t);  // beyond a double: keep the text
  }

  void open(Json v) {
    Json* p = slot();
    *p = std::move(v);
    stack_.push_back(p);
  }
  // Where the next value goes. Pointers into a container stay valid while
  // it is on the stack, because only the innermost container grows.
  Json* slot() {
    if (stack_.empty()) return &root;
    Json* top = stack_.back();
    if (top->is_array()) {
      auto& arr = top->get_ref<Json::array_t&>();
      arr.emplace_back();
      return &arr.back();
    }
    // operator[] inserts the member or overwrites it, so with a duplicate key the later value
    // replaces the earlier one.
    return &top->get_ref<Json::object_t&>()[key_];
  }

  std::vector<Json*> stack_;
  std::string key_;
};

template <bool KeepNumbers>
errs::Result<Json> parse(std::string_view text, Mode mode, size_t* consumed) noexcept {
  try {
    Builder<KeepNumbers> b;
    // Scan drives the builder and stops nesting at kMaxDepth; on success root holds the full
    // value.
    if (auto err = detail::Scan(text, b, mode, kMaxDepth, consumed)) return err;
    return std::move(b.root);
  } catch (const std::bad_alloc&) {
    return errs::Error::New("json: out of memory");
  } catch (...) {
    return errs::Error::New("json: cannot parse");
  }
}

}  // namespace

errs::Result<nlohmann::json> Parse(std::string_view text) noexcept {
  return parse<false>(text, Mode::kWhole, nullptr);
}

errs::Result<nlohmann::json> ParseFirst(std::string_view text, size_t* consumed) noexcept {
  // kFirst mode parses only the first value and reports how many bytes it used through consumed.
  return parse<false>(text, Mode::kFirst, consumed);
}

errs::Result<nlohmann::json> ParseKeepNumbers(std::string_view text) noexcept {
  return parse<true>(text, Mode::kWhole, nullptr);
}

nlohmann::ordered_json Raw(std::string_view json_text) {
  // The ordered_json twin of rawNode, with the same subtype, so RawText reads either kind.
  return nlohmann::ordered_json::binary(
      nlohmann::ordered_json::binary_t::container_type(json_text.begin(), json_text.end()), detail::kRawSubtype);
}

namespace {
template <class J>
std::optional<std::string_view> rawText(const J& v) noexcept {
  if (!v.is_binary()) return std::nullopt;
  const auto& bin = v.get_binary();
  if (!bin.has_subtype() || bin.subtype() != detail::kRawSubtype) return std::nullopt;
  // The view points into v's own storage and is valid only while v lives unchanged.
  return std::string_view(reinterpret_cast<const char*>(bin.data()), bin.size());
}
}  // namespace

std::optional<std::string_view> RawText(const nlohmann::json& v) noexcept { return rawText(v); }
std::optional<std::string_view> RawText(const nlohmann::ordered_json& v) noexcept { return rawText(v); }

nlohmann::ordered_json SortedObject(nlohmann::ordered_json obj) {
  // A non-object is returned unchanged.
  if (!obj.is_object()) return obj;
  auto& members = obj.get_ref<nlohmann::ordered_json::object_t&>();
  std::vector<std::pair<std::string, nlohmann::ordered_json>> sorted;
  sorted.reserve(members.size());
  for (auto& m : members) sorted.emplace_back(m.first, std::move(m.second));
  // Keys are sorted by byte order; the stable sort keeps equal keys in their original order.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  auto& dst = out.get_ref<nlohmann::ordered_json::object_t&>();
  dst.reserve(sorted.size());
  // Keys are already unique, so the vector underneath is filled directly.
  for (auto& m : sorted) dst.emplace_back(std::move(m.first), std::move(m.second));
  return out;
}

}  // namespace jsonx
