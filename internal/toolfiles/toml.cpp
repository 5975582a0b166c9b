// The TOML line primitives: enough of the language to read single lines and
// tell where statements begin, without re-serialising a file.
#include "internal/toolfiles/toml.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "internal/format/format.h"
#include "internal/toolfiles/tomlsafe.h"

namespace toolfiles {

std::optional<std::string> tomlUnescape(std::string_view body) {
  std::string out;
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '\\') {
      out += body[i];
      continue;
    }
    if (++i >= body.size()) return std::nullopt;
    switch (const char e = body[i]) {
      case 'b': out += '\b'; break;
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      case 'f': out += '\f'; break;
      case 'r': out += '\r'; break;
      case 'e': out += '\x1b'; break;
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case 'u':
      case 'U': {
        const size_t n = e == 'u' ? 4 : 8;
        if (body.size() - i - 1 < n) return std::nullopt;
        uint32_t cp = 0;
        for (size_t k = 1; k <= n; ++k) {
          const char c = body[i + k];
          const int d = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
          if (d < 0) return std::nullopt;
          cp = cp * 16 + static_cast<uint32_t>(d);
        }
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
        format::AppendRune(out, cp);
        // Only n is added here; the for loop's ++i steps past the last digit.
        i += n;
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

namespace {

std::string trimmed(std::string_view s) { return std::string(format::Trim(s)); }

// The text of a basic string that starts after its opening quote, escapes
// decoded, up to its closing quote; false when none follows or an escape is
// not TOML's. With `quotes` the text is a triple-quoted string's inside and
// runs to the end.
bool basicStringText(std::string_view s, bool quotes, std::string* text) {
  size_t end = s.size();
  // Without quotes, the closing quote is found by jumping over escape pairs, so \" does not end
  // the string. Reaching the end without a closing quote returns false.
  if (!quotes) {
    end = 0;
    while (end < s.size() && s[end] != '"') end += s[end] == '\\' ? 2 : 1;
    if (end >= s.size()) return false;
  }
  std::optional<std::string> out = tomlUnescape(s.substr(0, end));
  if (!out) return false;
  *text = std::move(*out);
  return true;
}

// Any line whose first non-blank character is [ counts, whether or not the header is well formed.
bool isHeaderLine(std::string_view line) {
  std::string_view t = format::Trim(line);
  return !t.empty() && t.front() == '[';
}

bool bareKeyChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// The keys of a well-formed table header, quoted parts decoded; nothing for
// any other text.
std::optional<std::vector<std::string>> headerKeys(std::string_view t) {
  size_t i = 0;
  // An array-of-tables header [[...]] needs two closing brackets to match, a plain header one.
  const size_t open = t.substr(0, 2) == "[[" ? 2 : 1;
  i = open;
  std::vector<std::string> keys;
  auto skipSpace = [&] {
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t')) i++;
  };
  while (true) {
    skipSpace();
    if (i >= t.size()) return std::nullopt;
    std::string key;
    // The body passed on still includes the closing quote, so basicStringText finds its end there.
    // The search for that quote jumps over escaped characters.
    if (t[i] == '"') {
      size_t end = i + 1;
      while (end < t.size() && t[end] != '"') end += t[end] == '\\' ? 2 : 1;
      if (end >= t.size() || !basicStringText(t.substr(i + 1, end - i), false, &key)) return std::nullopt;
      i = end + 1;
    } else if (t[i] == '\'') {
      size_t end = t.find('\'', i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      key = std::string(t.substr(i + 1, end - i - 1));
      i = end + 1;
    } else {
      while (i < t.size() && bareKeyChar(t[i])) key += t[i++];
      // An empty bare key, as in [] or [a..b], makes the header malformed.
      if (key.empty()) return std::nullopt;
    }
    keys.push_back(key);
    skipSpace();
    if (i < t.size() && t[i] == '.') {
      i++;
      continue;
    }
    break;
  }
  // After the closing brackets only blanks or a # comment may follow.
  if (t.substr(i, open) != std::string(open, ']')) return std::nullopt;
  i += open;
  skipSpace();
  if (i < t.size() && t[i] != '#') return std::nullopt;
  return keys;
}

}  // namespace

// Returns "" for a line that is not a header, and otherwise the table's dotted name. A well-formed
// header gives its decoded keys joined by dots, and keys that are not bare are re-quoted with
// tomlString, so [ "a" . b ] gives a.b. A malformed header falls back to a rough name.
std::string tomlTable(std::string_view line) {
  std::string_view t = format::Trim(line);
  if (t.empty() || t.front() != '[') return "";
  // A well-formed header gives its dotted name; a key that is not a plain
  // word keeps its quotes, so ["a.b"] or ["model_provider's".x] never reads
  // as a table it is not.
  if (auto keys = headerKeys(t)) {
    std::string out;
    for (const std::string& key : *keys) {
      if (!out.empty()) out += '.';
      bool bare = !key.empty() && std::all_of(key.begin(), key.end(), bareKeyChar);
      out += bare ? key : tomlString(key);
    }
    return out;
  }
  // The fallback strips the comment, the outer brackets, spaces and quote marks, so "[a b" becomes
  // ab.
  t = t.substr(0, t.find('#'));
  t = format::Trim(t);
  while (!t.empty() && (t.front() == '[' || t.front() == ']')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == '[' || t.back() == ']')) t.remove_suffix(1);
  std::string out;
  for (char c : t) {
    if (c != ' ' && c != '"' && c != '\'') out += c;
  }
  return out;
}

// The key is the trimmed text before the first = sign, and a line without = gives an empty pair. A
// basic-string value is decoded, a literal-string value is taken between its quotes, and anything
// else is cut at # and trimmed. A string that will not decode or is unterminated comes back as the
// raw trimmed value text.
tomlKeyValue tomlValue(std::string_view line) {
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return {};
  tomlKeyValue kv;
  kv.key = trimmed(line.substr(0, eq));
  std::string_view v = format::Trim(line.substr(eq + 1));
  if (!v.empty() && v.front() == '"') {
    // One-line """...""" strings hold their text between the triple quotes.
    if (v.size() >= 6 && v.substr(0, 3) == "\"\"\"") {
      size_t end = v.find("\"\"\"", 3);
      if (end != std::string_view::npos) {
        if (!basicStringText(v.substr(3, end - 3), true, &kv.value)) kv.value = std::string(v);
        return kv;
      }
    }
    if (!basicStringText(v.substr(1), false, &kv.value)) kv.value = std::string(v);
    return kv;
  }
  if (!v.empty() && v.front() == '\'') {
    size_t from = v.substr(0, 3) == "'''" ? 3 : 1;
    size_t end = v.find(from == 3 ? "'''" : "'", from);
    kv.value = end == std::string_view::npos ? std::string(v) : std::string(v.substr(from, end - from));
    return kv;
  }
  kv.value = trimmed(v.substr(0, v.find('#')));
  return kv;
}

// Returns a value in its source form. For a quoted value that is the text up to and including its
// closing quote or quotes. For an unquoted value it is the text before any # comment, trimmed.
// Basic strings skip escaped characters, and an unterminated string returns all of the trimmed
// text.
std::string tomlRawValue(std::string_view text) {
  std::string_view t = format::Trim(text);
  if (t.empty()) return "";
  char q = t.front();
  if (q == '\'' || q == '"') {
    bool triple = t.size() >= 3 && t[1] == q && t[2] == q;
    for (size_t i = triple ? 3 : 1; i < t.size(); i++) {
      if (q == '"' && t[i] == '\\') {
        i++;
        continue;
      }
      if (t[i] != q) continue;
      if (!triple) return std::string(t.substr(0, i + 1));
      // For example, '''x'''' first matches three quotes at index 4, and the extra quote is
      // included, so all eight characters come back.
      if (t.substr(i, 3) == std::string(3, q)) {
        size_t end = i + 3;
        // Up to two more quotes belong to the text before the closing three.
        while (end < t.size() && end < i + 5 && t[end] == q) end++;
        return std::string(t.substr(0, end));
      }
    }
    return std::string(t);
  }
  return trimmed(t.substr(0, t.find('#')));
}

std::string tomlString(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += format::Sprintf("\\u%s", format::Sprintf("%x", 0x10000 + c).substr(1));
        } else if (c >= 0x80) {
          auto [cp, n] = format::DecodeRune(text, i);
          if (cp < 0) {
            // TOML files are UTF-8; a stray byte becomes the replacement character.
            out += "\\uFFFD";
            i++;
          } else {
            out.append(text.substr(i, n));
            i += n;
          }
          // continue skips the shared i++, because i was already moved by the byte or the rune
          // length.
          continue;
        } else {
          out += static_cast<char>(c);
        }
    }
    i++;
  }
  out += '"';
  return out;
}

