/*
 * Opens client config files as editable documents addressed by key paths. JSON and JSONC files use
 * slash-separated paths through jsonDoc, and the Codex TOML config goes through codexDoc, which
 * accepts only features.apps. jsonDoc edits a parsed object and sets changed_ only when a set or
 * delete alters it; bytes re-encodes the whole object. codexDoc keeps the source text and edits it
 * by splicing the lines that findCodexFeatures locates, so other text, comments and layout stay as
 * written. Before keeping an edit, it re-parses both texts and refuses unless only features.apps
 * differs.
 */
#include "internal/mcp/offdoc.h"

#include "internal/clients/clients.h"
#include "internal/mcp/mcp.h"
#include "internal/mcp/tomljson.h"
#include "internal/format/format.h"
#include "internal/jsonx/jsonx.h"
#include "internal/toolfiles/toml.h"

namespace mcp {

namespace {

using nlohmann::json;

constexpr std::string_view kApps = "features.apps";
constexpr std::string_view kNotObject = "not a JSON object; fix it so tolvane can turn off other MCP servers";
constexpr std::string_view kInvalidTOML = "not valid TOML; fix it so tolvane can turn off ChatGPT apps";
constexpr std::string_view kOnlyApps = "only the apps feature can be written to config.toml";
constexpr std::string_view kInline =
    "config.toml sets features as an inline table; write it as a [features] table so tolvane can turn off ChatGPT apps";
constexpr std::string_view kUnsafe = "config.toml could not be changed safely; set [features] apps by hand";

// "mcpServers/db" gives ["mcpServers","db"]. Every key path is split this way before parentOf
// walks it.
std::vector<std::string> splitKey(const std::string& key) { return format::Split(key, "/"); }

// The object holding the key path's last part; with `create` missing parts
// are made. None when a part holds anything but an object.
json* parentOf(json& m, const std::vector<std::string>& parts, bool create) {
  // Walks every part except the last. For ["a","b","c"] it returns m["a"]["b"], creating "a" and
  // "b" as empty objects when create is set and they are missing.
  json* cur = &m;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    auto it = cur->find(parts[i]);
    if (it == cur->end()) {
      if (!create) return nullptr;
      cur = &((*cur)[parts[i]] = json::object());
      continue;
    }
    if (!it->is_object()) return nullptr;
    cur = &*it;
  }
  return cur;
}

// Wraps the TOML parser's error text as an error, or moves out the parsed table.
errs::Result<toml::table> parseTOML(std::string_view data) {
  toolfiles::TOMLParsed parsed = toolfiles::tomlParse(data);
  if (!parsed.table) return errs::Error::New(parsed.error);
  return std::move(*parsed.table);
}

// Where the value of a "key = value" line stands; npos when it cannot be
// told (the line is then replaced whole).
std::pair<size_t, size_t> valueBounds(std::string_view line) {
  constexpr auto npos = std::string_view::npos;
  size_t i = 0;
  // Finds the first "=" outside a quoted key. Inside double quotes a backslash skips the next
  // character; single quotes have no escapes. In "a=b" = 1, the match is the second "=".
  for (; i < line.size() && line[i] != '='; ++i) {
    const char q = line[i];
    if (q != '"' && q != '\'') continue;
    for (++i; i < line.size() && line[i] != q; ++i) {
      if (q == '"' && line[i] == '\\') ++i;
    }
  }
  if (i >= line.size()) return {npos, npos};
  size_t from = i + 1;
  while (from < line.size() && (line[from] == ' ' || line[from] == '\t')) ++from;
  const std::string raw = toolfiles::tomlRawValue(line.substr(from));
  // The value must be the raw value text found right after the spaces. Otherwise the bounds are
  // unknown.
  if (raw.empty() || !line.substr(from).starts_with(raw)) return {npos, npos};
  return {from, from + raw.size()};
}

}  // namespace

// ---- JSON ----

errs::Result<std::unique_ptr<jsonDoc>> openJSONDoc(std::string_view data) {
  // Blank or whitespace-only text opens as an empty object, so a new file can be filled.
  if (format::Trim(data).empty()) return std::make_unique<jsonDoc>(json::object());
  auto [m, err] = jsonx::ParseKeepNumbers(data);
  // Broken JSON, a non-object top level and invalid UTF-8 all give the same message.
  if (err || !m.is_object() || !validUTF8(data)) return errs::Error::New(std::string(kNotObject));
  return std::make_unique<jsonDoc>(std::move(m));
}

errs::Result<std::unique_ptr<jsonDoc>> openJSONCDoc(std::string_view data) {
  toolfiles::StrippedJSON s = toolfiles::stripJSONC(data);
  // Any comment refuses the file, instead of rewriting it without the comments.
  if (s.comments) {
    return errs::Error::New("has comments, which tolvane keeps as written; remove them so tolvane can update it");
  }
  return openJSONDoc(s.data);
}

