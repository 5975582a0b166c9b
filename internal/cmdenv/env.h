// The command environment: the one Env a run builds and every command
// receives, and the small helpers all commands share (options, JSON lines,
// failures, the program's own path, the HTTP, sign-in and cloud clients).
// The command line, the terminal session and the ACP editor agent sit above
// this package.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/auth/auth.h"
#include "internal/cloud/cloud.h"
#include "internal/config/config.h"
#include "internal/ctx/ctx.h"
#include "internal/errs/errs.h"
#include "internal/osfs/input.h"
#include "internal/platform/signals.h"
#include "internal/store/store.h"
#include "internal/timeutil/timeutil.h"

namespace flags {
class FlagSet;
}
namespace httpc {
class Client;
}

namespace cmdenv {

using config::KeyReader;
using config::ManagedReader;
using Words = std::vector<std::string>;
// Subscribes a receiver to the interrupt signals (SIGINT, SIGTERM, SIGHUP)
// for as long as the returned subscription lives.
using SignalSubscriber =
    std::function<platform::SignalSubscription(std::function<void(const platform::SignalEvent&)>)>;

// The Env's HTTP clients: 30 seconds for each whole exchange, and none for streams.
std::shared_ptr<httpc::Client> newShortClient();
std::shared_ptr<httpc::Client> newStreamClient();

// What every command receives, by value. Every Env has its two HTTP
// clients, a default one (tests) too; function fields may be empty.
struct Env {
  std::shared_ptr<httpc::Client> HTTP = newShortClient();
  store::KeychainRef Keychain;
  ManagedReader Managed;
  KeyReader ManagedKey;
  std::function<timeutil::Time()> Now;
  std::function<errs::Error(const std::string&)> Open;
  std::function<errs::Error()> InstallAgent;
  std::shared_ptr<httpc::Client> Stream = newStreamClient();
  // Standard input; reads take a context, so a long wait on it ends with
  // the command's context.
  std::shared_ptr<osfs::Input> Stdin;
  bool Color = false;
  SignalSubscriber Signals;
};

Env DefaultEnv(ManagedReader managed, KeyReader key);

// Every command's handler has this one shape: the words after the command
// word, the two output streams and the Env (standard input is its Stdin);
// the result is the exit status.
using Handler = int (*)(const ctx::Context& c, const Words& rest, std::ostream& out, std::ostream& err, Env env);

timeutil::Time nowOf(const Env& env);
// The Env's standard input as a stream whose reads end when `c` is done, or
// `none` when it has none (the claude command always gets an input).
std::istream& inputOr(const ctx::Context& c, const Env& env, std::istream& none);
// Colour is on for a character device on standard output unless NO_COLOR is
// set to something.
bool colorFor(bool stdout_is_char_device, const std::optional<std::string>& no_color);
errs::Error openBrowser(const std::string& link);
// Whether the descriptor is a terminal (the null device is not).
bool isTerminal(int fd);

// The sign-in client for a gateway: the Env's 30-second HTTP client and the
// program's user agent. Every sign-in, refresh, revocation and MCP token
// request goes through one of these.
auth::Client client(const Env& env, const std::string& gateway);
// The cloud client for the saved sign-in, with tokens from auth::fresh, and
// that sign-in. Fails with the sign-in's error (store::ErrNotSignedIn, ...).
errs::Result<std::pair<cloud::Client, store::Session>> cloudClient(const Env& env);

// Installs and starts the background agent.
errs::Error installAgent();
// The person's home folder ($HOME), or an error saying it is not defined.
errs::Result<std::string> homeFolder();

// Remembers how the program was started (argv[0] and the working folder at
// that moment); main calls it first.
void SetStartPath(const std::string& argv0);
// This program's absolute path and "token"; the bare name "tolvane-quorlin"
// when the path cannot be had.
std::vector<std::string> selfCommand();
// The path the program was started from, made absolute and cleaned by its
// text; symbolic links are not resolved.
errs::Result<std::string> selfPath();

// Parses options the way Go's flag package reports them: the error, then
// the option list, on standard error. Options are read wherever they stand
// before "--"; more than `words` other words is an error too, and so is -h
// or --help anywhere before "--". False when the command must end (exit 2).
bool parseOptions(flags::FlagSet& fs, const std::vector<std::string>& args, std::ostream& err, size_t words = 0);
// "Usage of NAME:" and the option list (or how the command is called, when
// it has no options).
void printUsage(const flags::FlagSet& fs, std::ostream& err);
// Whether -h, -help or --help stands among `args` before "--".
bool helpAsked(const std::vector<std::string>& args);
// A command ended by an interrupt (Ctrl-C): one short line, {"error":
// "interrupted"} with --json, and the exit status 130.
int interrupted(std::ostream& out, std::ostream& err, bool json);

// Compact JSON on one line, "<", ">" and "&" escaped; an encoding failure
// leaves an empty line.
void writeJSON(std::ostream& out, const nlohmann::ordered_json& value);

// A command's failure: {"error": TEXT} on standard output with --json, else
// "error: TEXT" on standard error. Returns the exit status 1.
int reportFailure(std::ostream& out, std::ostream& err, bool json, const errs::Error& e);

}  // namespace cmdenv
