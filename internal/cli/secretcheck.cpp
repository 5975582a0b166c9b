// secret-check: the hook Claude Code and Codex run before they write a file
// or run a shell command. It records the keys it sees as salted findings and
// refuses the action where the rule is "block". Its own trouble never stops
// a tool: every failure ends with exit 0, and nothing goes to standard
// output. Exit 2 with one line on standard error refuses the action.
#include <istream>
#include <ostream>
#include <string>

#include "internal/cli/handlers.h"
#include "internal/cli/localskillspass.h"
#include "internal/cli/secretcheck.h"
#include "internal/flags/flags.h"
#include "internal/format/format.h"
#include "internal/platform/platform.h"
#include "internal/secrets/secrets.h"
#include "internal/store/store.h"

namespace cli {
namespace {

constexpr size_t kMaxEvent = 16 << 20;

constexpr const char* kKeysRefused =
    "Your organization keeps API keys off this computer, so this write did not happen. The key "
    "belongs in tolvane: Settings > My tools > Keys. If the work is done, answer now.";
constexpr const char* kSkillsRefused =
    "Your organization shares skills through tolvane, so this skill was not written here. Register "
    "it with tolvane (ask me to register this as a skill for your team) so your team gets it. If "
    "the work is done, answer now.";

// The whole input when it is at most kMaxEvent bytes.
bool readEvent(std::istream& in, std::string& out) {
  char buf[65536];
  while (out.size() <= kMaxEvent) {
    in.read(buf, sizeof buf);
    out.append(buf, static_cast<size_t>(in.gcount()));
    if (in.bad()) return false;
    if (in.eof()) return out.size() <= kMaxEvent;
  }
  return false;
}

// Claude Code runs as Claude Desktop's local agent with these entry points.
bool desktopEntrypoint() {
  auto v = platform::Getenv("CLAUDE_CODE_ENTRYPOINT");
  if (!v) return false;
  std::string_view t = format::Trim(*v);
  return t == "local-agent" || t == "local_agent" || t == "claude-desktop" || t == "claude-desktop-3p";
}

}  // namespace

std::string clientName(std::string_view text) {
  std::string name = format::Lower(format::Trim(text));
  if (name.empty() || name.size() > 32) return "claude_code";
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || c == '_')) return "claude_code";
  }
  return name;
}

void recordFindings(const secrets::Inspection& inspection, const std::string& client, const Env& env,
                    const std::string& action) {
  auto [dir, derr] = store::Dir();
  if (derr) return;
  auto [salt, serr] = secrets::Salt(dir);
  if (serr) return;
  std::vector<secrets::Finding> findings = inspection.Findings(salt, client, action, platform::Home());
  timeutil::Time now = nowOf(env);
  now.offset = 0;
  for (auto& f : findings) f.At = now;
  (void)secrets::Enqueue(dir, findings);
}

int checkCmd(const Words& rest, std::istream* in, std::ostream& err, Env env) {
  flags::FlagSet fs("secret-check");
  std::string* mode = fs.String("mode", "report", "the keys rule: allow, report or block");
  std::string* skills =
      fs.String("skills", "allow", "the rule for skills people make: block refuses new ones");
  std::string* client = fs.String("client", "claude_code", "the AI tool the hook serves");
  if (fs.Parse(rest)) return 0;
  const secrets::HookModes modes = secrets::NewHookModes(*mode, *skills);
  if ((modes.Keys == secrets::kAllow && modes.Skills != secrets::kBlock) || in == nullptr) return 0;

  std::string text;
  if (!readEvent(*in, text)) return 0;
  auto [event, perr] = secrets::ParseHookEvent(text);
  if (perr) return 0;
  text.clear();
  text.shrink_to_fit();

  const bool skill_hit =
      modes.Skills == secrets::kBlock &&
      !localskills::WriteTarget(event.ToolName, event.ToolInput, event.Cwd, skillPlaces(platform::Home())).empty();

  if (modes.Keys != secrets::kAllow) {
    secrets::Inspection inspection = secrets::Inspect(event.ToolName, event.ToolInput, event.Cwd);
    if (!inspection.Matches.empty()) {
      const std::string action = modes.Keys == secrets::kBlock || skill_hit ? "blocked" : "reported";
      std::string name = clientName(*client);
      if (name == "claude_code" && desktopEntrypoint()) name = "claude_desktop";
      recordFindings(inspection, name, env, action);
      if (modes.Keys == secrets::kBlock) {
        err << kKeysRefused << "\n";
        err.flush();
        return 2;
      }
    }
  }
  if (skill_hit) {
    err << kSkillsRefused << "\n";
    err.flush();
    return 2;
  }
  return 0;
}

}  // namespace cli
