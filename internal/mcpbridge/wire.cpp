/*
 * Reads JSON-RPC lines without building a document tree. A Lexer cuts the text into tokens that
 * are views into the input. Walk checks the grammar and hands each token, with its depth, to a
 * callback, and ForMembers, Decode, Compact and LeadingID are such callbacks. Since tokens are
 * never rewritten, raw values and compacted text keep the peer's exact bytes. Id comparison and
 * ClientToken instead parse with jsonx, so ids equal in value meet whatever their spelling.
 */
#include "internal/mcpbridge/wire.h"

#include <charconv>
#include <functional>
#include <vector>

#include "internal/format/format.h"
#include "internal/jsonx/jsonx.h"

namespace mcpbridge {
namespace {

enum class Tok {
  kBeginObject,
  kEndObject,
  kBeginArray,
  kEndArray,
  kColon,
  kComma,
  kString,
  kNumber,
  kLiteral,  // true, false, null
  kEnd,      // no more text
  kBad,      // not JSON, or cut off inside a token
};

bool Space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// Bounds-checked, so number scanning can probe one past the end without a separate size test.
bool Digit(const std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }
bool Hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Splits JSON text into tokens; each token's text is a view into the input.
struct Lexer {
  std::string_view s;
  size_t i = 0;

  // On kBad the index has not moved, so `text` comes back empty; Walk stops on it anyway.
  Tok Next(std::string_view* text) {
    while (i < s.size() && Space(s[i])) ++i;
    if (i >= s.size()) return Tok::kEnd;
    const size_t start = i;
    Tok t = Token();
    *text = s.substr(start, i - start);
    return t;
  }

 private:
  // Any other first character goes to Number, which returns kBad unless it finds a minus sign or a
  // digit.
  Tok Token() {
    switch (s[i]) {
      case '{': ++i; return Tok::kBeginObject;
      case '}': ++i; return Tok::kEndObject;
      case '[': ++i; return Tok::kBeginArray;
      case ']': ++i; return Tok::kEndArray;
      case ':': ++i; return Tok::kColon;
      case ',': ++i; return Tok::kComma;
      case '"': return String();
      case 't': return Word("true");
      case 'f': return Word("false");
      case 'n': return Word("null");
      default: return Number();
    }
  }

  // Only the word itself is checked: "truex" lexes as true, and the following "x" then lexes as
  // kBad.
  Tok Word(std::string_view w) {
    if (s.substr(i, w.size()) != w) return Tok::kBad;
    i += w.size();
    return Tok::kLiteral;
  }

  // Scans from just after the opening quote and moves `i` only on success. A string cut off before
  // its closing quote is kBad. Raw control bytes below 0x20 are kBad, since JSON requires them to
  // be escaped.
  Tok String() {
    size_t j = i + 1;
    while (j < s.size()) {
      const auto c = static_cast<unsigned char>(s[j]);
      if (c == '"') {
        i = j + 1;
        return Tok::kString;
      }
      if (c < 0x20) return Tok::kBad;
      if (c != '\\') {
        ++j;
        continue;
      }
      if (++j >= s.size()) return Tok::kBad;
      const char e = s[j];
      if (e == 'u') {
        for (int k = 1; k <= 4; ++k) {
          if (j + k >= s.size() || !Hex(s[j + k])) return Tok::kBad;
        }
        j += 5;
      } else if (std::string_view("\"\\/bfnrt").find(e) != std::string_view::npos) {
        ++j;
      } else {
        return Tok::kBad;
      }
    }
    return Tok::kBad;
  }

