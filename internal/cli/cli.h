// The command line: the one command environment of a run, the dispatcher,
// and the helpers every command shares.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/config/config.h"
#include "internal/ctx/ctx.h"
#include "internal/errs/errs.h"
#include "internal/osfs/input.h"
#include "internal/platform/signals.h"
#include "internal/store/store.h"
#include "internal/timeutil/timeutil.h"

namespace httpc {
class Client;
}

namespace cli {

using config::KeyReader;
using config::ManagedReader;
// Subscribes a receiver to the interrupt signals (SIGINT, SIGTERM, SIGHUP)
// for as long as the returned subscription lives.
using SignalSubscriber =
    std::function<platform::SignalSubscription(std::function<void(const platform::SignalEvent&)>)>;

// What every command receives, by value. Function fields may be empty.
struct Env {
  std::shared_ptr<httpc::Client> HTTP;
  store::KeychainRef Keychain;
  ManagedReader Managed;
  KeyReader ManagedKey;
  std::function<timeutil::Time()> Now;
  std::function<errs::Error(const std::string&)> Open;
  std::function<errs::Error()> InstallAgent;
  std::shared_ptr<httpc::Client> Stream;
  // Standard input; reads take a context, so a long wait on it ends with
  // the command's context.
  std::shared_ptr<osfs::Input> Stdin;
  bool Color = false;
  SignalSubscriber Signals;
};

// Remembers how the program was started (argv[0] and the working folder at
// that moment); main calls it first.
void SetStartPath(const std::string& argv0);

int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
        ManagedReader managed, KeyReader key);
Env DefaultEnv(ManagedReader managed, KeyReader key);
int RunWith(const ctx::Context& c, const std::vector<std::string>& args, std::ostream& out,
            std::ostream& err, Env env);

// The help text and the version line.
std::string usage();
std::string versionLine();
// The whole answer to help and the version commands, which need no command
// environment (main prints it before setting up its streams); nullopt for
// every other command.
std::optional<std::string> QuickAnswer(const std::vector<std::string>& args);

bool refuseForPerson(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
std::string rootLeftover();

// Compact JSON on one line, "<", ">" and "&" escaped; an encoding failure
// leaves an empty line.
void writeJSON(std::ostream& out, const nlohmann::ordered_json& value);

// A command's failure: {"error": TEXT} on standard output with --json, else
// "error: TEXT" on standard error. Returns the exit status 1.
int reportFailure(std::ostream& out, std::ostream& err, bool json, const errs::Error& e);

// This program's absolute path and "token"; the bare name "tolvane-quorlin"
// when the path cannot be had.
std::vector<std::string> selfCommand();
// The path the program was started from, made absolute and cleaned by its
// text; symbolic links are not resolved.
errs::Result<std::string> selfPath();

timeutil::Time nowOf(const Env& env);
// The Env's standard input as a stream whose reads end when `c` is done, or
// `none` when it has none (the claude command always gets an input).
std::istream& inputOr(const ctx::Context& c, const Env& env, std::istream& none);
// Colour is on for a character device on standard output unless NO_COLOR is
// set to something.
bool colorFor(bool stdout_is_char_device, const std::optional<std::string>& no_color);
errs::Error openBrowser(const std::string& link);

}  // namespace cli
