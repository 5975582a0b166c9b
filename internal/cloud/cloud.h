// The one client of the organization's cloud Claude Code service, which the
// model gateway serves under "/quorlin/cloud/" and "/quorlin/acp/agents":
// sessions, messages, the conversation's event stream, stops, approvals and
// the agent's commands. Every call is one or more HTTP requests carrying a
// gateway token from the caller's token function; every answer other than
// 200 becomes a Refused error with a sentence fit to show a person.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/errs/errs.h"
#include "internal/httpc/httpc.h"
#include "internal/cloud/transfer.h"

namespace cloud {

// The gateway answered 404 to the command list.
inline const errs::Error ErrNoCommands{errs::kSentinel, "this tolvane version does not list cloud commands"};
// Marks every failure of the HTTP client to carry out a request (the error
// keeps its own text and chain): "could not reach" for the person.
inline const errs::Error ErrNetwork{errs::kSentinel, "network failure"};
// A folder transfer that was cut off, stalled or left unanswered once it had begun; the
// error's own text says so, and what was kept.
inline const errs::Error ErrCutOff{errs::kSentinel, "the transfer was cut off"};

// Supplies the bearer token of a request: (context, refused token) →
// token. `refused` is empty on a first attempt and, on the one retry after
// a 401, the exact token the gateway just refused. Called concurrently.
using Token = std::function<errs::Result<std::string>(const ctx::Context& c, const std::string& refused)>;

// The detail of an answer other than 200; the error's text is `Message`.
struct Refused {
  int Status = 0;
  std::string Reason;
  std::string Message;

  errs::Error Err() const;
};
// The refusal inside `err`, or null.
const Refused* AsRefused(const errs::Error& err);

struct Event {
  std::string ID;    // the "id:" of the stream, empty when none
  std::string Type;  // "type" of the event's data
  std::string Data;  // "data" of the event's data, raw JSON text
};

struct Session {
  static constexpr std::string_view kJSONName = "cloud.Session";
  std::string AgentID;
  std::string AgentName;
  std::string AppURL;
  std::string ConversationURL;  // a template holding "{conversation_id}"

  std::string Link(const std::string& conversation) const;
};

struct Agent {
  static constexpr std::string_view kJSONName = "cloud.Agent";
  std::string ID;
  std::string Name;
  std::string Description;
  std::string ConversationURL;

  std::string Link(const std::string& conversation) const;
};

struct Agents {
  static constexpr std::string_view kJSONName = "cloud.Agents";
  std::vector<Agent> List;  // "agents"
  std::string Default;      // "default_agent_id"
};

struct Sent {
  static constexpr std::string_view kJSONName = "cloud.Sent";
  std::string ConversationID;
  std::string Action;
  std::string Cursor;  // where the turn this message starts is followed from
  std::string ConversationURL;
};

struct Conversation {
  static constexpr std::string_view kJSONName = "cloud.Conversation";
  std::string ConversationID;
  std::string AgentID;
  std::string Status;
  std::string Cursor;
};

struct Command {
  static constexpr std::string_view kJSONName = "cloud.Command";
  std::string Name;  // "command", with its "/"
  std::string Description;
  std::string Args;
  std::string Kind;  // "skill", ...
  bool Available = false;
  std::string Reason;
};

struct Commands {
  static constexpr std::string_view kJSONName = "cloud.Commands";
  std::vector<Command> List;  // "commands"
  std::vector<std::string> MCPServers;
  std::vector<std::string> Tools;
  std::string AgentURL;
};

// Query fields of a request, encoded as a form (keys sorted).
using Query = std::vector<std::pair<std::string, std::string>>;
// Fills in one attempt's body (and any other request settings, such as a
// body limit); called afresh for every attempt. Empty: no body.
using BodySource = std::function<void(httpc::Request& req)>;
// One event of a followed stream; an error ends Follow with it.
using EventHandler = std::function<errs::Error(const Event& e)>;
// Told about each failed attempt of Follow before its wait.
using RetryHandler = std::function<void(const errs::Error& err)>;

// A plain value; nothing in it changes once built, and copies are used
// from several tasks at once.
struct Client {
  std::string Gateway;  // trailing "/" ignored
  httpc::Client HTTP;   // short JSON calls
  httpc::Client Stream;  // the event stream and folder transfers: no time-out
  cloud::Token Token;
  std::string UA;       // User-Agent; none sent when empty
  std::string Program;  // sent as "client" in every message when set
  // Replaces the real wait between two attempts of the event stream.
  std::function<void(std::chrono::milliseconds)> Sleep;

