// managed apply: run as root by device management, it pins the gateway,
// the MCP lockdown and the key check for every account on the computer.
#include <climits>
#include <cstdlib>
#include <ostream>

#include "internal/cli/handlers.h"
#include "internal/cmdenv/managedkey.h"
#include "internal/passes/localskillspass.h"
#include "internal/cli/managedcmd.h"
#include "internal/passes/managedsecrets.h"
#include "internal/passes/mcppass.h"
#include "internal/passes/mcprules.h"
#include "internal/passes/orgrule.h"
#include "internal/config/config.h"
#include "internal/discovery/discovery.h"
#include "internal/flags/flags.h"
#include "internal/format/format.h"
#include "internal/managed/managed.h"
#include "internal/platform/platform.h"
#include "internal/secrets/hookfile.h"
#include "internal/toolfiles/toolfiles.h"

namespace cli {

namespace {

// A root that resolves to "/" is the real machine.
std::string effectiveRoot(const std::string& root) {
  // An empty flag means no --root was given, which already stands for the real machine.
  if (root.empty()) return "";
  char buf[PATH_MAX];
  // realpath follows symlinks and "..", so "--root /" or "--root /tmp/.." also counts as the real
  // machine and faces the root check; if realpath fails, as on a path not made yet, the flag is
  // kept as written.
  if (::realpath(root.c_str(), buf) != nullptr && std::string_view(buf) == "/") return "";
  return root;
}

}  // namespace

// Unlocked, every client but the desktop helper gets the fixed "not needed" text, and the helper
// keeps its own message if it has one. Locked, the lockdown and key-check reasons replace the
// message and are joined with "; ", so a locked "claude_code" row with both flags reads "MCP
// lockdown not applied: ...; key check not applied (see below)". With no reason, the row's own
// message or the locked default is used.
std::string skippedWhy(const std::string& client, const std::string&, const std::string&,
                       const std::string& message, bool locked, bool mcpNotApplied, bool keyCheckSkipped) {
  if (!locked) {
    if (client == "claude_desktop_helper" && !message.empty()) return message;
    return "not needed: no MDM ServerUrl manages this computer";
  }
  std::vector<std::string> why;
  if (mcpNotApplied && client != "claude_desktop_helper") {
    why.emplace_back("MCP lockdown not applied: the install serves no MCP gateway");
  }
  // Only these two clients' rows carry the key check, so only they mention it.
  if (keyCheckSkipped && (client == "claude_code" || client == "codex")) {
    why.emplace_back("key check not applied (see below)");
  }
  if (!why.empty()) return format::JoinWords(why, "; ");
  if (message.empty()) return "not needed: nothing is asked of this computer here";
  return message;
}

// Checks the root and the caller, reads the MDM settings, looks up the install, settles the
// organization's rule, writes each client's settings, then prints one row per client and a
// summary. Returns 2 for bad usage, and 1 when an error stops it early, the lookup failed or any
// row failed; otherwise it returns 0.
int managedCmd(const ctx::Context& c, const Words& rest, std::ostream& out, std::ostream& err, Env env) {
  if (rest.empty() || rest[0] != "apply") {
    err << "usage: managed apply [--root DIR]\n";
    return 2;
  }
  flags::FlagSet fs("managed apply");
  std::string* rootFlag = fs.String("root", "", "write under this directory instead of / (testing)");
  // Only the words after "apply" are flags; a parse failure is already reported on err.
  if (!parseOptions(fs, Words(rest.begin() + 1, rest.end()), err)) return 2;
  const std::string root = effectiveRoot(*rootFlag);
  // Only the real machine needs root: a --root run writes as whoever runs it.
  if (root.empty() && platform::Euid() != 0) {
    err << "error: managed apply writes machine-wide settings; run it as root from your MDM\n";
    if (auto [self, serr] = selfPath(); !serr) err << "To run it here: sudo " << format::Quote(self) << " managed apply\n";
    return 1;
  }

  auto [resolved, rerr] = config::Resolve("", env.Managed);
  if (rerr) {
    err << "error: " << rerr.Text() << "\n";
    return 1;
  }
  const bool locked = resolved.Locked;
  // The QuorlinEnforce key is read only on a locked computer that has a key reader; otherwise the
  // mode stays "report".
  managed::Mode mode = "report";
  if (locked && env.ManagedKey) {
    auto [value, kerr] = cmdenv::managedKey(env, resolved.MDMDomain, "QuorlinEnforce");
    if (kerr) {
      err << "error: " << kerr.Text() << "\n";
      return 1;
    }
    mode = managed::ParseMode(value);
  }

  bool lockdown = false;
  discovery::Install install;
  errs::Error lookupErr;
  if (locked) {
    auto [on, lerr] = passes::mcpLockdown(env);
    if (lerr) {
      err << "error: " << lerr.Text() << "\n";
      return 1;
    }
    lockdown = on;
    auto [found, ferr] = discovery::Lookup(c, *env.HTTP, resolved.ServerURL);
    install = found;
    // No gateway is not an error here: lookupErr stays empty and the gateway URL stays empty,
    // which the later branches test on their own.
    if (ferr && !ferr.Is(discovery::ErrNoGateway)) lookupErr = ferr;
    // Lock mode points clients at the gateway, so without one it stops before any file is written.
    if (mode == managed::kLock && (lookupErr || install.LLMGatewayURL.empty())) {
      err << "error: " << (lookupErr ? lookupErr.Text() : discovery::ErrNoGateway.Text()) << "\n";
      return 1;
    }
  }

  managed::OrgRule rule;
  if (!locked) {
    // On an unmanaged computer the rule is forgotten; a failure there only adds a note.
    if (auto ferr = managed::ForgetOrgRules(root)) {
      rule.Notes.push_back("could not forget the organization's rule: " + ferr.Text());
    }
  } else if (lookupErr || install.LLMGatewayURL.empty()) {
    // With no gateway to ask, the rule comes from managed::RecordedOrgRule instead of
    // passes::orgRule.
    rule = managed::RecordedOrgRule(root, resolved.ServerURL, nowOf(env));
  } else {
    rule = passes::orgRule(c, root, resolved.ServerURL, install.LLMGatewayURL, env);
  }

  // Unlocked, both stay "allow", so no key-check hook is asked for below.
  std::string keys = "allow", skills = "allow";
  if (locked) {
    auto [mdmKeys, kerr] = passes::managedSecrets(env);
    if (kerr) {
      err << "error: " << kerr.Text() << "\n";
      return 1;
    }
    auto [mdmSkills, serr] = passes::managedLocalSkills(env);
    if (serr) {
      err << "error: " << serr.Text() << "\n";
      return 1;
    }
    keys = secrets::Stricter(rule.Secrets, mdmKeys);
    skills = secrets::Stricter(rule.Skills, secrets::Parse(mdmSkills));
  }

  const std::string program = selfCommand()[0];
  const std::string mcp = passes::effectiveMcpServers(rule.Rule, lockdown);
  // The lockdown is written only when the rule asks for it and the install serves an MCP gateway.
  const bool applied = mcp == "enforce" && !install.MCPGatewayURL.empty();
  std::vector<managed::Result> rows;
  std::string mcpSummary = mcp, skipText;
  if (lookupErr && mcp == "enforce") {
    // Without the install the MCP gateway is unknown: lifting the lockdown
    // now would open what the organization closed.
    for (const char* client : {"claude_code", "claude_code_mcp", "codex", "gemini_cli"}) {
      rows.push_back({client, std::string(toolfiles::kFailed), "",
                      "could not reach your tolvane install: " + lookupErr.Text()});
    }
    mcpSummary = mcp + ", kept as it was: the install could not be reached";
  } else {
    // The hook program starts empty and is set below only when a hook is asked for.
    managed::Lockdown l{applied ? install.MCPGatewayURL : "", keys, skills, ""};
    std::string unsafeInPlace;
    secrets::HookModes asked = secrets::NewHookModes(keys, skills);
    // A hook is needed only when keys are anything but allow or skills are blocked.
    if (asked.Keys != secrets::kAllow || asked.Skills == secrets::kBlock) {
      // An error means the program sits where another account can change it; the hook already in
      // place is then kept with its own modes and program, instead of one pointing at this copy.
      if (auto unsafe = managed::installLocationSafe(root, program)) {
        skipText = "skipped: tolvane-quorlin is installed where another account can change it (" + unsafe.Text() +
                   "); install it with the MDM pack";
        managed::HookInPlace in = managed::SecretsHookInPlace(root);
        l.SecretsMode = in.Modes.Keys;
        l.SkillsMode = in.Modes.Skills;
        l.HookProgram = in.Program;
        // The hook kept must still run a program only root can change;
        // one that runs a program anyone may replace goes.
        if (!in.Program.empty()) {
          if (auto bad = managed::installLocationSafe(root, in.Program)) {
            unsafeInPlace = "it runs " + in.Program + ": " + bad.Text();
            // Both modes drop to allow and no program is named, which takes the kept hook out.
            l.SecretsMode = l.SkillsMode = std::string(secrets::kAllow);
            l.HookProgram.clear();
          }
        }
      } else {
        l.HookProgram = program;
      }
    }
    const std::string gateway = mode == managed::kLock ? install.LLMGatewayURL : "";
    // A row that took such a hook out fails, naming why.
    const bool codexHook = !unsafeInPlace.empty() && managed::CodexMachineHook(root) !=
                                                         secrets::NewHookModes(secrets::kAllow, secrets::kAllow);
    // A failed row gets the reason put in front; a configured or removed row turns into a failure,
    // as in "removed the key check in place: it runs <program>: moved". Any other status, or had
    // false, passes through unchanged.
    auto removedHook = [&unsafeInPlace](managed::Result r, bool had) {
      if (unsafeInPlace.empty() || !had) return r;
      if (r.Status == toolfiles::kFailed) {
        r.Message = "could not remove the key check in place (" + unsafeInPlace + "): " + r.Message;
      } else if (r.Status == toolfiles::kConfigured || r.Status == toolfiles::kRemoved) {
        r.Status = std::string(toolfiles::kFailed);
        r.Message = "removed the key check in place: " + unsafeInPlace;
      }
      return r;
    };
    for (auto& r : managed::Apply(root, mode, gateway, l)) rows.push_back(removedHook(r, true));
    rows.push_back(managed::ApplyMCP(root, applied, install.MCPGatewayURL, program));
    rows.push_back(removedHook(managed::ApplyCodex(root, l), codexHook));
    rows.push_back(managed::ApplyVSCode(root, l));
    rows.push_back(managed::ApplyGemini(root, l));
    if (mcp == "enforce" && !applied) mcpSummary = mcp + ", not applied: the install serves no MCP gateway";
    // This lookup failure came without an enforced lockdown, so it is only a note here, though it
    // still sets the exit code below.
    if (lookupErr) err << "note: could not reach your tolvane install: " << lookupErr.Text() << "\n";
  }
  // The desktop helper is set up on a managed computer or where a desktop profile is set.
  const bool setUp = locked || managed::claudeDesktopProfileSet();
  rows.push_back(managed::ApplyClaudeDesktopHelper(root, setUp, program));

  // Not counted when the lookup failed, since those rows already failed with their own reason.
  const bool mcpNotApplied = mcp == "enforce" && install.MCPGatewayURL.empty() && !lookupErr;
  bool failed = static_cast<bool>(lookupErr);
  for (auto& r : rows) {
    if (r.Status == toolfiles::kSkipped) {
      r.Message = skippedWhy(r.Client, r.Status, r.Path, r.Message, locked, mcpNotApplied, !skipText.empty());
    }
    if (r.Status == toolfiles::kFailed) failed = true;
    // %-15s pads the client name to 15 columns; a longer name such as claude_desktop_helper runs
    // on with one space.
    out << format::Sprintf("%-15s %s  %s", r.Client, r.Status, r.Path);
    if (!r.Message.empty()) out << "  (" << r.Message << ")";
    out << "\n";
  }
  for (const auto& n : rule.Notes) err << "note: " << n << "\n";
  for (const auto& p : managed::ClaudeCodeSettingsProblems(root)) {
    err << "note: Claude Desktop keeps its local Code sessions off until this is fixed or removed: " << p << "\n";
  }
  out << "\nMode " << mode << " for " << resolved.ServerURL << ".\n";
  if (locked) {
    // QuorlinMcpLockdown is named only when the lockdown key, not the rule, made MCP enforce;
    // otherwise the rule gets the credit once any person's policy was seen.
    std::string reason = lockdown && passes::parseMcpServers(rule.Rule) != "enforce" ? "QuorlinMcpLockdown"
                         : rule.PeopleSeen != 0 ? "your organization's rule"
                                                : "no signed-in person's policy seen on this computer yet";
    out << "MCP servers: " << mcpSummary << " (" << reason << ").\n";
    if (skipText.empty()) {
      out << "Keys and credentials on disk: " << keys << ".\n";
    } else {
      out << "Keys and credentials on disk: " << keys << ", " << skipText << ".\n";
    }
    if (skills == secrets::kBlock) {
      if (skipText.empty()) {
        out << "Skills people make: block, the check refuses new skills in Claude Code and Codex.\n";
      } else {
        out << "Skills people make: block, " << skipText << ".\n";
      }
    }
  }
  return failed ? 1 : 0;
}

}  // namespace cli
