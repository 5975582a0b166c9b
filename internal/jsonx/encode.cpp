// The writer: Go's json.Marshal and json.MarshalIndent(v, "", "  ") output,
// walking the value with a heap stack.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "internal/cryptox/cryptox.h"
#include "internal/jsonx/jsonx.h"
#include "internal/jsonx/scan.h"

namespace jsonx {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, uint32_t c) {
  out += "\\u";
  out += kHex[(c >> 12) & 15];
  out += kHex[(c >> 8) & 15];
  out += kHex[(c >> 4) & 15];
  out += kHex[c & 15];
}

bool htmlByte(unsigned char c) { return c == '<' || c == '>' || c == '&'; }

// Appends a non-ASCII sequence at s[i], fixing invalid bytes and the two
// line separators; returns the bytes consumed.
size_t appendWide(std::string& out, std::string_view s, size_t i) {
  uint32_t r;
  int len = detail::DecodeRune(s, i, &r);
  if (len == 0) {
    out += "\\ufffd";
    return 1;
  }
  if (r == 0x2028 || r == 0x2029) {
    appendUnicodeEscape(out, r);
  } else {
    out.append(s.substr(i, len));
  }
  return len;
}

// Whether an ASCII byte goes out as it is.
bool plainByte(unsigned char c, bool html) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && !(html && htmlByte(c));
}

// The end of the run of plain bytes of s from i on.
size_t plainRun(std::string_view s, size_t i, bool html) {
  while (i < s.size() && plainByte(static_cast<unsigned char>(s[i]), html)) ++i;
  return i;
}

void appendString(std::string& out, std::string_view s, bool html) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    // Long texts are mostly plain: copy each run at once.
    if (size_t end = plainRun(s, i, html); end > i) {
      out.append(s.data() + i, end - i);
      i = end;
      continue;
    }
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      i += appendWide(out, s, i);
      continue;
    }
    ++i;
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (c < 0x20 || (html && htmlByte(c))) {
      appendUnicodeEscape(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

// A string token of raw text: its escapes stay as written; the rest is
// escaped as appendString would.
void appendStringToken(std::string& out, std::string_view tok, bool html) {
  out += '"';
  std::string_view s = tok.substr(1, tok.size() - 2);
  for (size_t i = 0; i < s.size();) {
    // A valid token holds no '"' or control byte, so a plain run is one
    // without a backslash, a wide byte or an HTML byte to escape.
    if (size_t end = plainRun(s, i, html); end > i) {
      out.append(s.data() + i, end - i);
      i = end;
      continue;
    }
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '\\') {
      size_t len = s[i + 1] == 'u' ? 6 : 2;
      out.append(s.substr(i, len));
      i += len;
    } else if (c >= 0x80) {
      i += appendWide(out, s, i);
    } else {
      if (html && htmlByte(c)) {
        appendUnicodeEscape(out, c);
      } else {
        out += static_cast<char>(c);
      }
      ++i;
    }
  }
  out += '"';
}

}  // namespace

void detail::AppendFloat(std::string& out, double f) {
  char buf[64];
  double a = std::fabs(f);
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, f, exp ? std::chars_format::scientific : std::chars_format::fixed);
  size_t n = static_cast<size_t>(r.ptr - buf);
  if (exp && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];  // e-07 -> e-7
    --n;
  }
  out.append(buf, n);
}

namespace {

template <class T>
void appendInt(std::string& out, T v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void appendBase64(std::string& out, const std::vector<std::uint8_t>& b) {
  out += '"';
  out += cryptox::Base64Encode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  out += '"';
}

// Commas, line breaks and indentation between the pieces.
class Writer {
 public:
  explicit Writer(const WriteOptions& o) : indent_(o.indent), html_(o.escape_html) {}

  std::string out;

  bool html() const { return html_; }
  int depth() const { return static_cast<int>(counts_.size()); }

  // Before every value, and before every key.
  void Element() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (counts_.empty()) return;
    if (counts_.back()++ > 0) out += ',';
    if (indent_) newline(counts_.size());
  }
  void Open(char c) {
    Element();
    out += c;
    counts_.push_back(0);
  }
  void Close(char c) {
    size_t n = counts_.back();
    counts_.pop_back();
    if (n > 0 && indent_) newline(counts_.size());
    out += c;
  }
  void AfterKey() {
    out += ':';
    if (indent_) out += ' ';
    after_key_ = true;
  }

 private:
  void newline(size_t level) {
    out += '\n';
    out.append(2 * level, ' ');
  }

  bool indent_;
  bool html_;
  bool after_key_ = false;
  std::vector<size_t> counts_;
};

// Feeds raw text's tokens into the writer.
class RawEmitter {
 public:
  explicit RawEmitter(Writer& w) : w_(w) {}
  void BeginObject() { w_.Open('{'); }
  void EndObject() { w_.Close('}'); }
  void BeginArray() { w_.Open('['); }
  void EndArray() { w_.Close(']'); }
  void Key(std::string_view tok) {
    w_.Element();
    appendStringToken(w_.out, tok, w_.html());
    w_.AfterKey();
  }
  void String(std::string_view tok) {
    w_.Element();
    appendStringToken(w_.out, tok, w_.html());
  }
  void Number(std::string_view t) {
    w_.Element();
    w_.out.append(t);
  }
  void Literal(char c) {
    w_.Element();
    w_.out += c == 't' ? "true" : c == 'f' ? "false" : "null";
  }

