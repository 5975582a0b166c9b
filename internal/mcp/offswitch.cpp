// The lockdown switches and their off files.
#include "internal/mcp/offswitch.h"

#include <set>

#include <nlohmann/json.hpp>

#include "internal/atomicfile/atomicfile.h"
#include "internal/mcp/inventory.h"
#include "internal/mcp/mcp.h"
#include "internal/format/format.h"
#include "internal/jsonx/jsonx.h"
#include "internal/osfs/osfs.h"
#include "internal/toolfiles/toolfiles.h"

namespace mcp {

namespace {

using nlohmann::json;

// Passed to toolfiles::writeTarget by both planning and lifting.
constexpr std::string_view kPurpose = "turn off other MCP servers";
// Returned by decodeOff for any field of the wrong JSON type.
const errs::Error errShape{errs::kSentinel, "not an off file"};

// Any encoding error is dropped; only the text is kept.
std::string compactJSON(const json& v) { return jsonx::Encode(v).value; }

// Strips every trailing slash and adds one back: "h/g//" gives "h/g/", and "h" gives "h/".
std::string gatewayPrefix(std::string u) {
  while (!u.empty() && u.back() == '/') u.pop_back();
  return u + "/";
}

// The tool's settings file from the tool table.
auto settingsOf(std::string_view tool) { return toolRow(tool).Settings; }

// With a URL, the allow list holds that URL and its prefix wildcard; with an empty URL it is an
// empty array, which lockdownValue still accepts from any earlier URL pair.
offWant claudeCodeOff(const MCPSetup& s) {
  json allowed = json::array();
  if (!s.URL.empty()) {
    allowed.push_back({{"serverUrl", s.URL}});
    allowed.push_back({{"serverUrl", gatewayPrefix(s.URL) + "*"}});
  }
  // Each wanted value is JSON text, so "true" is the boolean.
  return {{"disableClaudeAiConnectors", "true"}, {"allowedMcpServers", compactJSON(allowed)}};
}
offWant codexOff(const MCPSetup&) { return {{"features.apps", "false"}}; }
offWant vscodeOff(const MCPSetup&) { return {{"chat.mcp.discovery.enabled", "false"}}; }
offWant geminiOff(const MCPSetup&) { return {{"mcp/allowed", "[\"ruvo\"]"}}; }

// Wraps a typed opener as an offOpen returning the base type; an open error is passed through
// unchanged.
template <class Doc>
offOpen opener(errs::Result<std::unique_ptr<Doc>> (*open)(std::string_view)) {
  return [open](std::string_view data) -> errs::Result<std::unique_ptr<offDoc>> {
    auto [doc, err] = open(data);
    if (err) return err;
    return std::unique_ptr<offDoc>(std::move(doc));
  };
}

// Fills st.paths from the off file's JSON. A missing or null "paths" or "keys" means none, a
// missing "client" or "had" keeps the default, and any wrong type stops with errShape, possibly
// after some records were already added.
errs::Error decodeOff(const json& doc, offState& st) {
  if (!doc.is_object()) return errShape;
  auto p = doc.find("paths");
  if (p == doc.end() || p->is_null()) return {};
  if (!p->is_object()) return errShape;
  for (const auto& [path, rec] : p->items()) {
    if (!rec.is_object()) return errShape;
    offRecord r;
    if (auto c = rec.find("client"); c != rec.end()) {
      if (!c->is_string()) return errShape;
      r.client = c->get<std::string>();
    }
    if (auto ks = rec.find("keys"); ks != rec.end() && !ks->is_null()) {
      if (!ks->is_object()) return errShape;
      for (const auto& [key, k] : ks->items()) {
        if (!k.is_object()) return errShape;
        offKey one;
        if (auto h = k.find("had"); h != k.end()) {
          if (!h->is_boolean()) return errShape;
          one.had = h->get<bool>();
        }
        // Any JSON value, null included, is kept as compact text.
        if (auto pr = k.find("prior"); pr != k.end()) one.prior = compactJSON(*pr);
        if (auto w = k.find("wrote"); w != k.end() && !w->is_null()) {
          if (!w->is_array()) return errShape;
          for (const auto& v : *w) one.wrote.push_back(compactJSON(v));
        }
        r.keys[key] = std::move(one);
      }
    }
    st.paths[path] = std::move(r);
  }
  return {};
}

// Unparsable stored text becomes JSON null when saved.
json parsed(std::string_view text) {
  auto [v, err] = jsonx::ParseKeepNumbers(text);
  return err ? json() : v;
}

// Writes a record in the shape decodeOff reads; "prior" appears only when set, and "wrote" is
// always an array.
json recordJSON(const offRecord& r) {
  json keys = json::object();
  for (const auto& [key, k] : r.keys) {
    json one = {{"had", k.had}, {"wrote", json::array()}};
    if (k.prior) one["prior"] = parsed(*k.prior);
    for (const auto& w : k.wrote) one["wrote"].push_back(parsed(w));
    keys[key] = std::move(one);
  }
  return {{"client", r.client}, {"keys", std::move(keys)}};
}

// The settings file as read: nothing when it is missing.
errs::Result<std::optional<std::string>> readSettings(const std::string& path) {
  // A missing file gives an empty optional, which differs from an empty file's empty string; any
  // other read error is returned.
  auto [data, err] = atomicfile::ReadFile(path, atomicfile::kStateFileCap);
  if (err.Is(osfs::ErrNotExist)) return std::optional<std::string>();
  if (err) return err;
  return std::optional<std::string>(std::move(data));
}

// By value, so a stored 1.0 matches a current 1.
bool wroteHolds(const offKey& k, std::string_view value) {
  for (const auto& w : k.wrote) {
    if (sameJSON(w, value)) return true;
  }
  return false;
}

// When run.codex is set, only its restartChanged(true) runs; otherwise each codex client row has
// its Apps read again.
void refreshApps(const std::string& home, MCPRun& run) {
  if (run.codex) return run.codex->restartChanged(true);  // the pass reads the answer at its end
  for (auto& c : run.Clients) {
    if (c.Client == "codex") c.Apps = codexApps(home);
  }
}

}  // namespace

// Built once on first call; each row gives the client, the off file that records it, its settings
// path, its opener and its wanted values.
const std::vector<offTool>& offTools() {
  static const std::vector<offTool> rows = {
      {"claude_code", kOffFile, settingsOf("claude_code"), opener(openJSONDoc), claudeCodeOff},
      {"codex", kOffFile, settingsOf("codex"), opener(openCodexDoc), codexOff},
      {"vscode", kOffMoreFile, settingsOf("vscode"), opener(openJSONCDoc), vscodeOff},
      {"vscode_insiders", kOffMoreFile, settingsOf("vscode_insiders"), opener(openJSONCDoc), vscodeOff},
      {"gemini_cli", kOffMoreFile, settingsOf("gemini_cli"), opener(openJSONCDoc), geminiOff},
  };
  return rows;
}

// Points into the static table, so the pointer lasts the program's life; unknown clients give
// nullptr.
const offOpen* offOpener(std::string_view client) {
  for (const auto& row : offTools()) {
    if (row.client == client) return &row.open;
  }
  return nullptr;
}

std::string offFileNamed(const std::string& stateFile, std::string_view name) {
  return osfs::Join(osfs::Dir(stateFile), name);
}

// ReadState calls the lambda to decode the data. When it reports nothing found, any partly decoded
// records are cleared, and `lost` is set if a file still exists at the path.
errs::Result<offState> loadOff(const std::string& path) {
  offState st;
  auto [found, err] = atomicfile::ReadState(path, [&](std::string_view data) -> errs::Error {
    auto [doc, perr] = jsonx::ParseKeepNumbers(data);
    if (perr) return perr;
    return decodeOff(doc, st);
  });
  if (err.Is(atomicfile::ErrDamaged)) return errs::Error::New(osfs::Base(path) + " is unreadable; fix or remove it");
  if (err) return err;
  if (!found) {
    st.paths.clear();
    st.lost = osfs::Exists(path);
  }
  return st;
}

// The "paths" key is created only when there are records, so an empty state saves as {}.
errs::Error offState::save(const std::string& path) const {
  json doc = json::object();
  for (const auto& [p, r] : paths) doc["paths"][p] = recordJSON(r);
  auto [text, err] = toolfiles::encodeJSONDoc(doc, false);
  if (err) return err;
  return toolfiles::writeOwnState(path, text, 0600, atomicfile::Write);
}

// Numbers compare by value here (1.0 is 1): a tool may rewrite the number
// the program wrote in its own form.
bool sameJSON(std::string_view a, std::string_view b) {
  auto [x, xerr] = jsonx::Parse(a);
  auto [y, yerr] = jsonx::Parse(b);
  return !xerr && !yerr && x == y;
}

bool lockdownValue(std::string_view key, std::string_view current, std::string_view wanted) {
  if (sameJSON(current, wanted)) return true;
  if (key == "mcp/allowed") return sameJSON(current, "[\"tolvane\"]");
  if (key != "allowedMcpServers") return false;
  auto [c, err] = jsonx::ParseKeepNumbers(current);
  if (err || !c.is_array() || c.size() != 2) return false;
  for (const auto& e : c) {
    if (!e.is_object() || e.size() != 1 || !e.contains("serverUrl") || !e["serverUrl"].is_string()) return false;
  }
  const std::string first = c[0]["serverUrl"].get<std::string>();
  return !first.empty() && c[1]["serverUrl"].get<std::string>() == gatewayPrefix(first) + "*";
}

namespace {

// One settings file's lockdown values worked out: the file as read, the
// document with the values set, and the record it needs.
struct offPlan {
  // The file toolfiles::writeTarget resolved the path to, which is read and written.
  std::string target;
  std::optional<std::string> read;
  std::unique_ptr<offDoc> doc;
  offRecord rec;
  bool recordChanged = false;  // the record differs from the one in `st`
};

// Opens the file, reuses the stored record only if it has keys, and for each wanted key first seen
// records whether it was present and its prior value. Keys already recorded keep their first
// prior, so enforcing again never records a lockdown value as the user's own. The wanted value
// joins `wrote` unless an equal value is there, and the key is set only when absent or different
// by value.
errs::Result<offPlan> planOff(const std::string& path, const offTool& row, const offState& st, const MCPSetup& s) {
  offPlan p;
  auto [target, lerr] = toolfiles::writeTarget(path, kPurpose);
  if (lerr) return lerr;
  p.target = target;
  auto [read, rerr] = readSettings(target);
  if (rerr) return rerr;
  p.read = std::move(read);
  // A missing file opens as empty text.
  auto [doc, oerr] = row.open(p.read.value_or(""));
  if (oerr) return errs::Errorf("%s: %w", osfs::Base(path), oerr);
  p.doc = std::move(doc);
  auto old = st.paths.find(path);
  p.rec = old != st.paths.end() && !old->second.keys.empty() ? old->second : offRecord{row.client, {}};
  for (const auto& [key, want] : row.want(s)) {
    auto [current, present] = p.doc->get(key);
    if (!p.rec.keys.contains(key)) {
      offKey k;
      // After a lost state, a value that already looks like a lockdown is recorded as not had, so
      // lifting deletes it instead of restoring it.
      if (!(st.lost && present && lockdownValue(key, current, want))) {
        k.had = present;
        if (present) k.prior = current;
      }
      p.rec.keys[key] = std::move(k);
    }
    offKey& k = p.rec.keys[key];
    if (!wroteHolds(k, want)) k.wrote.push_back(want);
    if (!present || !sameJSON(current, want)) {
      if (errs::Error err = p.doc->set(key, want)) return err;
    }
  }
  p.recordChanged = old == st.paths.end() || !(old->second == p.rec);
  return p;
}

// Writes the planned file only while it still holds what was read; whether
// it was rewritten.
errs::Result<bool> writeOff(const offPlan& p) {
  // A clean document writes nothing and reports false.
  if (!p.doc->dirty()) return false;
  auto [bytes, berr] = p.doc->bytes();
  if (berr) return berr;
  // Passing the text as read makes replaceIfSame refuse when the file changed since then, which
  // callers see as ErrChangedMeanwhile.
  errs::Error err = replaceIfSame(p.target, p.read, bytes, false, 0600, atomicfile::kStateFileCap);
  return errs::Result<bool>(!err, err);
}

// Saves a copy and adopts its paths only after the save succeeds, so `st` never holds a record
// that is not on disk.
errs::Error keep(offState& st, const std::string& offPath, const std::string& path, const offRecord& rec) {
  offState next = st;
  next.paths[path] = rec;
  if (errs::Error err = next.save(offPath)) return errs::Errorf("could not keep the MCP state: %w", err);
  st.paths = std::move(next.paths);
  return {};
}

}  // namespace

// The record is saved before the settings file is written, so any rewrite already has its undo on
// disk; a failed save leaves the file untouched.
errs::Result<bool> enforceOff(const std::string& path, const offTool& row, offState& st, const std::string& offPath,
                              const MCPSetup& s) {
  auto [p, err] = planOff(path, row, st, s);
  if (err) return err;
  if (p.recordChanged) {
    if (errs::Error kerr = keep(st, offPath, path, p.rec)) return kerr;
  }
  return writeOff(p);
}

// Puts back what the program wrote, trying twice when the file changes between read and replace. A
// key is skipped when it is absent or no longer holds a written value; otherwise its prior is
// restored if one was had, or the key is deleted.
errs::Result<bool> liftOff(const std::string& path, const offOpen& open, const std::map<std::string, offKey>& keys) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto [target, lerr] = toolfiles::writeTarget(path, kPurpose);
    if (lerr.Is(toolfiles::ErrLinkLeadsNowhere)) return false;  // nothing there to put back
    if (lerr) return lerr;
    auto [read, rerr] = readSettings(target);
    if (rerr) return rerr;
    if (!read) return false;
    auto [doc, oerr] = open(*read);
    if (oerr) return errs::Errorf("%s: %w", osfs::Base(path), oerr);
    for (const auto& [key, k] : keys) {
      auto [current, present] = doc->get(key);
      if (!present || !wroteHolds(k, current)) continue;
      if (k.had && k.prior && sameJSON(current, *k.prior)) continue;
      errs::Error err = k.had && k.prior ? doc->set(key, *k.prior) : doc->del(key);
      if (err) return err;
    }
    if (!doc->dirty()) return false;
    auto [bytes, berr] = doc->bytes();
    if (berr) return berr;
    errs::Error err = replaceIfSame(target, read, bytes, false, 0600, atomicfile::kStateFileCap);
    // Any outcome other than a meanwhile change ends the loop; callers check the error before the
    // flag.
    if (!err.Is(ErrChangedMeanwhile)) return errs::Result<bool>(true, err);
  }
  return errs::Result<bool>(false, errs::Error::New(changedMessage(path)));
}