// Marks whether each line begins a new statement. A line does not when it lies inside a multi-line
// string, or while brackets or braces opened on an earlier line are still open. For example, the
// lines a = [, 1, ], b = 2 give true, false, false, true. Text after # outside strings is ignored.
std::vector<bool> tomlStarts(const std::vector<std::string>& lines) {
  enum { kNone, kBasic, kLiteral } multi = kNone;
  int depth = 0;
  std::vector<bool> starts;
  starts.reserve(lines.size());
  for (const std::string& line : lines) {
    // Decided by the state the previous lines left, before this line is scanned.
    bool start = multi == kNone && depth == 0;
    starts.push_back(start);
    bool header = start && isHeaderLine(line);
    std::string_view s = line;
    size_t i = 0;
    while (i < s.size()) {
      if (multi != kNone) {
        char q = multi == kBasic ? '"' : '\'';
        // In a multi-line basic string a backslash hides the next character, so an escaped quote
        // cannot start the closing three.
        if (multi == kBasic && s[i] == '\\') {
          i += 2;
        } else if (s.substr(i, 3) == std::string(3, q)) {
          i += 3;
          // Up to two quotes right after the closing three belong to the string, so they must not
          // open a new string.
          for (int extra = 0; extra < 2 && i < s.size() && s[i] == q; extra++) i++;
          multi = kNone;
        } else {
          i++;
        }
        continue;
      }
      char c = s[i];
      if (c == '#') break;
      if (c == '"' || c == '\'') {
        if (s.substr(i, 3) == std::string(3, c)) {
          multi = c == '"' ? kBasic : kLiteral;
          i += 3;
          continue;
        }
        // A one-line string ends at the same quote on this line. If there is none it runs to the
        // end of the line, and the i++ after the loop steps past the closing quote.
        for (i++; i < s.size() && s[i] != c; i++) {
          if (c == '"' && s[i] == '\\') i++;
        }
        i++;
        continue;
      }
      // Brackets on a header line are skipped, so [table] and [[array]] leave the depth unchanged.
      if (!header) {
        if (c == '[' || c == '{') depth++;
        else if ((c == ']' || c == '}') && depth > 0) depth--;
      }
      i++;
    }
  }
  return starts;
}

