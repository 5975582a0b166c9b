// The acp command: an Agent Client Protocol agent on standard input and
// output whose sessions are conversations of the organization's cloud agents.
#include <unistd.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <thread>

#include "internal/auth/auth.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/acpagent/acp.h"
#include "internal/terminal/claude.h"
#include "internal/cloud/text.h"
#include "internal/cryptox/cryptox.h"
#include "internal/format/format.h"
#include "internal/jsonx/jsonx.h"
#include "internal/jsonx/record.h"
#include "internal/osfs/osfs.h"
#include "internal/atomicfile/atomicfile.h"

namespace acpagent {

namespace {

// Printed to standard output for help, and to standard error, with exit code 2, after an unknown
// word.
constexpr const char* kUsage =
    "usage: acp            speak the Agent Client Protocol on stdin and stdout (an editor starts it)\n"
    "       acp run <id> [-- args]  start an ACP agent your organization allows, its models through your AI "
    "Gateway\n"
    "       acp list [--json]       list the ACP agents your organization allows\n";

// Kept in the store directory; remember drops entries whose time is more than 90 days before now.
constexpr const char* kSessionsFile = "acp-sessions.json";
constexpr auto kKeepSessions = std::chrono::hours(24 * 90);

using Reply = errs::Result<nlohmann::ordered_json>;

// The params object, or the decoder's error.
errs::Result<nlohmann::json> paramsObject(const std::string& params) {
  // Null is accepted so that a request without params reads as no members; any other non-object
  // value is refused.
  auto [v, err] = jsonx::Parse(params);
  if (err) return err;
  if (!v.is_object() && !v.is_null()) {
    return errs::Errorf("json: cannot unmarshal %s into the params (an object)", std::string(v.type_name()));
  }
  return v;
}

// Reads the params' members with `fill`; the first decoding error, if any.
errs::Error readParams(const std::string& params, std::string_view record,
                       const std::function<void(jsonx::ObjectReader&)>& fill) {
  // The reader collects only the first decoding error, which is returned after fill has run over
  // all members.
  auto [v, err] = paramsObject(params);
  if (err) return err;
  jsonx::ObjectReader r(v, record);
  fill(r);
  return r.Err();
}

// The params' string members.
errs::Error readStrings(const std::string& params, std::string_view record,
                        std::initializer_list<std::pair<std::string_view, std::string*>> fields) {
  // Each key is read into the string its pair points to; keys the params lack leave their strings
  // as they were.
  return readParams(params, record, [&](jsonx::ObjectReader& r) {
    for (const auto& [key, out] : fields) r.Str(key, *out);
  });
}

}  // namespace

// A linear search; when agentID is not in the list, a bare agent holding only that id lets the
// caller still send to it.
cloud::Agent acpSession::agent() const {
  for (const auto& a : agents) {
    if (a.ID == agentID) return a;
  }
  cloud::Agent only;
  only.ID = agentID;
  return only;
}

std::string newSessionID() {
  auto [bytes, err] = cryptox::RandomBytes(16);
  if (err) bytes = std::string(16, '\0');
  return "tv-" + cryptox::Hex(bytes);
}

// Fails only when the store directory cannot be found.
errs::Result<std::string> acpSessionsFile() {
  auto [dir, err] = store::Dir();
  if (err) return err;
  return osfs::Join(dir, kSessionsFile);
}

// Every failure, from finding the path to decoding one entry, gives an empty map, so callers never
// tell a missing file from a broken one.
acpSessions readACPSessions() {
  acpSessions out;
  auto [path, perr] = acpSessionsFile();
  if (perr) return out;
  auto [text, err] = atomicfile::ReadFile(path, atomicfile::kStateFileCap);
  if (err) return out;
  auto [doc, jerr] = jsonx::Parse(text);
  if (jerr || !doc.is_object()) return out;
  for (const auto& [id, value] : doc.items()) {
    acpSessionEntry e;
    if (jsonx::Decode(value, e)) return acpSessions();  // a file that does not parse counts as empty
    out[id] = e;
  }
  return out;
}

// Every failure returns silently: a prompt goes on even when its session cannot be recorded.
void acpAgent::remember(const std::string& session, const std::string& conversation, const std::string& agent) {
  auto [path, perr] = acpSessionsFile();
  if (perr) return;
  auto [dir, derr] = store::Dir();
  // The directory is created with 0700 before the lock, which is taken inside it.
  if (derr || osfs::MkdirAll(dir, 0700)) return;
  // Prompts of other sessions, here or in other processes, remember theirs
  // at the same time: read, change and write under one lock.
  auto [lock, lerr] = store::lockNamed(ctx::Context::Background(), "acp-sessions.lock", std::chrono::seconds(10),
                                       "another tolvane-quorlin is remembering its ACP session; try again");
  // Waits up to 10 seconds for the lock; without it, nothing is written.
  if (lerr) return;
  timeutil::Time now = nowOf(env);
  acpSessions all = readACPSessions();
  // With a 90-day limit, an entry 91 days old gives At+90d = now-1d, before now, so it goes; one
  // 89 days old gives now+1d and stays.
  std::erase_if(all, [&](const auto& kv) { return kv.second.At.Add(kKeepSessions).Before(now); });
  // A session already recorded is overwritten with the new conversation, agent and time.
  all[session] = acpSessionEntry{conversation, agent, now};
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  // The map is ordered by id, so the file lists sessions in id order.
  for (auto& [id, e] : all) doc[id] = jsonx::ToJSON(e);
  auto [text, eerr] = jsonx::Encode(doc, {.indent = true});
  if (eerr) return;
  errs::Ignore(store::WriteSecretFile(path, text));
}

nlohmann::ordered_json textChunk(const std::string& kind, const std::string& text) {
  return {{"sessionUpdate", kind}, {"content", {{"type", "text"}, {"text", text}}}};
}

// The caller holds s.mu; an agent without a name is shown by its id, and currentValue is the
// session's chosen agent.
nlohmann::ordered_json configOptions(acpSession& s) {
  nlohmann::ordered_json options = nlohmann::ordered_json::array();
  for (const auto& a : s.agents) {
    nlohmann::ordered_json o = {{"value", a.ID}, {"name", a.Name.empty() ? a.ID : a.Name}};
    if (!a.Description.empty()) o["description"] = a.Description;
    options.push_back(std::move(o));
  }
  return nlohmann::ordered_json::array({{{"id", "agent"},
                                         {"name", "Agent"},
                                         {"description", "The tolvane agent that answers"},
                                         {"type", "select"},
                                         {"currentValue", s.agentID},
                                         {"options", std::move(options)}}});
}

// Returns empty for anything but a JSON array of objects; block types other than text, resource
// and resource_link add nothing.
std::string promptText(const std::string& prompt) {
  auto [v, err] = jsonx::Parse(prompt);
  if (err || !v.is_array()) return "";
  auto text = [](const nlohmann::json& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::vector<std::string> pieces;
  for (const auto& b : v) {
    if (!b.is_object()) return "";  // not a list of content blocks
    const std::string type = text(b, "type");
    if (type == "text") {
      pieces.push_back(text(b, "text"));
    } else if (type == "resource") {
      // A missing or non-object resource reads as an empty one, so its block is dropped.
      nlohmann::json r = b.contains("resource") && b["resource"].is_object() ? b["resource"] : nlohmann::json::object();
      if (!text(r, "text").empty()) {
        pieces.push_back(format::Sprintf("<file uri=%q>\n%s\n</file>", text(r, "uri"), text(r, "text")));
      } else if (!text(r, "uri").empty()) {
        pieces.push_back(text(r, "uri"));
      }
    } else if (type == "resource_link") {
      std::string name = text(b, "name").empty() ? text(b, "uri") : text(b, "name");
      pieces.push_back("[" + name + "](" + text(b, "uri") + ")");
    }
  }
  std::string all;
  // Blocks are joined with a blank line between them, and empty pieces still take their place.
  for (size_t i = 0; i < pieces.size(); i++) all += (i ? "\n\n" : "") + pieces[i];
  size_t b = all.find_first_not_of(" \t\r\n\v\f"), e = all.find_last_not_of(" \t\r\n\v\f");
  return b == std::string::npos ? "" : all.substr(b, e - b + 1);
}

// Not signed in and a refused 401 become -32000, a refused 404 becomes -32002, and every other
// failure becomes -32603 with the explained text naming the address.
errs::Error acpError(const errs::Error& err, const std::string& address) {
  if (err.Is(store::ErrNotSignedIn) || err.Is(auth::ErrSignedOut)) {
    return acp::Errorf(-32000, "Sign in to tolvane first: this computer is not signed in.");
  }
  if (const cloud::Refused* r = cloud::AsRefused(err)) {
    if (r->Status == 401) return acp::Error{-32000, r->Message, std::nullopt}.Err();
    if (r->Status == 404) return acp::Error{-32002, r->Message, std::nullopt}.Err();
  }
  return acp::Error{-32603, cloud::explain(err, address), std::nullopt}.Err();
}

// Shares log_mu_ with authenticate, so a line never lands inside the login command's output.
void acpAgent::note(const std::string& line) {
  std::lock_guard<std::mutex> lock(log_mu_);
  log_ << line << "\n";
  log_.flush();
}

// conn must be set before any session is served.
void acpAgent::update(const std::string& session, const nlohmann::ordered_json& u) {
  conn->Notify("session/update", nlohmann::ordered_json{{"sessionId", session}, {"update", u}});
}

// The user agent's "cloud-claude" (12 characters) becomes "acp" where it occurs, so the cloud sees
// requests from this command.
errs::Result<std::pair<cloud::Client, store::Session>> acpAgent::client() {
  auto [pair, err] = cloudClient(env);
  if (err) return err;
  // Built afresh for every request, so a sign-in made meanwhile counts.
  if (size_t at = pair.first.UA.find("cloud-claude"); at != std::string::npos) {
    pair.first.UA.replace(at, 12, "acp");
  }
  pair.first.Program = "acp";
  return pair;
}

// Null for an unknown id; the shared pointer keeps the session alive for the caller.
std::shared_ptr<acpSession> acpAgent::session(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

// The default is the listed Default when it is in the list, otherwise the first agent.
errs::Result<acpAgent::agentList> acpAgent::agents(const ctx::Context& c, const cloud::Client& cl) {
  agentList out;
  auto [listed, err] = cl.ListAgents(c);
  if (err) {
    const cloud::Refused* r = cloud::AsRefused(err);
    if (!r || r->Status != 404) return acpError(err, cl.Gateway);
    // A gateway without the agent list still opens a session on its one agent.
    auto [opened, oerr] = cl.Open(c);
    if (oerr) return acpError(oerr, cl.Gateway);
    cloud::Agent a;
    a.ID = opened.AgentID;
    a.Name = opened.AgentName.empty() ? "Cloud Claude Code" : opened.AgentName;
    a.ConversationURL = opened.ConversationURL;
    listed.List = {a};
    listed.Default = a.ID;
  }
  // An empty list is an error rather than a session with no agent to choose.
  if (listed.List.empty()) {
    return acp::Errorf(-32603, "No tolvane agent is available to you yet. Ask your admin for access to one.");
  }
  out.agents = listed.List;
  out.def = listed.List.front().ID;
  for (const auto& a : listed.List) {
    if (a.ID == listed.Default) out.def = a.ID;
  }
  return out;
}

// Methods not named here get -32601, the protocol's method-not-found code.
errs::Result<nlohmann::ordered_json> acpAgent::handle(const ctx::Context& c, const std::string& method,
                                                      const std::string& params) {
  if (method == "initialize") return initialize(params);
  if (method == "authenticate") return authenticate(c, params);
  if (method == "session/new") return newSession(c);
  if (method == "session/load") return loadSession(c, params);
  if (method == "session/prompt") return prompt(c, params);
  if (method == "session/cancel") return cancel(c, params);
  if (method == "session/set_config_option") return setConfigOption(params);
  return acp::Errorf(-32601, "%s is not supported", method);
}

// The client's protocolVersion is read only so that malformed params are refused; the reply always
// offers version 1.
Reply acpAgent::initialize(const std::string& params) {
  int64_t version = 0;
  errs::Error err = readParams(params, "cli.initializeParams",
                               [&](jsonx::ObjectReader& r) { r.Int("protocolVersion", version); });
  if (err) return acp::Errorf(-32602, "initialize: %s", err.Text());
  return nlohmann::ordered_json{
      {"protocolVersion", 1},
      {"agentCapabilities",
       {{"loadSession", true},
        {"promptCapabilities", {{"image", false}, {"audio", false}, {"embeddedContext", true}}},
        {"mcpCapabilities", {{"http", false}, {"sse", false}}}}},
      {"agentInfo", {{"name", "tolvane"}, {"title", "tolvane"}, {"version", std::string(buildinfo::Version())}}},
      {"authMethods", nlohmann::ordered_json::array({{{"id", "tolvane-login"},
                                                      {"name", "Sign in to tolvane"},
                                                      {"description", "Opens your browser to sign this computer in"},
                                                      {"type", "agent"}}})}};
}

// A decoding error leaves the method empty, so it is refused as an unknown method.
Reply acpAgent::authenticate(const ctx::Context& c, const std::string& params) {
  std::string method;
  errs::Ignore(readStrings(params, "cli.authenticateParams", {{"methodId", &method}}));
  if (method != "tolvane-login") return acp::Errorf(-32602, "unknown sign-in method %q", method);
  // One sign-in at a time; a request that waited finds the new sign-in saved and returns at once.
  std::lock_guard<std::mutex> lock(login_);
  if (auto [s, err] = store::Load(env.Keychain.get()); !err) return nlohmann::ordered_json::object();
  int code;
  {
    // Standard output is the protocol: both of login's outputs go to
    // standard error.
    std::lock_guard<std::mutex> log_lock(log_mu_);
    // log_mu_ is held for the whole login, so note calls from other threads wait until it ends.
    code = login(c, {}, log_, log_, env);
    log_.flush();
  }
  if (code != 0) return acp::Errorf(-32603, "Sign-in to tolvane did not finish. Try again.");
  return nlohmann::ordered_json::object();
}

// The session has no conversation yet; the first prompt creates it, and the session is registered
// only once the agent list is in hand.
Reply acpAgent::newSession(const ctx::Context& c) {
  auto [cl, cerr] = client();
  if (cerr) return acpError(cerr, "");
  auto [list, lerr] = agents(c, cl.first);
  if (lerr) return lerr;
  auto s = std::make_shared<acpSession>();
  s->id = newSessionID();
  s->agents = list.agents;
  s->agentID = list.def;
  nlohmann::ordered_json options;
  {
    std::lock_guard<std::mutex> lock(s->mu);
    options = configOptions(*s);
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    sessions_[s->id] = s;
  }
  return nlohmann::ordered_json{{"sessionId", s->id}, {"configOptions", std::move(options)}};
}

Reply acpAgent::loadSession(const ctx::Context& c, const std::string& params) {
  std::string id;
  if (readStrings(params, "cli.loadParams", {{"sessionId", &id}}) || id.empty()) {
    return acp::Errorf(-32602, "session/load needs a sessionId");
  }
  auto [cl, cerr] = client();
  if (cerr) return acpError(cerr, "");
  // An id missing from the sessions file is taken to be a conversation id itself.
  std::string conversation = id;
  acpSessions known = readACPSessions();
  if (auto it = known.find(id); it != known.end()) conversation = it->second.ConversationID;
  auto [list, lerr] = agents(c, cl.first);
  if (lerr) return lerr;
  auto s = std::make_shared<acpSession>();
  s->id = id;
  s->agents = list.agents;
  s->agentID = list.def;
  // An entry recorded with an empty conversation is loaded with no conversation and nothing
  // replayed.
  if (!conversation.empty()) {
    auto [conv, gerr] = cl.first.GetConversation(c, conversation);
    if (gerr) return acpError(gerr, cl.first.Gateway);
    {
      std::lock_guard<std::mutex> lock(s->mu);
      s->conversation = conv.ConversationID;
      s->linked = true;
      if (!conv.AgentID.empty()) {
        s->agentID = conv.AgentID;
        bool listed = std::any_of(s->agents.begin(), s->agents.end(),
                                  [&conv = conv](const cloud::Agent& a) { return a.ID == conv.AgentID; });
        // The conversation's agent is added by its id when the list lacks it, so the option can
        // still show it as the current value.
        if (!listed) {
          cloud::Agent a;
          a.ID = a.Name = conv.AgentID;
          s->agents.push_back(a);
        }
      }
    }
    // Replay runs before the session is registered, so a prompt for this id during the replay gets
    // "no session".
    replay(c, s, cl.first, conv.ConversationID);
  }
  nlohmann::ordered_json options;
  {
    std::lock_guard<std::mutex> lock(s->mu);
    options = configOptions(*s);
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    sessions_[id] = s;
  }
  return nlohmann::ordered_json{{"configOptions", std::move(options)}};
}

// The turn is made with replay set, so it shows past messages but asks for no approvals.
void acpAgent::replay(const ctx::Context& c, const std::shared_ptr<acpSession>& s, const cloud::Client& cl,
                      const std::string& conversation) {
  // Up to the first finishing event (where Follow ends), for at most 10
  // seconds; the outcome is not reported.
  auto [rc, cancel] = c.WithTimeout(std::chrono::seconds(10));
  ctx::CancelAtEnd at_end{cancel};
  acpTurn turn(*this, s, cl, rc, true, conversation);
  errs::Ignore(cl.Follow(rc, conversation, "", [&](const cloud::Event& e) { return turn.event(e); }, nullptr));
}

Reply acpAgent::setConfigOption(const std::string& params) {
  std::string id, config;
  nlohmann::json value;
  if (auto err = readParams(params, "cli.setConfigParams", [&](jsonx::ObjectReader& r) {
        r.Str("sessionId", id);
        r.Str("configId", config);
        r.Raw("value", value);
      })) {
    return acp::Error{-32602, err.Text(), std::nullopt}.Err();
  }
  auto s = session(id);
  if (!s) return acp::Errorf(-32002, "no session %s; start a new one", id);
  // A value that is not a string becomes "", which the check below refuses unless an agent has an
  // empty id.
  const std::string chosen = value.is_string() ? value.get<std::string>() : "";
  if (config != "agent") return acp::Errorf(-32602, "unknown option %q", config);
  std::lock_guard<std::mutex> lock(s->mu);
  bool listed = std::any_of(s->agents.begin(), s->agents.end(), [&](const cloud::Agent& a) { return a.ID == chosen; });
  if (!listed) return acp::Errorf(-32602, "%q is not one of your agents", chosen);
  // Switching agents drops the conversation, so the next prompt starts a new one; choosing the
  // current agent again keeps it.
  if (chosen != s->agentID) {
    s->agentID = chosen;
    s->conversation.clear();
    s->linked = false;
  }
  return nlohmann::ordered_json{{"configOptions", configOptions(*s)}};
}

Reply acpAgent::prompt(const ctx::Context& c, const std::string& params) {
  std::string id;
  nlohmann::json blocks;
  if (auto err = readParams(params, "cli.promptParams", [&](jsonx::ObjectReader& r) {
        r.Str("sessionId", id);
        r.Raw("prompt", blocks);
      })) {
    return acp::Error{-32602, err.Text(), std::nullopt}.Err();
  }
  auto s = session(id);
  if (!s) return acp::Errorf(-32002, "no session %s; start a new one", id);
  // The raw blocks are encoded back to text for promptText; an encoding failure leaves empty text,
  // reported as an empty message.
  auto [ptext, perr] = jsonx::Encode(blocks);
  const std::string text = promptText(ptext);
  if (text.empty()) return acp::Errorf(-32602, "the message is empty");
  auto [cl, cerr] = client();
  if (cerr) return acpError(cerr, "");
  const std::string gateway = cl.second.GatewayURL;

  auto [tc, stop_turn] = c.WithCancel();
  std::string agent_id, conversation;
  cloud::Agent agent;
  {
    std::lock_guard<std::mutex> lock(s->mu);
    // One turn per session: stop is set only while a turn runs, and a second prompt is refused
    // with -32600.
    if (s->stop) return acp::Errorf(-32600, "a turn is already running in this session");
    s->stop = stop_turn;
    s->cancelled = false;
    agent_id = s->agentID;
    conversation = s->conversation;
    agent = s->agent();
  }
  // Every return from here on clears the session's stop and cancels the turn context, whether the
  // send fails or the turn ends.
  struct endTurn {
    std::shared_ptr<acpSession> s;
    ctx::CancelFunc stop;
    ~endTurn() {
      {
        std::lock_guard<std::mutex> lock(s->mu);
        s->stop = nullptr;
      }
      stop();
    }
  } end_turn{s, stop_turn};

  // An empty conversation makes the cloud start a new one; the send uses the request's context, so
  // a cancel during it does not abort the send.
  auto [sent, serr] = cl.first.SendTo(c, agent_id, conversation, text, false);
  if (serr) return acpError(serr, gateway);
  bool was_new, cancelled;
  {
    std::lock_guard<std::mutex> lock(s->mu);
    // An agent switch during the send leaves the dropped conversation dropped.
    if (s->agentID == agent_id) s->conversation = sent.ConversationID;
    was_new = conversation.empty();
    cancelled = s->cancelled;
  }
  // Only a new conversation is recorded, under the session id the editor will load it by.
  if (was_new) remember(s->id, sent.ConversationID, agent_id);
  // A cancel that came during the send could not stop this conversation, so it is stopped here.
  if (cancelled) errs::Ignore(cl.first.Stop(c, sent.ConversationID));

  errs::Error ferr;
  {
    // A child of the turn context, ended right after Follow so the turn's open approval requests
    // end with it.
    auto [turn_ctx, end_approvals] = tc.WithCancel();
    acpTurn turn(*this, s, cl.first, turn_ctx, false, sent.ConversationID);
    // Follows from the send's cursor, so only this turn's events are shown.
    auto [last, err] = cl.first.Follow(tc, sent.ConversationID, sent.Cursor,
                                       [&](const cloud::Event& e) { return turn.event(e); }, nullptr);
    ferr = err;
    end_approvals();  // withdraws every question still open
    // The turn must not be destroyed while approval tasks still use it.
    turn.Wait();
  }
  // The link comes from the send, or from the agent when the send gives none.
  std::string address = sent.ConversationURL.empty() ? agent.Link(sent.ConversationID) : sent.ConversationURL;
  bool linked_now = false;
  {
    std::lock_guard<std::mutex> lock(s->mu);
    cancelled = s->cancelled;
    // The link is shown once per conversation; a loaded session already counts as linked.
    if (!s->linked && !address.empty()) {
      s->linked = true;
      linked_now = true;
    }
  }
  // A follow failure is reported only when the turn was not cancelled and the request is still
  // live; otherwise the turn ends with a stop reason.
  if (ferr && !cancelled && !c.Done()) return acpError(ferr, gateway);
  if (linked_now) {
    update(s->id, textChunk("agent_message_chunk", "\n\n[Open this conversation in tolvane](" + address + ")\n"));
  }
  return nlohmann::ordered_json{
      {"stopReason", cancelled ? "cancelled" : "end_turn"},
      {"_meta", {{"tolvane", {{"conversationId", sent.ConversationID}, {"conversationUrl", address}}}}}};
}

// Always replies with null, even for an unknown session or one with no running turn.
Reply acpAgent::cancel(const ctx::Context& c, const std::string& params) {
  std::string id;
  errs::Ignore(readStrings(params, "cli.cancelParams", {{"sessionId", &id}}));
  auto s = session(id);
  if (!s) return nlohmann::ordered_json();
  std::string conversation;
  ctx::CancelFunc stop;
  {
    std::lock_guard<std::mutex> lock(s->mu);
    conversation = s->conversation;
    stop = s->stop;
    if (!stop) return nlohmann::ordered_json();
    s->cancelled = true;
  }
  bool asked = false;
  // The stop request gets its own 15-second context on the background, independent of this
  // request's.
  if (auto [cl, cerr] = client(); !cerr && !conversation.empty()) {
    auto [sc, done] = ctx::Context::Background().WithTimeout(std::chrono::seconds(15));
    ctx::CancelAtEnd at_end{done};
    if (auto err = cl.first.Stop(sc, conversation)) {
      note("tolvane acp: could not stop the turn: " + cloud::explain(err, ""));
    }
    asked = true;
  }
  // The cloud ends a stopped turn with its finish event; the turn's context
  // ends anyway a little later.
  if (asked) c.Sleep(std::chrono::seconds(5));
  // Cancels the turn context, which ends Follow; the prompt then reports "cancelled".
  stop();
  return nlohmann::ordered_json();
}

// Exit codes are 0 for served or help, 2 for an unknown word, and 1 when serving fails.
int acpCmd(const ctx::Context& c, const Words& rest, std::ostream& out, std::ostream& err, Env env,
           const LoginCommand& login) {
  if (!rest.empty()) {
    const std::string& w = rest[0];
    Words more(rest.begin() + 1, rest.end());
    if (w == "run") return acpRunCmd(c, more, out, err, env);
    if (w == "list") return acpListCmd(c, more, out, err, env);
    if (w == "help" || w == "-h" || w == "--help") {
      out << kUsage;
      return 0;
    }
    err << kUsage;
    return 2;
  }
  // A test can give its input through env; otherwise the process's standard input is read.
  std::shared_ptr<osfs::Input> in = env.Stdin ? env.Stdin : std::make_shared<osfs::Input>(STDIN_FILENO);
  acpAgent agent(env, err);
  agent.login = login;
  acp::Conn conn(in, out, [&](const ctx::Context& hc, const std::string& method, const std::string& params) {
    return agent.handle(hc, method, params);
  });
  // Set before Serve, so every handler can send notifications.
  agent.conn = &conn;
  // An editor stops us with SIGTERM or SIGINT: that ends the input as
  // closing it does, not in a failure.
  if (auto serr = conn.Serve(c); serr && !(c.Done() && serr.Is(c.Err()))) {
    agent.note("tolvane acp: " + serr.Text());
    return 1;
  }
  return 0;
}

}  // namespace acpagent
