// The command line: the dispatcher and the help. The command environment
// and the helpers every command shares come from cmdenv.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/cmdenv/env.h"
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

// The command environment and the helpers every command shares (cmdenv).
using cmdenv::Env;
using cmdenv::KeyReader;
using cmdenv::ManagedReader;
using cmdenv::SignalSubscriber;
using cmdenv::DefaultEnv;
using cmdenv::SetStartPath;
using cmdenv::writeJSON;
using cmdenv::reportFailure;
using cmdenv::selfCommand;
using cmdenv::selfPath;
using cmdenv::nowOf;
using cmdenv::inputOr;
using cmdenv::colorFor;
using cmdenv::openBrowser;
using cmdenv::isTerminal;
using cmdenv::newShortClient;
using cmdenv::newStreamClient;
using cmdenv::client;
using cmdenv::cloudClient;
using cmdenv::installAgent;
using cmdenv::homeFolder;
using cmdenv::parseOptions;
using cmdenv::printUsage;
using cmdenv::helpAsked;
using cmdenv::interrupted;

int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
        ManagedReader managed, KeyReader key);
int RunWith(const ctx::Context& c, const std::vector<std::string>& args, std::ostream& out,
            std::ostream& err, Env env);

// The help text and the version line.
std::string usage();
std::string versionLine();
// The whole answer to help and the version commands, which need no command
// environment (main prints it before setting up its streams); nullopt for
// every other command.
std::optional<std::string> QuickAnswer(const std::vector<std::string>& args);

// The name of every command of the table, in its order.
std::vector<std::string> CommandNames();

bool refuseForPerson(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
std::string rootLeftover();

}  // namespace cli
