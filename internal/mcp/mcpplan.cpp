// The plan of a tool whose MCP servers are a JSON object in a JSON file:
// the gateway entry added, replaced or taken out, the person's servers set
// aside under lockdown and put back after it, and the servers reported.
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "internal/mcp/mcp.h"
#include "internal/format/format.h"
#include "internal/httpc/url.h"
#include "internal/jsonx/jsonx.h"
#include "internal/osfs/osfs.h"
#include "internal/toolfiles/tools.h"

namespace mcp {

namespace {

using nlohmann::json;

// The name the gateway entry has in the top list of servers. The same name is checked when a
// person's server under it is held under lockdown, and again when that server is put back.
const std::string kEntry(toolfiles::kGatewayEntry);
// The message used when the top list already has a server under kEntry whose address is neither
// the wanted URL nor the last one written, and lockdown is off. That server is then left
// untouched.
constexpr std::string_view kRename =
    "a server named ruvo is already set up here; rename it so the Ruvo MCP Gateway can be added";

}  // namespace

// Checks bytes against the UTF-8 rules. A lead byte of 0xC2–0xDF starts two bytes, 0xE0–0xEF three
// and 0xF0–0xF4 four. Any other byte, including a stray continuation byte or 0xC0/0xC1, fails at
// once. The code point is rebuilt from each sequence so that overlong forms, surrogates and values
// past U+10FFFF also fail. Example: "\xff" fails on its lead byte.
bool validUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    unsigned cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = 1, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    for (size_t k = 1; k <= n; ++k) {
      // A sequence cut short by the end of the text fails instead of being read past the end.
      if (i + k >= s.size()) return false;
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Example: E0 80 80 rebuilds to 0, below 0x800, so it is an overlong form. ED A0 80 rebuilds
    // to 0xD800, a surrogate.
    if ((n == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    i += n + 1;
  }
  return true;
}

namespace {

// Gives "" both when the key is missing and when its value is not a string, so callers cannot tell
// these cases apart.
std::string textOf(const json& obj, std::string_view key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// Turns a value into the pointer describeJSON takes. Any non-object becomes null, which describes
// as a stdio server with no target.
const json* asObject(const json& v) { return v.is_object() ? &v : nullptr; }

// The list of servers under `key`, at the top ("") or in a project; none
// when it is missing or not an object.
const json* findList(const json& doc, const std::string& key, const std::string& project) {
  // With an empty project the document itself holds the list. Otherwise doc["projects"][project]
  // must be an object. Any non-object on the way gives null rather than a JSON type error.
  const json* holder = &doc;
  if (!project.empty()) {
    auto ps = doc.find("projects");
    if (ps == doc.end() || !ps->is_object()) return nullptr;
    auto p = ps->find(project);
    if (p == ps->end() || !p->is_object()) return nullptr;
    holder = &*p;
  }
  auto it = holder->find(key);
  return it != holder->end() && it->is_object() ? &*it : nullptr;
}

// findList, or with `create` the list made (replacing what is in the way),
// which sets `changed`.
json* listOf(json& doc, const std::string& key, const std::string& project, bool create, bool& changed) {
  // findList only reads, and the cast only gives back a pointer into the non-const doc this
  // function was handed.
  if (json* found = const_cast<json*>(findList(doc, key, project)); found || !create) return found;
  // Creating a list always counts as a change, even when the list stays empty.
  changed = true;
  json* holder = &doc;
  if (!project.empty()) {
    json& projects = doc["projects"];
    // A "projects" value or a project that is not an object is overwritten with an empty object,
    // so what was there is lost.
    if (!projects.is_object()) projects = json::object();
    json& one = projects[project];
    if (!one.is_object()) one = json::object();
    holder = &one;
  }
  json& list = (*holder)[key];
  // A non-object value under the key is replaced as well, because findList treated it as missing.
  list = json::object();
  return &list;
}

// Gives the gateway address last recorded as written for this tool, or "" when nothing is
// recorded.
std::string writtenOf(const mcpState& st, const std::string& tool) {
  auto it = st.written.find(tool);
  return it == st.written.end() ? "" : it->second;
}

// Used both for reported servers and for the report stored with a held server. Source is set to
// the tool's default source.
MCPServer reportOf(const std::string& tool, const std::string& name, const json& value) {
  MCPServer r = describeJSON(tool, name, asObject(value));
  r.Source = defaultSource(tool);
  return r;
}

// A headers command that runs this program's mcp-headers from a path that
// still exists. Claude Code's entry keeps such a command, so runs started
// through different paths (a link on PATH, the agent) do not rewrite
// .claude.json by turns.
bool liveHelper(const std::string& helper) {
  // Gets back the program path by taking off " mcp-headers". If the path is single-quoted, each
  // '\'' is turned back into a '. Example: "'/a/it'\''s/x' mcp-headers" gives /a/it's/x.
  constexpr std::string_view kWord = " mcp-headers";
  if (!helper.ends_with(kWord)) return false;
  std::string program = helper.substr(0, helper.size() - kWord.size());
  if (program.size() >= 2 && program.front() == '\'' && program.back() == '\'') {
    program = program.substr(1, program.size() - 2);
    for (size_t at; (at = program.find("'\\''")) != std::string::npos;) program.replace(at, 4, "'");
  }
  // Re-quoting the program must give back exactly the same command, and the path must be absolute.
  // This rules out an unquoted relative name such as "prog mcp-headers".
  if (toolfiles::ShellCommand({program, "mcp-headers"}) != helper || program.empty() || program[0] != '/') return false;
  // The path must also pass bridgeBinary and stat as a regular file. A deleted program or a
  // directory at that path makes the helper count as not live.
  if (!bridgeBinary(program)) return false;
  auto [info, err] = osfs::Stat(program);
  return !err && S_ISREG(info.mode);
}

// Used when a held server cannot be put back because a different definition now sits under its
// name.
std::string blockedMessage(const std::string& name) {
  return "your server " + name + " was set aside under MCP lockdown and another server named " + name +
         " now stands in its place; rename one of them so tolvane can put yours back";
}

}  // namespace

mcpPlan jsonMCP::plan(const std::string& home, const MCPSetup& s, mcpState& st) const {
  // Plans with the row's own entry builder and reads an entry's address with entryAddr.
  return planWith(home, s, st, row.entry, [this](const json& e) { return entryAddr(e); });
}

mcpPlan jsonMCP::planWith(const std::string& home, const MCPSetup& s, mcpState& st, const entryBuilder& build,
                          const addrReader& read) const {
  // First the file is read and checked. Then the gateway entry in the top list is added, replaced
  // or removed. Then, for each list, held servers are put back when lockdown is off, and the other
  // servers are held or reported. Finally the result is turned into bytes, a skip, or a manual
  // instruction. The tool's state in st is changed as each step goes, whether or not anything is
  // written later.
  mcpPlan p;
  const std::string& tool = row.name;
  const std::string path = row.path(home);
  // The status stays unchanged unless the write step or the manual step below sets another.
  p.result = {tool, std::string(toolfiles::kUnchanged), path, ""};
  // Sets the status and message, then returns the plan with whatever servers were gathered so far.
  auto end = [&](std::string_view status, std::string message) {
    p.result.Status = status;
    p.result.Message = std::move(message);
    return p;
  };

  p.cap = row.cap;
  // The read is capped at row.cap. A missing file is not an error: it leaves p.read empty and the
  // document starts as an empty object.
  auto [data, rerr] = atomicfile::ReadFile(path, row.cap);
  if (rerr && !rerr.Is(osfs::ErrNotExist)) return end(toolfiles::kFailed, rerr.Text());
  // A non-empty note fails the plan. For example, a blank file whose backup copy still has content
  // is left for the person to handle.
  if (std::string note = toolfiles::emptyFileNote(path, data, rerr); !note.empty()) return end(toolfiles::kFailed, note);
  if (!rerr) p.read = std::move(data);
  const std::string_view text = p.read ? std::string_view(*p.read) : std::string_view();

  const std::string notObject = osfs::Base(path) + " is not a JSON object; fix it so tolvane can set up MCP";
  json doc = json::object();
  bool comments = false;
  // The text parsed: the file itself, or for JSONC the file without its
  // comments and trailing commas.
  std::string stripped;
  std::string_view plain;
  // A file that is only whitespace counts as an empty document and is not parsed.
  if (!format::Trim(text).empty()) {
    plain = text;
    if (row.jsonc) {
      toolfiles::StrippedJSON sj = toolfiles::stripJSONC(text);
      stripped = std::move(sj.data);
      plain = stripped;
      comments = sj.comments;
    }
    // Text after the value or invalid UTF-8 would be lost in a rewrite.
    auto [v, perr] = jsonx::ParseKeepNumbers(plain);
    // ParseKeepNumbers keeps each number's text, so 1.50 and 1e3 are written back as they were.
    // The UTF-8 check runs on the text that was parsed. For JSONC files that is the stripped text.
    if (perr || !v.is_object() || !validUTF8(plain)) return end(toolfiles::kFailed, notObject);
    doc = std::move(v);
  }
  // Set by every step below that changes the document, so a large file is
  // never encoded only to learn that it stayed the same.
  bool changed = false;
  // A copy taken before the gateway step changes st.written. Both the old entry and held entries
  // are recognised by it afterwards.
  const std::string written = writtenOf(st, tool);

  // Every list to visit: the top, each project in the file, and each
  // project something is held for (it may have gone since).
  std::vector<std::string> keys{""};
  std::set<std::string> seen{""};
  auto visit = [&](const std::string& k) {
    // Keeps only the first time a key is seen. The top list "" is always first, and a project that
    // appears both in the file and among held servers is visited once.
    if (seen.insert(k).second) keys.push_back(k);
  };
  // Only rows with projects look inside "projects". For other tools it is an ordinary key whose
  // contents are never held or reported.
  if (row.projects) {
    if (auto ps = doc.find("projects"); ps != doc.end() && ps->is_object()) {
      for (const auto& [k, v] : ps->items()) visit(k);
    }
  }
  if (auto h = st.held.find(tool); h != st.held.end()) {
    for (const auto& [k, v] : h->second) visit(k);
  }

  // The gateway entry.
  if (build && !s.HeldOnly) {
    // The top list is created only when there is a URL to write. Without one, top can be null.
    json* top = listOf(doc, row.key, "", !s.URL.empty(), changed);
    const json* cur = nullptr;
    if (top) {
      if (auto it = top->find(kEntry); it != top->end() && it->is_object()) cur = &*it;
    }
    const std::string curAddr = cur ? read(*cur) : "";
    // The slot is free when it is empty, already has the wanted URL, or has the address last
    // written. Example: written is old.example, the entry points at old.example and the URL is
    // gw.example, so the slot is free and the entry is replaced.
    const bool free = !cur || curAddr == s.URL || (!written.empty() && curAddr == written);
    std::string extra = s.HeadersHelper;
    // A different existing helper is kept if it runs a live copy of this program and the entry
    // matches exactly what build would make with it. Then an entry that is otherwise current is
    // not rewritten.
    if (cur && !s.URL.empty() && curAddr == s.URL && !extra.empty()) {
      const std::string h = textOf(*cur, "headersHelper");
      if (h != extra && liveHelper(h) && equalJSON(*cur, build(s.URL, h))) extra = h;
    }
    if (!s.URL.empty() && (free || s.Lockdown)) {
      // Under lockdown a person's server in the way is held before being overwritten, so it can be
      // put back later.
      if (!free) st.hold(tool, "", kEntry, {*cur, reportOf(tool, kEntry, *cur)});
      json entry = build(s.URL, extra);
      // top cannot be null here, because a non-empty URL made listOf create it.
      auto at = top->find(kEntry);
      // Rewrites only when the encodings differ, so an up-to-date entry leaves changed false.
      if (at == top->end() || !equalJSON(*at, entry)) {
        (*top)[kEntry] = std::move(entry);
        changed = true;
      }
      st.written[tool] = s.URL;
      // dropLegacy gets both the new and the previous address, so an entry under a legacy name
      // pointing at either one is removed.
      changed |= dropLegacy(*top, read, {s.URL, written});
    } else if (!s.URL.empty()) {
      p.result.Message = kRename;
    } else if (!written.empty()) {
      if (cur && curAddr == written) {
        top->erase(kEntry);
        changed = true;
      }
      // top is null when the file has no top list, and then there is nothing to drop.
      if (top) changed |= dropLegacy(*top, read, {written});
      st.written.erase(tool);
    }
  }

  // Tells whether an entry is the gateway's own. Such entries are never held or reported. On rows
  // marked onlyName, only names accepted by ourName count. Any name at the current URL counts. An
  // entry at the last written address counts only under an ourName name. st is read at call time,
  // so the record updated above is what it sees.
  auto ours = [&](const std::string& name, const json& value) {
    if (row.onlyName && !ourName(name)) return false;
    if (!value.is_object()) return false;
    const std::string a = read(value);
    if (a.empty()) return false;
    return (!s.URL.empty() && a == s.URL) || (ourName(name) && a == writtenOf(st, tool));
  };

  for (const std::string& project : keys) {
    if (!s.Lockdown) {
      auto h = st.held.find(tool);
      // A copy, because st.release below changes the map being walked.
      std::map<std::string, mcpHeld> servers;
      if (h != st.held.end()) {
        if (auto pr = h->second.find(project); pr != h->second.end()) servers = pr->second;
      }
      for (const auto& [name, rec] : servers) {
        // A held entry that was itself a gateway entry, under our name and at a current or
        // previous address, is dropped instead of put back.
        if (ourName(name) && heldIsOurs(read, {s.URL, written}, rec.def)) {
          st.release(tool, project, name);
          continue;
        }
        // The list is created as needed, so a project that has gone from the file comes back to
        // hold its servers.
        json* list = listOf(doc, row.key, project, true, changed);
        if (auto present = list->find(name); present != list->end()) {
          // Already back (a crash between the state's save and the file's
          // write): nothing stays held.
          if (equalJSON(*present, rec.def)) {
            st.release(tool, project, name);
            continue;
          }
          // A held server of the person's under kEntry wins over the gateway entry now in that
          // place. The written record is dropped and kRename is reported.
          const bool overGateway = project.empty() && name == kEntry && present->is_object() && !s.URL.empty() &&
                                   read(*present) == s.URL;
          if (!overGateway) {
            // The server stays held. Only the first blocked message is kept when several servers
            // are blocked.
            if (p.result.Message.empty()) p.result.Message = blockedMessage(name);
            continue;
          }
          st.written.erase(tool);
          p.result.Message = kRename;
        }
        (*list)[name] = rec.def;
        changed = true;
        st.release(tool, project, name);
      }
    }
    json* list = listOf(doc, row.key, project, false, changed);
    if (!list) continue;
    // The names are copied first, because erasing from the list while walking its items would
    // break the walk.
    std::vector<std::string> names;
    for (const auto& [name, value] : list->items()) names.push_back(name);
    for (const std::string& name : names) {
      const json& value = (*list)[name];
      if (ours(name, value)) continue;
      MCPServer report = reportOf(tool, name, value);
      // Under lockdown every server that is not ours is held with its definition and report, then
      // erased from the list.
      if (s.Lockdown) {
        st.hold(tool, project, name, {value, report});
        list->erase(name);
        changed = true;
      } else {
        p.servers.push_back(std::move(report));
      }
    }
  }

  // A change to a file with comments is never written. The plan is skipped and p.leave marks it.
  // The servers are counted again from the original parse, so they describe the file as it stays.
  if (comments && changed) {
    // The file as read, decoded again: what stays in it is reported.
    p.servers.clear();
    // Any error is ignored here, because this same text parsed without error above.
    json orig = jsonx::ParseKeepNumbers(plain).value;
    // Only the top list is reported here. Project lists are not.
    if (const json* top = findList(orig, row.key, "")) {
      for (const auto& [name, value] : top->items()) {
        const std::string a = value.is_object() ? read(value) : "";
        // The same test as ours, but against the address written before this plan ran and without
        // the onlyName rule.
        if (!a.empty() && ((!s.URL.empty() && a == s.URL) || (ourName(name) && a == written))) continue;
        p.servers.push_back(reportOf(tool, name, value));
      }
    }
    p.leave = true;
    return end(toolfiles::kSkipped, osfs::Base(path) +
                             " has comments, which tolvane keeps as written; remove them so tolvane can update it");
  }
  // The document is turned into text only when a step marked it changed.
  if (changed) {
    auto [text, err] = toolfiles::encodeJSONDoc(doc, false);
    if (err) return end(toolfiles::kFailed, err.Text());
    p.data = std::move(text);
    p.write = true;
    p.result.Status = toolfiles::kConfigured;
  }
  if (row.share) p.doc = std::make_shared<json>(std::move(doc));
  // A row with no builder has its status set to manual whenever there is a URL. The first %s in
  // its message becomes the URL. This replaces a configured status set above.
  if (!build && !s.URL.empty() && !s.HeldOnly) {
    std::string m = row.manual;
    if (size_t at = m.find("%s"); at != std::string::npos) m.replace(at, 2, s.URL);
    p.result.Status = toolfiles::kManual;
    p.result.Message = std::move(m);
  }
  return p;
}

// ---- Server descriptions ----

bool heldIsOurs(const addrReader& read, const std::vector<std::string>& addrs, const json& def) {
  // Empty addresses in addrs never match, so a list such as {"", url} is safe to pass. A
  // definition that is not an object, or has no address, is never ours.
  if (!def.is_object()) return false;
  const std::string a = read(def);
  if (a.empty()) return false;
  return std::any_of(addrs.begin(), addrs.end(), [&](const std::string& x) { return !x.empty() && x == a; });
}

// Compares encoded text. Key order does not matter, but number text does: 1.50 and 1.5 are not
// equal. If either value fails to encode, the result is false.
bool equalJSON(const json& a, const json& b) {
  auto [x, xerr] = jsonx::Encode(a);
  auto [y, yerr] = jsonx::Encode(b);
  return !xerr && !yerr && x == y;
}

// The command is a string, or the first element of an array when it is a string. For gemini_cli a
// non-empty httpUrl replaces the address. A plain url with no type there counts as sse.
MCPServer describeJSON(const std::string& tool, const std::string& name, const json* entry) {
  std::string type, command, addr;
  if (entry) {
    type = textOf(*entry, "type");
    if (auto c = entry->find("command"); c != entry->end()) {
      if (c->is_string()) command = c->get<std::string>();
      else if (c->is_array() && !c->empty() && (*c)[0].is_string()) command = (*c)[0].get<std::string>();
    }
    addr = entryURL(*entry);
    if (tool == "gemini_cli") {
      if (std::string h = textOf(*entry, "httpUrl"); !h.empty()) addr = h;
      else if (!addr.empty() && type.empty()) type = "sse";
    }
  }
  return describe(tool, name, addr, type, command);
}

MCPServer describe(const std::string& tool, const std::string& name, const std::string& addr,
                   const std::string& type, const std::string& command) {
  // When there is an address, the transport is sse or http and the target is the host. Otherwise
  // the target is the program of the command. An empty description stays stdio with no target.
  MCPServer r{.Client = tool, .Name = name, .Transport = "stdio"};
  if (!addr.empty()) {
    r.Transport = type == "sse" ? "sse" : "http";
    r.Target = safeTarget(hostOf(addr));
  } else if (!command.empty()) {
    r.Target = safeTarget(programName(command));
  }
  return r;
}

// Takes the first word of the trimmed command, turns backslashes into slashes and keeps the base
// name. Example: "  C:\tools\srv.exe --token=abc" gives srv.exe. An empty command gives ".".
std::string programName(std::string_view command) {
  std::string c(format::Trim(command));
  c = c.substr(0, c.find_first_of(" \t"));
  std::replace(c.begin(), c.end(), '\\', '/');
  c = osfs::Base(c);
  return c.empty() ? "." : c;
}

std::string hostOf(std::string_view addr) {
  auto [u, err] = httpc::ParseURL(addr);
  // A URL that fails to parse gives an empty host, which leaves no target.
  return err ? "" : u.Hostname();
}

std::string safeTarget(std::string_view text) {
  // Text longer than 120 characters, or with any character outside letters, digits and . _ - @ :,
  // gives "". So a host such as "a%2Fb" shows no target.
  if (text.size() > 120) return "";
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-' || c == '@' || c == ':';
    if (!ok) return "";
  }
  return std::string(text);
}

void sortServers(std::vector<MCPServer>& servers) {
  // Servers whose source is empty, config or desktop sort ahead of all others.
  auto own = [](const MCPServer& s) { return s.Source.empty() || s.Source == "config" || s.Source == "desktop"; };
  auto rest = [](const MCPServer& s) {
    // The remaining fields are joined with NUL separators, so one field cannot run into the next
    // when strings are compared.
    return s.Source + '\0' + s.Transport + '\0' + s.Target + '\0' + (s.Removed ? "true" : "false");
  };
  // Sorts by own sources first, then client, then name, then the remaining fields. The sort is
  // stable, so full ties keep their input order.
  std::stable_sort(servers.begin(), servers.end(), [&](const MCPServer& a, const MCPServer& b) {
    if (own(a) != own(b)) return own(a);
    if (a.Client != b.Client) return a.Client < b.Client;
    if (a.Name != b.Name) return a.Name < b.Name;
    return rest(a) < rest(b);
  });
}

}  // namespace mcp
