// The real AI tools for interop tests: installed once from the npm registry
// into ${XDG_CACHE_HOME:-$HOME/.cache}/tolvane-interop (TOLVANE_INTEROP_CACHE
// overrides it), reused by later runs, and run without network access.
#pragma once

#include <string>
#include <vector>

#include "internal/proc/proc.h"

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

// Runs a tool without network, in the current environment and in `dir`: in a
// fresh network namespace when the system allows one and the tool needs no
// loopback server, else with proxies that lead nowhere for everything but
// loopback.
proc::Output RunOffline(const std::vector<std::string>& argv, const std::string& dir, bool loopback = false);

}  // namespace interop
