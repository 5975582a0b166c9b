// The editor agent (`acp`), and the local ACP agents the organization
// allows (`acp run`, `acp list`).
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/acp/conn.h"
#include "internal/cmdenv/env.h"
#include "internal/cloud/cloud.h"
#include "internal/policy/policy.h"

namespace acpagent {

using cmdenv::Env;
using cmdenv::Words;

// The login command, which the editor's sign-in method runs.
using LoginCommand =
    std::function<int(const ctx::Context& c, const Words& rest, std::ostream& out, std::ostream& err, Env env)>;

// acp: the editor agent on standard input and output; acp run and acp list.
int acpCmd(const ctx::Context& c, const Words& rest, std::ostream& out, std::ostream& err, Env env,
           const LoginCommand& login);

// Built-in model variables for the agents with these ids, used only when
// an allowed entry has no model_env of its own. Built at first use, so a
// start that never needs it does not pay for it.
const std::map<std::string, std::map<std::string, std::string>>& acpModelEnv();

struct acpPolicyResult {
  std::string Gateway;  // the model gateway, without trailing "/"
  std::string Token;    // the person's gateway access token
  policy::Policy Policy;
};
// The saved sign-in's verified policy, with the gateway it names checked
// against the signed-in one.
errs::Result<acpPolicyResult> acpPolicy(const ctx::Context& c, const Env& env);
// The policy's allowed agents; none without acp_agents.
std::vector<policy::ACPAgent> acpAllowed(const policy::Policy& p);
// The agent's model variables, "NAME=value" in name order, with "{gateway}"
// and "{token}" filled in one pass.
std::vector<std::string> acpModelVars(const std::string& gateway, const std::string& token, bool builtins,
                                      const policy::ACPAgent& agent);

// ---- the editor agent ----

// One ACP session: the cloud conversation it stands for and the agents to
// choose from. The fields below mu are read and changed under it.
struct acpSession {
  std::string id;
  std::mutex mu;
  std::string conversation;  // empty until the first prompt is sent
  std::string agentID;
  std::vector<cloud::Agent> agents;
  bool linked = false;   // the conversation's link was given (or it was loaded)
  ctx::CancelFunc stop;  // the running turn's; empty while none runs
  bool cancelled = false;

  // The agent whose id is agentID, or one holding that id alone.
  cloud::Agent agent() const;
};

// "acp-sessions.json": which conversation and agent a session id stands for.
struct acpSessionEntry {
  static constexpr std::string_view kJSONName = "cli.acpSessionEntry";
  std::string ConversationID;
  std::string AgentID;
  timeutil::Time At;
};
template <class V>
void Fields(V& v, acpSessionEntry& e) {
  v("conversation_id", e.ConversationID);
  v("agent_id", e.AgentID);
  v("at", e.At);
}
using acpSessions = std::map<std::string, acpSessionEntry>;
errs::Result<std::string> acpSessionsFile();
// Empty when the file is missing or does not parse.
acpSessions readACPSessions();

// One acp process: the connection to the editor and its sessions.
class acpAgent {
 public:
  acpAgent(Env env, std::ostream& log) : env(std::move(env)), log_(log) {}

  Env env;
  acp::Conn* conn = nullptr;
  LoginCommand login;

  errs::Result<nlohmann::ordered_json> handle(const ctx::Context& c, const std::string& method,
                                              const std::string& params);
  // The cloud client of the saved sign-in, speaking as "acp", and that sign-in.
  errs::Result<std::pair<cloud::Client, store::Session>> client();
  // A "session/update" notification for the session.
  void update(const std::string& session, const nlohmann::ordered_json& u);
  // One line on standard error.
  void note(const std::string& line);
  // Records the session's conversation (failures are ignored).
  void remember(const std::string& session, const std::string& conversation, const std::string& agent);

 private:
  errs::Result<nlohmann::ordered_json> initialize(const std::string& params);
  errs::Result<nlohmann::ordered_json> authenticate(const ctx::Context& c, const std::string& params);
  errs::Result<nlohmann::ordered_json> newSession(const ctx::Context& c);
  errs::Result<nlohmann::ordered_json> loadSession(const ctx::Context& c, const std::string& params);
  errs::Result<nlohmann::ordered_json> setConfigOption(const std::string& params);
  errs::Result<nlohmann::ordered_json> prompt(const ctx::Context& c, const std::string& params);
  errs::Result<nlohmann::ordered_json> cancel(const ctx::Context& c, const std::string& params);
  std::shared_ptr<acpSession> session(const std::string& id);
  struct agentList {
    std::vector<cloud::Agent> agents;
    std::string def;
  };
  errs::Result<agentList> agents(const ctx::Context& c, const cloud::Client& cl);
  void replay(const ctx::Context& c, const std::shared_ptr<acpSession>& s, const cloud::Client& cl,
              const std::string& conversation);

  std::ostream& log_;
  std::mutex log_mu_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<acpSession>> sessions_;
  std::mutex login_;
};

// The session's one option, the agent that answers.
nlohmann::ordered_json configOptions(acpSession& s);
nlohmann::ordered_json textChunk(const std::string& kind, const std::string& text);
// The message text of a prompt's content blocks.
std::string promptText(const std::string& prompt);
// A cloud failure as the editor is told it.
errs::Error acpError(const errs::Error& err, const std::string& address);
// "tv-" and 32 lower-case hex digits from the random source.
std::string newSessionID();

// One followed turn (or replay) of a session: cloud events become session
// updates, approvals become permission requests.
class acpTurn {
 public:
  acpTurn(acpAgent& a, std::shared_ptr<acpSession> s, cloud::Client c, ctx::Context ctx, bool replay,
          std::string conversation)
      : a_(a), s_(std::move(s)), c_(std::move(c)), ctx_(std::move(ctx)), replay_(replay),
        conversation_(std::move(conversation)) {}
  ~acpTurn() { Wait(); }

  // The handler of Follow; never fails.
  errs::Error event(const cloud::Event& e);
  // Waits until every approval task has ended.
  void Wait();

  void toolRequest(const std::string& data);
  void todoPlan(const std::string& data);
  void toolResult(const std::string& data);
  void approve(const ctx::Context& c, const std::string& approval, const std::string& data);
  void resolved(const std::string& data);
  void send(const nlohmann::ordered_json& u);

 private:
  void startApproval(const std::string& data);

  acpAgent& a_;
  std::shared_ptr<acpSession> s_;
  cloud::Client c_;
  ctx::Context ctx_;
  bool replay_;
  // The conversation this turn follows: approvals answer into it even when
  // the session has switched agents meanwhile.
  std::string conversation_;
  std::map<std::string, std::string> tools_;
  std::mutex mu_;
  std::condition_variable done_;
  int approvals_ = 0;
  std::map<std::string, ctx::CancelFunc> asking_;
  std::set<std::string> settled_;
};

// The ACP tool kind of a cloud tool name.
std::string acpKind(const std::string& tool);
// A tool result as text: at most 4000 bytes, cut at a character boundary
// and marked "\n...".
std::string resultText(const std::string& value);

int acpRunCmd(const ctx::Context& c, const Words& args, std::ostream& out, std::ostream& err, Env env);
int acpListCmd(const ctx::Context& c, const Words& args, std::ostream& out, std::ostream& err, Env env);

}  // namespace acpagent
