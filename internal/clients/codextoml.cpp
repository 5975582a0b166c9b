#include "internal/clients/codextoml.h"

#include <algorithm>
#include <array>
#include <optional>
#include <cstdint>

#include "internal/clients/tomlsafe.h"
#include "internal/format/format.h"

namespace clients {

namespace {

constexpr std::string_view kOurTable = "model_providers.tolvane";
constexpr std::array<std::string_view, 2> kRecordedKeys = {"model_provider", "model"};

std::string trimmed(std::string_view s) { return std::string(format::Trim(s)); }

uint32_t hexValue(std::string_view h, bool* ok) {
  uint32_t v = 0;
  for (char c : h) {
    v <<= 4;
    if (c >= '0' && c <= '9') v |= c - '0';
    else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
    else *ok = false;
  }
  return v;
}

// The text of a basic string that starts after its opening quote, escapes
// decoded, up to its closing quote; false when none follows. With `quotes`
// the text is a triple-quoted string's inside and runs to the end.
bool basicStringText(std::string_view s, bool quotes, std::string* text) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '"' && !quotes) {
      *text = out;
      return true;
    }
    if (c != '\\' || i + 1 >= s.size()) {
      out += c;
      continue;
    }
    char e = s[++i];
    switch (e) {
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
        size_t n = e == 'u' ? 4 : 8;
        bool ok = i + n < s.size();
        uint32_t v = ok ? hexValue(s.substr(i + 1, n), &ok) : 0;
        if (!ok) {
          out += '\\';
          out += e;
          break;
        }
        format::AppendRune(out, v);
        i += n;
        break;
      }
      default:
        out += '\\';
        out += e;
    }
  }
  *text = out;
  return quotes;
}

bool isHeaderLine(std::string_view line) {
  std::string_view t = format::Trim(line);
  return !t.empty() && t.front() == '[';
}

// Where each line sits: the index of the first table header, and per line
// the name of the table it belongs to.
struct Layout {
  std::vector<bool> starts;
  std::vector<std::string> table;
  size_t firstHeader = 0;
  bool ourTable = false;  // some table is the program's
};

Layout layoutOf(const std::vector<std::string>& lines) {
  Layout l;
  l.starts = tomlStarts(lines);
  l.table.resize(lines.size());
  l.firstHeader = lines.size();
  std::string current;
  for (size_t i = 0; i < lines.size(); i++) {
    if (l.starts[i] && isHeaderLine(lines[i])) {
      if (l.firstHeader == lines.size()) l.firstHeader = i;
      current = tomlTable(lines[i]);
      if (codexOurTable(current)) l.ourTable = true;
    }
    l.table[i] = current;
  }
  return l;
}

// "\r\n" when the file's first line ends so; our own lines follow it.
std::string eolOf(std::string_view text) {
  size_t nl = text.find('\n');
  return nl != std::string_view::npos && nl > 0 && text[nl - 1] == '\r' ? "\r\n" : "\n";
}

// The line feed to put after a line: a line still carrying its carriage
// return needs only "\n".
std::string_view endOf(std::string_view line, std::string_view eol) {
  return !line.empty() && line.back() == '\r' ? std::string_view("\n") : eol;
}

void trimTrailingNewlines(std::string& s) {
  while (!s.empty() && s.back() == '\n') {
    s.pop_back();
    if (!s.empty() && s.back() == '\r') s.pop_back();
  }
}

std::string withEol(std::string_view text, std::string_view eol) {
  if (eol == "\n") return std::string(text);
  std::string out;
  for (char c : text) {
    if (c == '\n') out += eol;
    else out += c;
  }
  return out;
}

std::string providerTable(const Setup& s, std::string_view markers) {
  std::string base = tomlString(s.Gateway + "/v1");
  if (!s.CodexPlanKey.empty()) {
    return format::Sprintf(
        "[model_providers.%s]\nname = \"tolvane\"\nbase_url = %s\nwire_api = \"responses\"\n"
        "requires_openai_auth = true\nhttp_headers = { %s = %s }\n%s\n%s",
        "tolvane", base, tomlString("x-tolvane-api-key"), tomlString(s.CodexPlanKey),
        kCodexPlanMarker, markers);
  }
  std::string command = s.TokenCommand.empty() ? "" : s.TokenCommand[0];
  std::vector<std::string> args;
  for (size_t i = 1; i < s.TokenCommand.size(); i++) args.push_back(tomlString(s.TokenCommand[i]));
  return format::Sprintf(
      "[model_providers.%s]\nname = \"tolvane\"\nbase_url = %s\nwire_api = \"responses\"\n%s\n"
      "[model_providers.%s.auth]\ncommand = %s\nargs = [%s]\nrefresh_interval_ms = 300000\n"
      "timeout_ms = 15000\n",
      "tolvane", base, markers, "tolvane", tomlString(command), format::JoinWords(args, ", "));
}

}  // namespace

