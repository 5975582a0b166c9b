/*
 * Dispatches the command line. Run answers help and version at once; otherwise it picks the
 * context (a plain background one for agent, the interrupt context for the rest) and the default
 * environment, then hands over to RunWith. RunWith refuses a run made for the person under sudo,
 * or one whose state folder has entries owned by another user. It then answers help and version,
 * and looks the first word up in the commands() table. That same table also drives the help text,
 * both refusal checks and CommandNames. An unknown word prints an error and the usage and returns
 * 2.
 */
#include "internal/cli/cli.h"

#include <sys/stat.h>
#include <unistd.h>

#include <istream>
#include <optional>
#include <ostream>
#include <sstream>
#include <nlohmann/json.hpp>
#include <string_view>

#include "internal/acpagent/acp.h"
#include "internal/agent/agent.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/cli/handlers.h"
#include "internal/format/format.h"
#include "internal/httpc/httpc.h"
#include "internal/jsonx/jsonx.h"
#include "internal/osfs/osfs.h"
#include "internal/platform/platform.h"
#include "internal/platform/signals.h"
#include "internal/proc/proc.h"
#include "internal/terminal/claude.h"

namespace cli {
namespace {

using cmdenv::Handler;

// One line of the help. `gap` is the spaces between the words and the
// description; 0 puts the description in its column.
struct HelpLine {
  // The command words as printed after a two-space indent; the description follows the padding
  // that usage() works out.
  std::string_view words;
  std::string_view description;
  // A second line printed under the description at column 17; empty means no second line.
  std::string_view continuation = "";
  size_t gap = 0;
};

// Predicates for Command::forPerson; they take the words after the command so a command can decide
// per subcommand.
bool always(const Words&) { return true; }
bool never(const Words&) { return false; }
// config acts for the person only when it changes the saved server.
bool serverChange(const Words& rest) {
  // "config show" and a bare "config" read only, so they are allowed under sudo; set-server and
  // clear-server are not.
  return !rest.empty() && (rest[0] == "set-server" || rest[0] == "clear-server");
}

// One command: its name and second name, its handler (none for the two the
// help and version answer takes), whether it acts for the signed-in person
// (a sudo run is refused) and writes to the state folder (a folder left to
// root by an earlier sudo run is refused), and its help lines.
struct Command {
  std::string_view name;
  std::string_view alias;
  Handler run;
  bool (*forPerson)(const Words& rest);
  bool writesState;
  std::vector<HelpLine> help;
};

// Every command, in the help's order.
const std::vector<Command>& commands() {
  // Built once on first call; the order here is the order of the usage text and of CommandNames.
  // agent and mcp-bridge have no help lines, so usage leaves them out, but they still run and
  // still appear in CommandNames.
  static const std::vector<Command> table = {
      {"version", "", nullptr, never, false, {{"version", "print version"}}},
      {"login", "", loginCmd, always, true, {{"login", "sign this computer in to tolvane (opens your browser)"}}},
      {"logout", "", logoutCmd, always, true, {{"logout", "sign this computer out"}}},
      {"status", "", statusCmd, always, false, {{"status", "show who this computer is signed in as"}}},
      {"setup", "", setupCmd, always, true,
       {{"setup", "set up your AI tools to use your organization's gateway, and report this computer now"}}},
      {"sync", "", syncCmd, always, true,
       {{"sync",
         "apply your organization's latest settings now, in one line (the background agent checks "
         "every minute)"}}},
      {"token", "claude-key", tokenCmd, always, false, {{"token", "print a fresh gateway token (used by your AI tools)"}}},
      {"mcp-headers", "", mcpHeadersCmd, always, false,
       {{"mcp-headers", "print the header that signs Claude Code in to your MCP gateway (used by Claude Code)"}}},
      {"desktop-headers", "", desktopHeadersCmd, always, false,
       {{"desktop-headers",
         "print the headers Claude Desktop signs in to your organization with (used by Claude "
         "Desktop)",
         "", 2}}},
      {"install-agent", "", installAgentCmd, always, true, {{"install-agent", "keep your tools signed in in the background, starting at login", "", 4}}},
      {"uninstall-agent", "", uninstallAgentCmd, always, false, {{"uninstall-agent", "stop and remove the background agent", "", 2}}},
      {"update", "", updateCmd, never, false,
       {{"update", "install the newest release now (the background agent also does this every 6 hours)"}}},
      {"claude", "", terminal::claudeCmd, always, false,
       {{"claude", "open your cloud Claude Code session in this terminal (claude -p \"...\" runs one turn;",
         "claude --upload sends this folder first; claude pull brings it back; claude --help for more)"}}},
      {"acp", "", acpCmd, always, false,
       {{"acp",
         "let an editor (Zed, JetBrains, ...) talk to your tolvane agents over the Agent Client "
         "Protocol;",
         "acp run <id> starts an ACP agent your organization allows, acp list shows them"}}},
      {"managed", "", managedCmd, never, false,
       {{"managed apply",
         "(run as root by your MDM) pin the gateway machine-wide when your organization chose lock,",
         "keep Claude Desktop's sign-in helper, and put the check into Claude Code and Codex", 4}}},
      {"secret-check", "check", checkCmd, never, false,
       {{"secret-check",
         "(run by Claude Code, Claude Desktop and Codex before a write) keep API keys out of the "
         "files they",
         "write and, when your organization blocks them, skills made outside tolvane (check is the "
         "same)"}}},
      {"restore-skills", "", restoreSkillsCmd, never, false,
       {{"restore-skills", "put back the skills an earlier version set aside (into ~/.claude/skills, or --to DIR)"}}},
      {"config", "", configCmd, serverChange, true,
       {{"config show", "print the tolvane server this machine uses"},
        {"config set-server URL", "use your organization's own tolvane (for example https://tolvane.example.com);",
         "the default is tolvane cloud. login --server URL saves it too", 2}}},
      {"agent", "", agentCmd, always, false, {}},
      {"mcp-bridge", "", mcpBridgeCmd, always, false, {}},
      {"help", "", nullptr, never, false, {{"help", "print this help"}}},
  };
  return table;
}

const Command* findCommand(std::string_view word) {
  for (const Command& cmd : commands()) {
    // The alias is compared only when it is set, so an empty word cannot match every command that
    // has no alias.
    if (cmd.name == word || (!cmd.alias.empty() && cmd.alias == word)) return &cmd;
  }
  return nullptr;
}

// Commands that act for the signed-in person.
bool forPerson(const std::vector<std::string>& args) {
  // Needs a non-empty args; refuseForPerson returns before calling it when args is empty. An
  // unknown word is never treated as acting for the person.
  const Command* cmd = findCommand(args[0]);
  return cmd != nullptr && cmd->forPerson(Words(args.begin() + 1, args.end()));
}

bool writesState(const std::string& word) {
  const Command* cmd = findCommand(word);
  return cmd != nullptr && cmd->writesState;
}

std::string SudoUser() {
  // A sudo user is reported only when the effective uid is 0. An unset, empty or "root" SUDO_USER
  // gives "", which means no person to refuse for.
  if (platform::Euid() != 0) return "";
  auto u = platform::Getenv("SUDO_USER");
  if (!u || u->empty() || *u == "root") return "";
  return *u;
}

}  // namespace

// acp signs an editor in with login, which sits above the editor agent.
int acpCmd(const ctx::Context& c, const Words& rest, std::ostream& out, std::ostream& err, Env env) {
  return acpagent::acpCmd(c, rest, out, err, std::move(env), loginCmd);
}

std::vector<std::string> CommandNames() {
  std::vector<std::string> names;
  for (const Command& cmd : commands()) names.emplace_back(cmd.name);
  return names;
}

std::string usage() {
  std::string out = format::Sprintf("%s connects your AI tools to tolvane.\n\nCommands:\n",
                                    buildinfo::BinaryName());
  for (const Command& cmd : commands()) {
    for (const HelpLine& e : cmd.help) {
      out += "  ";
      out += e.words;
      // Without a gap, short words are padded so the description starts at column 17 (2 + 15), the
      // same column as a continuation: "sync" (4 letters) gets 11 spaces. Words of 15 or more
      // letters get a single space. An explicit gap overrides this, as "desktop-headers" (15
      // letters) with gap 2 shows.
      out += std::string(e.gap != 0 ? e.gap : e.words.size() < 15 ? 15 - e.words.size() : 1, ' ');
      out += e.description;
      out += "\n";
      if (!e.continuation.empty()) {
        out += std::string(17, ' ');
        out += e.continuation;
        out += "\n";
      }
    }
  }
  return out;
}

std::string versionLine() {
  // The OS and architecture are fixed texts, not read from the running machine.
  return format::Sprintf("%s %s (%s, %s, %s/%s)\n", buildinfo::BinaryName(),
                         buildinfo::Version(), buildinfo::Flavor(), buildinfo::BuildCommit,
                         "darwin", "amd64");
}

std::optional<std::string> QuickAnswer(const std::vector<std::string>& args) {
  if (args.empty()) return std::nullopt;
  const std::string& cmd = args[0];
  // Only the first word is looked at, so "status --help" goes on to the status command itself.
  if (cmd == "-h" || cmd == "help" || cmd == "--help") return usage();
  if (cmd == "-v" || cmd == "version" || cmd == "--version") return versionLine();
  return std::nullopt;
}

bool refuseForPerson(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.empty()) return false;
  std::string message;
  std::string sudoUser = SudoUser();
  // The sudo case comes first. The folder check runs only when not root, and only for commands
  // that both act for the person and write state; rootLeftover returning "" means no refusal.
  if (forPerson(args) && !sudoUser.empty()) {
    message = format::Sprintf("%s %s acts for %s, not root. Run it without sudo: %s %s",
                              buildinfo::BinaryName(), args[0], sudoUser, buildinfo::BinaryName(),
                              format::JoinWords(args, " "));
  } else if (platform::Euid() != 0 && forPerson(args) && writesState(args[0])) {
    std::string dir = rootLeftover();
    if (!dir.empty()) {
      message = format::Sprintf(
          "%s belongs to another user, likely from an earlier sudo run. Fix it with: sudo chown "
          "-R \"$(id -un)\" %q",
          dir, dir);
    }
  }
  if (message.empty()) return false;
  bool json = false;
  // Any --json after the command word puts the refusal on `out` as {"error": ...} instead of on
  // err.
  for (size_t i = 1; i < args.size(); ++i) json = json || args[i] == "--json";
  if (json) {
    nlohmann::ordered_json obj;
    obj["error"] = message;
    writeJSON(out, obj);
  } else {
    err << "error: " << message << "\n";
  }
  return true;
}