 private:
  Writer& w_;
};

const errs::Error& tooDeep() {
  static const errs::Error e = errs::Error::New("json: unsupported value: nesting deeper than " +
                                                std::to_string(kMaxDepth) + " levels");
  return e;
}

errs::Error encodeRaw(std::string_view text, Writer& w) {
  if (text.empty()) {  // like a nil json.RawMessage
    w.Element();
    w.out += "null";
    return {};
  }
  RawEmitter emitter(w);
  // Nesting inside the raw text counts on top of where it stands.
  if (auto err = detail::Scan(text, emitter, detail::Mode::kWhole, kMaxDepth - w.depth())) {
    return errs::Error::New("json: error calling MarshalJSON for type json.RawMessage: " + err.Text());
  }
  return {};
}

template <class J>
errs::Error encodeTree(const J& root, Writer& w) {
  struct Frame {
    const J* value;
    typename J::const_iterator next;
  };
  std::vector<Frame> stack;

  auto emit = [&](const J& v) -> errs::Error {
    switch (v.type()) {
      case nlohmann::json::value_t::object:
      case nlohmann::json::value_t::array:
        if (w.depth() >= kMaxDepth) return tooDeep();
        w.Open(v.is_object() ? '{' : '[');
        stack.push_back({&v, v.cbegin()});
        return {};
      case nlohmann::json::value_t::string:
        w.Element();
        appendString(w.out, v.template get_ref<const typename J::string_t&>(), w.html());
        return {};
      case nlohmann::json::value_t::boolean:
        w.Element();
        w.out += v.template get<bool>() ? "true" : "false";
        return {};
      case nlohmann::json::value_t::null:
        w.Element();
        w.out += "null";
        return {};
      case nlohmann::json::value_t::number_integer:
        w.Element();
        appendInt(w.out, v.template get<std::int64_t>());
        return {};
      case nlohmann::json::value_t::number_unsigned:
        w.Element();
        appendInt(w.out, v.template get<std::uint64_t>());
        return {};
      case nlohmann::json::value_t::number_float: {
        double f = v.template get<double>();
        if (std::isnan(f)) return errs::Error::New("json: unsupported value: NaN");
        if (std::isinf(f)) return errs::Error::New(f > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
        w.Element();
        detail::AppendFloat(w.out, f);
        return {};
      }
      case nlohmann::json::value_t::binary:
        if (auto raw = RawText(v)) return encodeRaw(*raw, w);
        w.Element();
        appendBase64(w.out, v.get_binary());
        return {};
      default:
        return errs::Error::New("json: unsupported type: discarded value");
    }
  };

  if (auto err = emit(root)) return err;
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.value->cend()) {
      w.Close(f.value->is_object() ? '}' : ']');
      stack.pop_back();
      continue;
    }
    auto it = f.next++;  // before emit, which may grow the stack
    if (f.value->is_object()) {
      w.Element();
      appendString(w.out, it.key(), w.html());
      w.AfterKey();
    }
    if (auto err = emit(*it)) return err;
  }
  return {};
}

template <class J>
errs::Result<std::string> encode(const J& v, const WriteOptions& o) noexcept {
  try {
    Writer w(o);
    if (auto err = encodeTree(v, w)) return err;
    return std::move(w.out);
  } catch (const std::bad_alloc&) {
    return errs::Error::New("json: out of memory");
  } catch (...) {
    return errs::Error::New("json: cannot encode value");
  }
}

}  // namespace

errs::Result<std::string> Encode(const nlohmann::ordered_json& v, const WriteOptions& o) noexcept {
  return encode(v, o);
}

errs::Result<std::string> Encode(const nlohmann::json& v, const WriteOptions& o) noexcept {
  return encode(v, o);
}

}  // namespace jsonx
