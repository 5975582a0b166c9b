// update [--json]
#include "internal/cli/updatecmd.h"

#include <nlohmann/json.hpp>
#include <ostream>

#include "internal/buildinfo/buildinfo.h"
#include "internal/cli/configcmd.h"
#include "internal/cli/handlers.h"
#include "internal/config/config.h"
#include "internal/cryptox/cryptox.h"
#include "internal/agent/launchd.h"
#include "internal/discovery/discovery.h"
#include "internal/format/format.h"
#include "internal/httpc/httpc.h"
#include "internal/osfs/osfs.h"
#include "internal/platform/platform.h"

namespace cli {

std::function<errs::Result<std::string>()> runningProgram = update::Executable;

std::function<bool()> agentInstalled = [] {
  std::string home = platform::Home();
  return !home.empty() && agent::Installed(home);
};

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

errs::Result<update::Updater> updater(const ctx::Context& c, const Env& env) {
  return updater(c, env, [&] { return store::Load(env.Keychain.get()); });
}

errs::Result<update::Updater> updater(const ctx::Context& c, const Env& env, const SessionSource& signed_in) {
  auto [exe, err] = resolvedProgram();
  if (err) return err;

  if (std::string why = managedElsewhere(exe); !why.empty()) return errNoUpdates(why);
  if (config::ManagedOff(env.ManagedKey, "QuorlinAutoUpdate")) {
    return errNoUpdates("your organization turned automatic updates off");
  }
  if (!update::Newer("9999.12.31.1", buildinfo::BuildVersion)) {
    return errNoUpdates("a local build does not update itself");
  }
  auto [server, serr] = updateServer(env, signed_in);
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
  u.Version = std::string(buildinfo::BuildVersion);
  u.Exe = exe;
  return u;
}

int updateCmd(const ctx::Context& c, const Words& rest, std::ostream& out, std::ostream& err, Env env) {
  flags::FlagSet fs("update");
  bool* json = fs.Bool("json", false, "print the result as JSON");
  if (!parseOptions(fs, rest, err)) return 2;

  const std::string current(buildinfo::BuildVersion);
  const std::string name(buildinfo::BinaryName());
  auto fail = [&](const errs::Error& e) { return reportFailure(out, err, *json, e); };

  auto [u, uerr] = updater(c, env);
  if (uerr.Is(ErrNoUpdates)) {
    if (*json) {
      nlohmann::ordered_json o;
      o["current"] = current;
      o["reason"] = uerr.Text();
      o["updated"] = false;
      writeJSON(out, o);
    } else {
      out << format::Sprintf("%s %s: %s.\n", name, current, uerr.Text());
    }
    return 0;
  }
  if (uerr) return fail(uerr);

  auto [result, cerr] = u.Check(c);
  if (cerr) return fail(cerr);
  if (result.Replaced && agentInstalled()) {
    // launchd restarts the agent on the new program only when it is
    // installed again.
    errs::Error ierr = env.InstallAgent ? env.InstallAgent() : installAgent();
    if (ierr) err << "the background agent could not restart on the new release: " << ierr.Text() << "\n";
  }
  if (*json) {
    nlohmann::ordered_json o;
    o["current"] = current;
    o["latest"] = result.Latest;
    o["updated"] = result.Replaced;
    writeJSON(out, o);
  } else if (result.Replaced) {
    out << format::Sprintf("Updated %s from %s to %s.\n", name, current, result.Latest);
  } else {
    out << format::Sprintf("%s %s is up to date.\n", name, current);
  }
  return 0;
}

}  // namespace cli
