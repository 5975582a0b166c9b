// setup and sync: run one forced agent pass and show what it did.
#include "internal/cli/setup.h"

#include <time.h>

#include <memory>
#include <ostream>
#include <set>

#include <nlohmann/json.hpp>

#include "internal/agent/outcomes.h"
#include "internal/agent/step.h"
#include "internal/passes/agentstep.h"
#include "internal/cli/cli.h"
#include "internal/cli/configcmd.h"
#include "internal/cli/handlers.h"
#include "internal/passes/setupapply.h"
#include "internal/passes/localskillspass.h"
#include "internal/passes/secretspass.h"
#include "internal/passes/skillspass.h"
#include "internal/cli/tools.h"
#include "internal/flags/flags.h"
#include "internal/platform/platform.h"
#include "internal/format/format.h"
#include "internal/jsonx/record.h"

namespace cli {
namespace {

// True when any row has the failed status; every other status, unchanged included, does not count.
bool anyFailed(const std::vector<clients::Result>& rows) {
  for (const auto& r : rows) {
    if (r.Status == toolfiles::kFailed) return true;
  }
  return false;
}

// A kept outcome for the JSON answer: its value, or null when the pass did
// not run.
nlohmann::ordered_json outcomeJSON(const std::string& text) {
  // Text that does not parse is treated like empty text, so the answer holds null rather than
  // broken raw JSON.
  if (text.empty() || jsonx::Parse(text).err) return nullptr;
  return jsonx::Raw(text);
}

rulesRecord passRules(const passOutcome& o) {
  // The rule record comes from the pass's MCP mode and saved state, with the policy's own
  // mcp_servers word added.
  rulesRecord r = rulesOf(o.mcp.Mode, o.state.LocalSkills, o.state.Secrets);
  r.PolicyMCP = o.policyMCP;
  return r;
}

// Names and targets come from the tools' files and projects: a control
// character in one must never reach the terminal as it stands.
void printOtherServers(std::ostream& out, const mcp::MCPRun& run) {
  for (const auto& s : run.Servers) {
    out << format::Sprintf("other MCP server %s:  %s %s %s\n",
                           s.Removed ? "taken out (your organization allows only the Ruvo MCP Gateway)" : "found",
                           format::Visible(s.Client), format::Visible(s.Name), format::Visible(s.Target));
  }
}

// What the policy itself left unclear, on standard error.
void printPolicyNotes(std::ostream& err, const passOutcome& o, std::string_view before) {
  // When there are no notes, nothing is printed, not even the leading text.
  if (o.policyNotes.empty()) return;
  err << before;
  for (const auto& n : o.policyNotes) err << "note: " << n << "\n";
}

// Whether the pass's report reached the organization (a state that could
// not be saved afterwards does not unsend it).
bool reported(const passOutcome& o) { return !o.applyErr && (!o.syncErr || o.syncErr.Is(agent::ErrNotSaved)); }

// Exit 1 when any tool or MCP row failed, or when the MCP or skills pass returned an error,
// otherwise 0. A local-skills error alone does not change the exit code here.
int printJSON(const passOutcome& o, std::ostream& out) {
  nlohmann::ordered_json results = nlohmann::ordered_json::array();
  for (const auto& r : o.results) results.push_back(jsonx::ToJSON(r));
  nlohmann::ordered_json tools = nlohmann::ordered_json::array();
  for (const auto& b : toolBlocks(o.results, o.mcp, passRules(o))) tools.push_back(jsonx::ToJSON(b));
  // Keys in ascending order, as every JSON answer of the program.
  nlohmann::ordered_json j;
  j["expires"] = timeutil::FormatRFC3339Nano(o.expires);
  j["local_skills"] = outcomeJSON(o.localSkills);
  j["mcp"] = mcp::MCPRunJSON(o.mcp);
  // The error keys appear only when set, so a successful pass has neither mcp_error nor
  // skills_error.
  if (o.mcpErr) j["mcp_error"] = o.mcpErr.Text();
  j["reported"] = reported(o);
  j["results"] = std::move(results);
  j["revision"] = o.revision;
  j["skills"] = outcomeJSON(o.skills);
  if (o.skillsErr) j["skills_error"] = o.skillsErr.Text();
  j["tools"] = std::move(tools);
  writeJSON(out, j);
  if (anyFailed(o.results) || anyFailed(o.mcp.Results)) return 1;
  return o.mcpErr || o.skillsErr ? 1 : 0;
}

// One summary line, e.g. "Synced: policy revision 7, 3 organization skills, skills you made: allow
// (0), reported to your organization." The organization-skills part appears only when that pass
// synced or counted any.
int printSync(const passOutcome& o, bool problems, std::ostream& out, std::ostream& err) {
  std::string line = format::Sprintf("Synced: policy revision %d", o.revision);
  auto skills = agent::OutcomeOf<agent::SkillsOutcome>(o.skills);
  if (skills.Status == "synced" || skills.Count > 0) line += format::Sprintf(", %d organization skills", skills.Count);
  auto local = agent::OutcomeOf<agent::LocalSkillsOutcome>(o.localSkills);
  // An empty mode, as when the local-skills pass did not run, shows as allow.
  line += format::Sprintf(", skills you made: %s (%d)", local.Mode.empty() ? "allow" : local.Mode, local.Count);
  if (reported(o)) line += ", reported to your organization";
  out << line << ".\n";
  printPolicyNotes(err, o, "");
  for (const auto& r : o.results) {
    // Only rows that are configured or unchanged and carry a message are shown, and only for codex
    // and claude_code.
    if (r.Message.empty() || (r.Status != toolfiles::kConfigured && r.Status != toolfiles::kUnchanged)) continue;
    if (r.Client == "codex") out << "Codex: " << format::Visible(r.Message) << ".\n";
    if (r.Client == "claude_code") out << "Claude Code: " << format::Visible(r.Message) << ".\n";
  }
  // Here a local-skills error also gives exit 1, with a pointer to setup for the details.
  if (!problems && !o.localSkillsErr) return 0;
  err << "Something could not be set up; run setup for the details.\n";
  return 1;
}

int printSetup(const passOutcome& o, bool problems, std::ostream& out, std::ostream& err) {
  auto blocks = toolBlocks(o.results, o.mcp, passRules(o));
  out << "Your AI tools:\n";
  printToolBlocks(out, blocks, "  ");
  // Rows of tools the view has no block for (the shell alias, for one).
  std::set<std::string> shown;
  for (const auto& b : blocks) {
    // A block covers both its tool's own row and that tool's _instructions row.
    shown.insert(b.Client);
    shown.insert(b.Client + "_instructions");
  }
  // Both tool rows and MCP rows are scanned. Each row no block covered gets one line: its client
  // padded to 15 columns, then its detail.
  for (const auto* rows : {&o.results, &o.mcp.Results}) {
    for (const auto& r : *rows) {
      if (shown.count(r.Client)) continue;
      out << format::Sprintf("%-15s %s\n", format::Visible(r.Client), detail(r.Status, r.Path, r.Message));
    }
  }
  // When the MCP pass failed, its server list is not printed; only the error goes to standard
  // error.
  if (o.mcpErr) {
    err << "Ruvo MCP Gateway: not set up: " << format::Visible(o.mcpErr.Text()) << "\n";
  } else {
    printOtherServers(out, o.mcp);
  }
  out << format::Sprintf("\nPolicy revision %d, valid until %s.\n", o.revision, localRFC822(o.expires));
  // The skills section appears only when the skills pass kept an outcome.
  if (!agent::OutcomeAbsent(o.skills)) passes::printSkills(out, o.skillsErr, agent::OutcomeOf<agent::SkillsOutcome>(o.skills));
  if (std::string line = passes::localSkillsStatusLine(o.state.LocalSkills); !line.empty()) out << "\n" << line << "\n";
  if (std::string line = passes::secretsStatusLine(o.state.Secrets); !line.empty()) out << line << "\n";
  if (reported(o)) out << "\nThis computer's status was sent to your organization.\n";
  printPolicyNotes(err, o, "\n");
  // A save failure gets its own note, since the report still went out. Any other sync failure
  // means the status did not reach the organization.
  if (o.syncErr.Is(agent::ErrNotSaved)) {
    err << "\nnote: " << format::Visible(o.syncErr.Text()) << "\n";
  } else if (o.syncErr) {
    err << "\nnote: could not send this computer's status to your organization: " << format::Visible(o.syncErr.Text())
        << "\n";
  }
  return problems ? 1 : 0;
}

}  // namespace

std::string localRFC822(const timeutil::Time& t) {
  time_t secs = static_cast<time_t>(t.sec);
  struct tm local {};
  // When the time cannot be converted to local time, the RFC 3339 form is returned instead.
  if (!localtime_r(&secs, &local)) return timeutil::FormatRFC3339Nano(t);
  char buf[64];
  // strftime returns 0 when the text does not fit in 64 bytes, which gives an empty string.
  size_t n = strftime(buf, sizeof buf, "%d %b %y %H:%M %Z", &local);
  return std::string(buf, n);
}

int printPass(const std::string& word, bool json, passOutcome o, std::ostream& out, std::ostream& err) {
  // When the application did not run, the pass stopped at the sign-in check.
  if (!o.applyErr && !o.applyRan) {
    // The saved state's last error is used when there is one; otherwise the message tells the user
    // to sign in.
    o.applyErr = errs::Error::New(o.state.LastError.empty() ? "not signed in; run login" : o.state.LastError);
  }
  // An application failure is copied into the MCP and skills errors as well, and reported as the
  // single failure in the chosen format.
  if (o.applyErr) {
    o.mcpErr = o.applyErr;
    o.skillsErr = o.applyErr;
    return reportFailure(out, err, json, o.applyErr);
  }
  if (json) return printJSON(o, out);
  bool problems = anyFailed(o.results) || anyFailed(o.mcp.Results) || o.mcpErr || o.skillsErr;
  // Any word other than sync prints the setup view.
  if (word == "sync") return printSync(o, problems, out, err);
  return printSetup(o, problems, out, err);
}

namespace {

// Keeps what a later pass returned for the output, passing it on unchanged.
agent::Step::Func keeping(agent::Step::Func f, std::string* text, errs::Error* err) {
  // A missing pass stays missing, so the step still sees it as absent rather than as a wrapper.
  if (!f) return f;
  return [f = std::move(f), text, err](const ctx::Context& c, const agent::Application& a) -> errs::Result<std::string> {
    // The result is recorded and then returned unchanged, so the step handles it as before. Each
    // call overwrites what the previous one kept.
    auto r = f(c, a);
    *text = r.value;
    *err = r.err;
    return r;
  };
}

}  // namespace

passOutcome forcedPass(const ctx::Context& c, const std::string& home, const Env& env, const passes::laterPasses& later) {
  // The agent's own pass with its later passes wrapped to keep what they
  // did; the application keeps its record in the pass context.
  auto pass = std::make_shared<passes::passContext>(env);
  agent::Step step = passes::agentStep(home, pass, later);
  passOutcome kept;
  std::string mcpText;
  step.mcpFunc = keeping(std::move(step.mcpFunc), &mcpText, &kept.mcpErr);
  step.skillsFunc = keeping(std::move(step.skillsFunc), &kept.skills, &kept.skillsErr);
  step.localSkillsFunc = keeping(std::move(step.localSkillsFunc), &kept.localSkills, &kept.localSkillsErr);
  // The update pass is dropped, so a forced pass never runs it.
  step.updateFunc = nullptr;

  // Sync runs the whole pass. The application fields are read from the shared pass context only
  // afterwards, because the pass fills them during the run.
  auto [state, serr] = step.Sync(c);
  kept.applyRan = pass->applyRan;
  kept.applyErr = pass->applyErr;
  kept.revision = pass->applied.Revision;
  kept.expires = pass->applied.Expires;
  kept.results = std::move(pass->applied.Results);
  kept.policyMCP = pass->applied.McpServers;
  kept.policyNotes = pass->applied.Notes;
  kept.state = std::move(state);
  kept.syncErr = serr;
  // MCP text that is empty or fails to parse leaves kept.mcp at its default, while mcpErr still
  // holds any error the pass returned.
  if (!mcpText.empty()) {
    auto [run, perr] = mcp::ParseMCPRun(mcpText);
    if (!perr) kept.mcp = std::move(run);
  }
  return kept;
}

int passCmd(const ctx::Context& c, const std::string& word, const Words& rest, std::ostream& out,
            std::ostream& err, Env env) {
  flags::FlagSet fs(word);
  std::string* homeFlag = fs.String("home", "", "home directory to configure (default: yours)");
  bool* json = fs.Bool("json", false, "print the result as JSON");
  // Bad flags exit 2 before any pass runs.
  if (!parseOptions(fs, rest, err)) return 2;
  std::string home = homeFlag->empty() ? platform::Home() : *homeFlag;
  if (home.empty()) {
    err << "error: $HOME is not defined\n";
    return 1;
  }
  // The pass runs with the built-in later passes.
  auto pass = forcedPass(c, home, env, passes::builtPasses());
  // A pass cut short by Ctrl-C says so, not what the cut made fail.
  if (c.Done()) return interrupted(out, err, *json);
  return printPass(word, *json, std::move(pass), out, err);
}

int setupCmd(const ctx::Context& c, const Words& rest, std::ostream& out, std::ostream& err, Env env) {
  // setup and sync share one flag set and one pass. The word only names the flag set and picks the
  // output form.
  return passCmd(c, "setup", rest, out, err, std::move(env));
}
int syncCmd(const ctx::Context& c, const Words& rest, std::ostream& out, std::ostream& err, Env env) {
  return passCmd(c, "sync", rest, out, err, std::move(env));
}

}  // namespace cli