std::string rootLeftover() {
  auto [dir, err] = store::Dir();
  if (err) return "";
  // Checks the folder itself and each direct entry, but not deeper. A folder that cannot be found
  // or listed gives "", which lets the command run.
  if (agent::ForeignOwner(dir)) return dir;
  auto [names, lerr] = osfs::ReadDir(dir);
  if (lerr) return "";
  for (const auto& name : names) {
    if (agent::ForeignOwner(osfs::Join(dir, name))) return dir;
  }
  return "";
}

int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
        ManagedReader managed, KeyReader key) {
  // Help and the version line need nothing: they are answered before the
  // command environment and the signal watch are set up.
  if (args.empty() || QuickAnswer(args)) return RunWith(ctx::Context::Background(), args, out, err, Env{});
  // The background agent ends on SIGINT and SIGTERM only, which it watches
  // itself: the interrupt context ends at a SIGHUP too, which would leave
  // launchd's job stopped until the next login.
  const ctx::Context c = args[0] == "agent" ? ctx::Context::Background() : platform::InterruptContext();
  return RunWith(c, args, out, err, DefaultEnv(std::move(managed), std::move(key)));
}

int RunWith(const ctx::Context& c, const std::vector<std::string>& args, std::ostream& out,
            std::ostream& err, Env env) {
  if (args.empty()) {
    err << usage();
    return 2;
  }
  // Checked before the quick answers; help and version are never refused, because their words are
  // either not in the table or marked never.
  if (refuseForPerson(args, out, err)) return 1;
  const std::string& cmd = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (auto text = QuickAnswer(args)) {
    out << *text;
    return 0;
  }
  // version and help have no handler; they are answered above, so a null handler falls through to
  // the unknown-command error.
  if (const Command* command = findCommand(cmd); command != nullptr && command->run != nullptr) {
    return command->run(c, rest, out, err, env);
  }
  // %q quotes the word, so an empty or odd word shows plainly; the exit code is 2, as for empty
  // args.
  err << format::Sprintf("unknown command %q\n\n", cmd) << usage();
  return 2;
}

}  // namespace cli
