// mcp-state.json: the gateway address written into each tool and the
// person's servers set aside under lockdown.
#include "internal/atomicfile/atomicfile.h"
#include "internal/mcp/mcp.h"
#include "internal/jsonx/jsonx.h"
#include "internal/jsonx/record.h"
#include "internal/osfs/osfs.h"

namespace mcp {

namespace {

using nlohmann::json;

// Returned for every layout problem, so a caller cannot tell which part of the document was wrong.
const errs::Error errShape{errs::kSentinel, "not an MCP state"};

// Each level of "held" is an object; null reads as empty, as Go's maps do.
bool objectOrNull(const json& v) { return v.is_object() || v.is_null(); }

// Stops at the first problem, so st may already hold the parts read before it; written values must
// all be strings, and held nests tool, project and server name down to one object per record.
errs::Error decodeState(const json& doc, mcpState& st) {
  if (!doc.is_object()) return errShape;
  if (auto w = doc.find("written"); w != doc.end()) {
    if (!objectOrNull(*w)) return errShape;
    for (const auto& [tool, addr] : w->items()) {
      if (!addr.is_string()) return errShape;
      st.written[tool] = addr.get<std::string>();
    }
  }
  auto h = doc.find("held");
  // With no held key the written map read so far is the whole state.
  if (h == doc.end()) return {};
  if (!objectOrNull(*h)) return errShape;
  for (const auto& [tool, projects] : h->items()) {
    if (!objectOrNull(projects)) return errShape;
    for (const auto& [project, servers] : projects.items()) {
      if (!objectOrNull(servers)) return errShape;
      for (const auto& [name, rec] : servers.items()) {
        if (!rec.is_object()) return errShape;
        mcpHeld held;
        // The definition is kept as whatever JSON value it is; a missing one stays null.
        if (auto d = rec.find("def"); d != rec.end()) held.def = *d;
        if (auto t = rec.find("text"); t != rec.end()) {
          // Text may be absent, null or a string; null and absent both leave it empty.
          if (!t->is_string() && !t->is_null()) return errShape;
          if (t->is_string()) held.text = t->get<std::string>();
        }
        if (auto r = rec.find("report"); r != rec.end()) {
          // A record whose report fails to decode fails the whole load with that decoder's error.
          if (auto err = jsonx::Decode(*r, held.report)) return err;
        }
        st.held[tool][project][name] = std::move(held);
      }
    }
  }
  return {};
}

// The inverse of decodeState: empty maps are left out, each record always carries def and report,
// and text appears only when non-empty, so an empty text reads back the same as a missing one.
json stateJSON(const mcpState& st) {
  json doc = json::object();
  if (!st.written.empty()) doc["written"] = st.written;
  if (!st.held.empty()) {
    json& held = doc["held"];
    for (const auto& [tool, projects] : st.held) {
      for (const auto& [project, servers] : projects) {
        for (const auto& [name, rec] : servers) {
          json& one = held[tool][project][name];
          one = {{"def", rec.def}, {"report", json(jsonx::ToJSON(rec.report))}};
          if (!rec.text.empty()) one["text"] = rec.text;
        }
      }
    }
  }
  return doc;
}

}  // namespace

errs::Result<mcpState> loadMCPState(const std::string& path) {
  mcpState st;
  auto [found, err] = atomicfile::ReadState(path, [&](std::string_view data) -> errs::Error {
    auto [doc, perr] = jsonx::ParseKeepNumbers(data);
    if (perr) return perr;
    return decodeState(doc, st);
  });
  // A damaged file is named by its base name only, asking the person to repair or delete it.
  if (err.Is(atomicfile::ErrDamaged)) return errs::Error::New(osfs::Base(path) + " is unreadable; fix or remove it");
  if (err) return err;
  // A missing file is a fresh, empty state rather than an error.
  if (!found) return mcpState{};
  return st;
}

errs::Result<std::string> encodeMCPState(const mcpState& st) { return toolfiles::encodeJSONDoc(stateJSON(st), true); }

#ifdef TOLVANE_TEST_HOOKS
constinit platform::Seam<errs::Error(const std::string& path)> stateSaveFault{
    [](const std::string&) { return errs::Error(); }};
#endif

errs::Error mcpState::save(const std::string& path) const {
#ifdef TOLVANE_TEST_HOOKS
  // With test hooks built in, a test can make saving fail before anything is encoded or written;
  // the default seam returns no error.
  if (errs::Error err = stateSaveFault(path)) return err;
#endif
  auto [text, err] = encodeMCPState(*this);
  if (err) return err;
  // Mode 0600 keeps the file readable and writable by its owner alone.
  return toolfiles::writeOwnState(path, text, 0600, atomicfile::WriteMode);
}

// Deep copy made by encoding and decoding again; any error there is not reported and leaves out
// empty or partly filled.
mcpState cloneState(const mcpState& st) {
  mcpState out;
  auto [doc, err] = jsonx::ParseKeepNumbers(jsonx::Encode(stateJSON(st)).value);
  if (!err) (void)decodeState(doc, out);
  return out;
}

// Records in now win; a record from old is added only where now holds nothing under the same tool,
// project and name, and written comes from now alone. Example: old holds x and y under one
// project, now holds x, so the result has now's x and old's y.
mcpState unionState(const mcpState& old, const mcpState& now) {
  mcpState out = cloneState(now);
  for (const auto& [tool, projects] : old.held) {
    for (const auto& [project, servers] : projects) {
      for (const auto& [name, rec] : servers) {
        if (!out.holds(tool, project, name)) out.hold(tool, project, name, rec);
      }
    }
  }
  return out;
}

// Replaces any record already held under the same three keys.
void mcpState::hold(const std::string& tool, const std::string& project, const std::string& name, mcpHeld rec) {
  held[tool][project][name] = std::move(rec);
}

// Uses find at each level so a lookup never creates empty entries.
bool mcpState::holds(const std::string& tool, const std::string& project, const std::string& name) const {
  auto t = held.find(tool);
  if (t == held.end()) return false;
  auto p = t->second.find(project);
  return p != t->second.end() && p->second.contains(name);
}

void mcpState::release(const std::string& tool, const std::string& project, const std::string& name) {
  auto t = held.find(tool);
  if (t == held.end()) return;
  auto p = t->second.find(project);
  if (p == t->second.end()) return;
  p->second.erase(name);
  // Empty project and tool maps are removed so held.empty() stays true after the last release and
  // no empty objects are written.
  if (p->second.empty()) t->second.erase(p);
  if (t->second.empty()) held.erase(t);
}

// Every held server is reported as removed, with the tool's default source when its report names
// none.
std::vector<MCPServer> mcpState::heldReports(const std::string& tool) const {
  std::vector<MCPServer> out;
  auto t = held.find(tool);
  if (t == held.end()) return out;
  for (const auto& [project, servers] : t->second) {
    for (const auto& [name, rec] : servers) {
      MCPServer r = rec.report;
      r.Removed = true;
      if (r.Source.empty()) r.Source = defaultSource(tool);
      out.push_back(std::move(r));
    }
  }
  return out;
}

}  // namespace mcp
