/*
 * Puts this program's write-check hook into the per-user settings of Claude Code and Codex when
 * policy or device management asks for it, removes it where it is no longer asked for, and reports
 * keys found on disk. applySecrets works out the wanted modes, takes mcp.lock and checks the
 * sign-in. It then runs hookPass::step on each tool's default settings file and on every file
 * recorded in secrets-hooks.json. Finally it drains the hook's queue into the events file and
 * scans the tools' files. liftSecrets runs at sign-out under the same lock and rewrites or removes
 * the hook in the recorded files, and secretsStatusLine turns a stored SecretsRun into one line of
 * text.
 */
#include "internal/passes/secretspass.h"

#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/atomicfile/atomicfile.h"
#include "internal/passes/account.h"
#include "internal/passes/localskillspass.h"
#include "internal/passes/managedsecrets.h"
#include "internal/format/format.h"
#include "internal/jsonx/jsonx.h"
#include "internal/managed/managed.h"
#include "internal/osfs/osfs.h"
#include "internal/platform/platform.h"
#include "internal/secrets/events.h"
#include "internal/secrets/hookfile.h"
#include "internal/secrets/scan.h"
#include "internal/store/store.h"
#include "internal/toolfiles/toolfiles.h"
#include "internal/toolfiles/tools.h"

namespace passes {

// A seam so tests can replace the check; by default it asks toolfiles whether the app named
// "Claude" is installed under home.
constinit platform::Seam<bool(const std::string& home)> claudeDesktopInstalled{
    [](const std::string& home) { return toolfiles::appInstalled(home, "Claude"); }};

// Passed to store::LockMCP by both applySecrets and liftSecrets.
std::chrono::milliseconds secretsLockWait = std::chrono::seconds(30);

namespace {

// A hook is needed when keys are anything but allow, or when skills are block. For example,
// {allow, block} asks for one and {allow, allow} does not.
bool asksSomething(const secrets::HookModes& m) { return m.Keys != secrets::kAllow || m.Skills == secrets::kBlock; }

// Any matcher other than Codex's maps to the Claude client, so a record with an unknown matcher is
// handled as Claude Code.
std::string clientOf(std::string_view matcher) {
  return std::string(matcher == secrets::kCodexMatcher ? secrets::kCodexClient : secrets::kClaudeClient);
}

std::string codexHooksFile(const std::string& home) { return osfs::Join(secrets::CodexDir(home), "hooks.json"); }

// F_OK tests existence only; a path that access cannot reach counts as missing.
bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// What one pass gathers while it brings the settings files in line.
struct hookPass {
  // The executable written into hook commands; it must be set before the first step.
  std::string program;
  // The modes asked for by the policy word and device management together.
  secrets::HookModes want;
  // The strictest keys mode written into a user settings file during this pass; it starts at
  // allow.
  secrets::Mode personal{secrets::kAllow};
  // Set when any hook written here blocks keys or skills; the status line then notes that the
  // check can be removed.
  bool personalBlocks = false;
  // Errors gathered without stopping the pass; any entry makes the run fail.
  std::vector<std::string> problems;
  // Files that carry this program's hook after the pass; saved as secrets-hooks.json.
  hookFiles files;

