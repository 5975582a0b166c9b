/*
 * Implements the cloud client's JSON calls and request plumbing. Each public method builds a path
 * and an optional JSON body and hands them to json. json runs send on the short-call HTTP client,
 * turns any non-200 answer into a Refused error through refusal, and decodes a 200 body into a
 * record through into. send asks Token for a bearer token on each attempt, repeats once after a
 * 401 when asked to, and tags failures of the HTTP client with ErrNetwork. Conversation and
 * approval ids pass through segment before they enter a path, so a rejected id sends no request.
 */
#include <nlohmann/json.hpp>

#include "internal/buildinfo/buildinfo.h"
#include "internal/cloud/cloud.h"
#include "internal/format/format.h"
#include "internal/jsonx/jsonx.h"
#include "internal/jsonx/record.h"

namespace cloud {

// Each Fields overload calls the visitor once per member with its JSON key, in declaration order;
// the visitor sees only the members listed here, so a new member needs a line of its own.
template <class V>
void Fields(V& v, Session& s) {
  v("agent_id", s.AgentID);
  v("agent_name", s.AgentName);
  v("app_url", s.AppURL);
  v("conversation_url", s.ConversationURL);
}

template <class V>
void Fields(V& v, Agent& a) {
  v("id", a.ID);
  v("name", a.Name);
  v("description", a.Description);
  v("conversation_url", a.ConversationURL);
}

template <class V>
void Fields(V& v, Agents& a) {
  v("agents", a.List);
  v("default_agent_id", a.Default);
}

template <class V>
void Fields(V& v, Sent& s) {
  v("conversation_id", s.ConversationID);
  v("action", s.Action);
  v("cursor", s.Cursor);
  v("conversation_url", s.ConversationURL);
}

template <class V>
void Fields(V& v, Conversation& s) {
  v("conversation_id", s.ConversationID);
  v("agent_id", s.AgentID);
  v("status", s.Status);
  v("cursor", s.Cursor);
}

template <class V>
void Fields(V& v, Command& s) {
  // The member is Name, but its key on the wire is "command".
  v("command", s.Name);
  v("description", s.Description);
  v("args", s.Args);
  v("kind", s.Kind);
  v("available", s.Available);
  v("reason", s.Reason);
}

template <class V>
void Fields(V& v, Commands& s) {
  v("commands", s.List);
  v("mcp_servers", s.MCPServers);
  v("tools", s.Tools);
  v("agent_url", s.AgentURL);
}

namespace {

// 1 << 20 = 1,048,576 bytes: the most of a 200 body that json decodes.
constexpr size_t kAnswerCap = 1 << 20;
// 64 << 10 = 65,536 bytes: the most of a non-200 body that refusal parses.
constexpr size_t kRefusalCap = 64 << 10;

// The next search starts just past the inserted text (at + to.size()), so a replacement that
// contains `from` is not rescanned. For example, "c/{conversation_id}?again={conversation_id}"
// with "c1" gives "c/c1?again=c1".
std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// A decoder for a record answer.
template <class T>
std::function<errs::Error(std::string_view)> into(T& out) {
  // The lambda holds `out` by reference, so `out` must outlive each call of the returned function;
  // every caller here passes a local that lives until json returns.
  return [&out](std::string_view body) { return jsonx::Unmarshal(body, out); };
}

}  // namespace

// An empty template gives an empty link, and a template without the placeholder comes back
// unchanged.
std::string Session::Link(const std::string& conversation) const {
  return replaceAll(ConversationURL, "{conversation_id}", conversation);
}

std::string Agent::Link(const std::string& conversation) const {
  return replaceAll(ConversationURL, "{conversation_id}", conversation);
}

// The error's text is Message, and the Refused value is attached so that AsRefused can later
// recover Status and Reason.
errs::Error Refused::Err() const { return errs::Error::WithValue(Message, *this); }

// Returns null for an error that carries no Refused, such as a failure marked ErrNetwork.
const Refused* AsRefused(const errs::Error& err) { return err.As<Refused>(); }

// Letters, digits and - _ . ~ $ & + = : @ pass through unchanged; every other byte, including '/',
// becomes %XX in uppercase hex. Multibyte UTF-8 is escaped byte by byte, so "ü" (C3 BC) gives
// "%C3%BC" and a space gives "%20".
std::string PathEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char ch : s) {
    const bool keep = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                      ch == '-' || ch == '_' || ch == '.' || ch == '~' || ch == '$' || ch == '&' || ch == '+' ||
                      ch == '=' || ch == ':' || ch == '@';
    if (keep) {
      out.push_back(static_cast<char>(ch));
    } else {
      out.push_back('%');
      // The high nibble comes first, then the low one: for 0xC3, 0xC3 >> 4 = 12 gives 'C' and 0xC3
      // & 15 = 3 gives '3'.
      out.push_back(hex[ch >> 4]);
      out.push_back(hex[ch & 15]);
    }
  }
  return out;
}

