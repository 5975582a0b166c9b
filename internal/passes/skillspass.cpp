/*
 * Syncs the organization's skills into Claude Code's and Codex's folders and renders the outcomes
 * as text. applySkills holds "skills.lock" and runs syncSkills for Claude Code, then Codex, with
 * one shared skillsSignIn. The token is therefore asked for once, and a token renewed for the
 * first tool is the one the second sends. syncSkills goes from the tool's state file to a
 * conditional fetch, then to skills::Apply or skills::Off. The print and status functions turn an
 * outcome, or one stored as JSON, into blocks or one line.
 */
#include "internal/passes/skillspass.h"

#include <chrono>

#include "internal/agent/outcomes.h"
#include "internal/cryptox/cryptox.h"
#include "internal/format/format.h"
#include "internal/osfs/osfs.h"
#include "internal/policy/policy.h"
#include "internal/store/store.h"
#include "internal/toolfiles/toolfiles.h"
#include "internal/toolfiles/tools.h"

namespace passes {
namespace {

// Longest wait for "skills.lock"; past it the pass returns a failed outcome carrying the lock's
// message.
constexpr auto kSkillsLockWait = std::chrono::seconds(30);

bool installed(std::string_view tool, const std::string& home) {
  const toolfiles::Tool* t = toolfiles::FindTool(tool);
  return t != nullptr && t->Installed(home);
}

// Count and names come from `s`, so the default empty state reports 0 and no names.
skills::Outcome failed(const errs::Error& err, const skills::State& s = {}) {
  return {"failed", static_cast<int64_t>(s.Skills.size()), skills::OwnedNames(s), err.Text()};
}

}  // namespace

errs::Result<std::string> skillsStateFile() {
  auto [dir, err] = store::Dir();
  if (err) return err;
  return osfs::Join(dir, "skills-state.json");
}

errs::Result<std::string> codexSkillsStateFile(const std::string& home) {
  auto [dir, err] = store::Dir();
  if (err) return err;
  // Hashes the folder's path string, not its contents.
  std::string sum = cryptox::Sha256Hex(toolfiles::CodexSkillsDir(home)).substr(0, 12);
  return osfs::Join(dir, "codex-skills-state-" + sum + ".json");
}

// After the first call, whether it succeeded or failed, returns the stored err without asking the
// pass again, so both tools see one failure.
errs::Error skillsSignIn::Get(const ctx::Context& c) {
  if (tried) return err;
  tried = true;
  auto [t, terr] = pass.Token(c);
  err = terr;
  token = t;
  return err;
}

// On failure `token` and `err` stay unchanged; only the returned error carries the failure.
errs::Error skillsSignIn::Renew(const ctx::Context& c) {
  auto [t, err] = pass.Renew(c, token);
  if (err) return err;
  token = t;
  return {};
}

errs::Result<skills::Outcome> syncSkills(const ctx::Context& c, const skillsTool& tool, skillsSignIn& signin) {
  auto [path, perr] = tool.statePath();
  if (perr) return {failed(perr), perr};
  skills::State state = skills::LoadState(path);
  // Checked before signing in, so an uninstalled tool costs no sign-in and no request.
  if (!tool.installed) {
    if (state.Skills.empty()) return skills::Outcome{"not_installed"};
    skills::Outcome r = skills::Off(tool.dir, path, state, "not_installed");
    // Makes a failed removal into an error with its message, for applySkills to join.
    if (r.Status == "failed") return {r, errs::Error::New(r.Message)};
    return r;
  }
  // A sign-in failure reports no count, because `state` is not passed.
  if (auto err = signin.Get(c)) return {failed(err), err};
  const cmdenv::Env& env = signin.pass.env();
  std::shared_ptr<httpc::Client> httpp = env.HTTP;
  const httpc::Client& http = *httpp;
  const std::string& gateway = signin.pass.Session().value.GatewayURL;
  // A changed folder is fetched whole and written anew.
  std::string offer = skills::Intact(tool.dir, state) ? state.Etag : "";
  auto [got, err] = skills::Fetch(c, http, gateway, signin.token, offer);
  // One renewal and one retry with the same offer; a second refusal, or the renewal's own error,
  // ends as failed.
  if (err.Is(policy::ErrGatewayRefused)) {
    if (auto rerr = signin.Renew(c)) {
      err = rerr;
    } else {
      auto again = skills::Fetch(c, http, gateway, signin.token, offer);
      got = std::move(again.value);
      err = again.err;
    }
  }
  // Reported with the state's count and names and no error, so it does not fail the pass.
  if (err.Is(skills::ErrNoSkills)) {
    skills::Outcome r = failed(err, state);
    r.Status = "unavailable";
    return r;
  }
  if (err) return {failed(err, state), err};
  // Nothing changed since the offered ETag: report from the state alone and write nothing.
  if (got.notModified) {
    if (state.Off) return skills::Outcome{"off"};
    return skills::Outcome{"synced", static_cast<int64_t>(state.Skills.size()), skills::OwnedNames(state), ""};
  }
  // `tool.filter` picks the tool's view of the answer; `got.etag` is kept as the next offer.
  skills::Outcome r = skills::Apply(tool.dir, path, state, tool.filter(got.answer), got.etag);
  if (r.Status == "failed") return {r, errs::Error::New(r.Message)};
  return r;
}

// Claude Code runs first, so its sign-in and any renewal serve Codex; the lock is held until
// return.
errs::Result<skills::Result> applySkills(const ctx::Context& c, const std::string& home, passContext& pass) {
  auto [lock, lerr] =
      store::lockNamed(c, "skills.lock", kSkillsLockWait, "another tolvane-quorlin is changing the skills; try again");
  if (lerr) {
    skills::Result r;
    // Assigns only the Outcome part of the Result; Codex stays empty.
    static_cast<skills::Outcome&>(r) = failed(lerr);
    return {r, lerr};
  }
  skillsSignIn signin{pass};
  skillsTool claude{toolfiles::ClaudeSkillsDir(home), skillsStateFile, installed("claude_code", home),
                    [](const skills::Answer& a) { return a; }};
  skillsTool codex{toolfiles::CodexSkillsDir(home), [home] { return codexSkillsStateFile(home); },
                   installed("codex", home), [](const skills::Answer& a) { return a.ForCodex(); }};
  auto [top, cerr] = syncSkills(c, claude, signin);
  auto [nested, xerr] = syncSkills(c, codex, signin);
  skills::Result r;
  static_cast<skills::Outcome&>(r) = std::move(top);
  // A not-installed Codex is left out, so its block and status are never shown.
  if (nested.Status != "not_installed") r.Codex = std::move(nested);
  // A failed sign-in failed both alike: say it once.
  if (signin.err) return {r, signin.err};
  std::vector<errs::Error> errors;
  for (const auto& e : {cerr, xerr}) {
    if (e) errors.push_back(e);
  }
  // One line, as the state's last error and status show it.
  return {r, errors.empty() ? errs::Error() : errs::Join(errors, "; ")};
}

// Any status not listed, such as "failed", falls to the last branch, which shows the message.
void printSkillsIn(std::ostream& out, std::string_view label, const skills::Outcome& r) {
  out << format::Sprintf("\nSkills in %s:\n", label);
  if (r.Status == "off") {
    out << "  turned off by your organization\n";
  } else if (r.Status == "synced") {
    // The count is printed even when 0; e.g. {"synced", 2, {"A","B"}} gives "  2 from your
    // organization: A, B".
    std::string line = format::Sprintf("  %d from your organization", r.Count);
    if (!r.Names.empty()) line += ": " + format::JoinWords(r.Names, ", ");
    // The names come from the gateway.
    out << format::Visible(line) << "\n";
    if (!r.Message.empty()) out << "  " << format::Visible(r.Message) << "\n";
  } else if (r.Status == "unavailable") {
    out << "  your organization's install does not share skills yet\n";
  } else if (r.Status == "not_installed") {
    out << format::Sprintf("  %s is not installed\n", label);
  } else {
    out << "  not updated: " << format::Visible(r.Message) << "\n";
  }
}

// The Codex block appears only when the result nests one; the return mirrors `err`, not the
// statuses.
bool printSkills(std::ostream& out, const errs::Error& err, const skills::Result& r) {
  printSkillsIn(out, "Claude Code", r);
  if (r.Codex) printSkillsIn(out, "Codex", *r.Codex);
  return static_cast<bool>(err);
}

// Each line starts with "skills: ", which skillsStatusLine cuts from Codex's part.
std::string skillsStatusOf(std::string_view label, const skills::Outcome& r) {
  if (r.Status == "off") return format::Sprintf("skills: turned off by your organization in %s", label);
  if (r.Status == "synced") return format::Sprintf("skills: %d from your organization in %s", r.Count, label);
  if (r.Status == "unavailable") return format::Sprintf("skills: not shared by this install yet in %s", label);
  if (r.Status == "not_installed") return format::Sprintf("skills: %s is not installed", label);
  return format::Sprintf("skills: not updated in %s (%s)", label, r.Message);
}

std::string skillsStatusLine(std::string_view raw) {
  auto r = agent::ReadOutcome<skills::Result>(raw);
  // Unparsable text, null and an empty status all give the empty line.
  if (!r || r->Status.empty()) return "";
  std::string line = skillsStatusOf("Claude Code", *r);
  // A nested Codex with an empty status is left out of the line.
  if (r->Codex && !r->Codex->Status.empty()) {
    line += "; " + skillsStatusOf("Codex", *r->Codex).substr(std::string_view("skills: ").size());
  }
  return line;
}

}  // namespace passes
