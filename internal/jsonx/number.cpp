// Numbers kept exactly as written.
#include <charconv>
#include <climits>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "internal/jsonx/jsonx.h"
#include "internal/jsonx/scan.h"

namespace jsonx {
namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

// JSON's number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool validNumber(std::string_view t) {
  // Walks the text once with index i. Each optional part moves i forward, and only text consumed
  // to the very end counts as valid.
  size_t i = 0, n = t.size();
  if (i < n && t[i] == '-') ++i;
  // Empty text or a lone "-" fails here, because at least one integer digit is required.
  if (i >= n || !digit(t[i])) return false;
  // A leading zero ends the integer part, so "01" stops at index 1 and then fails the final length
  // check.
  if (t[i] == '0') {
    ++i;
  } else {
    while (i < n && digit(t[i])) ++i;
  }
  if (i < n && t[i] == '.') {
    ++i;
    // A dot needs at least one digit after it, so "1." fails.
    if (i >= n || !digit(t[i])) return false;
    while (i < n && digit(t[i])) ++i;
  }
  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
    // An exponent needs a digit after its optional sign, so "1e" and "1e+" both fail.
    if (i >= n || !digit(t[i])) return false;
    while (i < n && digit(t[i])) ++i;
  }
  // Any leftover byte, such as the trailing space in "1 ", leaves i short of n.
  return i == n;
}

// A valid number's exact value as sign, significant digits (no leading or
// trailing zeros) and the power of ten of the last digit. Zero has no digits
// and no sign.
struct Decimal {
  bool neg = false;
  // For "1.50" the digits are "15" and exp is -1, since the last digit 5 sits at 10^-1.
  std::string digits;
  int64_t exp = 0;
  // Because the form is canonical, comparing all three fields compares exact values, whatever the
  // spelling.
  bool operator==(const Decimal&) const = default;
};

// Expects non-empty text that passed validNumber: it reads t[0] and the exponent bytes without
// checking them.
Decimal decimalOf(std::string_view t) {
  Decimal d;
  size_t i = 0;
  if (t[i] == '-') {
    d.neg = true;
    ++i;
  }
  int64_t frac = 0;
  bool in_frac = false;
  for (; i < t.size() && (digit(t[i]) || t[i] == '.'); ++i) {
    if (t[i] == '.') {
      in_frac = true;
      continue;
    }
    // Fraction places are counted even for skipped zeros. "0.05" keeps the digits "5" but counts
    // frac as 2.
    if (in_frac) ++frac;
    if (d.digits.empty() && t[i] == '0') continue;
    d.digits += t[i];
  }
  // Leading zeros of the fraction were skipped but still count as places.
  int64_t e = 0;
  // After the digits and dot, a valid number can only go on with e or E, which is skipped here.
  if (i < t.size()) {
    ++i;
    bool eneg = false;
    if (t[i] == '+' || t[i] == '-') eneg = t[i++] == '-';
    for (; i < t.size(); ++i) {
      if (e < 1000000000000LL) e = e * 10 + (t[i] - '0');  // saturates far beyond any double
    }
    if (eneg) e = -e;
  }
  // For "15e-1", e is -1 and frac is 0; for "1.5", e is 0 and frac is 1. Both end with exp -1.
  d.exp = e - frac;
  // Trailing zeros move into the exponent, so "100" and "1E2" both become the digits "1" with exp
  // 2.
  while (!d.digits.empty() && d.digits.back() == '0') {
    d.digits.pop_back();
    ++d.exp;
  }
  // Every zero spelling returns the default Decimal, which drops the sign so that -0 equals 0.
  if (d.digits.empty()) return Decimal{};
  return d;
}

}  // namespace

Number::Number(int64_t v) : text_(std::to_string(v)) {}

errs::Result<Number> Number::FromText(std::string_view text) {
  if (!validNumber(text)) return errs::Errorf("json: invalid number literal %q", text);
  Number n;
  n.text_ = std::string(text);
  return n;
}

// Needs the whole text to parse as int64. A dot or exponent leaves ptr short of end, and overflow
// sets ec, so either case gives no value.
std::optional<int64_t> Number::Int() const {
  int64_t v;
  const char* end = text_.data() + text_.size();
  auto r = std::from_chars(text_.data(), end, v);
  if (r.ec != std::errc() || r.ptr != end) return std::nullopt;
  return v;
}

std::optional<double> Number::Double() const {
  // A default Number has empty text and reads as zero.
  if (text_.empty()) return 0.0;
  double v;
  const char* end = text_.data() + text_.size();
  auto r = std::from_chars(text_.data(), end, v);
  // The ptr check comes first because from_chars also moves ptr past a number that is out of
  // range.
  if (r.ptr != end) return std::nullopt;
  if (r.ec == std::errc::result_out_of_range) {
    // Too small reads as zero, as Go's ParseFloat rounds it; too large is out.
    Decimal d = decimalOf(text_);
    // digits.size() + exp is one more than the power of ten of the leading digit. For "1e-400"
    // that is 1 - 400 = -399, which underflows to a zero with the sign kept. For "1e400" it is
    // 401, which gives no value.
    if (static_cast<int64_t>(d.digits.size()) + d.exp <= 0) return d.neg ? -0.0 : 0.0;
    return std::nullopt;
  }
  if (r.ec != std::errc()) return std::nullopt;
  return v;
}

bool Number::operator==(const Number& o) const {
  // Empty text stands for "0" because decimalOf reads the first byte.
  std::string_view a = text_.empty() ? std::string_view("0") : std::string_view(text_);
  std::string_view b = o.text_.empty() ? std::string_view("0") : std::string_view(o.text_);
  return decimalOf(a) == decimalOf(b);
}

bool IsNumber(const nlohmann::json& v) noexcept { return detail::IsNumberValue(v); }

std::optional<Number> AsNumber(const nlohmann::json& v) {
  if (!IsNumber(v)) return std::nullopt;
  return Number::FromText(detail::NumberText(v)).value;
}

std::optional<double> NumberValue(const nlohmann::json& v) {
  // Plain nlohmann numbers convert directly; only kept raw text goes through Number.
  if (v.is_number()) return v.get<double>();
  auto n = AsNumber(v);
  if (!n) return std::nullopt;
  return n->Double();
}

std::optional<int64_t> IntValue(const nlohmann::json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_float()) {
    // Only a float from plain Parse gets here; Go would not read it as int.
    return std::nullopt;
  }
  auto n = AsNumber(v);
  if (!n) return std::nullopt;
  // Kept text such as "1e3" or "1.0" fails Int, because it is not written as an integer.
  return n->Int();
}

// Empty text is written as "0", so the node never holds empty text.
nlohmann::json NumberNode(const Number& n) { return detail::KeptNumber(n.Text().empty() ? "0" : n.Text()); }

bool Equal(const nlohmann::json& a, const nlohmann::json& b) {
  bool an = IsNumber(a), bn = IsNumber(b);
  // Checking numbers first lets a plain integer match raw number text, even though their nlohmann
  // types differ. A number never equals a non-number.
  if (an || bn) return an && bn && *AsNumber(a) == *AsNumber(b);
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!Equal(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    // Equal sizes plus a match for every key of a means the members match in any order.
    if (a.size() != b.size()) return false;
    for (const auto& [k, av] : a.items()) {
      auto it = b.find(k);
      if (it == b.end() || !Equal(av, *it)) return false;
    }
    return true;
  }
  // Strings, booleans, null and raw non-number nodes fall back to nlohmann's equality.
  return a == b;
}

}  // namespace jsonx