// Rebuilds records for this off file from the settings files themselves: each key that now holds a
// lockdown value is recorded as not had, with that value as written, so a later lift deletes it.
// Files that are missing or fail to read or open are skipped, and the state is saved even when
// nothing was adopted.
errs::Error adoptLostRecord(const std::string& home, offState& st, const std::string& offPath, std::string_view name) {
  for (const auto& row : offTools()) {
    if (row.file != name) continue;
    const std::string path = row.path(home);
    auto [read, rerr] = readSettings(path);
    if (rerr || !read) continue;
    auto [doc, oerr] = row.open(*read);
    if (oerr) continue;
    offRecord rec{row.client, {}};
    // An empty setup makes claudeCodeOff want [], so allowedMcpServers is matched only through
    // lockdownValue's URL-pair rule.
    for (const auto& [key, want] : row.want(MCPSetup{})) {
      auto [current, present] = doc->get(key);
      if (present && lockdownValue(key, current, want)) rec.keys[key] = offKey{false, std::nullopt, {current}};
    }
    if (!rec.keys.empty()) st.paths[path] = std::move(rec);
  }
  return st.save(offPath);
}

std::vector<clients::Result> liftPlanOffFile(const std::string& stateFile, std::string_view name) {
  const std::string offPath = offFileNamed(stateFile, name);
  auto [st, err] = loadOff(offPath);
  // A state that cannot be loaded gives one skipped row and lifts nothing.
  if (err) return {{"mcp", std::string(toolfiles::kSkipped), offPath, err.Text()}};
  std::vector<clients::Result> rows;
  std::vector<size_t> lifted;
  // A copy is walked, since entries are erased from st.paths inside the loop.
  const auto records = st.paths;
  for (const auto& [path, rec] : records) {
    const offOpen* open = offOpener(rec.client);
    // Records of clients missing from the tool table are kept untouched.
    if (!open) continue;
    auto [rewrote, lerr] = liftOff(path, *open, rec.keys);
    // A failed lift keeps its record, so a later run can try again.
    if (lerr) {
      rows.push_back({rec.client, std::string(toolfiles::kSkipped), path, lerr.Text()});
      continue;
    }
    st.paths.erase(path);
    lifted.push_back(rows.size());
    rows.push_back({rec.client, std::string(rewrote ? toolfiles::kConfigured : toolfiles::kUnchanged), path, ""});
  }
  // The records go only after their put-backs, all in one save.
  if (!lifted.empty()) {
    if (errs::Error serr = st.save(offPath)) {
      // On a failed save the lifted rows keep their status and carry the error text.
      for (size_t i : lifted) rows[i].Message = serr.Text();
    }
  }
  return rows;
}

