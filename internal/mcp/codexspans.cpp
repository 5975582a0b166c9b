// The top-level expressions of a TOML text with their byte positions, and
// the stretches of Codex's config.toml that hold its MCP server list. The
// TOML decoder gives values but no positions, so this scanner finds them;
// it never takes a line inside a multi-line string or array for an
// expression.
#include <string>

#include "internal/mcp/mcp.h"
#include "internal/format/format.h"
#include "internal/toolfiles/toml.h"

namespace mcp {

namespace {

const errs::Error errExpr{errs::kSentinel, "not a TOML expression"};

void skipSpace(std::string_view s, size_t& i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
}

// One key part: bare, "basic" (escapes decoded) or 'literal'.
bool keyPart(std::string_view s, size_t& i, std::string& out) {
  out.clear();
  if (i >= s.size()) return false;
  if (s[i] == '\'') {
    size_t end = s.find('\'', i + 1);
    if (end == std::string_view::npos) return false;
    out = s.substr(i + 1, end - i - 1);
    i = end + 1;
    return true;
  }
  if (s[i] == '"') {
    size_t end = i + 1;
    while (end < s.size() && s[end] != '"') end += s[end] == '\\' ? 2 : 1;
    if (end >= s.size()) return false;
    std::optional<std::string> text = toolfiles::tomlUnescape(s.substr(i + 1, end - i - 1));
    if (!text) return false;
    out = std::move(*text);
    i = end + 1;
    return true;
  }
  const size_t from = i;
  while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '_' || s[i] == '-')) ++i;
  out = s.substr(from, i - from);
  return i > from;
}

// A dotted key from `i`; stops before what follows it.
bool dottedKey(std::string_view s, size_t& i, std::vector<std::string>& parts) {
  for (;;) {
    skipSpace(s, i);
    std::string part;
    if (!keyPart(s, i, part)) return false;
    parts.push_back(std::move(part));
    skipSpace(s, i);
    if (i < s.size() && s[i] == '.') {
      ++i;
      continue;
    }
    return true;
  }
}

}  // namespace

errs::Result<std::vector<tomlExpr>> tomlExprs(std::string_view text) {
  std::vector<std::string> lines;
  std::vector<size_t> starts;  // byte offset of each line
  for (size_t at = 0; at <= text.size();) {
    size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) {
      if (at < text.size()) {
        lines.emplace_back(text.substr(at));
        starts.push_back(at);
      }
      break;
    }
    lines.emplace_back(text.substr(at, nl - at));
    starts.push_back(at);
    at = nl + 1;
  }
  const std::vector<bool> begins = toolfiles::tomlStarts(lines);
  std::vector<tomlExpr> out;
  for (size_t n = 0; n < lines.size(); ++n) {
    if (!begins[n]) continue;
    std::string_view s = lines[n];
    size_t i = 0;
    skipSpace(s, i);
    if (i >= s.size() || s[i] == '#' || s.substr(i) == "\r") continue;
    tomlExpr e;
    if (s[i] == '[') {
      const bool array = i + 1 < s.size() && s[i + 1] == '[';
      e.kind = array ? tomlExpr::ArrayTable : tomlExpr::Table;
      i += array ? 2 : 1;
      if (!dottedKey(s, i, e.parts)) return errs::Errorf("line %d: %w", n + 1, errExpr);
      if (s.substr(i, array ? 2 : 1) != (array ? "]]" : "]")) {
        return errs::Errorf("line %d: %w", n + 1, errExpr);
      }
    } else {
      e.kind = tomlExpr::KeyValue;
      if (!dottedKey(s, i, e.parts) || i >= s.size() || s[i] != '=') {
        return errs::Errorf("line %d: %w", n + 1, errExpr);
      }
    }
    // The expression goes on over the lines that begin nothing.
    size_t last = n;
    while (last + 1 < lines.size() && !begins[last + 1]) ++last;
    e.start = starts[n];
    e.end = last + 1 < lines.size() ? starts[last + 1] : text.size();
    out.push_back(std::move(e));
  }
  return out;
}

errs::Result<std::vector<codexSpan>> codexSpans(std::string_view text) {
  auto [exprs, err] = tomlExprs(text);
  if (err) return err;
  std::vector<codexSpan> spans;
  std::vector<std::string> table;
  bool tableSeen = false;
  size_t lastOfList = SIZE_MAX;  // index of the last expression that went into a span
  for (size_t k = 0; k < exprs.size(); ++k) {
    const tomlExpr& e = exprs[k];
    std::vector<std::string> full = e.parts;
    if (e.kind != tomlExpr::KeyValue) {
      table = e.parts;
      tableSeen = true;
    } else if (tableSeen) {
      full.insert(full.begin(), table.begin(), table.end());
    }
    if (full.empty() || full[0] != "mcp_servers") continue;
    const bool whole = full.size() == 1 && e.kind == tomlExpr::KeyValue;
    std::string server = full.size() >= 2 ? full[1] : "";
    // A run of one server's expressions is one span, with the comments
    // between them; comments after its last expression are not its own.
    if (!spans.empty() && lastOfList + 1 == k && !whole && !spans.back().whole && spans.back().server == server) {
      spans.back().end = e.end;
    } else {
      spans.push_back({e.start, e.end, std::move(server), whole});
    }
    lastOfList = k;
  }
  return spans;
}

}  // namespace mcp
