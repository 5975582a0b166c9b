// Codex's MCP servers: the [mcp_servers.NAME] tables of its config.toml.
// The plan follows the JSON plan's rules; only the tables it changes leave
// their place (re-written at the end of the file), every other byte stays.
#include <set>
#include <sstream>


#include "internal/clients/codextoml.h"
#include "internal/mcp/mcp.h"
#include "internal/mcp/tomljson.h"
#include "internal/jsonx/jsonx.h"
#include "internal/osfs/osfs.h"
#include "internal/toolfiles/tools.h"

namespace mcp {

namespace {

using nlohmann::json;

constexpr std::string_view kTool = "codex";
constexpr std::string_view kInvalid = "config.toml is not valid TOML; fix it so tolvane can set up MCP";

// The server list of a config.toml text, each server a JSON object; an
// error when the text is not TOML or mcp_servers is not a table of tables.
errs::Result<json> serversOf(std::string_view text, json* rest = nullptr) {
  try {
    toolfiles::TOMLParsed parsed = toolfiles::tomlParse(text);
    if (!parsed.table) return errs::Error::New(std::string(kInvalid));
    toml::table& doc = *parsed.table;
    json list = json::object();
    if (const toml::node* n = doc.get("mcp_servers")) {
      const toml::table* t = n->as_table();
      if (!t) return errs::Error::New(std::string(kInvalid));
      for (const auto& [k, v] : *t) {
        if (!v.is_table()) return errs::Error::New(std::string(kInvalid));
        list[toolfiles::tomlOriginalText(k.str())] = tomlToJSON(v);
      }
    }
    if (rest) {
      doc.erase("mcp_servers");
      *rest = tomlToJSON(doc);
    }
    return list;
  } catch (const std::exception&) {
    return errs::Error::New(std::string(kInvalid));
  }
}

std::string urlOf(const json& t) {
  if (!t.is_object()) return "";
  auto it = t.find("url");
  return it != t.end() && it->is_string() ? it->get<std::string>() : "";
}

MCPServer describeTable(const std::string& name, const json& t) {
  std::string command;
  if (auto it = t.find("command"); it != t.end() && it->is_string()) command = it->get<std::string>();
  MCPServer r = describe(std::string(kTool), name, urlOf(t), "", command);
  r.Source = "config";
  return r;
}

// The lines of one server as the file holds them, when they stand on their
// own: they begin with the server's own table header and decode, alone, to
// exactly that server.
std::string ownText(std::string_view text, const std::vector<codexSpan>& spans, const std::string& name,
                    const json& def) {
  std::string out;
  for (const codexSpan& s : spans) {
    if (s.whole) return "";
    if (s.server != name) continue;
    std::string_view part = text.substr(s.start, s.end - s.start);
    out.append(part);
    if (!out.empty() && out.back() != '\n') out += '\n';
  }
  auto [exprs, err] = tomlExprs(out);
  if (err || exprs.empty() || exprs[0].kind != tomlExpr::Table) return "";
  auto [list, lerr] = serversOf(out);
  if (lerr || list.size() != 1 || !list.contains(name) || !equalJSON(list[name], def)) return "";
  return out;
}

std::string writtenOf(const mcpState& st) {
  auto it = st.written.find(std::string(kTool));
  return it == st.written.end() ? "" : it->second;
}

std::string trimLineEnds(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// The new text: the spans of the servers in `cut` taken out, and the
// servers in `add` appended at the end (held ones by their own lines).
errs::Result<std::string> rebuild(std::string_view text, const std::vector<codexSpan>& spans,
                                  const std::set<std::string>& cut, bool all, const json& list,
                                  const std::set<std::string>& add, const std::map<std::string, std::string>& own) {
  std::string out;
  size_t at = 0;
  for (const codexSpan& s : spans) {
    if (!all && (s.whole || !cut.contains(s.server))) continue;
    out.append(text.substr(at, s.start - at));
    at = s.end;
    // A blank line stood before the table: the one after it goes with it.
    if (out.empty() || out.ends_with("\n\n") || out.ends_with("\n\r\n")) {
      for (size_t i = at; i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n');
           ++i) {
        if (text[i] == '\n') at = i + 1;
      }
    }
  }
  out.append(text.substr(at));
  out = trimLineEnds(std::move(out));

  json servers = json::object();
  std::vector<std::string> raw;
  for (const std::string& name : add) {
    if (auto it = own.find(name); it != own.end()) {
      raw.push_back(trimLineEnds(it->second));
      continue;
    }
    servers[name] = list[name];
  }
  std::string added;
  if (!servers.empty()) {
    // A name or address with a quote, a "]" or a line feed stays inside its
    // escaped string.
    auto [t, err] = tomlDocument(json{{"mcp_servers", servers}});
    if (err) return err;
    added = trimLineEnds(t);
  }
  for (const std::string& r : raw) added += (added.empty() ? "" : "\n\n") + r;
  if (!added.empty()) out += (out.empty() ? "" : "\n\n") + added;
  if (!out.empty()) out += '\n';
  return out;
}

}  // namespace

mcpPlan codexMCP::plan(const std::string& home, const MCPSetup& s, mcpState& st) const {
  mcpPlan p;
  const std::string path = toolRow("codex").MCP(home);
  p.result = {std::string(kTool), std::string(toolfiles::kUnchanged), path, ""};
  auto end = [&](std::string_view status, std::string message) {
    p.result.Status = status;
    p.result.Message = std::move(message);
    return p;
  };
  auto [data, rerr] = atomicfile::ReadFile(path, atomicfile::kStateFileCap);
  if (rerr && !rerr.Is(osfs::ErrNotExist)) return end(toolfiles::kFailed, rerr.Text());
  if (std::string note = toolfiles::emptyFileNote(path, data, rerr); !note.empty()) return end(toolfiles::kFailed, note);
  if (!rerr) p.read = data;
  json rest;
  auto [original, perr] = serversOf(data, &rest);
  auto [spans, serr] = codexSpans(data);
  if (perr || serr) return end(toolfiles::kFailed, std::string(kInvalid));

  const std::string tool(kTool);
  const std::string N = clients::codexGatewayName();
  const std::string other = N == toolfiles::kGatewayEntry ? std::string(toolfiles::kOldGatewayEntry)
                                                          : std::string(toolfiles::kGatewayEntry);
  const std::string rename = "a server named " + N + " is already set up here; rename it so the Ruvo MCP Gateway can be added";
  const std::string written = writtenOf(st);
  json list = original;
  std::map<std::string, std::string> own;  // servers put back by their own lines

  // The gateway's table.
  const json* cur = list.contains(N) ? &list[N] : nullptr;
  const std::string curURL = cur ? urlOf(*cur) : "";
  const bool free = !cur || curURL == s.URL || (!written.empty() && curURL == written);
  if (s.HeldOnly) {
    // Sign-out leaves the gateway's table as the person has it.
  } else if (!s.URL.empty() && (free || s.Lockdown)) {
    if (!free) {
      st.hold(tool, "", N, {*cur, describeTable(N, *cur), ownText(data, spans, N, *cur)});
    }
    list[N] = json{{"url", s.URL}};
    st.written[tool] = s.URL;
    if (list.contains(other)) {
      const std::string u = urlOf(list[other]);
      if (!u.empty() && (u == s.URL || (!written.empty() && u == written))) list.erase(other);
    }
  } else if (!s.URL.empty()) {
    p.result.Message = rename;
  } else if (!written.empty()) {
    for (const std::string& name : {N, other}) {
      if (list.contains(name) && urlOf(list[name]) == written) list.erase(name);
    }
    st.written.erase(tool);
  }

  // Putting back.
  if (!s.Lockdown) {
    std::map<std::string, mcpHeld> held;
    if (auto t = st.held.find(tool); t != st.held.end()) {
      if (auto pr = t->second.find(""); pr != t->second.end()) held = pr->second;
    }
    for (const auto& [name, rec] : held) {
      if (ourName(name) && heldIsOurs(urlOf, {s.URL, written}, rec.def)) {
        st.release(tool, "", name);
        continue;
      }
      if (list.contains(name)) {
        if (equalJSON(list[name], rec.def)) {
          st.release(tool, "", name);  // already back
          continue;
        }
        if (!(name == N && !s.URL.empty() && urlOf(list[name]) == s.URL)) {
          if (p.result.Message.empty()) {
            p.result.Message = "your server " + name + " was set aside under MCP lockdown and another server named " +
                               name + " now stands in its place; rename one of them so tolvane can put yours back";
          }
          continue;
        }
        st.written.erase(tool);
        p.result.Message = rename;
      }
      if (!rec.def.is_object()) continue;
      list[name] = rec.def;
      if (!rec.text.empty()) {
        auto [back, err] = serversOf(rec.text);
        if (!err && back.size() == 1 && back.contains(name) && equalJSON(back[name], rec.def)) own[name] = rec.text;
      }
      st.release(tool, "", name);
    }
  }

  // Setting aside and reporting.
  const std::string nowWritten = writtenOf(st);
  std::vector<std::string> names;
  for (const auto& [name, t] : list.items()) names.push_back(name);
  for (const std::string& name : names) {
    const json& t = list[name];
    const std::string u = urlOf(t);
    if (!u.empty() && ((!s.URL.empty() && u == s.URL) || (ourName(name) && u == nowWritten))) continue;
    MCPServer report = describeTable(name, t);
    if (s.Lockdown) {
      const std::string text = original.contains(name) && equalJSON(original[name], t) ? ownText(data, spans, name, t)
                               : own.contains(name)                                   ? own[name]
                                                                                      : "";
      st.hold(tool, "", name, {t, report, text});
      list.erase(name);
      own.erase(name);
    } else {
      p.servers.push_back(std::move(report));
    }
  }

  if (equalJSON(original, list)) return p;

  // Only the servers that changed move; every other byte stays.
  std::set<std::string> cut, add;
  for (const auto& [name, t] : original.items()) {
    if (!list.contains(name) || !equalJSON(list[name], t)) cut.insert(name);
  }
  for (const auto& [name, t] : list.items()) {
    if (!original.contains(name) || !equalJSON(original[name], t)) add.insert(name);
  }
  bool all = false;
  for (const codexSpan& sp : spans) all = all || sp.whole;
  std::set<std::string> every;
  for (const auto& [name, t] : list.items()) every.insert(name);
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto [text, err] = rebuild(data, spans, cut, all, list, all ? every : add, own);
    if (err) return end(toolfiles::kFailed, err.Text());
    json newRest;
    auto [check, cerr] = serversOf(text, &newRest);
    if (!cerr && equalJSON(check, list) && equalJSON(newRest, rest)) {
      p.data = std::move(text);
      p.write = true;
      p.result.Status = toolfiles::kConfigured;
      return p;
    }
    // Some layouts (a server's keys split around other tables) only come
    // out right when the whole list moves.
    all = true;
  }
  return end(toolfiles::kFailed, "config.toml could not be changed safely; fix its mcp_servers tables so tolvane can set up MCP");
}

}  // namespace mcp