  // The hook in one settings file; whether the tool counts as covered.
  bool step(const std::string& file, std::string_view matcher, const std::string& client, bool installed,
            const secrets::HookModes& machine) {
    // need is computed from the machine hook and want. When it asks nothing, the user hook is
    // taken out below instead of written.
    secrets::HookModes need = machine.Missing(want);
    if (installed && asksSomething(need)) {
      auto r = secrets::ApplyHookFile(file, matcher, secrets::HookCommand(program, need.Keys, need.Skills, client));
      // A file that was just written and a file that already matched both count: the file is
      // recorded, and its keys mode raises personal.
      if (r.Status == toolfiles::kConfigured || r.Status == toolfiles::kUnchanged) {
        files[file] = std::string(matcher);
        personal = secrets::Stricter(personal, need.Keys);
        if (need.Keys == secrets::kBlock || need.Skills == secrets::kBlock) personalBlocks = true;
        return true;
      }
      // After a failed write the error is noted, and coverage falls back to whether the machine
      // hook asks something.
      if (r.Err) problems.push_back(client + ": " + r.Err.Text());
    } else {
      // The hook is removed only from a file that exists, so no settings file is created just to
      // stay empty.
      if (exists(file)) {
        auto r = secrets::ApplyHookFile(file, matcher, "");
        if (r.Err) problems.push_back(client + ": " + r.Err.Text());
      }
      // When the tool is not installed, or nothing is wanted at all, the tool is not covered,
      // whatever the machine hook does.
      if (!installed || !asksSomething(want)) return false;
    }
    // Otherwise coverage rests on the machine hook alone, which also covers a user write that
    // failed.
    return asksSomething(machine);
  }
};

#ifdef TOLVANE_TEST_HOOKS
// Tests stop a pass with the queued findings saved in the events file and
// the queue's draining file not yet deleted, to kill it there: the file
// named by TOLVANE_TEST_SECRETS_PAUSE is created and the process sleeps.
void pauseAfterMerge() {
  auto marker = platform::Getenv("TOLVANE_TEST_SECRETS_PAUSE");
  if (!marker || marker->empty()) return;
  errs::Ignore(atomicfile::WriteMode(*marker, "", 0600));
  // Gives the test time to see the marker and kill the process in this state.
  std::this_thread::sleep_for(std::chrono::seconds(30));
}
#endif

// Keeps what the record already holds, such as mode and rule, and sets only status and message, so
// the status line can still name the rule.
SecretsRun failedRun(SecretsRun r, const errs::Error& err) {
  r.Status = "failed";
  r.Message = err.Text();
  return r;
}

}  // namespace

hookFiles loadHookFiles(const std::string& dir) {
  hookFiles out;
  const std::string path = osfs::Join(dir, kHookFilesName);
  auto [text, err] = atomicfile::ReadFile(path, atomicfile::kStateFileCap);
  // A FIFO, device or oversized file there holds no record; the next save
  // replaces it (or removes it when there is nothing to record).
  if (err.Is(atomicfile::ErrNotRegular) || err.Is(atomicfile::ErrTooLarge)) {
    atomicfile::Report(path, err.Text() + "; starting it over");
  }
  // Any read failure, a missing file included, gives an empty record.
  if (err) return out;
  auto [j, perr] = jsonx::Parse(text);
  // Text that is not a JSON object counts as no record.
  if (perr || !j.is_object()) return out;
  for (const auto& [file, matcher] : j.items()) {
    // A single non-string value discards the whole record, not just that entry.
    if (!matcher.is_string()) return {};
    out[file] = matcher.get<std::string>();
  }
  return out;
}

void saveHookFiles(const std::string& dir, const hookFiles& files) {
  const std::string path = osfs::Join(dir, kHookFilesName);
  // An empty record deletes the file; an unlink failure, such as a missing file, is ignored.
  if (files.empty()) {
    ::unlink(path.c_str());
    return;
  }
  // HTML escaping stays off, so the same map always encodes to the same text and the comparison
  // below can match.
  auto [text, eerr] = jsonx::Encode(nlohmann::json(files), {.escape_html = false});
  if (eerr) return;
  // Unchanged text skips the write and keeps the file's modification time, which the second-pass
  // test checks.
  if (auto [old, err] = atomicfile::ReadFile(path, atomicfile::kStateFileCap); !err && old == text) return;
  (void)atomicfile::WriteMode(path, text, 0600);
}

errs::Result<SecretsRun> applySecrets(const ctx::Context& c, const std::string& home, std::string_view keys_word,
                                      std::string_view skills_word, passContext& pass) {
  const cmdenv::Env& env = pass.env();
  SecretsRun r;
  // Mode and Rule start as the parsed keys word, so an early failure still reports which rule was
  // asked for.
  r.Mode = r.Rule = secrets::Parse(keys_word);
  // Status stays failed until the policy values have been read.
  r.Status = "failed";
  auto [mdm, merr] = managedSecrets(env);
  // Each early return carries the record as far as it got, with the error's text as its message.
  if (merr) return {failedRun(r, merr), merr};
  auto [skills, serr] = localSkillsMode(skills_word, env);
  if (serr) return {failedRun(r, serr), serr};

  hookPass h;
  // Device management can only raise the rule: the stricter of the policy word and the managed
  // value wins. For example, report with a managed block gives block.
  r.Rule = secrets::Stricter(secrets::Parse(keys_word), mdm);
  h.want = secrets::NewHookModes(r.Rule, skills);
  // Mode is what is enforced. It stays allow unless a rule other than allow is handled below,
  // which is why a failed lock reports allow.
  r.Mode = secrets::kAllow;
  r.Status = "ok";
  if (h.want.Skills == secrets::kBlock) r.Skills = secrets::kBlock;

  auto [dir, derr] = store::Dir();
  if (derr) return {failedRun(r, derr), derr};
  // lock is held until return; liftSecrets takes the same lock, so the two never overlap.
  auto [lock, lerr] = store::LockMCP(c, secretsLockWait);
  if (lerr) return {failedRun(r, lerr), lerr};
  const auto& [session, sessionErr] = pass.Session();
  // Not being signed in fails before any file is touched. Other session errors skip the sign-in
  // check and go on with the work.
  if (sessionErr.Is(store::ErrNotSignedIn)) return {failedRun(r, sessionErr), sessionErr};
  // Nothing written back after a logout's lifting (it waits for this lock).
  if (auto gone = sessionErr ? errs::Error{} : stillSignedIn(session.DeviceKey)) return {failedRun(r, gone), gone};

  // The first word of this program's own command line becomes the program in every hook command.
  h.program = cmdenv::selfCommand().front();
  const secrets::HookModes claudeMachine = managed::MachineHook("");
  const secrets::HookModes codexMachine = managed::CodexMachineHook("");

  const std::string claudeFile = toolfiles::claudeSettings(home);
  const toolfiles::Tool* claude = toolfiles::FindTool("claude_code");
  // The default Claude settings file is handled first, so its entry in the record is known before
  // the recorded files are walked.
  if (h.step(claudeFile, secrets::kClaudeMatcher, std::string(secrets::kClaudeClient), claude->Installed(home),
             claudeMachine)) {
    r.Covered.push_back("Claude Code");
    // Claude Desktop is listed only when it is installed and the Claude folder, once cleaned, is
    // exactly home/.claude; a CLAUDE_CONFIG_DIR elsewhere leaves it out.
    if (claudeDesktopInstalled(home) && osfs::Clean(secrets::ClaudeDir(home)) == osfs::Join(home, ".claude")) {
      r.Covered.push_back("Claude Desktop");
    }
  }
  const std::string codexFile = codexHooksFile(home);
  const toolfiles::Tool* codex = toolfiles::FindTool("codex");
  if (h.step(codexFile, secrets::kCodexMatcher, std::string(secrets::kCodexClient), codex->Installed(home),
             codexMachine)) {
    r.Covered.push_back("Codex");
    // CodexTrust is true only when the user hooks file carries the hook; coverage from the machine
    // hook alone records no file.
    r.CodexTrust = h.files.count(codexFile) > 0;
  }

  std::vector<std::string> notes;
  // Files recorded by earlier passes, such as a settings folder from an earlier CLAUDE_CONFIG_DIR,
  // are brought in line too. The two default files are skipped because they are already handled.
  for (const auto& [file, matcher] : loadHookFiles(dir)) {
    if (h.files.count(file) || file == claudeFile || file == codexFile) continue;
    // The file is recorded before the existence check, so it stays in the record whether or not
    // the step below writes a hook.
    h.files[file] = matcher;
    if (!exists(file)) continue;
    const bool isCodex = matcher == secrets::kCodexMatcher;
    const size_t before = h.problems.size();
    // Treated as installed because the file exists and was recorded earlier; its return value is
    // not counted as coverage.
    h.step(file, matcher, clientOf(matcher), true, isCodex ? codexMachine : claudeMachine);
    // Problems from recorded files are moved into notes. They fail the pass only when something
    // else already failed; for example, a recorded file holding "[1]" gives an ok run with a note.
    if (h.problems.size() == before) continue;
    std::vector<std::string> added(h.problems.begin() + static_cast<std::ptrdiff_t>(before), h.problems.end());
    h.problems.resize(before);
    notes.push_back(file + ": " + format::JoinWords(added, "; "));
  }
  saveHookFiles(dir, h.files);

  // The done callback is called only after the findings have been cleared or merged. A crash
  // before that leaves the draining file for the next pass to merge again.
  auto [drained, qerr] = secrets::Drain(dir);
  if (qerr) h.problems.push_back("could not read what the key check found: " + qerr.Text());
  // With keys at allow, the events and the drained queue are both discarded, not kept for a later
  // rule.
  if (r.Rule == secrets::kAllow) {
    secrets::ClearEvents(dir);
    if (!qerr && drained.done) drained.done();
  } else {
    // Mode is at least report, and rises to block only through a user hook or machine hook that
    // blocks. For example, rule block with no tool installed stays at report.
    r.Mode = secrets::Stricter(secrets::kReport,
                               secrets::Stricter(h.personal, secrets::Stricter(claudeMachine.Keys, codexMachine.Keys)));
    const timeutil::Time now = cmdenv::nowOf(env);
    // The merge comes before done(), so a kill between the two leaves findings that the next pass
    // merges without duplicating them.
    auto [merged, eerr] = secrets::MergeEvents(dir, drained.findings, now);
    if (eerr) {
      h.problems.push_back(eerr.Text());
    } else if (!qerr && drained.done) {
#ifdef TOLVANE_TEST_HOOKS
      pauseAfterMerge();
#endif
      drained.done();
    }
    std::vector<secrets::Finding> scanned;
    // Without the salt no scan runs, and only the merged findings are reported.
    if (auto [salt, saltErr] = secrets::Salt(dir); saltErr) {
      h.problems.push_back("scan: " + saltErr.Text());
    } else {
      auto [found, scanErr] = secrets::Scan(home, osfs::Join(dir, secrets::kScanFile), salt, now, 0, false);
      if (scanErr) h.problems.push_back("scan: " + scanErr.Text());
      scanned = std::move(found);
    }
    // Combine gives both the list and the count; for example, one queued finding plus one key
    // found on disk gives a count of 2.
    auto combined = secrets::Combine(merged, scanned);
    r.Findings = std::move(combined.Findings);
    r.Count = combined.Count;
  }
  r.Personal = h.personalBlocks;

  // Notes join the message only when something else failed; otherwise they go into an ok message
  // below.
  if (!h.problems.empty()) {
    std::vector<std::string> all = h.problems;
    all.insert(all.end(), notes.begin(), notes.end());
    r.Status = "failed";
    r.Message = format::JoinWords(all, "; ");
    // The filled record is returned together with the error, so the caller can still store it.
    return {r, errs::Error::New(r.Message)};
  }
  if (!notes.empty()) r.Message = "not set in another settings folder: " + format::JoinWords(notes, "; ");
  return r;
}

void liftSecrets(const ctx::Context& c, const cmdenv::Env& env) {
  auto [keys, kerr] = managedSecrets(env);
  // Every failure returns quietly, so sign-out is never blocked by this step.
  if (kerr) return;
  auto [skills, serr] = managedLocalSkills(env);
  if (serr) return;
  // want now holds only what device management demands.
  const secrets::HookModes want = secrets::NewHookModes(keys, skills);
  auto [home, herr] = cmdenv::homeFolder();
  if (herr) return;
  auto [lock, lerr] = store::LockMCP(c, secretsLockWait);
  if (lerr) return;
  auto [dir, derr] = store::Dir();
  // Without a state folder the default files are still visited, but nothing is recorded or cleared
  // afterwards.
  hookFiles visit = derr ? hookFiles{} : loadHookFiles(dir);
  // The two default files are always visited, even when they are absent from the record.
  visit[toolfiles::claudeSettings(home)] = std::string(secrets::kClaudeMatcher);
  visit[codexHooksFile(home)] = std::string(secrets::kCodexMatcher);
  hookFiles kept;
  const std::string program = cmdenv::selfCommand().front();
  for (const auto& [file, matcher] : visit) {
    auto [text, rerr] = atomicfile::ReadFile(file, atomicfile::kStateFileCap);
    // HookExe of the whole text only tells whether our command is there;
    // the program written back is this one.
    if (rerr || secrets::HookExe(text).empty()) continue;
    // When nothing is demanded the command is empty, which takes the hook out.
    const std::string command =
        asksSomething(want) ? secrets::HookCommand(program, want.Keys, want.Skills, clientOf(matcher)) : "";
    // A file that keeps a hook of ours, as asked or because the rewrite
    // failed, stays recorded so a later pass comes back to it.
    if (secrets::ApplyHookFile(file, matcher, command).Err || asksSomething(want)) kept[file] = matcher;
  }
  if (derr) return;
  saveHookFiles(dir, kept);
  // Events and queue are cleared only when device management leaves keys at allow; a managed
  // report keeps them.
  if (want.Keys == secrets::kAllow) {
    secrets::ClearEvents(dir);
    if (auto [drained, qerr] = secrets::Drain(dir); !qerr && drained.done) drained.done();
  }
}

std::string secretsStatusLine(std::string_view raw) {
  auto r = agent::ReadOutcome<SecretsRun>(raw);
  // No record, an empty rule, or an allow rule that succeeded gives "", so nothing is printed; a
  // failed allow still prints.
  if (!r || r->Rule.empty() || (r->Rule == secrets::kAllow && r->Status != "failed")) return "";
  if (r->Status == "failed") {
    return format::Sprintf("Keys and credentials on disk: the %s rule could not finish: %s", r->Rule, r->Message);
  }
  std::string line = "Keys and credentials on disk: " + r->Mode;
  if (!r->Covered.empty()) line += " (" + format::JoinWords(r->Covered, ", ") + ")";
  line += format::Sprintf(", %d found", r->Count);
  // A block rule with a weaker mode means no placed hook refuses writes, so the line says keys are
  // only reported.
  if (r->Rule == secrets::kBlock && r->Mode != secrets::kBlock) {
    line += "; the rule is block, but no AI tool here refuses writes yet, so keys are only reported";
  }
  if (r->CodexTrust) line += "; Codex runs the check once you trust it in /hooks";
  // The removal note is added only when block came from a hook in the user's own settings.
  if (r->Mode == secrets::kBlock && r->Personal) line += "; the check is in your own tool settings, so you can still remove it";
  if (!r->Message.empty()) line += "; " + r->Message;
  return line;
}

}  // namespace passes
