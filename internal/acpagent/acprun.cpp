// acp run and acp list: the local ACP agents the organization's policy
// allows, started with their models sent through the organization's
// gateway.
#include <unistd.h>

#include <ostream>

#include "internal/buildinfo/buildinfo.h"
#include "internal/acpagent/acp.h"
#include "internal/cmdenv/env.h"
#include "internal/cmdenv/policyfetch.h"
#include "internal/cloud/text.h"
#include "internal/flags/flags.h"
#include "internal/format/format.h"
#include "internal/jsonx/jsonx.h"
#include "internal/proc/proc.h"


namespace acpagent {

using cmdenv::parseOptions;
using cmdenv::writeJSON;

// Implements acp run and acp list on top of one policy lookup. acpPolicy loads the stored session,
// fetches the policy and checks its gateway against the session's, and both commands start from
// its result. acp list prints the allowed agents as text or JSON. acp run resolves an id to an
// allowed agent, or to a custom program when the policy permits, and starts it with environment
// variables that point its model traffic at the gateway with the fetched token.
const std::map<std::string, std::map<std::string, std::string>>& acpModelEnv() {
  static const std::map<std::string, std::map<std::string, std::string>> table = {
      {"gemini", {{"GOOGLE_GEMINI_BASE_URL", "{gateway}/gemini"}, {"GEMINI_API_KEY", "{token}"}}},
      {"claude-code-acp", {{"ANTHROPIC_BASE_URL", "{gateway}"}, {"ANTHROPIC_AUTH_TOKEN", "{token}"}}},
      {"codex-acp", {{"OPENAI_BASE_URL", "{gateway}/v1"}, {"OPENAI_API_KEY", "{token}"}}},
  };
  return table;
}

namespace {

// Strips every trailing slash, so "G//" becomes "G" and a template's "/v1" never yields a double
// slash; an all-slash string becomes empty.
std::string trimSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// One pass over the template: a filled-in value is never searched again.
std::string fill(const std::string& tmpl, const std::string& gateway, const std::string& token) {
  std::string out;
  for (size_t i = 0; i < tmpl.size();) {
    // compare with a count past the end compares only the remaining bytes, so a short tail such as
    // "{gat" fails to match and is copied byte by byte; fill("{gateway}/v1", "G", "T") gives
    // "G/v1".
    if (tmpl.compare(i, 9, "{gateway}") == 0) {
      out += gateway;
      i += 9;
    } else if (tmpl.compare(i, 7, "{token}") == 0) {
      out += token;
      i += 7;
    } else {
      out += tmpl[i++];
    }
  }
  return out;
}

// The policy's texts, made safe for the terminal.
std::string shownName(const policy::ACPAgent& a) { return format::Visible(a.Name.empty() ? a.ID : a.Name); }

}  // namespace

// The session is needed to fetch the policy, and the gateway is taken only after sameGateway
// accepts the policy's URL against the session's; the first failure is returned unchanged.
errs::Result<acpPolicyResult> acpPolicy(const ctx::Context& c, const Env& env) {
  auto [session, lerr] = store::Load(env.Keychain.get());
  if (lerr) return lerr;
  auto [fetched, ferr] = cmdenv::fetchPolicy(c, env, session);
  if (ferr) return ferr;
  auto [gateway, gerr] = cmdenv::sameGateway(fetched.Verified.Policy.GatewayURL, session.GatewayURL);
  if (gerr) return gerr;
  return acpPolicyResult{trimSlashes(gateway), fetched.Token, fetched.Verified.Policy};
}

// A policy without an ACPAgents section allows nothing.
std::vector<policy::ACPAgent> acpAllowed(const policy::Policy& p) {
  if (!p.ACPAgents) return {};
  return p.ACPAgents->Allowed;
}

std::vector<std::string> acpModelVars(const std::string& gateway, const std::string& token, bool builtins,
                                      const policy::ACPAgent& agent) {
  // The agent's own ModelEnv wins; the built-in table is used only when that is empty and builtins
  // is set, which acpRunCmd does only for policy-listed agents. Example: "codex-acp" without
  // ModelEnv, gateway "G/", token "T" gives OPENAI_API_KEY=T and OPENAI_BASE_URL=G/v1.
  std::map<std::string, std::string> vars = agent.ModelEnv;
  if (vars.empty() && builtins) {
    if (auto it = acpModelEnv().find(agent.ID); it != acpModelEnv().end()) vars = it->second;
  }
  const std::string gw = trimSlashes(gateway);
  std::vector<std::string> out;
  for (const auto& [name, tmpl] : vars) out.push_back(name + "=" + fill(tmpl, gw, token));  // map: sorted
  return out;
}

int acpRunCmd(const ctx::Context& c, const Words& args, std::ostream&, std::ostream& err, Env env) {
  // Words after the id are the agent's; help before "--" is this command's.
  if (args.empty() || args[0].starts_with("-") || cmdenv::helpAsked(args)) {
    err << "usage: acp run <agent id> [-- args]   (acp list shows the ids)\n";
    return 2;
  }
  const std::string id = args[0];
  // Only a "--" directly after the id is dropped; without it every word after the id is passed on,
  // so "x a b" gives extra {a, b}.
  const bool dashes = args.size() > 1 && args[1] == "--";
  Words extra(args.begin() + (dashes ? 2 : 1), args.end());

  auto [pol, perr] = acpPolicy(c, env);
  if (perr) {
    err << cloud::explain(perr, "") << "\n";
    return 1;
  }
  std::optional<policy::ACPAgent> agent = pol.Policy.ACPAgent(id);
  const bool allowed = agent.has_value();
  if (!agent) {
    // A custom agent needs "--" after the id, an id that is no built-in table key, a program after
    // "--", and AllowCustom. Example: "acp run mine -- prog -v" starts prog with {-v}, id and name
    // both "mine".
    const bool custom = dashes && !acpModelEnv().contains(id) && !extra.empty() && pol.Policy.ACPAgents &&
                        pol.Policy.ACPAgents->AllowCustom;
    if (!custom) {
      err << format::Sprintf(
          "Your organization does not allow the ACP agent %q on this computer; %s acp list shows the ones it "
          "allows.\n",
          id, std::string(buildinfo::BinaryName()));
      // Exit 3 marks a refusal by policy, apart from 2 for usage and 1 for other failures.
      return 3;
    }
    agent = policy::ACPAgent{id, id, extra[0], {}, {}};
    extra.erase(extra.begin());
  }
  if (agent->Command.empty()) {
    err << format::Sprintf("Your organization allows %s but names no program to start it; ask your admin to set one.\n",
                           shownName(*agent));
    return 1;
  }
  auto [path, lerr] = proc::LookPath(agent->Command);
  // Exit 127 when the program cannot be found or is not executable by this user.
  if (lerr || ::access(path.c_str(), X_OK) != 0) {
    err << format::Sprintf("%s is not installed on this computer (%s was not found).\n", shownName(*agent),
                           format::Visible(agent->Command));
    return 127;
  }
  // argv is the resolved path, then the policy's fixed Args, then the user's extra words.
  Words argv{path};
  argv.insert(argv.end(), agent->Args.begin(), agent->Args.end());
  argv.insert(argv.end(), extra.begin(), extra.end());
  // The agent speaks with the editor over our own standard streams, which
  // it inherits untouched; SIGINT and SIGTERM sent to us are passed on
  // while we wait.
  auto [child, serr] =
      proc::StartChild(argv, proc::ChildOptions{.env_set = acpModelVars(pol.Gateway, pol.Token, allowed, *agent)});
  if (serr) {
    err << format::Sprintf("could not start %s: %s\n", shownName(*agent), format::Visible(serr.Text()));
    return 1;
  }
  proc::ExitStatus st = child.Wait();
  // A child ended by a signal gives 1 and a negative code means waiting failed; otherwise the
  // child's exit code is passed through.
  if (st.signal != 0) return 1;
  if (st.code < 0) {
    err << "could not wait for the agent\n";
    return 1;
  }
  return st.code;
}

int acpListCmd(const ctx::Context& c, const Words& args, std::ostream& out, std::ostream& err, Env env) {
  flags::FlagSet fs("acp list");
  bool* json = fs.Bool("json", false, "print JSON");
  if (!parseOptions(fs, args, err)) return 2;
  auto [pol, perr] = acpPolicy(c, env);
  if (perr) {
    err << cloud::explain(perr, "") << "\n";
    return 1;
  }
  std::vector<policy::ACPAgent> agents = acpAllowed(pol.Policy);
  const bool custom = pol.Policy.ACPAgents && pol.Policy.ACPAgents->AllowCustom;
  const std::string name(buildinfo::BinaryName());
  if (*json) {
    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    for (const auto& a : agents) {
      // args is null rather than an empty array when the agent has none; keys keep insertion
      // order.
      nlohmann::ordered_json row = {{"id", a.ID}, {"name", a.Name}, {"command", a.Command}, {"args", nullptr}};
      if (!a.Args.empty()) row["args"] = a.Args;
      rows.push_back(std::move(row));
    }
    writeJSON(out, nlohmann::ordered_json{{"agents", std::move(rows)}, {"allow_custom", custom}});
    return 0;
  }
  if (agents.empty()) {
    out << "Your organization allows no ACP agents on this computer.\n";
    return 0;
  }
  for (const auto& a : agents) {
    std::string cmd = a.Command;
    for (const auto& arg : a.Args) cmd += " " + arg;
    // Trimming the joined line drops the leading space left when Command is empty but Args are
    // not.
    size_t b = cmd.find_first_not_of(" \t\r\n"), e = cmd.find_last_not_of(" \t\r\n");
    cmd = b == std::string::npos ? "" : cmd.substr(b, e - b + 1);
    out << format::Sprintf("%-16s %s  (%s)\n", format::Visible(a.ID), shownName(a), format::Visible(cmd));
  }
  out << format::Sprintf("\nStart one in your editor with: %s acp run <id>\n", name);
  // The custom-agent hint appears only in text mode; JSON reports the same setting as
  // allow_custom.
  if (custom) {
    out << format::Sprintf("Your organization also lets you start your own: %s acp run <name> -- <program> [args]\n",
                           name);
  }
  return 0;
}

}  // namespace acpagent
