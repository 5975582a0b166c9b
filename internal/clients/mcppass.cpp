// The MCP pass: held servers reach mcp-state.json before the tool file that
// loses them is written, and a plan's state changes are kept only when the
// plan was carried out.
#include "internal/clients/mcppass.h"

#include <algorithm>

#include "internal/clients/instructions.h"
#include "internal/clients/inventory.h"
#include "internal/clients/mcp.h"
#include "internal/clients/offswitch.h"
#include "internal/toolfiles/toolfiles.h"

namespace clients {

namespace {

// Encoded state text. It is used to compare states and to tell whether mcp-state.json already
// holds a given state.
std::string compact(const mcpState& st) { return encodeMCPState(st).value; }

void addAll(std::vector<MCPServer>& to, const std::vector<MCPServer>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

// One installed tool's plan carried out against `st`, which takes the
// plan's changes only when it stood.
void planTool(const mcpTool& t, const std::string& home, const MCPSetup& s, mcpState& st, MCPRun& run) {
  const std::string id = t.Name();
  // disk tracks the text last saved or found, so a save happens only when the state really differs
  // from it.
  std::string disk = compact(st);  // what mcp-state.json holds
  // At most two attempts. If the tool file changes between plan and write, the tool is planned
  // once more against the fresh file; a second change ends in skipped.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // The plan works on a copy, so st stays as it was until a step succeeds.
    mcpState next = cloneState(st);
    mcpPlan p = t.plan(home, s, next);
    if (p.result.Status == kFailed || p.leave) {
      run.Results.push_back(p.result);
      addAll(run.Servers, p.servers);
      addAll(run.Servers, st.heldReports(id));
      return;
    }
    // The union of old and new state is saved before the tool file is written, so a server the
    // file is about to lose is already recorded as held. If this save fails, the file is not
    // written and st is unchanged.
    mcpState merged = unionState(st, next);
    if (compact(merged) != disk) {
      if (errs::Error err = merged.save(s.StateFile)) {
        p.result.Status = kFailed;
        p.result.Message = "could not keep the MCP state: " + err.Text();
        run.Results.push_back(p.result);
        addAll(run.Servers, st.heldReports(id));
        return;
      }
      disk = compact(merged);
    }
    if (p.write) {
      errs::Error err = writePlan(p);
      if (err.Is(ErrChangedMeanwhile)) {
        // On the retry, disk already holds the merged save, so the second attempt saves only if
        // its own union differs again.
        if (attempt == 0) continue;
        // The file was never written: the state goes back to what it was.
        if (disk != compact(st)) errs::Ignore(st.save(s.StateFile));
        p.result.Status = kSkipped;
        p.result.Message = changedMessage(p.result.Path);
        run.Results.push_back(p.result);
        addAll(run.Servers, st.heldReports(id));
        return;
      }
      if (err) {
        p.result.Status = kFailed;
        p.result.Message = err.Text();
        run.Results.push_back(p.result);
        // The merged state was already saved before the write failed, so st takes it to match what
        // is on disk.
        st = std::move(merged);
        addAll(run.Servers, st.heldReports(id));
        return;
      }
    }
    // next differs from merged when the plan released entries, such as servers put back in the
    // file, and saving next drops them. save returns an error value, so a failed save keeps
    // merged. merged is what disk holds, and it still lists those servers as held.
    if (compact(next) != compact(merged)) {
      st = next.save(s.StateFile) ? std::move(merged) : std::move(next);
    } else {
      st = std::move(next);
    }
    run.Results.push_back(p.result);
    addAll(run.Servers, p.servers);
    addAll(run.Servers, st.heldReports(id));
    return;
  }
}

}  // namespace

// Puts held servers back for each installed tool that has any, except claude_desktop. Lockdown is
// off, mode is allow, and the URL last written for the tool is reused so its gateway entry stays.
// An unreadable state gives one skipped row. Only the rows are returned, not the servers.
std::vector<Result> PutBackHeld(const std::string& home, const MCPSetup& base) {
  auto [st, err] = loadMCPState(base.StateFile);
  if (err) return {{"mcp", std::string(kSkipped), base.StateFile, err.Text()}};
  MCPRun run;
  for (const auto& t : mcpTools()) {
    const std::string id = t->Name();
    if (id == "claude_desktop" || !st.held.contains(id) || !t->Installed(home)) continue;
    MCPSetup s = base;
    s.Lockdown = false;
    s.Mode = "allow";
    s.URL = st.written.contains(id) ? st.written.at(id) : "";
    planTool(*t, home, s, st, run);
  }
  return run.Results;
}

// Tools go through planTool in turn on one shared state, so each later tool starts from what
// earlier tools saved. An uninstalled tool gets a not_installed row but still reports its held
// servers. An unreadable state gives one failed row, and no file is touched.
MCPRun ApplyMCP(const std::string& home, const MCPSetup& s) {
  MCPRun run = NewMCPRun(s);
  auto [st, err] = loadMCPState(s.StateFile);
  if (err) {
    run.Results.push_back({"mcp", std::string(kFailed), "", err.Text()});
    return run;
  }
  for (const auto& t : mcpTools()) {
    const std::string id = t->Name();
    if (!t->Installed(home)) {
      run.Results.push_back({id, std::string(toolfiles::kNotInstalled), "", ""});
      addAll(run.Servers, st.heldReports(id));
      continue;
    }
    run.Clients.push_back(clientOf(home, id, run.Mode));
    planTool(*t, home, s, st, run);
  }
  for (auto name : {kOffFile, kOffMoreFile}) applyPlanOffFile(home, run, name, s);
  // With no gateway URL, configured means the entry was taken out and unchanged means there was
  // nothing to take out. This renaming runs before applyInstructions, so instruction rows keep
  // their statuses.
  if (s.URL.empty()) {
    for (auto& r : run.Results) {
      if (r.Status == toolfiles::kConfigured) r.Status = toolfiles::kRemoved;
      else if (r.Status == toolfiles::kUnchanged) r.Status = toolfiles::kSkipped;
    }
  }
  applyInstructions(home, run, s);
  addAll(run.Servers, sourcesOf(home, s, run));
  // Keeps the first of each set of equal servers, by operator==, in order, before sorting.
  std::vector<MCPServer> unique;
  for (auto& srv : run.Servers) {
    if (std::find(unique.begin(), unique.end(), srv) == unique.end()) unique.push_back(std::move(srv));
  }
  run.Servers = std::move(unique);
  sortServers(run.Servers);
  return run;
}

}  // namespace clients
