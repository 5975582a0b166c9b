// update [--json]
#include <nlohmann/json.hpp>
#include <ostream>

#include "internal/buildinfo/buildinfo.h"
#include "internal/cli/handlers.h"
#include "internal/flags/flags.h"
#include "internal/format/format.h"
#include "internal/passes/selfupdate.h"

namespace cli {

// Bad options or -h return 2 from parseOptions. A copy that does not update itself gets
// ErrNoUpdates from passes::updater; its reason is printed as a normal outcome and the command
// exits 0. Any other error from the updater or its check goes to reportFailure, in text or JSON as
// --json chooses.
int updateCmd(const ctx::Context& c, const Words& rest, std::ostream& out, std::ostream& err, Env env) {
  flags::FlagSet fs("update");
  bool* json = fs.Bool("json", false, "print the result as JSON");
  if (!parseOptions(fs, rest, err)) return 2;

  const std::string current(buildinfo::Version());
  const std::string name(buildinfo::BinaryName());
  auto fail = [&](const errs::Error& e) { return reportFailure(out, err, *json, e); };

  auto [u, uerr] = passes::updater(c, env);
  if (uerr.Is(passes::ErrNoUpdates)) {
    if (*json) {
      nlohmann::ordered_json o;
      o["current"] = current;
      o["reason"] = uerr.Text();
      o["updated"] = false;
      writeJSON(out, o);
    } else {
      // The text form is "name version: reason.", so the reason text must not end with its own
      // period.
      out << format::Sprintf("%s %s: %s.\n", name, current, uerr.Text());
    }
    return 0;
  }
  if (uerr) return fail(uerr);

  auto [result, cerr] = u.Check(c);
  if (cerr) return fail(cerr);
  // Only a real replacement reinstalls the agent, and only when one is already installed.
  // Env.InstallAgent lets a caller supply the install step. A failure there is written to err, and
  // the command still exits 0.
  if (result.Replaced && passes::agentInstalled()) {
    // launchd restarts the agent on the new program only when it is
    // installed again.
    errs::Error ierr = env.InstallAgent ? env.InstallAgent() : installAgent();
    if (ierr) err << "the background agent could not restart on the new release: " << ierr.Text() << "\n";
  }
  if (*json) {
    // ordered_json keeps insertion order, so the output reads current, latest, updated.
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
