#include "input-helper/plist.h"

#include <cstdint>

#include "input-helper/text.h"

namespace input {
namespace {

// A small cursor over XML text: enough of XML for property lists (tags,
// text with the five entities and character references, comments, the
// declaration and the document type).
class Xml {
 public:
  explicit Xml(std::string_view t) : t_(t) {}

  // Skips white space, comments, declarations and processing instructions.
  void skipMisc() {
    for (;;) {
      while (i_ < t_.size() && isSpace(t_[i_])) i_++;
      if (starts("<!--")) {
        size_t e = t_.find("-->", i_ + 4);
        i_ = e == std::string_view::npos ? t_.size() : e + 3;
      } else if (starts("<?") || starts("<!")) {
        size_t e = t_.find('>', i_);
        i_ = e == std::string_view::npos ? t_.size() : e + 1;
      } else {
        return;
      }
    }
  }

  // Reads "<name ...>" or "<name/>"; false when the next thing is no
  // opening tag.
  bool open(std::string& name, bool& empty) {
    skipMisc();
    if (i_ >= t_.size() || t_[i_] != '<' || starts("</")) return false;
    size_t e = t_.find('>', i_);
    if (e == std::string_view::npos) return false;
    std::string_view tag = t_.substr(i_ + 1, e - i_ - 1);
    empty = !tag.empty() && tag.back() == '/';
    if (empty) tag.remove_suffix(1);
    size_t n = 0;
    while (n < tag.size() && !isSpace(tag[n])) n++;
    name = std::string(tag.substr(0, n));
    i_ = e + 1;
    return !name.empty();
  }

  bool close(std::string_view name) {
    skipMisc();
    std::string want = "</" + std::string(name);
    if (!starts(want)) return false;
    size_t e = t_.find('>', i_);
    if (e == std::string_view::npos) return false;
    i_ = e + 1;
    return true;
  }

  // Text up to the next tag, entities decoded.
  std::optional<std::string> text() {
    size_t e = t_.find('<', i_);
    if (e == std::string_view::npos) return std::nullopt;
    std::string_view raw = t_.substr(i_, e - i_);
    i_ = e;
    return decode(raw);
  }

  // Skips one whole element whose opening tag has been read.
  bool skipBody(const std::string& name) {
    int depth = 1;
    while (depth > 0) {
      size_t lt = t_.find('<', i_);
      if (lt == std::string_view::npos) return false;
      i_ = lt;
      if (starts("<!--") || starts("<?") || starts("<!")) {
        skipMisc();
        continue;
      }
      bool closing = starts("</");
      size_t gt = t_.find('>', i_);
      if (gt == std::string_view::npos) return false;
      bool selfClosing = t_[gt - 1] == '/';
      i_ = gt + 1;
      if (closing) {
        depth--;
      } else if (!selfClosing) {
        depth++;
      }
    }
    (void)name;
    return true;
  }

 private:
  static bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  bool starts(std::string_view s) const { return t_.substr(i_, s.size()) == s; }

  static std::optional<std::string> decode(std::string_view raw) {
    std::string out;
    for (size_t i = 0; i < raw.size(); i++) {
      if (raw[i] != '&') {
        out += raw[i];
        continue;
      }
      size_t semi = raw.find(';', i);
      if (semi == std::string_view::npos) return std::nullopt;
      std::string_view ent = raw.substr(i + 1, semi - i - 1);
      if (ent == "amp") {
        out += '&';
      } else if (ent == "lt") {
        out += '<';
      } else if (ent == "gt") {
        out += '>';
      } else if (ent == "quot") {
        out += '"';
      } else if (ent == "apos") {
        out += '\'';
      } else if (ent.size() > 1 && ent[0] == '#') {
        bool hex = ent[1] == 'x';
        uint32_t cp = 0;
        std::string_view digits = ent.substr(hex ? 2 : 1);
        if (digits.empty() || digits.size() > 6) return std::nullopt;
        for (char c : digits) {
          int d = c >= '0' && c <= '9' ? c - '0'
                  : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                : -1;
          if (d < 0) return std::nullopt;
          cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(d);
        }
        if (cp > 0x10FFFF) return std::nullopt;
        AppendUtf8(out, static_cast<long>(cp));
      } else {
        return std::nullopt;
      }
      i = semi;
    }
    return out;
  }

  std::string_view t_;
  size_t i_ = 0;
};

}  // namespace

std::optional<PlistDict> ParsePlistXml(std::string_view text) {
  Xml x(text);
  std::string name;
  bool empty = false;
  if (!x.open(name, empty) || name != "plist" || empty) return std::nullopt;
  if (!x.open(name, empty) || name != "dict") return std::nullopt;
  PlistDict out;
  if (empty) return out;
  for (;;) {
    if (x.close("dict")) return out;
    if (!x.open(name, empty) || name != "key") return std::nullopt;
    std::optional<std::string> key = empty ? std::string() : x.text();
    if (!key || (!empty && !x.close("key"))) return std::nullopt;
    if (!x.open(name, empty)) return std::nullopt;
    PlistEntry entry;
    if (name == "string") {
      std::optional<std::string> v = empty ? std::string() : x.text();
      if (!v || (!empty && !x.close("string"))) return std::nullopt;
      entry.isText = true;
      entry.text = *v;
    } else if (!empty && !x.skipBody(name)) {
      return std::nullopt;
    }
    out[*key] = entry;
  }
}

std::optional<PlistDict> ParseStringsFile(std::string_view t) {
  PlistDict out;
  size_t i = 0;
  auto skip = [&] {
    for (;;) {
      while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) i++;
      if (t.substr(i, 2) == "/*") {
        size_t e = t.find("*/", i + 2);
        i = e == std::string_view::npos ? t.size() : e + 2;
      } else if (t.substr(i, 2) == "//") {
        size_t e = t.find('\n', i);
        i = e == std::string_view::npos ? t.size() : e + 1;
      } else {
        return;
      }
    }
  };
  auto quoted = [&]() -> std::optional<std::string> {
    if (i >= t.size() || t[i] != '"') return std::nullopt;
    std::string s;
    for (i++; i < t.size(); i++) {
      char c = t[i];
      if (c == '"') {
        i++;
        return s;
      }
      if (c == '\\' && i + 1 < t.size()) {
        char n = t[++i];
        s += n == 'n' ? '\n' : n == 't' ? '\t' : n;
      } else {
        s += c;
      }
    }
    return std::nullopt;
  };
  for (;;) {
    skip();
    if (i >= t.size()) return out;
    auto key = quoted();
    skip();
    if (!key || i >= t.size() || t[i] != '=') return std::nullopt;
    i++;
    skip();
    auto value = quoted();
    skip();
    if (!value || i >= t.size() || t[i] != ';') return std::nullopt;
    i++;
    out[*key] = PlistEntry{true, *value};
  }
}

}  // namespace input