errs::Result<std::string> segment(std::string_view id) {
  bool bad = id.empty() || id == "." || id == "..";
  for (unsigned char ch : id) {
    if (ch < 32 || ch == 127 || std::string_view("/\\?#%;").find(static_cast<char>(ch)) != std::string_view::npos) {
      bad = true;
    }
  }
  if (bad) return errs::Errorf("%q is not a conversation or approval id", std::string(id));
  return PathEscape(id);
}

std::string Client::url(std::string_view path, const Query& query) const {
  std::string_view base = Gateway;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string out = std::string(base) + std::string(path);
  if (!query.empty()) out += "?" + httpc::EncodeForm(query);
  return out;
}

errs::Result<httpc::Response> Client::send(const ctx::Context& c, const httpc::Client& http,
                                           const std::string& method, std::string_view path, const Query& query,
                                           const BodySource& body, bool retry, const httpc::Headers& extra,
                                           const httpc::StreamHandler* stream) const {
  // Without a token source the call fails before any request is built.
  if (!Token) return errs::Error::New("the cloud client has no token source");
  std::string refused;
  // The loop runs at most twice: attempt 1 happens only after a 401 on attempt 0 with `retry` set.
  for (int attempt = 0;; ++attempt) {
    // `refused` is empty on the first attempt and holds the rejected token on the retry, so the
    // source can hand out a different one.
    auto [token, terr] = Token(c, refused);
    if (terr) return terr;
    httpc::Request req;
    req.method = method;
    req.url = url(path, query);
    // The body source runs again on each attempt, so the retry gets a freshly filled body and
    // limits.
    if (body) body(req);
    req.headers.Set("Authorization", "Bearer " + token);
    if (!UA.empty()) req.headers.Set("User-Agent", UA);
    for (const auto& [name, value] : extra.Fields()) req.headers.Set(name, value);

    httpc::StreamHandler handler;
    if (stream != nullptr) {
      handler = *stream;
      // Only a 200 answer's body goes to the caller; any other is collected
      // for its refusal.
      auto inner = stream->on_head;
      // For a 200 head, the caller's own on_head still decides when it has one; without it, the
      // body streams.
      handler.on_head = [inner](const httpc::Response& head) {
        if (head.status != 200) return false;
        return inner ? inner(head) : true;
      };
    }
    auto [resp, err] = stream != nullptr ? http.DoStream(c, req, handler) : http.Do(c, req);
    if (err) {
      // A failure of the HTTP client itself: keep its text and chain, and
      // mark it as the network's, so the person reads "could not reach".
      if (!c.Done() && !err.Is(ErrNetwork)) err = errs::Error::Wrapping(err.Text(), {err, ErrNetwork});
      // Any partial response is returned together with the error.
      return errs::Result<httpc::Response>(std::move(resp), err);
    }
    // A 401 on the second attempt, or with `retry` unset, is returned like any other answer, and
    // json then makes it a refusal; a 401 that persists therefore costs exactly two requests.
    if (resp.status == 401 && attempt == 0 && retry) {
      refused = token;
      continue;
    }
    return std::move(resp);
  }
}

// The Reason and Message fields are taken only from a JSON object whose values are strings;
// otherwise a default sentence is chosen by status. For example, a 403 with {"reason":"no_seat"}
// gives "Cloud Claude Code answered 403. Try again in a moment." and keeps Reason "no_seat".
errs::Error refusal(const httpc::Response& answer) {
  Refused r;
  r.Status = answer.status;
  std::string_view body = answer.body;
  // Cutting the body may leave JSON that fails to parse; the default message then applies.
  if (body.size() > kRefusalCap) body = body.substr(0, kRefusalCap);
  auto [doc, perr] = jsonx::Parse(body);
  if (!perr && doc.is_object()) {
    if (auto it = doc.find("reason"); it != doc.end() && it->is_string()) r.Reason = it->get<std::string>();
    if (auto it = doc.find("message"); it != doc.end() && it->is_string()) r.Message = it->get<std::string>();
  }
  if (r.Message.empty()) {
    if (r.Status == 401) {
      r.Message = format::Sprintf("This computer's tolvane sign-in is no longer valid. Run %s login.",
                                  std::string(buildinfo::BinaryName()));
    } else if (r.Status == 404) {
      r.Message = "Cloud Claude Code is not available on your organization's AI Gateway yet.";
    } else {
      r.Message = format::Sprintf("Cloud Claude Code answered %d. Try again in a moment.", r.Status);
    }
  }
  return r.Err();
}

