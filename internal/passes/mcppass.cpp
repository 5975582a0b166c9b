/*
 * Binds the MCP pass and sign-out's lifting to the program's store, device management and update
 * server. applyMCP collects the gateway address, the lockdown and the mode into an MCPSetup, then
 * takes mcp.lock and checks the sign-in again before handing off to mcp::ApplyMCP. liftOnSignOut
 * runs the secrets step and the desktop bridge lift, and drops state backups. Only when device
 * management does not demand lockdown does it then take mcp.lock again and lift the switches, the
 * instruction blocks and the held servers. Anything it could not undo is printed as a line on out;
 * nothing is returned.
 */
#include "internal/passes/mcppass.h"

#include <cctype>
#include <chrono>

#include "internal/passes/account.h"
#include "internal/cmdenv/managedkey.h"
#include "internal/cmdenv/updateserver.h"
#include "internal/passes/mcprules.h"
#include "internal/passes/secretspass.h"
#include "internal/mcp/instructions.h"
#include "internal/mcp/mcp.h"
#include "internal/mcp/mcppass.h"
#include "internal/mcp/offswitch.h"
#include "internal/config/config.h"
#include "internal/discovery/discovery.h"
#include "internal/format/format.h"
#include "internal/osfs/osfs.h"
#include "internal/store/store.h"
#include "internal/toolfiles/toolfiles.h"

