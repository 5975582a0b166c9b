// The command handlers the dispatcher calls, and pieces other files of this
// package provide.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "internal/cli/cli.h"

namespace cli {

using cmdenv::Words;

// The handlers of the command table, all of the one shape cmdenv::Handler.
int loginCmd(const ctx::Context& c, const Words& rest, std::ostream& out, std::ostream& err, Env env);
int tokenCmd(const ctx::Context& c, const Words& rest, std::ostream& out, std::ostream& err, Env env);
int logoutCmd(const ctx::Context& c, const Words& rest, std::ostream& out, std::ostream& err, Env env);
int statusCmd(const ctx::Context& c, const Words& rest, std::ostream& out, std::ostream& err, Env env);
int setupCmd(const ctx::Context& c, const Words& rest, std::ostream& out, std::ostream& err, Env env);
int syncCmd(const ctx::Context& c, const Words& rest, std::ostream& out, std::ostream& err, Env env);
int agentCmd(const ctx::Context& c, const Words& rest, std::ostream& out, std::ostream& err, Env env);
int installAgentCmd(const ctx::Context& c, const Words& rest, std::ostream& out, std::ostream& err, Env env);
int uninstallAgentCmd(const ctx::Context& c, const Words& rest, std::ostream& out, std::ostream& err, Env env);
int updateCmd(const ctx::Context& c, const Words& rest, std::ostream& out, std::ostream& err, Env env);
int configCmd(const ctx::Context& c, const Words& rest, std::ostream& out, std::ostream& err, Env env);
int managedCmd(const ctx::Context& c, const Words& rest, std::ostream& out, std::ostream& err, Env env);
int checkCmd(const ctx::Context& c, const Words& rest, std::ostream& out, std::ostream& err, Env env);
int restoreSkillsCmd(const ctx::Context& c, const Words& rest, std::ostream& out, std::ostream& err, Env env);
int mcpBridgeCmd(const ctx::Context& c, const Words& rest, std::ostream& out, std::ostream& err, Env env);
int mcpHeadersCmd(const ctx::Context& c, const Words& rest, std::ostream& out, std::ostream& err, Env env);
int desktopHeadersCmd(const ctx::Context& c, const Words& rest, std::ostream& out, std::ostream& err, Env env);
int acpCmd(const ctx::Context& c, const Words& rest, std::ostream& out, std::ostream& err, Env env);
// setup and sync: one forced pass, `name` saying which.
int passCmd(const ctx::Context& c, const std::string& name, const Words& rest, std::ostream& out,
            std::ostream& err, Env env);

// The background agent for `status`: {"installed": ..., "state": the saved
// state when it belongs to `session`'s sign-in}, and its text lines.
nlohmann::ordered_json agentStatus(const store::Session& session);
void agentStatusLines(std::ostream& out, timeutil::Time now, const store::Session& session);
// Whether the gateway signed this computer out or refuses even a freshly
// refreshed token; an unreachable gateway or a busy lock answer false.
bool signInEnded(const ctx::Context& c, const Env& env, const store::Session& session);
}  // namespace cli