std::pair<std::string, bool> jsonDoc::get(const std::string& key) const {
  const auto parts = splitKey(key);
  json& m = const_cast<json&>(m_);  // not creating: nothing is changed
  const json* parent = parentOf(m, parts, false);
  if (!parent) return {"", false};
  auto it = parent->find(parts.back());
  if (it == parent->end()) return {"", false};
  // Returns the value as JSON text with true. A missing key, or a non-object along the path, gives
  // {"", false}.
  return {jsonx::Encode(*it).value, true};
}

errs::Error jsonDoc::set(const std::string& key, std::string_view jsonText) {
  auto [v, err] = jsonx::ParseKeepNumbers(jsonText);
  if (err) return err;
  const auto parts = splitKey(key);
  json copy = m_;  // a failed set leaves the document as it was
  json* parent = parentOf(copy, parts, true);
  if (!parent) {
    return errs::Error::New(parts[0] + " is not an object; fix it so tolvane can apply your organization's MCP rule");
  }
  (*parent)[parts.back()] = std::move(v);
  m_ = std::move(copy);
  changed_ = true;
  return {};
}

errs::Error jsonDoc::del(const std::string& key) {
  const auto parts = splitKey(key);
  json* parent = parentOf(m_, parts, false);
  // A missing parent is not an error. Erasing an absent key leaves changed_ as it was.
  if (!parent) return {};
  if (parent->erase(parts.back()) > 0) changed_ = true;
  // For a multi-part key whose slash is not its first character, a parent left empty is removed
  // too, one level only. Deleting mcpServers/db when db was the last server also drops mcpServers.
  if (key.find('/', 1) != std::string::npos && parts.size() >= 2 && parent->empty()) {
    std::vector<std::string> up(parts.begin(), parts.end() - 1);
    if (json* grand = parentOf(m_, up, false); grand && grand->erase(up.back()) > 0) changed_ = true;
  }
  return {};
}

errs::Result<std::string> jsonDoc::bytes() const { return toolfiles::encodeJSONDoc(m_, false); }

// ---- Codex ----

errs::Result<std::unique_ptr<codexDoc>> openCodexDoc(std::string_view data) {
  // Only checks that the text parses. The text itself is kept byte for byte for later splicing.
  if (parseTOML(data).err) return errs::Error::New(std::string(kInvalidTOML));
  return std::make_unique<codexDoc>(std::string(data));
}

std::pair<std::string, bool> codexDoc::get(const std::string& key) const {
  // Only features.apps can be read. Its TOML value is converted to JSON text, and a missing
  // [features] or apps gives {"", false}.
  if (key != kApps) return {"", false};
  auto [doc, err] = parseTOML(src_);
  if (err) return {"", false};
  const toml::table* f = doc["features"].as_table();
  const toml::node* apps = f ? f->get("apps") : nullptr;
  if (!apps) return {"", false};
  return {jsonx::Encode(tomlToJSON(*apps)).value, true};
}

errs::Error codexDoc::set(const std::string& key, std::string_view jsonText) {
  auto [v, err] = jsonx::Parse(jsonText);
  if (key != kApps || err) return errs::Error::New(std::string(kOnlyApps));
  // Whole numbers become int64, so TOML gets 2 and not 2.0. A parsed 2.0 becomes 2, and 2.5 stays
  // a float.
  if (auto i = jsonx::IntValue(v)) {
    v = *i;
  } else if (auto d = jsonx::NumberValue(v); d && *d == static_cast<double>(static_cast<int64_t>(*d))) {
    v = static_cast<int64_t>(*d);
  }
  return edit(v);
}

errs::Error codexDoc::del(const std::string& key) {
  if (key != kApps) return {};
  return edit(std::nullopt);
}

size_t lineStart(std::string_view data, size_t offset) {
  // The start of the line holding offset: just after the previous newline, or 0 on the first line.
  size_t nl = offset == 0 ? std::string_view::npos : data.rfind('\n', offset - 1);
  return nl == std::string_view::npos ? 0 : nl + 1;
}

size_t lineEnd(std::string_view data, size_t offset) {
  // The line's end includes its newline. A last line without a newline ends at data.size().
  size_t nl = data.find('\n', offset);
  return nl == std::string_view::npos ? data.size() : nl + 1;
}

// Records where [features], an apps line, another top-level features.* dotted key and an inline
// features value stand. Positions not found stay negative, which callers test with < 0.
errs::Result<featuresLayout> findCodexFeatures(std::string_view data) {
  featuresLayout l;
  auto [exprs, err] = tomlExprs(data);
  if (err) return {l, err};
  std::vector<std::string> table;
  bool tableSeen = false;
  for (const tomlExpr& e : exprs) {
    const long start = static_cast<long>(lineStart(data, e.start));
    const long end = static_cast<long>(lineEnd(data, e.start));
    // A header sets the table for the key-value lines that follow. Only a plain [features] header
    // records the table's line range.
    if (e.kind != tomlExpr::KeyValue) {
      table = e.parts;
      tableSeen = true;
      if (e.kind == tomlExpr::Table && e.parts == std::vector<std::string>{"features"}) {
        l.tableStart = start;
        l.tableEnd = end;
      }
      continue;
    }
    std::vector<std::string> full = e.parts;
    // Keys under a header get the header's parts in front. Before any header, dotted keys stand
    // alone, so "features.apps = true" and "[features] apps = true" both become
    // ["features","apps"].
    if (tableSeen) full.insert(full.begin(), table.begin(), table.end());
    if (full[0] != "features") continue;
    // "features = {...}" at the top level assigns features whole. edit refuses to splice into
    // that.
    if (full.size() == 1) {
      l.inlineFeatures = true;
    } else if (full.size() == 2 && full[1] == "apps") {
      l.appsStart = start;
      l.appsEnd = end;
      l.appsDotted = !tableSeen;
    } else if (!tableSeen) {
      l.dottedStart = start;
      l.dottedEnd = end;
    }
  }
  return l;
}