namespace {

// A parsed config.toml without the values the program owns: the top-level
// "model_provider" and "model" and the table model_providers.tolvane.
toml::table withoutOwned(toml::table t) {
  t.erase("model_provider");
  t.erase("model");
  if (toml::table* providers = t["model_providers"].as_table()) {
    providers->erase("tolvane");
    if (providers->empty()) t.erase("model_providers");
  }
  return t;
}

// The table with only `key` left.
toml::table only(toml::table t, std::string_view key) {
  // All the other keys are gathered before any is erased, so the table is not changed while it is
  // being iterated.
  std::vector<std::string> others;
  for (const auto& [k, v] : t) {
    if (k.str() != key) others.emplace_back(k.str());
  }
  for (const std::string& k : others) t.erase(k);
  return t;
}

// The first top-level key whose value differs between the two tables.
std::string firstChange(const toml::table& a, const toml::table& b) {
  // Returns "" when the tables are equal. Otherwise it returns the first key, in a's order, whose
  // single-key tables differ, which also covers a key missing from b. Only after all of a's keys
  // match is the first key that exists only in b returned.
  if (a == b) return "";
  for (const auto& [key, value] : a) {
    if (only(a, key.str()) != only(b, key.str())) return std::string(key.str());
  }
  for (const auto& [key, value] : b) {
    if (!a.contains(key.str())) return std::string(key.str());
  }
  return "";
}

}  // namespace

// When the old text does not parse, nothing is checked. Otherwise the new text must parse, and
// every top-level entry except the owned ones must stay the same. An empty error means the edit
// may go ahead.
errs::Error codexCheckEdit(std::string_view before, std::string_view after) {
  TOMLParsed old = tomlParse(before);
  if (!old.table) return {};
  TOMLParsed now = tomlParse(after);
  if (!now.table) {
    return errs::Errorf(
        "config.toml would no longer be valid TOML after the change (line %d: %s); nothing "
        "was changed, fix the file by hand and run setup again",
        now.line, now.error);
  }
  // The owned entries are removed from both sides before the comparison. So changes to model,
  // model_provider or the program's provider table pass, while any other difference names its key
  // in the refusal.
  if (std::string key = firstChange(withoutOwned(*old.table), withoutOwned(*now.table)); !key.empty()) {
    return errs::Errorf(
        "config.toml: the change would also alter %q, which is not tolvane's (an array of tables "
        "[[model_providers]]?); nothing was changed, fix the file by hand and run setup again",
        key);
  }
  return {};
}

}  // namespace toolfiles