errs::Error Client::json(const ctx::Context& c, const std::string& method, std::string_view path,
                         const std::optional<std::string>& body,
                         const std::function<errs::Error(std::string_view)>& decode) const {
  // `body` is captured by reference; this holds because send finishes before json returns.
  BodySource source = [&body](httpc::Request& req) {
    // A refusal's body is read up to 64 KiB and an answer up to 1 MiB: one
    // byte more tells an over-long answer apart.
    req.max_body = kAnswerCap + 1;
    req.limit_mode = httpc::LimitMode::kCut;
    if (body) {
      req.body = *body;
      req.headers.Set("Content-Type", "application/json");
    }
  };
  // No query is sent, and `retry` is true, so every JSON call gets one retry with a fresh token
  // after a 401.
  auto [resp, err] = send(c, HTTP, method, path, {}, source, true);
  if (err) return err;
  if (resp.status != 200) return refusal(resp);
  // Without a decoder, as in Stop and Approve, any 200 succeeds whatever its body.
  if (!decode) return {};
  std::string_view text = resp.body;
  // An answer past the cap is decoded from its first 1 MiB, and fails there.
  if (text.size() > kAnswerCap) text = text.substr(0, kAnswerCap);
  return decode(text);
}

errs::Result<Session> Client::Open(const ctx::Context& c) const {
  Session s;
  if (auto err = json(c, "POST", "/quorlin/cloud/session", std::nullopt, into(s))) return err;
  return s;
}

errs::Result<Agents> Client::ListAgents(const ctx::Context& c) const {
  Agents a;
  if (auto err = json(c, "GET", "/quorlin/acp/agents", std::nullopt, into(a))) return err;
  return a;
}

errs::Result<Sent> Client::SendTo(const ctx::Context& c, const std::string& agent, const std::string& conversation,
                                  const std::string& text, bool steer) const {
  // ordered_json keeps the insertion order: text, mode, then the optional keys. An empty agent,
  // Program or conversation leaves its key out entirely rather than sending "".
  nlohmann::ordered_json body = {{"text", text}, {"mode", steer ? "steer" : "auto"}};
  if (!agent.empty()) body["agent_id"] = agent;
  if (!Program.empty()) body["client"] = Program;
  if (!conversation.empty()) body["conversation_id"] = conversation;
  auto [encoded, eerr] = jsonx::Encode(body);
  if (eerr) return eerr;
  Sent s;
  if (auto err = json(c, "POST", "/quorlin/cloud/messages", encoded, into(s))) return err;
  return s;
}

errs::Result<Sent> Client::Send(const ctx::Context& c, const std::string& conversation, const std::string& text,
                                bool steer) const {
  // The agent is empty, so the body carries no "agent_id".
  return SendTo(c, "", conversation, text, steer);
}

errs::Result<Commands> Client::ListCommands(const ctx::Context& c) const {
  Commands out;
  errs::Error err = json(c, "GET", "/quorlin/cloud/commands", std::nullopt, into(out));
  // Only a refusal with status 404 becomes ErrNoCommands; every other failure is returned as it
  // is.
  if (const Refused* r = AsRefused(err); r != nullptr && r->Status == 404) return ErrNoCommands;
  if (err) return err;
  return out;
}

errs::Result<Conversation> Client::GetConversation(const ctx::Context& c, const std::string& conversation) const {
  // The id is checked before any request, so a bad id sends nothing to the gateway.
  auto [id, serr] = segment(conversation);
  if (serr) return serr;
  Conversation out;
  if (auto err = json(c, "GET", "/quorlin/cloud/conversations/" + id, std::nullopt, into(out))) return err;
  return out;
}

errs::Error Client::Stop(const ctx::Context& c, const std::string& conversation) const {
  // Checked like every other id: an unchecked ".." would be folded away by
  // the HTTP layer and the stop, with its token, sent to another path.
  auto [id, serr] = segment(conversation);
  if (serr) return serr;
  return json(c, "POST", "/quorlin/cloud/conversations/" + id + "/stop", std::nullopt, nullptr);
}

errs::Error Client::Approve(const ctx::Context& c, const std::string& conversation, const std::string& approval,
                            bool approved, bool always) const {
  // Both ids are checked and escaped before the body is encoded: an approval "ap 1" becomes
  // "ap%201" in the path.
  auto [id, serr] = segment(conversation);
  if (serr) return serr;
  auto [aid, aerr] = segment(approval);
  if (aerr) return aerr;
  nlohmann::ordered_json body = {{"approved", approved}, {"always", always}};
  auto [encoded, eerr] = jsonx::Encode(body);
  if (eerr) return eerr;
  return json(c, "POST", "/quorlin/cloud/conversations/" + id + "/approvals/" + aid, encoded, nullptr);
}

}  // namespace cloud