namespace {

bool bareKeyChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// The keys of a well-formed table header, quoted parts decoded; nothing for
// any other text.
std::optional<std::vector<std::string>> headerKeys(std::string_view t) {
  size_t i = 0;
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
  if (t.substr(i, open) != std::string(open, ']')) return std::nullopt;
  i += open;
  skipSpace();
  if (i < t.size() && t[i] != '#') return std::nullopt;
  return keys;
}

}  // namespace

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
      if (end != std::string_view::npos && basicStringText(v.substr(3, end - 3), true, &kv.value)) {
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

std::vector<bool> tomlStarts(const std::vector<std::string>& lines) {
  enum { kNone, kBasic, kLiteral } multi = kNone;
  int depth = 0;
  std::vector<bool> starts;
  starts.reserve(lines.size());
  for (const std::string& line : lines) {
    bool start = multi == kNone && depth == 0;
    starts.push_back(start);
    bool header = start && isHeaderLine(line);
    std::string_view s = line;
    size_t i = 0;
    while (i < s.size()) {
      if (multi != kNone) {
        char q = multi == kBasic ? '"' : '\'';
        if (multi == kBasic && s[i] == '\\') {
          i += 2;
        } else if (s.substr(i, 3) == std::string(3, q)) {
          i += 3;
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
        for (i++; i < s.size() && s[i] != c; i++) {
          if (c == '"' && s[i] == '\\') i++;
        }
        i++;
        continue;
      }
      if (!header) {
        if (c == '[' || c == '{') depth++;
        else if ((c == ']' || c == '}') && depth > 0) depth--;
      }
      i++;
    }
  }
  return starts;
}

codexTopValue codexTop(const std::vector<std::string>& lines, std::string_view key) {
  std::vector<bool> starts = tomlStarts(lines);
  for (size_t i = 0; i < lines.size(); i++) {
    if (!starts[i]) continue;
    if (isHeaderLine(lines[i])) break;
    if (tomlValue(format::Trim(lines[i])).key != key) continue;
    codexTopValue v;
    v.found = true;
    v.raw = tomlRawValue(std::string_view(lines[i]).substr(lines[i].find('=') + 1));
    v.multiline = i + 1 < lines.size() && !starts[i + 1];
    return v;
  }
  return {};
}

std::map<std::string, std::string> codexMarkers(const std::vector<std::string>& lines,
                                                std::string_view prefix) {
  Layout l = layoutOf(lines);
  std::map<std::string, std::string> out;
  for (size_t i = l.firstHeader; i < lines.size(); i++) {
    if (!l.starts[i] || !codexOurTable(l.table[i])) continue;
    std::string t = trimmed(lines[i]);
    if (!format::HasPrefix(t, prefix)) continue;
    std::string rest = t.substr(prefix.size());
    size_t sp = rest.find(' ');
    std::string key = rest.substr(0, sp);
    std::string value = sp == std::string::npos ? "" : rest.substr(sp + 1);
    out[key] = value == "none" ? "" : value;
  }
  return out;
}

bool codexOurTable(std::string_view name) {
  return name == kOurTable ||
         (format::HasPrefix(name, kOurTable) && name.size() > kOurTable.size() &&
          name[kOurTable.size()] == '.');
}

errs::Result<std::string> codexConfig(std::string_view text, const Setup& setup) {
  const std::string eol = eolOf(text);
  std::string body(text);
  trimTrailingNewlines(body);
  std::vector<std::string> lines = format::Split(body, "\n");
  Layout l = layoutOf(lines);

  auto prior = codexMarkers(lines, kCodexPriorMarker);
  auto set = codexMarkers(lines, kCodexSetMarker);
  const bool withModel = !setup.DefaultModel.empty();
  for (std::string_view key : kRecordedKeys) {
    if (prior.count(std::string(key))) continue;
    if (l.ourTable && prior.empty()) continue;
    if (key == "model" && !withModel) continue;
    codexTopValue top = codexTop(lines, key);
    if (top.multiline) {
      return {"", errs::Errorf("config.toml: the value of %s spans several lines; write it on "
                               "one line and run setup again",
                               key)};
    }
    prior[std::string(key)] = top.found ? top.raw : "";
  }
  if (withModel) set["model"] = tomlString(setup.DefaultModel);

  // The person's top-level lines, without the keys the program sets; a
  // statement's continuation lines go with it.
  std::vector<std::string> top, before, after;
  bool dropping = false;
  for (size_t i = 0; i < l.firstHeader; i++) {
    if (l.starts[i]) {
      std::string key = tomlValue(format::Trim(lines[i])).key;
      dropping = key == "model_provider" || (withModel && key == "model");
    }
    if (!dropping) top.push_back(lines[i]);
  }
  bool seenOurs = false;
  for (size_t i = l.firstHeader; i < lines.size(); i++) {
    if (codexOurTable(l.table[i])) {
      seenOurs = true;
      continue;
    }
    (seenOurs ? after : before).push_back(lines[i]);
  }

  std::string markers;
  for (std::string_view key : kRecordedKeys) {
    auto it = prior.find(std::string(key));
    if (it == prior.end()) continue;
    markers += format::Sprintf("%s%s %s\n", kCodexPriorMarker, key,
                               it->second.empty() ? "none" : it->second);
  }
  if (auto it = set.find("model"); it != set.end()) {
    markers += format::Sprintf("%smodel %s\n", kCodexSetMarker, it->second);
  }
  const std::string table = withEol(providerTable(setup, markers), eol);

  std::string out = "model_provider = " + tomlString("tolvane") + eol;
  if (withModel) out += "model = " + tomlString(setup.DefaultModel) + eol;
  auto put = [&](const std::vector<std::string>& group) {
    for (const std::string& line : group) out += line + std::string(endOf(line, eol));
  };
  put(top);
  if (seenOurs) {
    put(before);
    out += table + eol;
    put(after);
    trimTrailingNewlines(out);
    out += eol;
  } else {
    put(before);
    trimTrailingNewlines(out);
    out += eol + eol + table;
  }
  return {out, {}};
}

namespace {

// Whether the lines hold the program's settings: its token command in the
// ".auth" table, or the plan marker in the provider table.
bool codexIsOurs(const std::vector<std::string>& lines, const Layout& l) {
  for (size_t i = l.firstHeader; i < lines.size(); i++) {
    if (!l.starts[i]) continue;
    if (l.table[i] == std::string(kOurTable) + ".auth") {
      tomlKeyValue kv = tomlValue(format::Trim(lines[i]));
      if (kv.key == "command" && ourCommand(kv.value + " token")) return true;
    } else if (l.table[i] == kOurTable && format::Trim(lines[i]) == kCodexPlanMarker) {
      return true;
    }
  }
  return false;
}

}  // namespace

codexRemoval codexWithout(std::string_view text) {
  const std::string eol = eolOf(text);
  std::vector<std::string> lines = format::Split(text, "\n");
  Layout l = layoutOf(lines);
  if (!codexIsOurs(lines, l)) return {std::string(text), false};
  auto prior = codexMarkers(lines, kCodexPriorMarker);
  auto set = codexMarkers(lines, kCodexSetMarker);

  std::string out;
  auto keep = [&](const std::string& line) { out += line + "\n"; };
  for (size_t i = 0; i < lines.size(); i++) {
    const std::string& line = lines[i];
    if (i >= l.firstHeader) {
      if (!codexOurTable(l.table[i])) keep(line);
      continue;
    }
    if (!l.starts[i]) {
      keep(line);
      continue;
    }
    tomlKeyValue kv = tomlValue(format::Trim(line));
    bool ours = kv.value == "tolvane";
    if (kv.key == "model") {
      auto it = set.find("model");
      ours = it != set.end() && line.find('=') != std::string::npos &&
             tomlRawValue(std::string_view(line).substr(line.find('=') + 1)) == it->second;
    }
    // A statement that goes on over further lines is never one the program wrote.
    if (i + 1 < lines.size() && !l.starts[i + 1]) {
      keep(line);
      continue;
    }
    auto it = prior.find(kv.key);
    if (it != prior.end() && ours) {
      if (!it->second.empty()) {
        bool cr = !line.empty() && line.back() == '\r';
        keep(kv.key + " = " + it->second + (cr ? "\r" : ""));
      }
      continue;
    }
    if (kv.key == "model_provider" && kv.value == "tolvane") continue;
    keep(line);
  }
  trimTrailingNewlines(out);
  return {out + eol, true};
}

codexKeyRemoval codexWithoutPlanKey(std::string_view text) {
  std::vector<std::string> lines = format::Split(text, "\n");
  Layout l = layoutOf(lines);
  bool plan = false;
  for (size_t i = 0; i < lines.size(); i++) {
    if (l.starts[i] && l.table[i] == kOurTable && format::Trim(lines[i]) == kCodexPlanMarker) {
      plan = true;
    }
  }
  codexKeyRemoval r;
  if (!plan) {
    r.text = std::string(text);
    return r;
  }
  std::vector<std::string> kept;
  for (size_t i = 0; i < lines.size(); i++) {
    if (l.starts[i] && l.table[i] == kOurTable) {
      tomlKeyValue kv = tomlValue(lines[i]);
      if (kv.key == "http_headers" && kv.value.find("x-tolvane-api-key") != std::string::npos) {
        r.changed = true;
        continue;
      }
    }
    kept.push_back(lines[i]);
  }
  r.text = format::JoinWords(kept, "\n");
  return r;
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
  std::vector<std::string> others;
  for (const auto& [k, v] : t) {
    if (k.str() != key) others.emplace_back(k.str());
  }
  for (const std::string& k : others) t.erase(k);
  return t;
}

// The first top-level key whose value differs between the two tables.
std::string firstChange(const toml::table& a, const toml::table& b) {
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
  if (std::string key = firstChange(withoutOwned(*old.table), withoutOwned(*now.table)); !key.empty()) {
    return errs::Errorf(
        "config.toml: the change would also alter %q, which is not tolvane's (an array of tables "
        "[[model_providers]]?); nothing was changed, fix the file by hand and run setup again",
        key);
  }
  return {};
}

}  // namespace clients