namespace passes {

namespace {

// A pass gives up on mcp.lock after 30 s; each sign-out step waits up to 60 s.
constexpr auto kPassLockWait = std::chrono::seconds(30);
constexpr auto kSignOutLockWait = std::chrono::seconds(60);

std::string stateFileIn(const std::string& dir) { return osfs::Join(dir, "mcp-state.json"); }

// Runs this program's own executable with the mcp-headers argument, quoted as one shell command.
std::string headersHelper() { return toolfiles::ShellCommand({cmdenv::selfCommand().front(), "mcp-headers"}); }

// A result counts as not undone when it was skipped or failed; only those results are printed.
bool undone(const clients::Result& r) { return r.Status == toolfiles::kSkipped || r.Status == toolfiles::kFailed; }

}  // namespace

constinit platform::Seam<void(const ctx::Context& c, std::ostream& out, const cmdenv::Env& env)> liftSecretsOnSignOut{
    [](const ctx::Context& c, std::ostream&, const cmdenv::Env& env) { liftSecrets(c, env); }};

// Trimmed and lower-cased, "1", "yes" or "true" turn lockdown on, so " Yes " becomes "yes" and
// gives true; any other value, empty included, leaves it off, and a read error is returned as is.
errs::Result<bool> mcpLockdown(const cmdenv::Env& env) {
  auto [value, err] = cmdenv::managedKey(env, "QuorlinMcpLockdown");
  if (err) return err;
  std::string v(format::Trim(value));
  for (char& ch : v) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return v == "1" || v == "yes" || v == "true";
}

errs::Result<mcp::MCPRun> applyMCP(const ctx::Context& c, const std::string& home, std::string_view policy,
                                       passContext& pass) {
  const cmdenv::Env& env = pass.env();
  auto [dir, derr] = store::Dir();
  if (derr) return derr;
  auto [server, serr] = cmdenv::updateServer(env, [&pass] { return pass.Session(); });
  if (serr) return serr;
  std::shared_ptr<httpc::Client> http = env.HTTP;
  auto [install, ierr] = discovery::Lookup(c, *http, server);
  // A missing AI gateway (ErrNoGateway) does not stop the pass; it goes on with install as Lookup
  // returned it.
  if (ierr && !ierr.Is(discovery::ErrNoGateway)) return ierr;
  auto [lockdown, lerr] = mcpLockdown(env);
  if (lerr) return lerr;
  const std::string mode = effectiveMcpServers(policy, lockdown);

  mcp::MCPSetup s;
  s.URL = install.MCPGatewayURL;
  // Lockdown is on exactly when the effective mode is "enforce", whether the policy or device
  // management caused it.
  s.Lockdown = mode == "enforce";
  s.StateFile = stateFileIn(dir);
  s.HeadersHelper = headersHelper();
  s.Mode = mode;
  // The bridge is set only when the executable's own path can be found; otherwise it stays unset.
  if (auto [self, perr] = cmdenv::selfPath(); !perr) s.Bridge = self;
  s.Now = [&env] { return cmdenv::nowOf(env); };
  // Device management turning QuorlinMcp off clears the gateway URL, so no gateway entry is
  // written, while the mode and lockdown still apply.
  if (env.ManagedKey && config::ManagedOff(env.ManagedKey, "QuorlinMcp")) s.URL.clear();

  auto [lock, kerr] = store::LockMCP(c, kPassLockWait);
  if (kerr) return kerr;
  // The session is read only once the lock is held. Not signed in returns before anything is
  // written; other session errors skip the stillSignedIn check and go on to apply.
  const auto& [session, err] = pass.Session();
  if (err.Is(store::ErrNotSignedIn)) return err;
  // A logout since the sign-in was read lifts before or after this lock:
  // after it, nothing may be written back.
  if (auto gone = err ? errs::Error{} : stillSignedIn(session.DeviceKey)) return gone;
  return mcp::ApplyMCP(home, s);
}

// A missing home, store or lock ends the step silently; only a lift result that was skipped or
// failed is printed.
void liftDesktopBridge(const ctx::Context& c, std::ostream& out) {
  auto [home, herr] = cmdenv::homeFolder();
  if (herr) return;
  auto [dir, derr] = store::Dir();
  if (derr) return;
  auto [lock, lerr] = store::LockMCP(c, kSignOutLockWait);
  if (lerr) return;
  clients::Result r = mcp::LiftDesktopBridge(home, stateFileIn(dir));
  if (undone(r)) out << format::Sprintf("Could not take tolvane out of %s: %s\n", r.Path, r.Message);
}

void liftOnSignOut(const ctx::Context& c, std::ostream& out, const cmdenv::Env& env) {
  // The secrets step and the bridge lift run first, and the bridge lift's lock is taken and given
  // up inside its own call, before this function takes mcp.lock itself.
  liftSecretsOnSignOut(c, out, env);
  liftDesktopBridge(c, out);
  auto [dir, derr] = store::Dir();
  if (derr) return;
  // Whatever stays lifted or locked down, no copy of the state keeps a
  // set-aside server's keys past sign-out.
  mcp::DropStateBackups(stateFileIn(dir));
  // A read error is treated like lockdown still being demanded: nothing further is lifted.
  auto [lockdown, merr] = mcpLockdown(env);
  if (merr || lockdown) return;  // device management still demands them
  auto [lock, lerr] = store::LockMCP(c, kSignOutLockWait);
  // Unlike the bridge step, failing to get the lock here is reported, together with the advice to
  // run sign-out again.
  if (lerr) {
    out << "Your organization's MCP settings are still on in your AI tools; run sign-out again to take them off.\n";
    return;
  }
  const std::string stateFile = stateFileIn(dir);
  for (const auto& r : mcp::LiftPlanOff(stateFile)) {
    if (undone(r)) out << format::Sprintf("Could not put back your own settings in %s: %s\n", r.Path, r.Message);
  }
  // Home is looked up only after the plan-off switches are put back, so a missing home does not
  // stop that step.
  auto [home, herr] = cmdenv::homeFolder();
  if (herr) return;
  for (const auto& r : mcp::LiftInstructions(home, stateFile)) {
    if (undone(r)) out << format::Sprintf("Could not take tolvane's instructions out of %s: %s\n", r.Path, r.Message);
  }
  // Someone leaving the organization gets the servers lockdown set aside;
  // no pass runs after sign-out to bring them back.
  mcp::MCPSetup base;
  // Only the state file and the headers helper are set on base; it has no gateway URL and no mode.
  base.StateFile = stateFile;
  base.HeadersHelper = headersHelper();
  for (const auto& r : mcp::PutBackHeld(home, base)) {
    if (undone(r)) out << format::Sprintf("Could not put back your own MCP servers in %s: %s\n", r.Path, r.Message);
  }
}

}  // namespace passes