  // Follows the JSON number grammar: an optional minus, then either a single 0 or digits without a
  // leading zero, an optional fraction, and an optional exponent. In "01" the 0 ends the number
  // and "1" lexes as a second number, which Walk rejects. "1." and "-" are kBad.
  Tok Number() {
    size_t j = i;
    if (s[j] == '-') ++j;
    if (!Digit(s, j)) return Tok::kBad;
    if (s[j] == '0') {
      ++j;
    } else {
      while (Digit(s, j)) ++j;
    }
    if (j < s.size() && s[j] == '.') {
      ++j;
      if (!Digit(s, j)) return Tok::kBad;
      while (Digit(s, j)) ++j;
    }
    if (j < s.size() && (s[j] == 'e' || s[j] == 'E')) {
      ++j;
      if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
      if (!Digit(s, j)) return Tok::kBad;
      while (Digit(s, j)) ++j;
    }
    i = j;
    return Tok::kNumber;
  }
};

// kShort: the text ended before the value was complete, including empty text. kStopped: the
// callback returned false.
enum class Walked { kWhole, kBad, kShort, kStopped };

// As deep as the rest of the program reads JSON.
constexpr size_t kMaxDepth = jsonx::kMaxDepth;

// Walks one JSON value token by token, checking its grammar, and hands
// each token to `f`(token, text, depth) with depth the nesting level the
// token sits at (a container's brackets sit at its parent's level, the
// members of a top-level object at 1). `f` returns false to stop. kWhole:
// one valid value and nothing but white space after it.
template <class F>
Walked Walk(std::string_view s, F&& f) {
  enum Want { kValue, kKeyOrEnd, kKey, kColon, kCommaOrEndObj, kValueOrEndArr, kCommaOrEndArr, kDone };
  Lexer lx{s};
  // Holds the open containers as '{' or '['; its size is the depth.
  std::vector<char> stack;
  Want want = kValue;
  // What follows a finished value depends on the enclosing container; at top level only the end of
  // text may follow.
  auto after_value = [&] {
    if (stack.empty()) {
      want = kDone;
    } else {
      want = stack.back() == '{' ? kCommaOrEndObj : kCommaOrEndArr;
    }
  };
  for (;;) {
    std::string_view text;
    const Tok t = lx.Next(&text);
    if (t == Tok::kEnd) return want == kDone ? Walked::kWhole : Walked::kShort;
    if (t == Tok::kBad) return Walked::kBad;
    // Closing tokens recompute depth after the pop, so a container's brackets are both reported at
    // the parent's level.
    size_t depth = stack.size();
    switch (want) {
      // Any token after a complete value makes the walk bad, e.g. the second object in "{} {}".
      case kDone:
        return Walked::kBad;
      // ']' is allowed only directly after '['. After a comma the state is kValue, so "[1,]"
      // fails.
      case kValueOrEndArr:
        if (t == Tok::kEndArray) {
          stack.pop_back();
          depth = stack.size();
          if (!f(t, text, depth)) return Walked::kStopped;
          after_value();
          continue;
        }
        [[fallthrough]];
      case kValue:
        if (t == Tok::kBeginObject || t == Tok::kBeginArray) {
          // Opening a container past kMaxDepth levels is kBad, not a stop.
          if (stack.size() >= kMaxDepth) return Walked::kBad;
          if (!f(t, text, depth)) return Walked::kStopped;
          stack.push_back(t == Tok::kBeginObject ? '{' : '[');
          want = t == Tok::kBeginObject ? kKeyOrEnd : kValueOrEndArr;
          continue;
        }
        if (t != Tok::kString && t != Tok::kNumber && t != Tok::kLiteral) return Walked::kBad;
        if (!f(t, text, depth)) return Walked::kStopped;
        after_value();
        continue;
      case kKeyOrEnd:
      case kKey:
        // kKey, the state after a comma, refuses '}', so {"a":1,} fails.
        if (t == Tok::kEndObject && want == kKeyOrEnd) {
          stack.pop_back();
          if (!f(t, text, stack.size())) return Walked::kStopped;
          after_value();
          continue;
        }
        if (t != Tok::kString) return Walked::kBad;
        if (!f(t, text, depth)) return Walked::kStopped;
        want = kColon;
        continue;
      case kColon:
        if (t != Tok::kColon) return Walked::kBad;
        if (!f(t, text, depth)) return Walked::kStopped;
        want = kValue;
        continue;
      case kCommaOrEndObj:
      case kCommaOrEndArr: {
        const Tok end = want == kCommaOrEndObj ? Tok::kEndObject : Tok::kEndArray;
        if (t == Tok::kComma) {
          if (!f(t, text, depth)) return Walked::kStopped;
          want = want == kCommaOrEndObj ? kKey : kValue;
          continue;
        }
        if (t != end) return Walked::kBad;
        stack.pop_back();
        if (!f(t, text, stack.size())) return Walked::kStopped;
        after_value();
        continue;
      }
    }
  }
}

// The printed form of a decoded id: its kind and its value.
std::optional<std::string> ValueKey(std::string_view raw) {
  auto [v, err] = jsonx::Parse(raw);
  if (err) return std::nullopt;
  if (jsonx::IsNumber(v)) {
    auto d = jsonx::NumberValue(v);
    if (!d) return "number:" + std::string(raw);
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, *d);
    return "number:" + std::string(buf, r.ptr);
  }
  if (v.is_string()) return "string:" + v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? std::string("bool:true") : std::string("bool:false");
  if (v.is_null()) return std::string("null:");
  auto [text, eerr] = jsonx::Encode(v);
  return std::string(v.is_object() ? "object:" : "array:") + text;
}

}  // namespace

