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

struct HelpEntry {
  std::string_view words;
  std::string_view description;
  std::string_view continuation;
};

constexpr HelpEntry kHelp[] = {
    {"version", "print version", ""},
    {"login", "sign this computer in to tolvane (opens your browser)", ""},
    {"logout", "sign this computer out", ""},
    {"status", "show who this computer is signed in as", ""},
    {"setup",
     "set up your AI tools to use your organization's gateway, and report this computer now", ""},
    {"sync",
     "apply your organization's latest settings now, in one line (the background agent checks "
     "every minute)",
     ""},
    {"token", "print a fresh gateway token (used by your AI tools)", ""},
    {"mcp-headers",
     "print the header that signs Claude Code in to your MCP gateway (used by Claude Code)", ""},
    {"desktop-headers",
     "print the headers Claude Desktop signs in to your organization with (used by Claude "
     "Desktop)",
     ""},
    {"install-agent", "keep your tools signed in in the background, starting at login", ""},
    {"uninstall-agent", "stop and remove the background agent", ""},
    {"update",
     "install the newest release now (the background agent also does this every 6 hours)", ""},
    {"claude", "open your cloud Claude Code session in this terminal (claude -p \"...\" runs one turn;",
     "claude --upload sends this folder first; claude pull brings it back; claude --help for more)"},
    {"acp",
     "let an editor (Zed, JetBrains, ...) talk to your tolvane agents over the Agent Client "
     "Protocol;",
     "acp run <id> starts an ACP agent your organization allows, acp list shows them"},
    {"managed apply",
     "(run as root by your MDM) pin the gateway machine-wide when your organization chose lock,",
     "keep Claude Desktop's sign-in helper, and put the check into Claude Code and Codex"},
    {"secret-check",
     "(run by Claude Code, Claude Desktop and Codex before a write) keep API keys out of the "
     "files they",
     "write and, when your organization blocks them, skills made outside tolvane (check is the "
     "same)"},
    {"restore-skills",
     "put back the skills an earlier version set aside (into ~/.claude/skills, or --to DIR)", ""},
    {"config show", "print the tolvane server this machine uses", ""},
    {"config set-server URL",
     "use your organization's own tolvane (for example https://tolvane.example.com);",
     "the default is tolvane cloud. login --server URL saves it too"},
    {"help", "print this help", ""},
};

std::string Padding(std::string_view words) {
  if (words == "desktop-headers" || words == "uninstall-agent" ||
      words == "config set-server URL") {
    return "  ";
  }
  if (words == "install-agent" || words == "managed apply") return "    ";
  return std::string(words.size() < 15 ? 15 - words.size() : 1, ' ');
}

bool Contains(std::initializer_list<std::string_view> set, std::string_view w) {
  for (auto s : set) {
    if (s == w) return true;
  }
  return false;
}

// Commands that act for the signed-in person.
bool forPerson(const std::vector<std::string>& args) {
  const std::string& cmd = args[0];
  if (cmd == "config") {
    return args.size() > 1 && (args[1] == "set-server" || args[1] == "clear-server");
  }
  return Contains({"acp", "sync", "setup", "agent", "token", "login", "logout", "status", "claude",
                   "claude-key", "mcp-bridge", "mcp-headers", "install-agent", "desktop-headers",
                   "uninstall-agent"},
                  cmd);
}

bool writesState(const std::string& cmd) {
  return Contains({"sync", "login", "setup", "config", "logout", "install-agent"}, cmd);
}

std::string SudoUser() {
  if (platform::Euid() != 0) return "";
  auto u = platform::Getenv("SUDO_USER");
  if (!u || u->empty() || *u == "root") return "";
  return *u;
}

}  // namespace

std::string usage() {
  std::string out = format::Sprintf("%s connects your AI tools to tolvane.\n\nCommands:\n",
                                    buildinfo::BinaryName());
  for (const auto& e : kHelp) {
    out += "  ";
    out += e.words;
    out += Padding(e.words);
    out += e.description;
    out += "\n";
    if (!e.continuation.empty()) {
      out += std::string(17, ' ');
      out += e.continuation;
      out += "\n";
    }
  }
  return out;
}

std::string versionLine() {
  return format::Sprintf("%s %s (%s, %s, %s/%s)\n", buildinfo::BinaryName(),
                         buildinfo::BuildVersion, buildinfo::Flavor(), buildinfo::BuildCommit,
                         "darwin", "amd64");
}

std::optional<std::string> QuickAnswer(const std::vector<std::string>& args) {
  if (args.empty()) return std::nullopt;
  const std::string& cmd = args[0];
  if (cmd == "-h" || cmd == "help" || cmd == "--help") return usage();
  if (cmd == "-v" || cmd == "version" || cmd == "--version") return versionLine();
  return std::nullopt;
}

bool refuseForPerson(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.empty()) return false;
  std::string message;
  std::string sudoUser = SudoUser();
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
  if (refuseForPerson(args, out, err)) return 1;
  const std::string& cmd = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (auto text = QuickAnswer(args)) {
    out << *text;
    return 0;
  }
  if (cmd == "login") return loginCmd(c, rest, out, err, env);
  if (cmd == "token" || cmd == "claude-key") return tokenCmd(c, out, err, env);
  if (cmd == "logout") return logoutCmd(c, out, err, env);
  if (cmd == "status") return statusCmd(c, rest, out, err, env);
  if (cmd == "setup") return setupCmd(c, rest, out, err, env);
  if (cmd == "sync") return syncCmd(c, rest, out, err, env);
  if (cmd == "agent") return agentCmd(c, err, env);
  if (cmd == "install-agent") return installAgentCmd(out, err);
  if (cmd == "uninstall-agent") return uninstallAgentCmd(out, err);
  if (cmd == "update") return updateCmd(c, rest, out, err, env);
  if (cmd == "config") return configCmd(rest, out, err, env.Managed);
  if (cmd == "managed") return managedCmd(c, rest, out, err, env);
  if (cmd == "secret-check" || cmd == "check") {
    std::istringstream none;
    return checkCmd(rest, &inputOr(c, env, none), err, env);
  }
  if (cmd == "restore-skills") return restoreSkillsCmd(rest, out, err);
  if (cmd == "claude") {
    std::istringstream none;
    return terminal::claudeCmd(c, rest, &inputOr(c, env, none), out, err, env);
  }
  if (cmd == "acp") return acpagent::acpCmd(c, rest, out, err, env, loginCmd);
  if (cmd == "mcp-bridge") return mcpBridgeCmd(c, rest, out, err, env);
  if (cmd == "mcp-headers") return mcpHeadersCmd(c, rest, out, err, env);
  if (cmd == "desktop-headers") return desktopHeadersCmd(c, out, err, env);
  err << format::Sprintf("unknown command %q\n\n", cmd) << usage();
  return 2;
}

}  // namespace cli
