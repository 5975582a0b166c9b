// The MCP bridge: an MCP client's JSON-RPC lines on standard input and
// output, relayed to the organization's MCP gateway over Streamable HTTP.
//
// Every input line goes out unchanged as the body of a POST; what the
// gateway answers (JSON, or an event stream carrying messages and then the
// answer) comes back one compact JSON text per line. The bridge keeps the
// gateway's session id and protocol version, answers every failed request
// with a JSON-RPC error worded for the person, forwards cancellations,
// re-opens a session the gateway dropped by replaying the client's
// initialize request, keeps the gateway's own event stream (GET) open once
// the client is ready, and ends the session (DELETE) when its input ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/errs/errs.h"
#include "internal/httpc/httpc.h"
#include "internal/mcpbridge/events.h"
#include "internal/mcpbridge/wire.h"
#include "internal/osfs/input.h"

namespace mcpbridge {

// Supplies the token of each request; `force` only for the one retry after
// a 401, when a token already held must not be handed out again. Called
// from many tasks at once.
using TokenFunc = std::function<errs::Result<std::string>(const ctx::Context& c, bool force)>;

// An error whose text is a sentence for the person, shown unchanged as the
// message of the JSON-RPC error.
errs::Error SignIn(std::string sentence);
bool IsSignIn(const errs::Error& e);

// Limits.
inline constexpr size_t kMaxAnswer = size_t{32} << 20;  // a JSON answer body
inline constexpr size_t kDrainLimit = size_t{1} << 20;   // read of a body that is dropped
inline constexpr std::chrono::seconds kEndWait{5};       // tasks at end of input
inline constexpr std::chrono::seconds kDeleteTimeout{3};
// How long a stream that gave its answer may take to end, so that its
// connection serves the next request instead of a new TLS handshake.
inline constexpr std::chrono::milliseconds kFinishWait{250};
// How long an idle worker thread waits for another task before it ends.
inline constexpr std::chrono::seconds kIdleWorker{30};

class Bridge {
 public:
  // Set by the caller before Run.
  std::string URL;
  httpc::Client HTTP;
  TokenFunc Token;
  std::string Header;  // the token's header; empty: "Authorization" with "Bearer "
  std::string UA;
  bool ClientUA = false;  // the MCP client's product token goes before UA
  std::shared_ptr<osfs::Input> In;
  std::ostream* Out = nullptr;
  std::ostream* Log = nullptr;  // may be absent
  // The waits of the server stream between attempts (tests shorten them);
  // returns false when the context ended first.
  std::function<bool(const ctx::Context&, std::chrono::milliseconds)> Sleep;

  Bridge() = default;
  // Waits for the worker threads (see spawn) to end.
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Relays until In ends: no error at its end, the read error when reading
  // failed. Returns after the end steps (server stream stopped, up to 5 s
  // for running requests, DELETE of a known session).
  errs::Error Run(const ctx::Context& c);

  // One input line (tests and the fuzz target use it directly).
  void handle(const ctx::Context& c, std::string line);

 private:
  // What becomes of an answer's body.
  enum class Mode { kDrain, kJSON, kEvents };
  struct Sink {
    // Chooses once the final answer's head is in (after the one 401 retry).
    std::function<Mode(const httpc::Response& head)> choose;
    EventReader::OnEvent on_event;  // kEvents
  };
  struct Reply {
    int status = 0;
    httpc::Headers headers;
    uint64_t gen = 0;  // the session generation the request was built in
    Mode mode = Mode::kDrain;
    std::string body;        // kJSON: at most kMaxAnswer bytes
    bool too_large = false;  // kJSON: there was more
    errs::Error body_err;    // the body failed to read
  };
  using Overrides = std::vector<std::pair<std::string, std::vector<std::string>>>;

  void post(const ctx::Context& c, const std::string& line, bool retry, const Message& m);
  errs::Result<httpc::Request> newRequest(const ctx::Context& c, const std::string& method,
                                          const std::string* body, bool force, uint64_t* gen);
  errs::Result<Reply> send(const ctx::Context& c, const std::string& method, const std::string* body,
                           const Overrides& overrides, const Sink& sink);
  bool relayed(const Reply& r, const Message& m, const ctx::Context& c);
  bool resume(const ctx::Context& c, const std::string& last_id, const Message& m);
  void write(std::string_view text);
  void failReq(int code, const std::string& sentence, const Message& m);
  void noteVersion(std::string_view text);
  bool initialized();
  void endSession();
  // One note line on Log: "tolvane mcp-bridge: " and the note.
  void logf(const std::string& note);
  // Relays an answer stream's events to the client until the answer to `m`.
  EventReader::OnEvent relayer(const ctx::Context& c, const Message& m, bool* answered,
                               std::string* last_id);

  errs::Error reinit(const ctx::Context& c, uint64_t generation);
  void startGet(const ctx::Context& c);
  void getLoop(const ctx::Context& c);

  // Runs `fn` on an idle worker thread, or on a new one when none is idle.
  // Workers outlive their task for a while: a thread started and ended per
  // request costs more than the request (stack set-up and release).
  void spawn(std::function<void()> fn);
  void worker(std::function<void()> fn);

  // Task counting: every request and notification task.
  void taskStarted();
  void taskDone();
  // True when all tasks ended within `d`.
  bool waitTasks(std::optional<std::chrono::milliseconds> d);

  std::mutex outMu_;
  std::mutex logMu_;
  std::mutex mu_;  // guards everything below but reinitMu_
  std::string session_;
  std::string version_;
  std::optional<std::string> initReq_;
  uint64_t gen_ = 0;
  bool ready_ = false;
  ctx::CancelFunc getStop_;
  uint64_t nextID_ = 0;
  std::string client_;
  std::map<std::string, ctx::CancelFunc> running_;
  std::mutex reinitMu_;
  ctx::Context root_ = ctx::Context::Background();

  std::mutex poolMu_;
  std::condition_variable poolCv_;    // work for idle workers, or closing
  std::condition_variable poolDone_;  // the last worker ended
  std::deque<std::function<void()>> work_;
  int idle_ = 0;
  int workers_ = 0;
  bool closing_ = false;

  std::mutex wgMu_;
  std::condition_variable wgCv_;
  int tasks_ = 0;
};

// The text of an error with every address's query cut out.
std::string redact(const errs::Error& e);
std::string redactText(std::string_view text);
// The sentence a request failure shows the person.
std::string failText(const errs::Error& e);
std::string statusText(int status);

}  // namespace mcpbridge