std::string StringValue(std::string_view token) {
  // Without a backslash, the bytes between the quotes are the value. Otherwise jsonx resolves the
  // escapes, and a failure gives an empty string.
  if (token.size() >= 2 && token.find('\\') == std::string_view::npos) {
    return std::string(token.substr(1, token.size() - 2));
  }
  auto [v, err] = jsonx::Parse(token);
  return !err && v.is_string() ? v.get<std::string>() : std::string();
}

bool ForMembers(std::string_view text,
                const std::function<void(const std::string& name, std::string_view raw)>& f) {
  // Set only when the top-level value opens with '{'. A whole array or scalar still returns false.
  bool object = false;
  std::string_view key;
  bool in_value = false;            // past a member's colon
  const char* container = nullptr;  // where a container value opened
  Walked w = Walk(text, [&](Tok t, std::string_view tok, size_t depth) {
    // Depth 0 holds only the outer brackets, or a top-level scalar.
    if (depth == 0) {
      if (t == Tok::kBeginObject) object = true;
      return true;
    }
    if (depth != 1) return true;
    // Before the colon, the last string seen at level 1 is the member name.
    if (!in_value) {
      if (t == Tok::kString) key = tok;
      if (t == Tok::kColon) in_value = true;
      return true;
    }
    // A container value's brackets are reported at depth 1 and its contents deeper. Its raw text
    // therefore runs from the opening bracket to the end of the closing one, inner white space
    // included.
    if (t == Tok::kBeginObject || t == Tok::kBeginArray) {
      container = tok.data();
      return true;
    }
    std::string_view raw = tok;
    if (container != nullptr) {
      raw = std::string_view(container, static_cast<size_t>(tok.data() + tok.size() - container));
    }
    // `f` runs while the walk is still going, so it may see members of text for which ForMembers
    // ends up returning false.
    f(StringValue(key), raw);
    in_value = false;
    container = nullptr;
    return true;
  });
  return w == Walked::kWhole && object;
}

std::optional<Message> Decode(std::string_view text) {
  Message m;
  bool bad = false;
  bool ok = ForMembers(text, [&](const std::string& name, std::string_view raw) {
    // Exact match or ASCII case-folded match. Because each later member overwrites the field
    // again, the last match wins.
    auto is = [&](std::string_view want) { return name == want || format::EqualFold(name, want); };
    auto text_of = [&](std::string& out) {
      // A null leaves the field empty. Any non-string value, e.g. {"method":5}, makes Decode fail.
      if (raw == "null") return;
      if (raw[0] != '"') {
        bad = true;
        return;
      }
      out = StringValue(raw);
    };
    if (is("jsonrpc")) {
      text_of(m.jsonrpc);
    } else if (is("method")) {
      text_of(m.method);
    } else if (is("id")) {
      // Kept as raw text, so 1.0 stays "1.0".
      m.id = std::string(raw);
    } else if (is("params")) {
      // These are views into `text` and are only valid while its storage lives.
      m.params = raw;
    } else if (is("result")) {
      m.result = raw;
    } else if (is("error")) {
      m.error = raw;
    }
  });
  if (!ok || bad) return std::nullopt;
  return m;
}