  errs::Result<Session> Open(const ctx::Context& c) const;
  errs::Result<Agents> ListAgents(const ctx::Context& c) const;
  errs::Result<Sent> SendTo(const ctx::Context& c, const std::string& agent, const std::string& conversation,
                            const std::string& text, bool steer) const;
  errs::Result<Sent> Send(const ctx::Context& c, const std::string& conversation, const std::string& text,
                          bool steer) const;
  errs::Result<Commands> ListCommands(const ctx::Context& c) const;
  errs::Result<Conversation> GetConversation(const ctx::Context& c, const std::string& conversation) const;
  errs::Error Stop(const ctx::Context& c, const std::string& conversation) const;
  errs::Error Approve(const ctx::Context& c, const std::string& conversation, const std::string& approval,
                      bool approved, bool always) const;
  // Follows the conversation's events from `start` until a finishing event,
  // resuming with Last-Event-ID after cuts and gateway failures (a stream
  // that ends before the finishing event fails with
  // httpc::ErrUnexpectedEOF). Always
  // returns the last event id it holds, with the error that ended it.
  errs::Result<std::string> Follow(const ctx::Context& c, const std::string& conversation, const std::string& start,
                                   const EventHandler& handler, const RetryHandler& on_retry) const;

  // Sends the plan's files as the folder `name` (transfer.cpp).
  errs::Result<UploadResult> Upload(const ctx::Context& c, const std::string& name, const Progress& progress,
                                    const Plan& plan) const;
  // Fetches a folder into `destination`; with `replace` an existing one is
  // set aside first (transfer.cpp).
  errs::Result<Pulled> Download(const ctx::Context& c, const Source& src, const std::string& destination,
                                bool replace, const Progress& progress) const;

  // The gateway address without trailing "/", the path, and "?" with the
  // query when there is one.
  std::string url(std::string_view path, const Query& query = {}) const;
  // One request: the token, the request, and with `retry` one more attempt
  // with a renewed token after a 401. Non-200 answers come back as they
  // are; `stream` receives the body of a 200 answer (others are collected).
  errs::Result<httpc::Response> send(const ctx::Context& c, const httpc::Client& http, const std::string& method,
                                     std::string_view path, const Query& query, const BodySource& body, bool retry,
                                     const httpc::Headers& extra = {},
                                     const httpc::StreamHandler* stream = nullptr) const;
  // A JSON call on HTTP: `body` (when set) as JSON, `decode` (when set)
  // reads a 200 answer of at most 1 MiB; anything else is a refusal.
  errs::Error json(const ctx::Context& c, const std::string& method, std::string_view path,
                   const std::optional<std::string>& body,
                   const std::function<errs::Error(std::string_view)>& decode) const;

 private:
  errs::Error followOnce(const ctx::Context& c, const std::string& path, std::string& last,
                         const EventHandler& handler, bool& finished, bool& fatal) const;
};

// The error of a non-200 answer: at most 64 KiB of its body read leniently.
errs::Error refusal(const httpc::Response& answer);
// A conversation or approval id checked and escaped as one path segment.
errs::Result<std::string> segment(std::string_view id);
// Go's url.PathEscape.
std::string PathEscape(std::string_view s);

// Reads a server-sent event stream line by line: "id:" and "data:" lines,
// an empty line ends an event. Ids holding control bytes are dropped.
class EventParser {
 public:
  // An event when `line` ended one whose data parsed; an error when the
  // data is not the JSON object an event is.
  errs::Result<std::optional<Event>> Line(std::string_view line);

 private:
  std::string id_;
  std::string data_;
};

}  // namespace cloud
