// The real AI tools for interop tests: installed once from the npm registry
// into ${XDG_CACHE_HOME:-$HOME/.cache}/tolvane-interop (TOLVANE_INTEROP_CACHE
// overrides it), reused by later runs, and run without network access.
#pragma once

#include <string>
#include <vector>

#include "internal/proc/proc.h"
#include "internal/testsupport/testsupport.h"

namespace interop {

struct Package {
  std::string name;     // npm package
  std::string version;  // pinned
  std::string bin;      // the program it installs; empty for a library (its folder is returned)
};

// The program's path once installed. When it cannot be installed because
// npm or the registry cannot be reached, `skip` says why; any other failure
// is in `error`.
struct Installed {
  std::string bin;
  std::string skip;
  std::string error;
};
Installed Ensure(const Package& p);

// Ensure for each of `packages`, their programs in order. The first that is
// not installed ends it, its `skip` ("<name> not installed: <why>") or
// `error` given back.
struct InstalledAll {
  std::vector<std::string> bins;
  std::string skip;
  std::string error;
};
InstalledAll EnsureAll(const std::vector<Package>& packages);

// Sets in `env` what the tools need to see only the sandbox HOME `home`:
// their config, data, cache and state folders under it, none of this
// machine's variables that would point them at other settings, keys or
// servers, and no self-update, extra traffic or colour.
void SandboxToolEnv(testsupport::EnvGuard& env, const std::string& home);

// One server of a `gemini mcp list` listing.
struct GeminiServer {
  std::string name;
  std::string status;  // "Disconnected", "Blocked", ...
};
// The servers in `text`, in order: the lines "<mark> <name>: <what it runs>
// (<transport>) - <status>". Gemini CLI writes them to either stream, so
// pass both.
std::vector<GeminiServer> GeminiServers(const std::string& text);

// Runs a tool without network, in the current environment and in `dir`: in a
// fresh network namespace when the system allows one and the tool needs no
// loopback server, else with proxies that lead nowhere for everything but
// loopback.
proc::Output RunOffline(const std::vector<std::string>& argv, const std::string& dir, bool loopback = false);

}  // namespace interop
