// Whether this copy updates itself, and its updater.
#include "internal/passes/selfupdate.h"

#include <limits.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>
#include <ostream>

#include "internal/buildinfo/buildinfo.h"
#include "internal/cmdenv/updateserver.h"
#include "internal/config/config.h"
#include "internal/cryptox/cryptox.h"
#include "internal/agent/launchd.h"
#include "internal/discovery/discovery.h"
#include "internal/format/format.h"
#include "internal/httpc/httpc.h"
#include "internal/osfs/osfs.h"
#include "internal/platform/platform.h"

namespace passes {

constinit platform::Seam<errs::Result<std::string>()> runningProgram{update::Executable};

constinit platform::Seam<bool()> agentInstalled{[] {
  std::string home = platform::Home();
  return !home.empty() && agent::Installed(home);
}};

errs::Result<std::string> resolvedProgram() {
  auto [exe, err] = runningProgram();
  if (err) return err;
  char resolved[PATH_MAX];
  if (::realpath(exe.c_str(), resolved) != nullptr) exe = resolved;
  return exe;
}

std::string noFeedReason() {
  return format::Sprintf("your tolvane install publishes no updates; your organization updates %s",
                         buildinfo::BinaryName());
}

errs::Error errNoUpdates(std::string_view reason) {
  return errs::Error::Wrapping(std::string(reason), {ErrNoUpdates});
}

std::string managedElsewhere(std::string_view raw) {
  std::string path(raw);
  for (char& ch : path) {
    if (ch == '\\') ch = '/';
  }
  if (platform::Getenv("TOLVANE_QUORLIN_EMBEDDED") == "1" || path.find(".app/Contents/") != std::string::npos ||
      format::Lower(path).find("/resources/bin/") != std::string::npos) {
    return "this copy is part of tolvane Desktop, which updates it";
  }
  if (format::HasPrefix(path, "/usr/bin/") || format::HasPrefix(path, "/usr/local/Cellar/") ||
      format::HasPrefix(path, "/opt/homebrew/")) {
    return "this copy was installed by a package manager, which updates it";
  }
  return "";
}

errs::Result<update::Updater> updater(const ctx::Context& c, const cmdenv::Env& env) {
  return updater(c, env, [&] { return store::Load(env.Keychain.get()); });
}

errs::Result<update::Updater> updater(const ctx::Context& c, const cmdenv::Env& env, const cmdenv::SessionSource& signed_in) {
  auto [exe, err] = resolvedProgram();
  if (err) return err;

  if (std::string why = managedElsewhere(exe); !why.empty()) return errNoUpdates(why);
  if (config::ManagedOff(env.ManagedKey, "QuorlinAutoUpdate")) {
    return errNoUpdates("your organization turned automatic updates off");
  }
  if (!update::Newer("9999.12.31.1", buildinfo::Version())) {
    return errNoUpdates("a local build does not update itself");
  }
  auto [server, serr] = cmdenv::updateServer(env, signed_in);
  if (serr) return serr;
  auto client = env.HTTP;
  auto [rec, lerr] = discovery::Lookup(c, *client, server);
  if (lerr && !lerr.Is(discovery::ErrNoGateway)) return lerr;
  std::string feed = rec.QuorlinFeed(buildinfo::Flavor());
  if (feed.empty()) {
    return errNoUpdates(noFeedReason());
  }
  update::Updater u;
  u.HTTP = *client;
  u.Feed = feed;
  // A key that does not decode stays empty, and then no manifest verifies.
  u.Key = cryptox::Base64Decode(buildinfo::ReleaseKey).value;
  u.Flavor = std::string(buildinfo::Flavor());
  u.Version = std::string(buildinfo::Version());
  u.Exe = exe;
  return u;
}

}  // namespace passes
