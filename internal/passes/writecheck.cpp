/*
 * Decides one hook event for secret-check. It looks for API keys in the tool call and for a skill
 * written outside the organization's folders, records key findings in the state folder's queue,
 * and answers 2 with one line said to refuse, else 0. WriteCheck reads and parses input only when
 * the modes ask for something. recordKeys and recordAt both take the state folder and salt from
 * recorder(), stamp findings with the given time and enqueue them. clientName and
 * desktopEntrypoint choose the client name that findings carry.
 */
#include "internal/passes/writecheck.h"

#include <string>
#include <vector>

#include "internal/format/format.h"
#include "internal/localskills/localskills.h"
#include "internal/passes/localskillspass.h"
#include "internal/platform/platform.h"
#include "internal/store/store.h"

namespace passes {
namespace {

constexpr const char* kKeysRefused =
    "Your organization keeps API keys off this computer, so this write did not happen. The key "
    "belongs in tolvane: Settings > My tools > Keys. If the work is done, answer now.";
constexpr const char* kSkillsRefused =
    "Your organization shares skills through tolvane, so this skill was not written here. Register "
    "it with tolvane (ask me to register this as a skill for your team) so your team gets it. If "
    "the work is done, answer now.";

// Claude Code runs as Claude Desktop's local agent with these entry points.
bool desktopEntrypoint() {
  auto v = platform::Getenv("CLAUDE_CODE_ENTRYPOINT");
  if (!v) return false;
  std::string_view t = format::Trim(*v);
  // Compared after trimming; any other value, or none, is not Claude Desktop.
  return t == "local-agent" || t == "local_agent" || t == "claude-desktop" || t == "claude-desktop-3p";
}

// The salt and state folder for recording findings, or why there are none.
struct Recorder {
  std::string dir, salt;
  errs::Error err;
};
// Stops at the first failure: with no state folder, no salt is read.
Recorder recorder() {
  auto [dir, derr] = store::Dir();
  if (derr) return {"", "", derr};
  auto [salt, serr] = secrets::Salt(dir);
  if (serr) return {"", "", serr};
  return {dir, salt, {}};
}

errs::Error recordAt(const secrets::Inspection& inspection, const std::string& client, timeutil::Time now,
                     const std::string& action) {
  Recorder r = recorder();
  if (r.err) return r.err;
  std::vector<secrets::Finding> findings = inspection.Findings(r.salt, client, action, platform::Home());
  // Zeroes the offset, so every finding from one call carries the same instant with offset 0.
  now.offset = 0;
  for (auto& f : findings) f.At = now;
  return secrets::Enqueue(r.dir, findings);
}

// The same for the hook's own inspection, one finding made at a time.
errs::Error recordKeys(const secrets::InspectionView& inspection, const std::string& client, timeutil::Time now,
                       const std::string& action) {
  Recorder r = recorder();
  if (r.err) return r.err;
  secrets::Finding common =
      secrets::CommonFinding(inspection.Path, inspection.NoFile, client, action, platform::Home());
  now.offset = 0;
  common.At = now;
  // Builds finding i from `common` and key i only when Enqueue asks for it.
  return secrets::Enqueue(r.dir, inspection.Keys.size(),
                          [&](size_t i) { return inspection.FindingOf(i, r.salt, common); });
}

}  // namespace

std::string clientName(std::string_view text) {
  std::string name = format::Lower(format::Trim(text));
  // E.g. "  Codex " gives "codex"; "claude-code" has a '-' and gives "claude_code".
  if (name.empty() || name.size() > 32) return "claude_code";
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || c == '_')) return "claude_code";
  }
  return name;
}

void recordFindings(const secrets::Inspection& inspection, const std::string& client, const cmdenv::Env& env,
                    const std::string& action) {
  (void)recordAt(inspection, client, cmdenv::nowOf(env), action);
}

int WriteCheck(const secrets::HookModes& modes, std::string_view client, const HookIO& io) {
  // Keys allowed and skills not blocked leaves nothing to decide, so the input is never read.
  if (modes.Keys == secrets::kAllow && modes.Skills != secrets::kBlock) return 0;

  std::string text;
  // A failed read or an unparsable event lets the action go ahead.
  if (!io.read(text)) return 0;
  auto [event, perr] = secrets::ParseHookEvent(text);
  if (perr) return 0;
  // The raw text is released once parsed; only `event` is used below.
  text.clear();
  text.shrink_to_fit();

  // Worked out first because a refused skill also marks key findings "blocked".
  const bool skill_hit =
      modes.Skills == secrets::kBlock &&
      !localskills::WriteTarget(event.ToolName, event.ToolInput, event.Cwd, skillPlaces(platform::Home())).empty();

  if (modes.Keys != secrets::kAllow) {
    const secrets::InspectionView inspection = secrets::InspectKeys(event.ToolName, event.ToolInput, event.Cwd);
    if (!inspection.Keys.empty()) {
      const std::string action = modes.Keys == secrets::kBlock || skill_hit ? "blocked" : "reported";
      std::string name = clientName(client);
      // Only the default name is changed to claude_desktop.
      if (name == "claude_code" && desktopEntrypoint()) name = "claude_desktop";
      // A finding that could not be recorded without harm (root in another
      // person's folder, a queue the pass held too long) is said so.
      if (auto e = recordKeys(inspection, name, io.now(), action);
          e.Is(secrets::ErrNotOwner) || e.Is(secrets::ErrQueueBusy)) {
        // Other recording failures say nothing and never change the verdict.
        io.say("secret-check: the finding was not recorded: " + e.Text() + "\n");
      }
      // A key refusal returns before the skill check, so at most one refusal line is said.
      if (modes.Keys == secrets::kBlock) {
        io.say(std::string(kKeysRefused) + "\n");
        return 2;
      }
    }
  }
  if (skill_hit) {
    io.say(std::string(kSkillsRefused) + "\n");
    return 2;
  }
  return 0;
}

}  // namespace passes