std::vector<clients::Result> LiftPlanOff(const std::string& stateFile) {
  std::vector<clients::Result> rows = liftPlanOffFile(stateFile, kOffFile);
  // Rows from kOffFile come before those from kOffMoreFile.
  for (auto& r : liftPlanOffFile(stateFile, kOffMoreFile)) rows.push_back(std::move(r));
  return rows;
}

void applyPlanOffFile(const std::string& home, MCPRun& run, std::string_view name, const MCPSetup& s) {
  const std::string offPath = offFileNamed(s.StateFile, name);
  auto [st, err] = loadOff(offPath);
  // With lockdown off, a lost state is rebuilt first, then everything recorded is lifted; only
  // skipped rows are reported, and a rewritten codex file refreshes its apps.
  if (!s.Lockdown) {
    if (err) {
      run.Results.push_back({"mcp", std::string(toolfiles::kSkipped), offPath, err.Text()});
      return;
    }
    if (st.lost) {
      if (errs::Error aerr = adoptLostRecord(home, st, offPath, name)) {
        run.Results.push_back({"mcp", std::string(toolfiles::kSkipped), offPath, aerr.Text()});
      }
    }
    for (auto& r : liftPlanOffFile(s.StateFile, name)) {
      if (r.Client == "codex" && r.Status == toolfiles::kConfigured) refreshApps(home, run);
      if (r.Status == toolfiles::kSkipped) run.Results.push_back(std::move(r));
    }
    return;
  }
  // With lockdown on, a state that cannot be loaded is reported as failed and no file is touched.
  if (err) {
    run.Results.push_back({"mcp", std::string(toolfiles::kFailed), offPath, err.Text()});
    return;
  }
  std::set<std::string> installed;
  for (const auto& c : run.Clients) installed.insert(c.Client);
  // Every file's values worked out first, their records saved in one go,
  // then the files written.
  struct step {
    const offTool* row;
    std::string path, note;
    offPlan p;
    errs::Error err;
  };
  std::vector<step> steps;
  offState next = st;
  for (const auto& row : offTools()) {
    // Only rows of this off file whose client is installed are enforced.
    if (row.file != name || !installed.contains(row.client)) continue;
    step one{&row, row.path(home)};
    auto [data, rerr] = atomicfile::ReadFile(one.path, atomicfile::kStateFileCap);
    // The empty-file note is taken from the file as read before planning.
    one.note = toolfiles::emptyFileNote(one.path, data, rerr);
    auto [p, perr] = planOff(one.path, row, st, s);
    one.err = perr;
    if (!perr) {
      one.p = std::move(p);
      if (one.p.recordChanged) next.paths[one.path] = one.p.rec;
    }
    steps.push_back(std::move(one));
  }
  // One save covers every changed record; if it fails, each step whose record changed gets that
  // error and its file is not written.
  if (!(next.paths == st.paths)) {
    if (errs::Error serr = next.save(offPath)) {
      for (auto& one : steps) {
        if (!one.err && one.p.recordChanged) one.err = errs::Errorf("could not keep the MCP state: %w", serr);
      }
    } else {
      st.paths = std::move(next.paths);
    }
  }
  for (auto& one : steps) {
    const offTool& row = *one.row;
    const std::string& path = one.path;
    const std::string& note = one.note;
    bool rewrote = false;
    errs::Error eerr = one.err;
    if (!eerr) {
      errs::Result<bool> w = writeOff(one.p);
      if (w.err.Is(ErrChangedMeanwhile)) {
        // The file changed after planning, so it is planned and written once more from a fresh
        // read against the saved state; a second change reports changedMessage.
        w = enforceOff(path, row, st, offPath, s);
        if (w.err.Is(ErrChangedMeanwhile)) w.err = errs::Error::New(changedMessage(path));
      }
      rewrote = w.value;
      eerr = w.err;
    }
    // writeOff gives false on any error, so only a successful codex rewrite refreshes apps.
    if (rewrote && row.client == "codex") refreshApps(home, run);
    if (eerr) {
      run.Results.push_back({row.client, std::string(toolfiles::kSkipped), path, eerr.Text()});
      continue;
    }
    if (!note.empty()) {
      // The file is still counted as off; the note only reports that it was written into.
      run.Results.push_back({row.client, std::string(toolfiles::kSkipped), path,
                             note + "; your organization's MCP rule was written into it meanwhile"});
    }
    // Added even when nothing was rewritten because the values were already in place.
    run.off.insert(row.client);
  }
}

}  // namespace mcp
