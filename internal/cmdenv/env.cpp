/*
 * Implements the shared command helpers: the default Env, the clock, terminal and colour checks,
 * the sign-in client, option parsing, and the failure and interrupt reports. DefaultEnv fills each
 * function field with its platform counterpart. nowOf falls back to the platform clock when an Env
 * leaves Now empty. With --json, failures and interrupts go to standard output as one-line
 * {"error": ...} objects through writeJSON; otherwise they go to standard error as plain lines.
 */
#include "internal/cmdenv/env.h"

#include <unistd.h>

#include <istream>
#include <nlohmann/json.hpp>
#include <ostream>

#include "internal/agent/launchd.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/flags/flags.h"
#include "internal/httpc/httpc.h"
#include "internal/jsonx/jsonx.h"
#include "internal/osfs/osfs.h"
#include "internal/platform/platform.h"
#include "internal/proc/proc.h"

namespace cmdenv {

void writeJSON(std::ostream& out, const nlohmann::ordered_json& value) {
  auto [text, err] = jsonx::Encode(value, jsonx::WriteOptions{.indent = false, .escape_html = true});
  // On an encoding failure only the newline is written, so the output stays one line per value.
  if (!err) out << text;
  out << "\n";
  out.flush();
}

int reportFailure(std::ostream& out, std::ostream& err, bool json, const errs::Error& e) {
  if (json) {
    nlohmann::ordered_json o;
    o["error"] = e.Text();
    writeJSON(out, o);
  } else {
    err << "error: " << e.Text() << "\n";
  }
  return 1;
}

std::istream& inputOr(const ctx::Context& c, const Env& env, std::istream& none) {
  return env.Stdin != nullptr ? env.Stdin->Stream(c) : none;
}

timeutil::Time nowOf(const Env& env) {
  if (env.Now) return env.Now();
  return platform::Now();
}

bool colorFor(bool stdout_is_char_device, const std::optional<std::string>& no_color) {
  // An empty NO_COLOR counts as unset: colorFor(true, "") is true, colorFor(true, "1") is false,
  // and colorFor(false, anything) is false.
  return stdout_is_char_device && (!no_color || no_color->empty());
}

errs::Error openBrowser(const std::string& link) {
  return proc::Start({platform::Path(platform::kOpen), link});
}

bool isTerminal(int fd) { return isatty(fd) == 1; }

std::shared_ptr<httpc::Client> newShortClient() {
  return std::make_shared<httpc::Client>(platform::ShortCallLimit());
}

std::shared_ptr<httpc::Client> newStreamClient() { return std::make_shared<httpc::Client>(); }

Env DefaultEnv(ManagedReader managed, KeyReader key) {
  Env env;
  env.Keychain = store::KeychainRef::Lazy([] { return store::OS(); });
  env.Managed = std::move(managed);
  env.ManagedKey = std::move(key);
  env.Now = [] { return platform::Now(); };
  env.Open = openBrowser;
  env.InstallAgent = installAgent;
  env.Stdin = std::make_shared<osfs::Input>(STDIN_FILENO);
  env.Signals = [](std::function<void(const platform::SignalEvent&)> receiver) {
    return platform::OnSignals(std::move(receiver));
  };
  // A terminal, not any character device: /dev/null is one too.
  env.Color = colorFor(isTerminal(STDOUT_FILENO), platform::Getenv("NO_COLOR"));
  return env;
}

errs::Result<std::string> homeFolder() {
  std::string home = platform::Home();
  if (home.empty()) return errs::Error::New("$HOME is not defined");
  return home;
}

errs::Error installAgent() {
  auto [home, err] = homeFolder();
  if (err) return err;
  return agent::Install(selfCommand()[0], home).err;
}

auth::Client client(const Env& env, const std::string& gateway) {
  auth::Client c;
  c.BaseURL = gateway;
  c.HTTP = *env.HTTP;
  c.UserAgent = auth::UserAgent();
  return c;
}

bool parseOptions(flags::FlagSet& fs, const Words& args, std::ostream& err, size_t words) {
  fs.Interspersed();
  errs::Error e = fs.Parse(args);
  // fs.Args() holds the words left after options; with words = 1 and the words "a b", index 1 is
  // "b", so the error names "b".
  if (!e && fs.Args().size() > words) e = errs::Errorf("unexpected word %q", fs.Args()[words]);
  if (!e) return true;
  // A help request prints only the usage, without an error line.
  if (!e.Is(flags::ErrHelp)) err << e.Text() << "\n";
  printUsage(fs, err);
  return false;
}

void printUsage(const flags::FlagSet& fs, std::ostream& err) {
  const std::string options = fs.Usage();
  err << "Usage of " << fs.Name() << ":\n";
  // A command without options still shows how it is called.
  err << (options.empty() ? "  " + std::string(buildinfo::BinaryName()) + " " + fs.Name() + "\n" : options);
}

bool helpAsked(const Words& args) {
  for (const std::string& w : args) {
    // Words after "--" are not options, so "-- -h" does not ask for help.
    if (w == "--") return false;
    if (w == "-h" || w == "-help" || w == "--help") return true;
  }
  return false;
}

int interrupted(std::ostream& out, std::ostream& err, bool json) {
  if (json) {
    nlohmann::ordered_json o;
    o["error"] = "interrupted";
    writeJSON(out, o);
  } else {
    err << "Interrupted.\n";
    err.flush();
  }
  // 130 is 128 plus SIGINT's number 2, the shell's status for a command ended by Ctrl-C.
  return 130;
}

}  // namespace cmdenv