// Removes a [features] header that has no keys left, so deleting the last feature does not leave
// an empty table behind.
std::string dropEmptyFeatures(std::string_view data) {
  auto [l, err] = findCodexFeatures(data);
  if (err || l.tableStart < 0) return std::string(data);
  auto [doc, perr] = parseTOML(data);
  if (perr) return std::string(data);
  const toml::table* f = doc["features"].as_table();
  if (!f || !f->empty()) return std::string(data);
  size_t from = static_cast<size_t>(l.tableStart);
  // When the header follows a blank line, one newline before it goes too, taking that blank line
  // away with the header.
  if (from >= 2 && data[from - 1] == '\n' && data[from - 2] == '\n') --from;
  return std::string(data.substr(0, from)) + std::string(data.substr(static_cast<size_t>(l.tableEnd)));
}

// Converts both texts to JSON, applies the intended apps change to the old one, and requires the
// two to be equal. Any other difference, such as a splice landing in another table, rejects the
// edit.
errs::Error sameExceptApps(std::string_view before, std::string_view after, const std::optional<json>& value) {
  auto [a, aerr] = parseTOML(before);
  auto [b, berr] = parseTOML(after);
  if (aerr || berr) return errs::Error::New(std::string(kUnsafe));
  json old = tomlToJSON(a), now = tomlToJSON(b);
  if (!old["features"].is_object()) old["features"] = json::object();
  if (value) {
    old["features"]["apps"] = *value;
  } else {
    old["features"].erase("apps");
  }
  if (!now["features"].is_object()) now["features"] = json::object();
  if (!equalJSON(old, now)) return errs::Error::New(std::string(kUnsafe));
  return {};
}

errs::Error codexDoc::edit(const std::optional<json>& value) {
  auto [l, err] = findCodexFeatures(src_);
  if (err) return err;
  std::string t;
  if (value) {
    auto [text, terr] = tomlValueText(*value);
    if (terr) return terr;
    t = std::move(text);
  }
  // An inline features table is refused even for deletion, because no apps line can be spliced
  // into it.
  if (l.inlineFeatures) return errs::Error::New(std::string(kInline));
  const std::string_view src = src_;
  std::string out;
  if (!value) {
    // Deleting an apps value that is absent does nothing and leaves changed_ unset.
    if (l.appsStart < 0) return {};
    out = dropEmptyFeatures(std::string(src.substr(0, l.appsStart)) + std::string(src.substr(l.appsEnd)));
  } else if (l.appsStart >= 0) {
    // Only the value changes: the line's indentation and comment stay.
    const std::string_view line = src.substr(l.appsStart, l.appsEnd - l.appsStart);
    // Only the value's characters are swapped. "  apps = true # on" with t = false becomes "  apps
    // = false # on".
    if (auto [from, to] = valueBounds(line); from != std::string_view::npos) {
      out = std::string(src.substr(0, l.appsStart + from)) + t + std::string(src.substr(l.appsStart + to));
    } else {
      // When the value's bounds cannot be found, the whole line is rewritten, keeping the dotted
      // form if it had one.
      out = std::string(src.substr(0, l.appsStart)) + (l.appsDotted ? "features.apps = " : "apps = ") + t + "\n" +
            std::string(src.substr(l.appsEnd));
    }
  } else if (l.tableStart >= 0 || l.dottedStart >= 0) {
    const bool table = l.tableStart >= 0;
    const size_t at = static_cast<size_t>(table ? l.tableEnd : l.dottedEnd);
    std::string line = std::string(table ? "apps = " : "features.apps = ") + t + "\n";
    // When the anchor line is the last one and lacks a newline, a newline is put before the new
    // line.
    if (at == 0 || src[at - 1] != '\n') line = "\n" + line;
    out = std::string(src.substr(0, at)) + line + std::string(src.substr(at));
  } else {
    out = src_;
    if (!out.empty() && out.back() != '\n') out += '\n';
    if (!format::Trim(out).empty()) out += '\n';
    out += "[features]\napps = " + t + "\n";
  }
  // Checked before committing, so a rejected edit leaves src_ and changed_ untouched.
  if (auto serr = sameExceptApps(src_, out, value)) return serr;
  if (out != src_) changed_ = true;
  src_ = std::move(out);
  return {};
}

}  // namespace mcp