std::optional<std::string> Compact(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // White space is never a token, so appending every token drops it and leaves all other bytes
  // untouched.
  Walked w = Walk(text, [&](Tok, std::string_view tok, size_t) {
    out.append(tok);
    return true;
  });
  if (w != Walked::kWhole) return std::nullopt;
  return out;
}

std::optional<std::string> LeadingID(std::string_view text) {
  std::optional<std::string> id;
  bool first = true;
  bool is_id = false;     // the member being read is named "id"
  bool want_key = false;  // the next string at level 1 is a name
  // The walk's result is ignored, so an id found before a cut-off or a bad token is still
  // returned.
  Walk(text, [&](Tok t, std::string_view tok, size_t depth) {
    if (first) {
      first = false;
      if (t != Tok::kBeginObject) return false;
      want_key = true;
      return true;
    }
    if (depth != 1) return true;
    // At level 1, a comma means the next string is a member name, not a value.
    if (t == Tok::kComma) {
      want_key = true;
      return true;
    }
    if (t == Tok::kColon) return true;
    if (want_key && t == Tok::kString) {
      want_key = false;
      is_id = StringValue(tok) == "id";
      return true;
    }
    // Closing brackets at level 1 belong to a container value and are passed over.
    if (!is_id || t == Tok::kEndObject || t == Tok::kEndArray) return true;
    if (t == Tok::kString || t == Tok::kNumber) {
      id = std::string(tok);
      return false;
    }
    // A null, true or false id ends the scan with no id, even if a later "id" member follows.
    if (t == Tok::kLiteral) return false;
    // For {"id":{"n":1},"id":2} the object is skipped, the second "id" is read as a name, and 2 is
    // returned.
    is_id = false;  // an object or array: passed over, the scan goes on
    return true;
  });
  return id;
}

// Text that does not decode is used as its own key.
std::string IDKey(std::string_view raw) {
  auto key = ValueKey(raw);
  return key ? *key : std::string(raw);
}

bool SameID(std::string_view a, std::string_view b) {
  auto ka = ValueKey(a);
  auto kb = ValueKey(b);
  return ka && kb && *ka == *kb;
}

bool IsAnswerTo(std::string_view text, std::string_view id) {
  if (id.empty()) return false;
  auto m = Decode(text);
  // A message carrying a method is never an answer, and neither is one with neither a result nor
  // an error.
  if (!m || !m->method.empty() || (m->result.empty() && m->error.empty())) return false;
  return SameID(m->id, id);
}

std::string ClientToken(std::string_view params) {
  std::string name, version;
  // If the name or the version holds anything but a string or null, both are dropped: a numeric
  // name gives an empty token.
  if (auto [v, err] = jsonx::Parse(params); !err && v.is_object()) {
    auto info = v.find("clientInfo");
    if (info != v.end() && info->is_object()) {
      auto n = info->find("name");
      auto ver = info->find("version");
      bool ok = (n == info->end() || n->is_string() || n->is_null()) &&
                (ver == info->end() || ver->is_string() || ver->is_null());
      if (ok) {
        if (n != info->end() && n->is_string()) name = n->get<std::string>();
        if (ver != info->end() && ver->is_string()) version = ver->get<std::string>();
      }
    }
  }
  // Keeps only ASCII letters, digits and ".", "-", "_", and stops after 64 kept bytes. "a/b (c)"
  // becomes "abc". The bytes of non-ASCII characters are dropped, so "ü" gives an empty token.
  auto clean = [](const std::string& s) {
    std::string out;
    for (char c : s) {
      bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '-' || c == '_';
      if (keep) out += c;
      if (out.size() == 64) break;
    }
    return out;
  };
  name = clean(name);
  version = clean(version);
  if (name.empty()) return "";
  return version.empty() ? name : name + "/" + version;
}

}  // namespace mcpbridge
