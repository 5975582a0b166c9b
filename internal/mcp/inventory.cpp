/*
 * Lists the MCP servers that Claude Code and Codex would load other than the one at this setup's
 * URL, each with its client, name, transport, target, source and whether this pass's switches
 * remove it. For Claude Code it reads .claude.json, each project's .mcp.json and settings files,
 * installed plugins and a managed file not written here. For Codex it asks the codex program for
 * its server and feature lists. CodexRuns starts both codex runs at once and keeps their answers
 * in a state file, keyed by a SHA-256 digest of every file Codex reads and of the program itself.
 * A kept answer is reused only while that digest is unchanged and the answer is younger than
 * kCodexAnswerMaxAge.
 */
#include "internal/mcp/inventory.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <set>


#include "internal/clients/codextoml.h"
#include "internal/cryptox/cryptox.h"
#include "internal/format/format.h"
#include "internal/jsonx/jsonx.h"
#include "internal/mcp/mcp.h"
#include "internal/osfs/osfs.h"
#include "internal/osfs/sysdep.h"
#include "internal/platform/platform.h"
#include "internal/proc/proc.h"
#include "internal/toolfiles/tomlsafe.h"
#include "internal/toolfiles/tools.h"

namespace mcp {

using nlohmann::json;

// Time limit for each run made by defaultRunTool: 15000 ms, so 15 seconds.
std::chrono::milliseconds toolDeadline{15000};
constinit platform::Seam<std::vector<MCPServer>(const std::string&, const MCPSetup&, const MCPRun&)> sourcesOf{
    defaultSourcesOf};
constinit platform::Seam<errs::Result<std::string>(const std::string&, const std::vector<std::string>&)> runTool{
    defaultRunTool};
// The system folder that ManagedMCPPath joins managed-mcp.json onto.
constinit platform::Seam<std::string()> claudeCodeSystemDir{
    [] { return platform::Path("/Library/Application Support/ClaudeCode"); }};

namespace {

using Removed = std::function<bool(const std::string& addr)>;

// Callers treat "" as absent: a non-object, a missing key and a non-string value all give "".
std::string text(const json& obj, std::string_view key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// A key holding JSON null still gives a non-null pointer, so callers check the type themselves.
const json* member(const json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// What the inventory reads of a `codex mcp list --json` answer: per server
// its name ("" when none), whether it is on, and its transport's type, url
// and command when they are text. Nothing when the answer is not such a
// list. Codex prints more of each server (its environment and headers,
// keys among them), and none of that is kept.
std::optional<json> codexListing(std::string_view answer) {
  auto [list, perr] = jsonx::Parse(format::Trim(answer));
  if (perr || !list.is_array()) return std::nullopt;
  json out = json::array();
  for (const json& e : list) {
    // One malformed entry rejects the whole answer; it is not skipped.
    if (!e.is_object()) return std::nullopt;
    const json* name = member(e, "name");
    const json* enabled = member(e, "enabled");
    const json* transport = member(e, "transport");
    if ((name && !name->is_string() && !name->is_null()) || (enabled && !enabled->is_boolean() && !enabled->is_null()) ||
        (transport && !transport->is_object() && !transport->is_null())) {
      return std::nullopt;  // not the listing's form
    }
    json t = json::object();
    for (const char* key : {"type", "url", "command"}) {
      // Only non-empty strings are copied, so a missing or null transport leaves t as {}.
      if (std::string v = text(transport ? *transport : json(), key); !v.empty()) t[key] = std::move(v);
    }
    // On unless explicitly false. For example, {"name":"a"} becomes
    // {"name":"a","enabled":true,"transport":{}}.
    out.push_back({{"name", text(e, "name")},
                   {"enabled", !(enabled && enabled->is_boolean() && !enabled->get<bool>())},
                   {"transport", std::move(t)}});
  }
  return out;
}

// The server list as kept between passes: only what codexListing reads,
// and nothing of an answer that is not a listing.
std::string keptListing(std::string_view answer) {
  const std::optional<json> list = codexListing(answer);
  if (!list) return "";
  // An encode failure also gives "", the same as a non-listing.
  auto [text, err] = jsonx::Encode(*list);
  return err ? "" : text;
}

// One pass's collector. It holds references to home, setup and run, which must outlive it, and
// appends to out in the order its methods are called.
struct Inventory {
  const std::string& home;
  const MCPSetup& s;
  const MCPRun& run;
  std::vector<MCPServer> out;

  // An empty address or an empty setup URL never matches, so with no URL set nothing is skipped as
  // our own.
  bool own(const std::string& addr) const { return !addr.empty() && !s.URL.empty() && addr == s.URL; }

  // Whether Claude Code's switches, applied in this pass, block the address.
  bool blocked(const std::string& addr) const {
    // Nothing is blocked unless claude_code is switched off in this pass. With it off and no setup
    // URL, every address is blocked.
    if (!run.off.contains("claude_code")) return false;
    if (s.URL.empty()) return true;
    std::string prefix = s.URL;
    while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
    return !addr.starts_with(prefix + "/");
  }

  // Each entry is described under client "claude_code", whatever the source. Removed comes from
  // the callback, and is false when none is given.
  void describeAll(const std::string& source, const std::string& prefix, const json& servers,
                   const std::set<std::string>& skip, const Removed& removed) {
    if (!servers.is_object()) return;
    for (const auto& [name, entry] : servers.items()) {  // byte order
      if (!entry.is_object() || skip.contains(name)) continue;
      const std::string addr = entryURL(entry);
      if (own(addr)) continue;
      MCPServer r = describeJSON("claude_code", prefix + name, &entry);
      r.Source = source;
      r.Removed = removed ? removed(addr) : false;
      out.push_back(std::move(r));
    }
  }

  // The keys of .claude.json's projects object, used as folder paths, in iteration order and at
  // most kMaxProjects of them.
  std::vector<std::string> projects(const json& claude) const {
    std::vector<std::string> ps;
    if (const json* p = member(claude, "projects"); p && p->is_object()) {
      for (const auto& [k, v] : p->items()) {
        if (ps.size() == kMaxProjects) break;
        ps.push_back(k);
      }
    }
    return ps;
  }

  // Always two entries, the shared settings then the local ones, each nullopt when unreadable or
  // not an object.
  std::vector<std::optional<json>> projectSettings(const std::string& p) const {
    return {readJSONFile(osfs::Join(p, ".claude/settings.json")),
            readJSONFile(osfs::Join(p, ".claude/settings.local.json"))};
  }

  std::set<std::string> allowlists(const json& claude) const {
    std::set<std::string> a;
    for (const std::string& p : projects(claude)) {
      // p came from projects(), so the key exists. The key's presence in any of the three places
      // counts, whatever its value.
      bool has = member(claude["projects"][p], "allowedMcpServers") != nullptr;
      for (const auto& f : projectSettings(p)) has = has || (f && member(*f, "allowedMcpServers"));
      if (has) a.insert(p);
    }
    return a;
  }

  // Each non-empty trimmed name becomes an http server at kClaudeAIHost. It is removed whenever
  // claude_code is off, with no address check, and duplicates are not merged.
  void connectors(const json& claude) {
    const json* list = member(claude, "claudeAiMcpEverConnected");
    if (!list || !list->is_array()) return;
    for (const json& v : *list) {
      if (!v.is_string()) continue;
      std::string name(format::Trim(v.get<std::string>()));
      if (name.empty()) continue;
      out.push_back({.Client = "claude_code",
                     .Name = std::move(name),
                     .Transport = "http",
                     .Target = std::string(kClaudeAIHost),
                     .Removed = run.off.contains("claude_code"),
                     .Source = "claudeai"});
    }
  }

  // Merges the plugin's .mcp.json with what its manifest's mcpServers names: a path, an inline
  // object, or an array of those. A later source overwrites an earlier server with the same name.
  json pluginMCP(const std::string& dir) const {
    json all = json::object();
    auto add = [&](const json& servers) {
      if (!servers.is_object()) return;
      for (const auto& [k, v] : servers.items()) all[k] = v;
    };
    if (auto f = readJSONFile(osfs::Join(dir, ".mcp.json"))) add(serversIn(*f));
    auto manifest = readJSONFile(osfs::Join(dir, ".claude-plugin/plugin.json"));
    const json* m = manifest ? member(*manifest, "mcpServers") : nullptr;
    if (!m) return all;
    auto one = [&](const json& v) {
      if (v.is_string()) {
        // Clean runs first, so "a/../../x" becomes "../x" and is refused.
        const std::string rel = osfs::Clean(v.get<std::string>());
        if (rel == ".." || rel.starts_with("../") || rel.starts_with("/")) return;  // outside the plugin
        if (auto f = readJSONFile(osfs::Join(dir, rel))) add(serversIn(*f));
      } else if (v.is_object()) {
        add(serversIn(v));
      }
    };
    if (m->is_array()) {
      for (const json& v : *m) one(v);
    } else {
      one(*m);
    }
    return all;
  }

  // The limit 0 makes readJSONFileMax use kStateFileCap. An explicit false in enabledPlugins skips
  // the plugin. When no choice is set, each install's manifest defaultEnabled false skips that
  // install.
  void plugins(const Removed& removed) {
    const std::string dir = toolfiles::claudeDir(home);
    auto installed = readJSONFileMax(osfs::Join(dir, "plugins/installed_plugins.json"), 0);
    const json* plugins = installed ? member(*installed, "plugins") : nullptr;
    if (!plugins || !plugins->is_object()) return;
    auto settings = readJSONFile(toolfiles::claudeSettings(home));
    const json* enabled = settings ? member(*settings, "enabledPlugins") : nullptr;
    if (enabled && !enabled->is_object()) enabled = nullptr;
    for (const auto& [key, installs] : plugins->items()) {
      const json* choice = enabled ? member(*enabled, key) : nullptr;
      const bool set = choice && choice->is_boolean();
      if (set && !choice->get<bool>()) continue;
      std::vector<const json*> list;
      if (installs.is_array()) {
        for (const json& i : installs) list.push_back(&i);
      } else if (installs.is_object()) {
        list.push_back(&installs);
      } else {
        continue;
      }
      // One non-object install skips every install of that key.
      if (std::any_of(list.begin(), list.end(), [](const json* i) { return !i->is_object(); })) continue;
      const size_t at = key.find('@');
      // The name comes from the part before '@': "tool@market" gives "tool", and its servers are
      // named "tool:server". A key starting with '@' or without one is kept whole.
      const std::string name = at != std::string::npos && at > 0 ? key.substr(0, at) : key;
      for (const json* i : list) {
        const std::string d = text(*i, "installPath");
        if (d.empty()) continue;
        if (!set) {
          auto manifest = readJSONFile(osfs::Join(d, ".claude-plugin/plugin.json"));
          const json* def = manifest ? member(*manifest, "defaultEnabled") : nullptr;
          if (def && def->is_boolean() && !def->get<bool>()) continue;
        }
        describeAll("plugin", name + ":", pluginMCP(d), {}, removed);
      }
    }
  }

  // The names skipped are the union of disabledMcpjsonServers from the project's .claude.json
  // entry and both settings files. A server is removed only when blocked and its project has no
  // allowlist.
  void projectServers(const json& claude, const std::set<std::string>& allow) {
    for (const std::string& p : projects(claude)) {
      auto mcp = readJSONFile(osfs::Join(p, ".mcp.json"));
      if (!mcp) continue;
      std::set<std::string> skip;
      auto disabled = [&](const json& doc) {
        const json* d = member(doc, "disabledMcpjsonServers");
        if (!d || !d->is_array()) return;
        for (const json& v : *d) {
          if (v.is_string()) skip.insert(v.get<std::string>());
        }
      };
      disabled(claude["projects"][p]);
      for (const auto& f : projectSettings(p)) {
        if (f) disabled(*f);
      }
      const bool allowed = allow.contains(p);
      describeAll("project", "", serversIn(*mcp), skip,
                  [&](const std::string& addr) { return blocked(addr) && !allowed; });
    }
  }

  void foreignManaged() {
    auto [data, err] = atomicfile::ReadFile(ManagedMCPPath(), atomicfile::kStateFileCap);
    // A file this program wrote is skipped. Any other file's servers are listed with source
    // "managed" and never marked removed.
    if (err || IsManagedMCP(data)) return;
    auto [doc, perr] = jsonx::Parse(data);
    if (perr || !doc.is_object()) return;
    describeAll("managed", "", serversIn(doc), {}, nullptr);
  }

  void codexListed(const std::set<std::string>& known) {
    // With CodexRuns this takes its kept or already started answer. Otherwise codex is run here.
    auto [text, err] = run.codex ? run.codex->mcpList() : runTool("codex", {"mcp", "list", "--json"});
    if (err) return;
    const std::optional<json> list = codexListing(text);
    if (!list) return;
    for (const json& e : *list) {
      const std::string n = mcp::text(e, "name");
      // Skips unnamed servers, disabled ones and names already known. codexListing always sets a
      // boolean for enabled, so the default is not reached.
      if (n.empty() || known.contains(n) || !e.value("enabled", true)) continue;
      const json& t = e["transport"];
      const std::string url = mcp::text(t, "url");
      if (own(url)) continue;
      // Codex servers get no blocked check; only the own URL is skipped.
      MCPServer r = describe("codex", n, url, mcp::text(t, "type"), mcp::text(t, "command"));
      r.Source = "config";
      out.push_back(std::move(r));
    }
  }
};

}  // namespace

std::string ManagedMCPPath() { return osfs::Join(claudeCodeSystemDir(), "managed-mcp.json"); }

// A limit of 0 means kStateFileCap. Gives nullopt on a read error, a parse error or a non-object
// top level.
std::optional<json> readJSONFileMax(const std::string& path, size_t limit) {
  auto [data, rerr] = atomicfile::ReadFile(path, limit > 0 ? limit : atomicfile::kStateFileCap);
  if (rerr) return std::nullopt;
  auto [doc, perr] = jsonx::Parse(data);
  if (perr || !doc.is_object()) return std::nullopt;
  return doc;
}

std::optional<json> readJSONFile(const std::string& path) { return readJSONFileMax(path, kJSONFileLimit); }

// Accepts either {"mcpServers":{...}} or a bare map of servers. A bare map counts only if every
// value is an object with a non-null command or url. {"a":{"url":"x"},"b":{}} gives {} because b
// has neither, while {} itself is returned as is.
json serversIn(const json& doc) {
  if (const json* m = member(doc, "mcpServers"); m && m->is_object()) return *m;
  if (!doc.is_object()) return json::object();
  for (const auto& [k, v] : doc.items()) {
    const json* c = member(v, "command");
    const json* u = member(v, "url");
    if (!v.is_object() || !((c && !c->is_null()) || (u && !u->is_null()))) return json::object();
  }
  return doc;
}

namespace {

// .claude.json's object: the pass's own parse while the file still holds
// the bytes the pass left in it, else the file parsed again; an empty object
// when it is missing, too large or not an object.
const json& claudeDoc(const std::string& home, const MCPRun& run, json& own) {
  // The file is read every time; only the parse is reused. The result refers either into run or
  // into own, so the caller's own must outlive its use.
  own = json::object();
  auto [data, rerr] = atomicfile::ReadFile(toolRow("claude_code").MCP(home), kClaudeJSONLimit);
  if (rerr) return own;
  if (run.claudeJSON && run.claudeJSON->holds(data) && run.claudeJSON->doc.is_object()) return run.claudeJSON->doc;
  auto [doc, perr] = jsonx::Parse(data);
  // Frees the raw bytes before the parsed document is kept.
  data = std::string();
  if (!perr && doc.is_object()) own = std::move(doc);
  return own;
}

}  // namespace

// Only clients present in run.Clients are inventoried. The Claude Code order is connectors,
// plugins, project servers, then managed.
std::vector<MCPServer> defaultSourcesOf(const std::string& home, const MCPSetup& s, const MCPRun& run) {
  Inventory inv{home, s, run, {}};
  auto installed = [&](std::string_view tool) {
    return std::any_of(run.Clients.begin(), run.Clients.end(), [&](const MCPClient& c) { return c.Client == tool; });
  };
  if (installed("claude_code")) {
    json own;
    const json& claude = claudeDoc(home, run, own);
    const std::set<std::string> allow = inv.allowlists(claude);
    inv.connectors(claude);
    // Plugins are marked removed only when the address is blocked and no project has an allowlist
    // at all.
    inv.plugins([&](const std::string& addr) { return inv.blocked(addr) && allow.empty(); });
    inv.projectServers(claude, allow);
    inv.foreignManaged();
  }
  if (installed("codex")) {
    // The gateway's own entry name is always known, so it is never listed.
    std::set<std::string> known{std::string(toolfiles::kGatewayEntry)};
    for (const MCPServer& r : run.Servers) {
      if (r.Client == "codex") known.insert(r.Name);
    }
    inv.codexListed(known);
    // The last codex client's Apps decides. Unknown lists nothing; on is listed as kept; off is
    // listed, as removed, only when codex is switched off in this pass.
    std::optional<bool> apps;
    for (const MCPClient& c : run.Clients) {
      if (c.Client == "codex") apps = c.Apps;
    }
    if (apps && (*apps || run.off.contains("codex"))) {
      inv.out.push_back({.Client = "codex",
                         .Name = "ChatGPT apps",
                         .Transport = "http",
                         .Target = std::string(kChatGPTHost),
                         .Removed = !*apps,
                         .Source = "chatgpt_app"});
    }
  }
  return std::move(inv.out);
}

namespace {

// The first line whose first field is "apps" and whose last field is "true" or "false" decides.
// For example, "apps  experimental  true" gives true, and a bare "apps" line does not count.
std::optional<bool> listedApps(const std::string& text) {
  for (const std::string& line : format::Split(text, "\n")) {
    std::vector<std::string> fields;
    std::string cur;
    // The appended space flushes the last field.
    for (char c : line + " ") {
      if (c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f') {
        if (!cur.empty()) fields.push_back(std::move(cur));
        cur.clear();
      } else {
        cur += c;
      }
    }
    if (fields.size() >= 2 && fields[0] == "apps" && (fields.back() == "true" || fields.back() == "false")) {
      return fields.back() == "true";
    }
  }
  return std::nullopt;
}

// Gives features.apps from config.toml, or nullopt when parsing fails, throws, or the value is
// missing or not a boolean.
std::optional<bool> configApps(const std::string& data) {
  try {
    toolfiles::TOMLParsed doc = toolfiles::tomlParse(data);
    if (!doc.table) return std::nullopt;
    if (auto v = (*doc.table)["features"]["apps"].value<bool>()) return *v;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

}  // namespace

// Falls back to config.toml only when the run fails. A run whose output has no apps line gives
// nullopt.
std::optional<bool> codexApps(const std::string& home) {
  auto [text, err] = runTool("codex", {"features", "list"});
  if (!err) return listedApps(text);
  auto [data, rerr] = atomicfile::ReadFile(toolRow("codex").Settings(home), atomicfile::kStateFileCap);
  if (rerr) return std::nullopt;
  return configApps(data);
}

namespace {

// The files Codex reads for its feature list and server list besides
// config.toml: the machine's requirements and configuration, its managed
// preferences (machine-wide and the person's own), and the project
// config.toml of the working folder and of every folder above it.
std::vector<std::string> codexOtherInputs() {
  std::vector<std::string> files{platform::Path(clients::CodexRequirementsPath()),
                                 platform::Path("/etc/codex/managed_config.toml"),
                                 platform::Path("/etc/codex/config.toml"),
                                 platform::Path("/Library/Managed Preferences/com.openai.codex.plist")};
  if (const std::string user = platform::UserName(); !user.empty()) {
    files.push_back(platform::Path("/Library/Managed Preferences/" + user + "/com.openai.codex.plist"));
  }
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) != nullptr) {
    // Walks from the working folder up to the root, adding each folder's file. /a/b adds /a/b, /a
    // and / and stops once Dir(d) == d.
    for (std::string d = buf;; d = osfs::Dir(d)) {
      files.push_back(osfs::Join(d, ".codex/config.toml"));
      if (osfs::Dir(d) == d) break;
    }
  }
  return files;
}

// What a stat of the path tells of the file's identity and last change.
std::string statLine(const std::string& path) {
  struct stat st {};
  // A stat failure still yields text, so it enters the digest too.
  if (::stat(path.c_str(), &st) != 0) return "stat " + osfs::Reason(errno);
  return "dev " + std::to_string(st.st_dev) + " ino " + std::to_string(st.st_ino) + " size " +
         std::to_string(st.st_size) + " mode " + std::to_string(st.st_mode) + " mtime " +
         std::to_string(osfs::sys::ModTime(st).UnixNano()) + " ctime " +
         std::to_string(osfs::sys::ChangeTime(st).UnixNano());
}

// Adds one input: its name, then what was read, each with its length.
void addInput(std::string& all, std::string_view name, std::string_view what) {
  // Length prefixes keep boundaries unambiguous: name "ab" and "c" give "2:ab1:c", unlike
  // "1:a2:bc".
  for (std::string_view part : {name, what}) {
    all += std::to_string(part.size());
    all += ':';
    all += part;
  }
}

// A file's bytes as an input; a file too large for the cap by its stat.
void addFile(std::string& all, const std::string& path, const std::string* bytes, const errs::Error& err) {
  // The "=" keeps read bytes apart from the words below. A file holding "missing" adds
  // "8:=missing", not "7:missing".
  if (!err) return addInput(all, path, "=" + *bytes);
  if (err.Is(osfs::ErrNotExist)) return addInput(all, path, "missing");
  // The error text and stat line still change the digest when an unreadable file's size or times
  // change.
  addInput(all, path, "unread " + err.Text() + " " + statLine(path));
}

}  // namespace

// Without a stateDir, kept_ stays empty: nothing is loaded or saved. The kept file is pruned to
// entries keptFor accepts, its list answer is cut to keptListing, and the file is rewritten only
// if that changed anything. Both runs then start from one snapshot of the inputs.
CodexRuns::CodexRuns(std::string home, std::string stateDir, std::function<timeutil::Time()> now)
    : home_(std::move(home)), now_(now ? std::move(now) : std::function<timeutil::Time()>(platform::Now)) {
  features_.args = "features list";
  list_.args = "mcp list --json";
  if (!stateDir.empty()) {
    kept_ = osfs::Join(stateDir, kCodexAnswersFile);
    auto [data, err] = atomicfile::ReadFile(kept_, atomicfile::kStateFileCap);
    if (err && !err.Is(osfs::ErrNotExist)) {
      // Too large, or not a file: of no use, and it may hold a whole answer.
      errs::Ignore(osfs::Remove(kept_));
    } else if (!err) {
      // Only answers that may still be taken stay, and of the server list
      // only what the inventory reads: a file from before kept Codex's
      // whole answer, keys and all.
      auto [doc, perr] = jsonx::Parse(data);
      if (!perr && doc.is_object()) keptDoc_ = std::move(doc);
      const json read = keptDoc_;
      json usable = json::object();
      const timeutil::Time at = now_();
      for (const Started* slot : {&features_, &list_}) {
        if (const json* e = keptFor(slot->args, at)) usable[slot->args] = *e;
      }
      if (usable.contains(list_.args)) {
        json& out = usable[list_.args]["out"];
        // keptFor accepted this entry, so out is a string.
        out = keptListing(out.get<std::string>());
      }
      keptDoc_ = std::move(usable);
      // An emptied document removes the file through saveKept.
      if (keptDoc_ != read) saveKept();
    }
  }
  const Inputs current = inputs();
  start(features_, current);
  start(list_, current);
}

CodexRuns::~CodexRuns() = default;

// The config.toml bytes are kept for apps()'s fallback. The digest covers config.toml, the other
// inputs, and the codex program's path and stat, so a change to any of them forces a new run.
CodexRuns::Inputs CodexRuns::inputs() const {
  Inputs in;
  std::string all;
  {
    const std::string path = toolfiles::CodexConfigPath(home_);
    auto [data, err] = atomicfile::ReadFile(path, atomicfile::kStateFileCap);
    in.config.read = !err;
    if (in.config.read) in.config.bytes = std::move(data);
    addFile(all, path, &in.config.bytes, err);
  }
  for (const std::string& path : codexOtherInputs()) {
    auto [data, err] = atomicfile::ReadFile(path, atomicfile::kStateFileCap);
    addFile(all, path, &data, err);
  }
  auto [program, ferr] = findTool("codex");
  addInput(all, "codex", ferr ? "not found" : program + " " + statLine(program));
  in.digest = cryptox::Sha256Hex(all);
  return in;
}

void CodexRuns::start(Started& slot, Inputs now) {
  // A run that lost its point still ends before the pass does.
  if (slot.out.valid()) superseded_.push_back(std::move(slot.out));
  slot.inputs = std::move(now);
  slot.got.reset();
  slot.ran = false;
  slot.at = now_();
  // An answer kept for these very inputs, and not too long ago, needs no run.
  if (const json* e = keptFor(slot.args, slot.at); e && e->value("inputs", "") == slot.inputs.digest) {
    slot.got = errs::Result<std::string>((*e)["out"].get<std::string>());
    return;
  }
  // Only answers from a run are written back by answer(); a kept answer is not saved again.
  slot.ran = true;
  // Run at once, or when the answer is taken if no thread can be had.
  slot.out = std::async(std::launch::async | std::launch::deferred,
                        [args = format::Split(slot.args, " ")] { return runTool("codex", args); });
}

// start leaves either got set or out valid. The first call waits for the run, or runs it now when
// deferred; later calls return the stored result. Failed runs are not kept.
const errs::Result<std::string>& CodexRuns::answer(Started& slot) {
  if (!slot.got) {
    slot.got = slot.out.get();
    if (slot.ran && !slot.got->err) keep(slot);
  }
  return *slot.got;
}

// inputs() rereads every file and stats the program, so keeping an answer costs a full read.
void CodexRuns::keep(const Started& slot) {
  if (kept_.empty()) return;
  // Only an answer whose inputs stayed as they were through its run: one
  // that may have seen newer inputs would be taken for the older ones.
  if (inputs().digest != slot.inputs.digest) return;
  if (!keptDoc_.is_object()) keptDoc_ = json::object();
  // The list answer is cut down again, and a non-listing is stored as "".
  keptDoc_[slot.args] = {{"inputs", slot.inputs.digest},
                         {"at", timeutil::FormatRFC3339Nano(slot.at)},
                         {"out", slot.args == list_.args ? keptListing(slot.got->value) : slot.got->value}};
  saveKept();
}

// Checks shape and age only; the digest is compared by the caller. Gives nullopt-like nullptr when
// the entry is missing, malformed, undated, older than kCodexAnswerMaxAge or later than now.
const json* CodexRuns::keptFor(const std::string& args, timeutil::Time now) const {
  if (!keptDoc_.is_object()) return nullptr;
  auto it = keptDoc_.find(args);
  if (it == keptDoc_.end() || !it->is_object()) return nullptr;
  const json* inputs = member(*it, "inputs");
  const json* out = member(*it, "out");
  if (!inputs || !inputs->is_string() || !out || !out->is_string()) return nullptr;
  // A time later than now: the clock went back, and the answer's age is
  // not known.
  const std::optional<timeutil::Time> at = timeutil::ParseRFC3339(text(*it, "at"));
  if (!at || now.Before(*at) || now.Sub(*at) >= kCodexAnswerMaxAge) return nullptr;
  return &*it;
}

// An empty document removes the file. Otherwise it is written owner-only (0600) with a trailing
// newline, and errors are ignored.
void CodexRuns::saveKept() const {
  if (keptDoc_.empty()) {
    errs::Ignore(osfs::Remove(kept_));
    return;
  }
  auto [text, err] = jsonx::Encode(keptDoc_);
  if (!err) errs::Ignore(atomicfile::WriteMode(kept_, text + "\n", 0600));
}

// Removes the kept answers file; an empty stateDir does nothing.
void forgetCodexAnswers(const std::string& stateDir) {
  if (!stateDir.empty()) errs::Ignore(osfs::Remove(osfs::Join(stateDir, kCodexAnswersFile)));
}

// Restarts only slots whose inputs changed, and the feature run only when apps is asked for. A
// replaced unfinished run moves to superseded_.
void CodexRuns::restartChanged(bool apps) {
  const Inputs now = inputs();
  if (apps && features_.inputs.digest != now.digest) start(features_, now);
  if (list_.inputs.digest != now.digest) start(list_, now);
}

// The program's answer comes first. On error it falls back to the config bytes read when the run
// started, or nullopt if config.toml was unread then.
std::optional<bool> CodexRuns::apps() {
  const auto& [text, err] = answer(features_);
  if (!err) return listedApps(text);
  return features_.inputs.config.read ? configApps(features_.inputs.config.bytes) : std::nullopt;
}

// Inputs are checked again first, so a change since the constructor starts a fresh list run.
errs::Result<std::string> CodexRuns::mcpList() {
  restartChanged(false);
  return answer(list_);
}

MCPClient clientOf(const std::string& home, const std::string& name, const std::string& mode) {
  MCPClient c{.Client = name, .Mode = mode};
  if (name == "claude_desktop") c.Desktop = toolfiles::desktopMode();
  if (name == "codex") c.Apps = codexApps(home);
  return c;
}

// PATH is searched first, then fixed folders, then nvm versions sorted descending as strings, so
// "v9.0.0" comes before "v20.1.0". Any non-directory counts; execute permission is not checked.
errs::Result<std::string> findTool(const std::string& name) {
  if (auto [p, err] = proc::LookPath(name); !err) return p;
  const std::string home = platform::Home();
  std::vector<std::string> dirs{platform::Path("/opt/homebrew/bin"), platform::Path("/usr/local/bin")};
  for (const char* d : {".local/bin", ".npm-global/bin", ".volta/bin", ".bun/bin"}) dirs.push_back(osfs::Join(home, d));
  const std::string nvm = osfs::Join(home, ".nvm/versions/node");
  if (auto [versions, err] = osfs::ReadDir(nvm); !err) {
    std::sort(versions.begin(), versions.end(), std::greater<>());
    for (const std::string& v : versions) dirs.push_back(osfs::Join(osfs::Join(nvm, v), "bin"));
  }
  for (const std::string& d : dirs) {
    const std::string p = osfs::Join(d, name);
    if (auto [info, err] = osfs::Stat(p); !err && !S_ISDIR(info.mode)) return p;
  }
  return errs::Errorf("exec: %q: executable file not found in $PATH", name);
}

// Codex's own folder is put first on PATH for the child, so programs it starts are looked up there
// first. Only standard output is returned.
errs::Result<std::string> defaultRunTool(const std::string& name, const std::vector<std::string>& args) {
  auto [path, err] = findTool(name);
  if (err) return err;
  std::vector<std::string> argv{path};
  argv.insert(argv.end(), args.begin(), args.end());
  proc::Options o;
  o.timeout = toolDeadline;
  const auto cur = platform::Getenv("PATH");
  o.env_set = {"PATH=" + osfs::Dir(path) + ":" + cur.value_or("")};
  auto [out, rerr] = proc::Run(argv, o);
  if (rerr) return rerr;
  return out.out;
}

}  // namespace mcp
