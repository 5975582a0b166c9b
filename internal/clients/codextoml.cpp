/*
 * Rewrites config.toml as a list of lines, so the person's text stays as it was outside the
 * program's own lines. layoutOf tags each line with its table and finds the first header, using
 * toolfiles::tomlStarts so that lines inside multi-line values are never taken for headers or
 * keys. codexConfig puts the program's top-level keys first and writes its provider table. Inside
 * that table it records, as comment markers, the person's earlier top-level values and the model
 * it set. codexWithout reads those markers back to undo the edit, and codexWithoutPlanKey drops
 * only the key header line. The markers in the file text are the only state carried from one call
 * to the next.
 */
#include "internal/clients/codextoml.h"

#include <algorithm>
#include <array>
#include <optional>
#include <cstdint>

#include "internal/format/format.h"

namespace clients {

namespace {

// The provider table's dotted name in the form tomlTable gives it; codexOurTable also accepts the
// tables below it.
constexpr std::string_view kOurTable = "model_providers.tolvane";
// The top-level keys whose earlier values are recorded, in the order their markers are written.
constexpr std::array<std::string_view, 2> kRecordedKeys = {"model_provider", "model"};

std::string trimmed(std::string_view s) { return std::string(format::Trim(s)); }

// Callers check starts first, since a '[' opening a line inside a multi-line value would look like
// a header here.
bool isHeaderLine(std::string_view line) {
  std::string_view t = format::Trim(line);
  return !t.empty() && t.front() == '[';
}

// Where each line sits: the index of the first table header, and per line
// the name of the table it belongs to.
struct Layout {
  // Whether each line begins a statement, as tomlStarts reports it; continuation lines of a
  // multi-line value are false.
  std::vector<bool> starts;
  // The name of the table each line belongs to, or "" for lines before the first header.
  std::vector<std::string> table;
  // Equal to the line count when there is no header, so loops starting here run zero times and
  // every line counts as top-level.
  size_t firstHeader = 0;
  bool ourTable = false;  // some table is the program's
};

Layout layoutOf(const std::vector<std::string>& lines) {
  Layout l;
  l.starts = toolfiles::tomlStarts(lines);
  l.table.resize(lines.size());
  // lines.size() stands for "no header yet"; the first header seen replaces it.
  l.firstHeader = lines.size();
  std::string current;
  for (size_t i = 0; i < lines.size(); i++) {
    if (l.starts[i] && isHeaderLine(lines[i])) {
      if (l.firstHeader == lines.size()) l.firstHeader = i;
      // A header line gets its own table's name, and every later line inherits it until the next
      // header.
      current = toolfiles::tomlTable(lines[i]);
      if (codexOurTable(current)) l.ourTable = true;
    }
    l.table[i] = current;
  }
  return l;
}

// "\r\n" when the file's first line ends so; our own lines follow it.
std::string eolOf(std::string_view text) {
  // Only the first line decides: "a\r\nb\n" gives "\r\n", "a\nb\r\n" gives "\n", and text with no
  // line feed gives "\n".
  size_t nl = text.find('\n');
  return nl != std::string_view::npos && nl > 0 && text[nl - 1] == '\r' ? "\r\n" : "\n";
}

// The line feed to put after a line: a line still carrying its carriage
// return needs only "\n".
std::string_view endOf(std::string_view line, std::string_view eol) {
  // Lines split on "\n" from a CRLF file still end in '\r', so adding the whole eol would give
  // "\r\r\n".
  return !line.empty() && line.back() == '\r' ? std::string_view("\n") : eol;
}

void trimTrailingNewlines(std::string& s) {
  // Strips each trailing "\n" together with a '\r' just before it, so "x\r\n\r\n" becomes "x"; a
  // final '\r' with no line feed after it stays.
  while (!s.empty() && s.back() == '\n') {
    s.pop_back();
    if (!s.empty() && s.back() == '\r') s.pop_back();
  }
}

std::string withEol(std::string_view text, std::string_view eol) {
  // Generated text is built with "\n"; converting it here makes the program's lines match the
  // file's own line ends.
  if (eol == "\n") return std::string(text);
  std::string out;
  for (char c : text) {
    if (c == '\n') out += eol;
    else out += c;
  }
  return out;
}

std::string providerTable(const Setup& s, std::string_view markers) {
  // Every inserted value goes through tomlString, so a value holding quotes or line feeds stays
  // one quoted string and cannot start a new line or table.
  std::string base = toolfiles::tomlString(s.Gateway + "/v1");
  // With a plan key, the table carries the key as an HTTP header plus the plan marker instead of
  // an auth sub-table; codexIsOurs recognises this form by that marker.
  if (!s.CodexPlanKey.empty()) {
    return format::Sprintf(
        "[model_providers.%s]\nname = \"tolvane\"\nbase_url = %s\nwire_api = \"responses\"\n"
        "requires_openai_auth = true\nhttp_headers = { %s = %s }\n%s\n%s",
        "tolvane", base, toolfiles::tomlString("x-tolvane-api-key"), toolfiles::tomlString(s.CodexPlanKey),
        kCodexPlanMarker, markers);
  }
  // TokenCommand[0] becomes the command, and the rest become the quoted args array; {"/x/prog",
  // "token"} gives command = "/x/prog" and args = ["token"]. An empty TokenCommand gives an empty
  // command.
  std::string command = s.TokenCommand.empty() ? "" : s.TokenCommand[0];
  std::vector<std::string> args;
  for (size_t i = 1; i < s.TokenCommand.size(); i++) args.push_back(toolfiles::tomlString(s.TokenCommand[i]));
  // When markers is not empty it already ends in a line feed, so the "\n" after it leaves a blank
  // line before the auth sub-table.
  return format::Sprintf(
      "[model_providers.%s]\nname = \"tolvane\"\nbase_url = %s\nwire_api = \"responses\"\n%s\n"
      "[model_providers.%s.auth]\ncommand = %s\nargs = [%s]\nrefresh_interval_ms = 300000\n"
      "timeout_ms = 15000\n",
      "tolvane", base, markers, "tolvane", toolfiles::tomlString(command), format::JoinWords(args, ", "));
}

}  // namespace

codexTopValue codexTop(const std::vector<std::string>& lines, std::string_view key) {
  std::vector<bool> starts = toolfiles::tomlStarts(lines);
  // Only statement starts before the first header are searched, so a key written inside a
  // multi-line array is not found; the first match wins.
  for (size_t i = 0; i < lines.size(); i++) {
    if (!starts[i]) continue;
    if (isHeaderLine(lines[i])) break;
    if (toolfiles::tomlValue(format::Trim(lines[i])).key != key) continue;
    codexTopValue v;
    v.found = true;
    // The raw value keeps its quoting and drops any trailing comment, so model = 'a' # c records
    // 'a', and restoring it writes it back in the same quotes.
    v.raw = toolfiles::tomlRawValue(std::string_view(lines[i]).substr(lines[i].find('=') + 1));
    // If the next line does not start a statement, the value continues onto it; codexConfig
    // refuses to record such a value.
    v.multiline = i + 1 < lines.size() && !starts[i + 1];
    return v;
  }
  return {};
}

std::map<std::string, std::string> codexMarkers(const std::vector<std::string>& lines,
                                                std::string_view prefix) {
  Layout l = layoutOf(lines);
  std::map<std::string, std::string> out;
  // Markers are comment lines, and only those inside the program's tables count; the same prefix
  // under any other table is ignored.
  for (size_t i = l.firstHeader; i < lines.size(); i++) {
    if (!l.starts[i] || !codexOurTable(l.table[i])) continue;
    std::string t = trimmed(lines[i]);
    if (!format::HasPrefix(t, prefix)) continue;
    std::string rest = t.substr(prefix.size());
    // The key runs up to the first space and the rest is the value, so "model \"o3\"" gives model
    // -> "\"o3\"", and "model_provider none" gives model_provider -> "".
    size_t sp = rest.find(' ');
    std::string key = rest.substr(0, sp);
    std::string value = sp == std::string::npos ? "" : rest.substr(sp + 1);
    out[key] = value == "none" ? "" : value;
  }
  return out;
}

bool codexOurTable(std::string_view name) {
  // Matches the exact name or a dotted child: "model_providers.tolvane.auth" matches, while
  // "model_providers.tolvanex" does not.
  return name == kOurTable ||
         (format::HasPrefix(name, kOurTable) && name.size() > kOurTable.size() &&
          name[kOurTable.size()] == '.');
}

errs::Result<std::string> codexConfig(std::string_view text, const Setup& setup) {
  const std::string eol = eolOf(text);
  std::string body(text);
  // Trailing line feeds are trimmed so that the output can end in exactly one eol, however many
  // the input had.
  trimTrailingNewlines(body);
  std::vector<std::string> lines = format::Split(body, "\n");
  Layout l = layoutOf(lines);

  // Markers left by an earlier pass: prior holds the person's values, and set holds the model the
  // program wrote.
  auto prior = codexMarkers(lines, kCodexPriorMarker);
  auto set = codexMarkers(lines, kCodexSetMarker);
  const bool withModel = !setup.DefaultModel.empty();
  for (std::string_view key : kRecordedKeys) {
    // A key already recorded keeps its first record, so a later pass never records the program's
    // own values as the person's.
    if (prior.count(std::string(key))) continue;
    // If the program's table exists but holds no prior markers at all, the current top-level
    // values are not recorded as the person's.
    if (l.ourTable && prior.empty()) continue;
    // Without a default model the person's model line stays in place, so it needs no record.
    if (key == "model" && !withModel) continue;
    codexTopValue top = codexTop(lines, key);
    if (top.multiline) {
      return {"", errs::Errorf("config.toml: the value of %s spans several lines; write it on "
                               "one line and run setup again",
                               key)};
    }
    // A missing key is recorded as empty, which is written as "none" and makes removal drop the
    // line instead of restoring it; kPersonal records 'openai' and "o3".
    prior[std::string(key)] = top.found ? top.raw : "";
  }
  // The marker holds the quoted form that is written, which codexWithout later compares with the
  // raw value of the model line.
  if (withModel) set["model"] = toolfiles::tomlString(setup.DefaultModel);

  // The person's top-level lines, without the keys the program sets; a
  // statement's continuation lines go with it.
  std::vector<std::string> top, before, after;
  // dropping carries over to continuation lines, so a multi-line statement is kept or dropped as a
  // whole.
  bool dropping = false;
  for (size_t i = 0; i < l.firstHeader; i++) {
    if (l.starts[i]) {
      std::string key = toolfiles::tomlValue(format::Trim(lines[i])).key;
      // model is dropped only when the program writes its own model line; model_provider is always
      // replaced.
      dropping = key == "model_provider" || (withModel && key == "model");
    }
    if (!dropping) top.push_back(lines[i]);
  }
  bool seenOurs = false;
  for (size_t i = l.firstHeader; i < lines.size(); i++) {
    // Every line of the program's tables is dropped, blank lines and comments inside them
    // included; lines after the first such table go to after, so the new table takes the old one's
    // place.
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
    // Prior markers are written in kRecordedKeys order, whatever order they were read in.
    markers += format::Sprintf("%s%s %s\n", kCodexPriorMarker, key,
                               it->second.empty() ? "none" : it->second);
  }
  // When withModel is false, set may still hold a model marker from an earlier pass, and that
  // marker is carried over.
  if (auto it = set.find("model"); it != set.end()) {
    markers += format::Sprintf("%smodel %s\n", kCodexSetMarker, it->second);
  }
  const std::string table = withEol(providerTable(setup, markers), eol);

  // The program's top-level keys always come first, ahead of the person's remaining top lines.
  std::string out = "model_provider = " + toolfiles::tomlString("tolvane") + eol;
  if (withModel) out += "model = " + toolfiles::tomlString(setup.DefaultModel) + eol;
  auto put = [&](const std::vector<std::string>& group) {
    for (const std::string& line : group) out += line + std::string(endOf(line, eol));
  };
  put(top);
  // An existing table is rewritten in place: the table ends in eol, and one more eol leaves a
  // blank line before the next table. After trimming, the text ends in a single eol.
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
    // A command line in the auth sub-table counts when ourCommand accepts it with " token"
    // appended; any other command leaves the file not the program's.
    if (l.table[i] == std::string(kOurTable) + ".auth") {
      toolfiles::tomlKeyValue kv = toolfiles::tomlValue(format::Trim(lines[i]));
      if (kv.key == "command" && toolfiles::ourCommand(kv.value + " token")) return true;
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
  // A file not recognised as the program's comes back unchanged, with ours false.
  if (!codexIsOurs(lines, l)) return {std::string(text), false};
  auto prior = codexMarkers(lines, kCodexPriorMarker);
  auto set = codexMarkers(lines, kCodexSetMarker);

  std::string out;
  auto keep = [&](const std::string& line) { out += line + "\n"; };
  for (size_t i = 0; i < lines.size(); i++) {
    const std::string& line = lines[i];
    // From the first header on, only lines of the program's tables are dropped.
    if (i >= l.firstHeader) {
      if (!codexOurTable(l.table[i])) keep(line);
      continue;
    }
    if (!l.starts[i]) {
      keep(line);
      continue;
    }
    toolfiles::tomlKeyValue kv = toolfiles::tomlValue(format::Trim(line));
    // The decoded value is compared, so "tolvane" in either kind of quotes counts.
    bool ours = kv.value == "tolvane";
    // model is the program's only while its raw value still equals the recorded set value; a model
    // the person changed afterwards is kept.
    if (kv.key == "model") {
      auto it = set.find("model");
      ours = it != set.end() && line.find('=') != std::string::npos &&
             toolfiles::tomlRawValue(std::string_view(line).substr(line.find('=') + 1)) == it->second;
    }
    // A statement that goes on over further lines is never one the program wrote.
    if (i + 1 < lines.size() && !l.starts[i + 1]) {
      keep(line);
      continue;
    }
    auto it = prior.find(kv.key);
    // A recorded key is either rewritten as "key = value" from its marker or dropped when the
    // record is empty; the line's own spacing and trailing comment are not kept, only its '\r'.
    if (it != prior.end() && ours) {
      if (!it->second.empty()) {
        bool cr = !line.empty() && line.back() == '\r';
        keep(kv.key + " = " + it->second + (cr ? "\r" : ""));
      }
      continue;
    }
    // A model_provider "tolvane" line with no record is still the program's, so it is dropped.
    if (kv.key == "model_provider" && kv.value == "tolvane") continue;
    keep(line);
  }
  // Lines are joined with "\n" because CRLF lines still carry their '\r'; trimming and one eol
  // mean a file holding only program lines becomes a single eol.
  trimTrailingNewlines(out);
  return {out + eol, true};
}

codexKeyRemoval codexWithoutPlanKey(std::string_view text) {
  std::vector<std::string> lines = format::Split(text, "\n");
  Layout l = layoutOf(lines);
  bool plan = false;
  for (size_t i = 0; i < lines.size(); i++) {
    // The plan marker must sit in the provider table itself, not in a sub-table, before any line
    // is dropped.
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
      // Only statement lines of the exact provider table are examined, and only the http_headers
      // line naming the key header is dropped.
      toolfiles::tomlKeyValue kv = toolfiles::tomlValue(lines[i]);
      if (kv.key == "http_headers" && kv.value.find("x-tolvane-api-key") != std::string::npos) {
        r.changed = true;
        continue;
      }
    }
    kept.push_back(lines[i]);
  }
  // The lines were split on "\n" and are joined the same way, so every other byte, the final line
  // feed included, comes back unchanged.
  r.text = format::JoinWords(kept, "\n");
  return r;
}


}  // namespace clients
