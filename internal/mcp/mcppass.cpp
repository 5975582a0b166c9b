// The MCP pass: held servers reach mcp-state.json before the tool file that
// loses them is written, and a plan's state changes are kept only when the
// plan was carried out.
#include "internal/mcp/mcppass.h"

#include <algorithm>

#include "internal/mcp/instructions.h"
#include "internal/mcp/inventory.h"
#include "internal/mcp/mcp.h"
#include "internal/mcp/offswitch.h"
#include "internal/osfs/osfs.h"
#include "internal/toolfiles/toolfiles.h"

namespace mcp {

namespace {

std::string compact(const mcpState& st) { return encodeMCPState(st).value; }

void addAll(std::vector<MCPServer>& to, const std::vector<MCPServer>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

bool sameHeld(const mcpHeld& a, const mcpHeld& b) { return a.def == b.def && a.report == b.report && a.text == b.text; }

// Carries the changes a plan made to the state (`from` as it was given,
// `to` as it came back) over to `into`. With `keepHeld` the servers it
// released stay held: its file may not hold them again.
void carry(const mcpState& from, const mcpState& to, mcpState& into, bool keepHeld) {
  for (const auto* side : {&from.written, &to.written}) {
    for (const auto& [key, addr] : *side) {
      auto f = from.written.find(key);
      auto t = to.written.find(key);
      if (f != from.written.end() && t != to.written.end() && f->second == t->second) continue;
      if (t != to.written.end()) into.written[key] = t->second;
      else into.written.erase(key);
    }
  }
  for (const auto& [tool, projects] : to.held) {
    for (const auto& [project, servers] : projects) {
      for (const auto& [name, rec] : servers) {
        auto t = from.held.find(tool);
        const mcpHeld* was = nullptr;
        if (t != from.held.end()) {
          if (auto pr = t->second.find(project); pr != t->second.end()) {
            if (auto n = pr->second.find(name); n != pr->second.end()) was = &n->second;
          }
        }
        if (!was || !sameHeld(*was, rec)) into.hold(tool, project, name, rec);
      }
    }
  }
  if (keepHeld) return;
  for (const auto& [tool, projects] : from.held) {
    for (const auto& [project, servers] : projects) {
      for (const auto& [name, rec] : servers) {
        if (!to.holds(tool, project, name)) into.release(tool, project, name);
      }
    }
  }
}

// One tool in a pass: its plan, the state it was planned against and the
// state the plan left.
struct toolStep {
  const mcpTool* tool = nullptr;
  MCPSetup setup;
  bool installed = true;
  mcpState before, next;
  mcpPlan p;
  enum { kLeft, kPlanned, kUnsaved, kChanged, kUnwritten, kDone } outcome = kLeft;
};

void plan(const std::string& home, toolStep& t) {
  t.next = cloneState(t.before);
  t.p = t.tool->plan(home, t.setup, t.next);
  t.outcome = t.p.result.Status == toolfiles::kFailed || t.p.leave ? toolStep::kLeft : toolStep::kPlanned;
}

// Carries out the tools' plans against `st`: every plan first, then the
// union of old and new held servers saved once, then the files written,
// then the plans' own state saved once. A file changed meanwhile is
// planned again (the state saved again first when that plan holds more),
// and "skipped" after a second change.
void runSteps(const std::string& home, const std::string& stateFile, std::vector<toolStep>& steps, mcpState& st,
              MCPRun& run) {
  mcpState opt = cloneState(st);
  for (auto& t : steps) {
    if (!t.installed) continue;
    t.before = cloneState(opt);
    plan(home, t);
    if (t.outcome == toolStep::kPlanned) opt = cloneState(t.next);
  }

  // The state must hold every server a write takes out before the write.
  mcpState disk = cloneState(st);
  std::string diskText = compact(disk);
  const std::string stText = diskText;
  mcpState all = unionState(st, opt);
  if (compact(all) != diskText) {
    if (errs::Error err = all.save(stateFile)) {
      // Only the plans that need the save wait for the next pass.
      for (auto& t : steps) {
        if (t.outcome != toolStep::kPlanned) continue;
        mcpState mine = cloneState(st);
        carry(t.before, t.next, mine, true);
        if (compact(mine) == stText) continue;
        t.outcome = toolStep::kUnsaved;
        t.p.result.Status = toolfiles::kFailed;
        t.p.result.Message = "could not keep the MCP state: " + err.Text();
      }
    } else {
      disk = std::move(all);
      diskText = compact(disk);
    }
  }

  for (auto& t : steps) {
    if (t.outcome != toolStep::kPlanned) continue;
    if (!t.p.write) {
      t.outcome = toolStep::kDone;
      continue;
    }
    errs::Error err = writePlan(t.p);
    if (err.Is(ErrChangedMeanwhile)) {
      plan(home, t);
      if (t.outcome != toolStep::kPlanned) continue;
      mcpState more = cloneState(disk);
      carry(t.before, t.next, more, true);
      if (compact(more) != diskText) {
        if (errs::Error serr = more.save(stateFile)) {
          t.outcome = toolStep::kUnsaved;
          t.p.result.Status = toolfiles::kFailed;
          t.p.result.Message = "could not keep the MCP state: " + serr.Text();
          continue;
        }
        disk = std::move(more);
        diskText = compact(disk);
      }
      err = t.p.write ? writePlan(t.p) : errs::Error();
      if (err.Is(ErrChangedMeanwhile)) {
        t.outcome = toolStep::kChanged;
        t.p.result.Status = toolfiles::kSkipped;
        t.p.result.Message = changedMessage(t.p.result.Path);
        continue;
      }
    }
    if (err) {
      t.outcome = toolStep::kUnwritten;
      t.p.result.Status = toolfiles::kFailed;
      t.p.result.Message = err.Text();
      continue;
    }
    t.outcome = toolStep::kDone;
  }

  // What the pass leaves: each carried-out plan's changes, a plan whose
  // file could not be written keeping its held servers. When this save
  // fails the file keeps the union, and the next pass releases a server it
  // finds back in its file.
  mcpState end = cloneState(st);
  for (auto& t : steps) {
    if (t.outcome == toolStep::kDone || t.outcome == toolStep::kUnwritten) {
      carry(t.before, t.next, end, t.outcome == toolStep::kUnwritten);
    }
  }
  if (compact(end) != diskText) errs::Ignore(end.save(stateFile));
  st = std::move(end);

  for (auto& t : steps) {
    const std::string id = t.tool->Name();
    if (!t.installed) {
      run.Results.push_back({id, std::string(toolfiles::kNotInstalled), "", ""});
    } else {
      run.Results.push_back(t.p.result);
      if (t.outcome == toolStep::kLeft || t.outcome == toolStep::kDone) addAll(run.Servers, t.p.servers);
    }
    addAll(run.Servers, st.heldReports(id));
  }
}

// The file a carried-out plan that shares its document left: what it wrote,
// or what it read when it had nothing to write. Nothing when the file may
// hold other bytes.
std::shared_ptr<const ParsedFile> leftFile(toolStep& t) {
  if (!t.installed || !t.p.doc) return nullptr;
  auto f = std::make_shared<ParsedFile>();
  if (t.p.write && t.outcome == toolStep::kDone) {
    f->set(t.p.data);
  } else if (!t.p.write && t.p.read) {
    f->set(*t.p.read);
  } else {
    return nullptr;
  }
  f->doc = std::move(*t.p.doc);
  t.p.doc.reset();
  return f;
}

}  // namespace

std::vector<clients::Result> PutBackHeld(const std::string& home, const MCPSetup& base) {
  auto [st, err] = loadMCPState(base.StateFile);
  if (err) return {{"mcp", std::string(toolfiles::kSkipped), base.StateFile, err.Text()}};
  MCPRun run;
  const auto tools = mcpTools();
  std::vector<toolStep> steps;
  for (const auto& t : tools) {
    const std::string id = t->Name();
    if (!st.held.contains(id) || !t->Installed(home)) continue;
    toolStep step{.tool = t.get(), .setup = base};
    step.setup.Lockdown = false;
    step.setup.HeldOnly = true;
    step.setup.Mode = "allow";
    step.setup.URL = st.written.contains(id) ? st.written.at(id) : "";
    steps.push_back(std::move(step));
  }
  runSteps(home, base.StateFile, steps, st, run);
  return run.Results;
}

MCPRun ApplyMCP(const std::string& home, const MCPSetup& s) {
  MCPRun run = NewMCPRun(s);
  auto [st, err] = loadMCPState(s.StateFile);
  if (err) {
    run.Results.push_back({"mcp", std::string(toolfiles::kFailed), "", err.Text()});
    return run;
  }
  const auto tools = mcpTools();
  std::vector<toolStep> steps;
  for (const auto& t : tools) {
    toolStep step{.tool = t.get(), .setup = s, .installed = t->Installed(home)};
    if (step.installed && t->Name() == "codex") {
      // Codex's runs go on beside the pass; its apps answer is read at the end.
      run.codex = std::make_shared<CodexRuns>(home, s.StateFile.empty() ? "" : osfs::Dir(s.StateFile), s.Now);
      run.Clients.push_back({.Client = t->Name(), .Mode = run.Mode});
    } else if (step.installed) {
      run.Clients.push_back(clientOf(home, t->Name(), run.Mode));
    } else if (t->Name() == "codex" && !s.StateFile.empty()) {
      forgetCodexAnswers(osfs::Dir(s.StateFile));
    }
    steps.push_back(std::move(step));
  }
  runSteps(home, s.StateFile, steps, st, run);
  for (auto& t : steps) {
    if (auto f = leftFile(t)) run.claudeJSON = std::move(f);
  }
  steps.clear();
  for (auto name : {kOffFile, kOffMoreFile}) applyPlanOffFile(home, run, name, s);
  // Codex's file is final from here on: its listing may start again now.
  if (run.codex) run.codex->restartChanged(false);
  if (s.URL.empty()) {
    for (auto& r : run.Results) {
      if (r.Status == toolfiles::kConfigured) r.Status = toolfiles::kRemoved;
      else if (r.Status == toolfiles::kUnchanged) r.Status = toolfiles::kSkipped;
    }
  }
  applyInstructions(home, run, s);
  if (run.codex) {
    for (auto& c : run.Clients) {
      if (c.Client == "codex") c.Apps = run.codex->apps();
    }
  }
  addAll(run.Servers, sourcesOf(home, s, run));
  run.codex.reset();
  run.claudeJSON.reset();
  std::vector<MCPServer> unique;
  for (auto& srv : run.Servers) {
    if (std::find(unique.begin(), unique.end(), srv) == unique.end()) unique.push_back(std::move(srv));
  }
  run.Servers = std::move(unique);
  sortServers(run.Servers);
  return run;
}

void DropStateBackups(const std::string& stateFile) {
  for (const std::string& f : {stateFile, offFileNamed(stateFile, kOffFile), offFileNamed(stateFile, kOffMoreFile),
                               instructionsStateFile(stateFile)}) {
    toolfiles::dropBackup(f);
  }
}

}  // namespace mcp
