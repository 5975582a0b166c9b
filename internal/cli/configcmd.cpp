// config show | set-server URL | clear-server
#include "internal/cli/configcmd.h"

#include <ostream>

#include <nlohmann/json.hpp>

#include "internal/buildinfo/buildinfo.h"
#include "internal/cli/handlers.h"
#include "internal/config/config.h"
#include "internal/flags/flags.h"
#include "internal/format/format.h"
#include "internal/jsonx/record.h"
#include "internal/store/store.h"

namespace cli {
namespace {

// Printed with status 2 when the word after config is missing or unknown.
constexpr std::string_view kUsage =
    "usage: config show [--server URL] [--json] | config set-server URL | config clear-server\n";
constexpr std::string_view kSetServerUsage =
    "usage: config set-server URL (for example https://tolvane.example.com)\n";

int showCmd(const Words& args, std::ostream& out, std::ostream& err, const ManagedReader& managed) {
  flags::FlagSet fs("config show");
  std::string* server = fs.String("server", "", "tolvane server URL (ignored when set by your organization)");
  bool* json = fs.Bool("json", false, "print JSON");
  // A usage error returns 2 before any configuration is read.
  if (!parseOptions(fs, args, err)) return 2;

  // Resolves the server from --server and what device management sets. A managed setting wins,
  // which the output marks as locked.
  auto [r, rerr] = config::Resolve(*server, managed);
  if (rerr) {
    err << "error: " << rerr.Text() << "\n";
    return 1;
  }
  if (*json) {
    auto [text, eerr] = jsonx::Marshal(r, {.indent = true});
    out << text << "\n";
    return 0;
  }
  // The text form puts one field per line, with values aligned after the labels.
  out << format::Sprintf("server:  %s%s\nsource:  %s\nflavor:  %s\nmdm:     %s\n", r.ServerURL,
                         r.Locked ? " (set by your organization)" : "", r.Source, r.Flavor,
                         r.MDMDomain);
  return 0;
}

int clearServerCmd(std::ostream& out, std::ostream& err, const ManagedReader& managed) {
  // Saving an empty address removes the saved server.
  if (auto [_, serr] = config::SaveServer(""); serr) {
    err << "error: " << serr.Text() << "\n";
    return 1;
  }
  // A failed resolution is not reported here; the address is then empty.
  auto [r, rerr] = config::Resolve("", managed);
  // Prints the address resolution now falls back to.
  out << format::Sprintf("Saved server removed. This computer now uses %s.\n", r.ServerURL);
  return 0;
}

}  // namespace

int configCmd(const ctx::Context& c, const Words& rest, std::ostream& out, std::ostream& err, Env env) {
  const ManagedReader& managed = env.Managed;
  // The first word picks the subcommand, and only the remaining words reach its parser.
  const std::string word = rest.empty() ? "" : rest[0];
  const Words more = rest.empty() ? Words{} : Words(rest.begin() + 1, rest.end());
  if (word == "show") return showCmd(more, out, err, managed);
  if (word == "set-server") {
    flags::FlagSet fs("config set-server");
    // Options may come after the URL. Exactly one positional word is required, otherwise the short
    // usage is printed with status 2.
    fs.Interspersed();
    errs::Error perr = fs.Parse(more);
    if (perr || fs.Args().size() != 1) {
      // A help flag prints only the usage; any other parse error is printed above it.
      if (perr && !perr.Is(flags::ErrHelp)) err << perr.Text() << "\n";
      err << kSetServerUsage;
      return 2;
    }
    return setServerCmd(fs.Args()[0], out, err, managed);
  }
  if (word == "clear-server") {
    flags::FlagSet fs("config clear-server");
    if (!parseOptions(fs, more, err)) return 2;
    return clearServerCmd(out, err, managed);
  }
  err << kUsage;
  return 2;
}

int setServerCmd(const std::string& address, std::ostream& out, std::ostream& err, ManagedReader managed) {
  // Saved even when device management sets a server: it applies again if
  // the organization's setting goes away.
  auto [saved, serr] = config::SaveServer(address);
  if (serr) {
    err << "error: " << serr.Text() << "\n";
    return 1;
  }
  auto [r, rerr] = config::Resolve("", managed);
  // When device management locks a different server, the saved one is reported as not in effect.
  // If resolution fails, the ordinary "now uses" message is printed.
  if (!rerr && r.Locked && r.ServerURL != saved) {
    out << format::Sprintf("Saved %s, but your organization set %s on this computer, and that one is used.\n",
                           saved, r.ServerURL);
  } else {
    out << format::Sprintf("This computer now uses %s. Next: %s login\n", saved, buildinfo::BinaryName());
  }
  return 0;
}

}  // namespace cli
