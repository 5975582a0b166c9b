/*
 * Relays newline-delimited JSON-RPC messages from In to an MCP gateway over HTTP and writes each
 * answer as one line on Out. Run reads and splits lines; handle posts initialize inline, and runs
 * other messages as tasks on a small worker pool, giving each request a cancellable context stored
 * in running_ under its id. post sends through send, which tries again with a forced token after a
 * 401, opens a new session once if the gateway loses it, and relays event streams, resuming from
 * the last event id if one ends early. mu_ guards the session id, protocol version, client token
 * and running requests; shutdown waits for tasks, ends the session, then cancels what is left.
 */
#include "internal/mcpbridge/bridge.h"

#include <cstring>
#include <system_error>
#include <thread>

#include "internal/buildinfo/buildinfo.h"
#include "internal/format/format.h"
#include "internal/jsonx/jsonx.h"

namespace mcpbridge {
namespace {

// Marks the errors made by SignIn.
const errs::Error kSignInMark{errs::kSentinel, "sign-in sentence"};
// Ends the reading of a body early on purpose.
const errs::Error kStop{errs::kSentinel, "stop reading"};

constexpr std::string_view kTooLarge =
    "This message is larger than 32 MB, so it was not sent to your organization's MCP gateway.";
constexpr std::string_view kDropped =
    "The connection to your organization's MCP gateway dropped before it answered; try again.";
constexpr std::string_view kAnswerTooLarge =
    "Your organization's MCP gateway answered with more than 32 MB, which Claude Desktop cannot take; "
    "ask for less.";
// Input is read in pieces of 64 KiB.
constexpr size_t kReadPiece = 64 << 10;

bool IsEventStream(const httpc::Headers& h) {
  // Only a prefix is compared, case-insensitively, so parameters such as a charset after the media
  // type still match.
  return format::HasPrefix(format::Lower(h.Get("Content-Type")), "text/event-stream");
}

}  // namespace

errs::Error SignIn(std::string sentence) { return errs::Error::Wrapping(std::move(sentence), {kSignInMark}); }
bool IsSignIn(const errs::Error& e) { return e.Is(kSignInMark); }

std::string redactText(std::string_view text) {
  std::string out;
  size_t from = 0;
  while (true) {
    const size_t q = text.find('?', from);
    if (q == std::string_view::npos) break;
    out.append(text.substr(from, q - from));
    const size_t end = text.find_first_of(" \"", q);
    if (end == std::string_view::npos) return out;
    from = end;
  }
  out.append(text.substr(from));
  return out;
}

std::string redact(const errs::Error& e) { return redactText(e.Text()); }

std::string failText(const errs::Error& e) {
  // Sign-in sentences are shown as written; any other error is redacted and wrapped.
  if (IsSignIn(e)) return e.Text();
  return "Could not reach your organization's MCP gateway: " + redact(e) + ". Try again in a moment.";
}

std::string statusText(int status) {
  if (status == 401 || status == 403) {
    return format::Sprintf(
        "Your organization's MCP gateway did not accept this computer's sign-in. Run %s login, then restart "
        "Claude Desktop.",
        buildinfo::BinaryName());
  }
  return format::Sprintf("Your organization's MCP gateway answered %d; try again in a moment.", status);
}

Bridge::~Bridge() {
  std::unique_lock<std::mutex> lock(poolMu_);
  closing_ = true;
  poolCv_.notify_all();
  // closing_ wakes idle workers so they exit; the destructor returns only once every worker thread
  // has ended, since they hold this.
  poolDone_.wait(lock, [this] { return workers_ == 0; });
}

void Bridge::spawn(std::function<void()> fn) {
  {
    std::unique_lock<std::mutex> lock(poolMu_);
    // A queued task is handed to an idle worker only while idle workers outnumber queued tasks, so
    // each queued task has its own waiting worker.
    if (idle_ > static_cast<int>(work_.size())) {
      work_.push_back(std::move(fn));
      // Woken after the unlock, the worker does not block on the lock at once.
      lock.unlock();
      poolCv_.notify_one();
      return;
    }
    // The worker is counted before its thread exists, so the destructor cannot miss it.
    ++workers_;
  }
  // Held by a shared pointer so the task is still reachable in the catch block if creating the
  // thread throws.
  auto task = std::make_shared<std::function<void()>>(std::move(fn));
  try {
    std::thread([this, task] { worker(std::move(*task)); }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the task runs here rather than not at all.
    {
      std::lock_guard<std::mutex> lock(poolMu_);
      if (--workers_ == 0) poolDone_.notify_all();
    }
    (*task)();
  }
}

void Bridge::worker(std::function<void()> fn) {
  while (true) {
    fn();
    // Releases what the finished task captured before the worker sits idle.
    fn = nullptr;
    std::unique_lock<std::mutex> lock(poolMu_);
    ++idle_;
    // Idle workers wait up to kIdleWorker; queued work is taken even after closing, so no spawned
    // task is dropped.
    poolCv_.wait_for(lock, kIdleWorker, [this] { return closing_ || !work_.empty(); });
    --idle_;
    if (!work_.empty()) {
      fn = std::move(work_.front());
      work_.pop_front();
      continue;
    }
    if (--workers_ == 0) poolDone_.notify_all();
    return;
  }
}

void Bridge::taskStarted() {
  std::lock_guard<std::mutex> lock(wgMu_);
  // Tasks are counted before they are spawned, so waitTasks cannot return between a spawn and its
  // start.
  ++tasks_;
}

void Bridge::taskDone() {
  std::lock_guard<std::mutex> lock(wgMu_);
  if (--tasks_ == 0) wgCv_.notify_all();
}

bool Bridge::waitTasks(std::optional<std::chrono::milliseconds> d) {
  std::unique_lock<std::mutex> lock(wgMu_);
  if (!d) {
    wgCv_.wait(lock, [this] { return tasks_ == 0; });
    return true;
  }
  // With a time limit, returns whether all tasks finished in time; with none, waits until they
  // have.
  return wgCv_.wait_for(lock, *d, [this] { return tasks_ == 0; });
}

void Bridge::logf(const std::string& note) {
  if (Log == nullptr) return;
  std::lock_guard<std::mutex> lock(logMu_);
  *Log << "tolvane mcp-bridge: " << note << "\n";
  Log->flush();
}

void Bridge::write(std::string_view text) {
  auto line = Compact(text);
  if (!line) {
    logf("dropped a message from the server that is not JSON");
    return;
  }
  line->push_back('\n');
  std::lock_guard<std::mutex> lock(outMu_);
  // outMu_ keeps lines written from several workers from interleaving.
  Out->write(line->data(), static_cast<std::streamsize>(line->size()));
  Out->flush();
}

void Bridge::failReq(int code, const std::string& sentence, const Message& m) {
  // Notifications have no id and get no error answer.
  if (!m.IsRequest()) return;
  auto [text, err] = jsonx::Encode(nlohmann::json(sentence));
  if (err) return;
  // The id is inserted as its raw JSON text, so a number stays a number and a string keeps its
  // quotes.
  write(format::Sprintf(R"({"error":{"code":%d,"message":%s},"id":%s,"jsonrpc":"2.0"})", code, text, m.id));
}

void Bridge::noteVersion(std::string_view text) {
  std::string version;
  ForMembers(text, [&](const std::string& name, std::string_view raw) {
    if (name != "result") return;
    ForMembers(raw, [&](const std::string& n, std::string_view v) {
      // Only a string protocolVersion inside result is taken; it goes into the
      // MCP-Protocol-Version header of later requests.
      if (n == "protocolVersion" && !v.empty() && v[0] == '"') version = StringValue(v);
    });
  });
  if (version.empty()) return;
  std::lock_guard<std::mutex> lock(mu_);
  version_ = version;
}

bool Bridge::initialized() {
  std::lock_guard<std::mutex> lock(mu_);
  return initReq_.has_value() && !session_.empty();
}

errs::Result<httpc::Request> Bridge::newRequest(const ctx::Context& c, const std::string& method,
                                                const std::string* body, bool force, uint64_t* gen) {
  auto [token, err] = Token(c, force);
  if (err) return err;
  httpc::Request req;
  req.method = method;
  req.url = URL;
  req.follow_redirects = false;
  if (body != nullptr) {
    // The line goes out from where it lies, without another copy.
    auto sent = std::make_shared<size_t>(0);
    req.body_size = static_cast<int64_t>(body->size());
    req.body_source = [body, sent](char* buf, size_t n) -> errs::Result<size_t> {
      const size_t k = std::min(n, body->size() - *sent);
      std::memcpy(buf, body->data() + *sent, k);
      *sent += k;
      return k;
    };
  }
  // A custom header name carries the bare token; only Authorization gets the Bearer prefix.
  if (Header == "Authorization") {
    req.headers.Set("Authorization", "Bearer " + token);
  } else {
    req.headers.Set(Header, token);
  }
  if (body != nullptr) req.headers.Set("Content-Type", "application/json");
  req.headers.Set("Accept", "application/json, text/event-stream");
  std::lock_guard<std::mutex> lock(mu_);
  if (ClientUA && !client_.empty()) {
    req.headers.Set("User-Agent", std::string(format::Trim(client_ + " " + UA)));
  } else if (!UA.empty()) {
    req.headers.Set("User-Agent", UA);
  }
  *gen = gen_;
  if (!session_.empty()) req.headers.Set("Mcp-Session-Id", session_);
  if (!version_.empty()) req.headers.Set("MCP-Protocol-Version", version_);
  return req;
}

errs::Result<Bridge::Reply> Bridge::send(const ctx::Context& c, const std::string& method,
                                         const std::string* body, const Overrides& overrides,
                                         const Sink& sink) {
  // The second attempt forces a fresh token, and happens only after a 401 on the first.
  for (int attempt = 0; attempt < 2; ++attempt) {
    Reply r;
    auto [req, err] = newRequest(c, method, body, attempt == 1, &r.gen);
    if (err) return err;
    for (const auto& [name, values] : overrides) {
      req.headers.Del(name);
      for (const auto& v : values) req.headers.Add(name, v);
    }
    bool head_seen = false;
    size_t drained = 0;
    std::unique_ptr<EventReader> events;
    httpc::StreamHandler h;
    h.finish_within = kFinishWait;
    h.on_head = [&](const httpc::Response& head) {
      head_seen = true;
      r.status = head.status;
      r.headers = head.headers;
      // A 401 on the first attempt is drained rather than passed to the sink, since the answer
      // will come from the retry.
      r.mode = attempt == 0 && head.status == 401 ? Mode::kDrain : sink.choose(head);
      if (r.mode == Mode::kEvents) events = std::make_unique<EventReader>(sink.on_event);
      return true;
    };
    h.on_chunk = [&](std::string_view chunk) -> errs::Error {
      switch (r.mode) {
        case Mode::kDrain:
          drained += chunk.size();
          return drained >= kDrainLimit ? kStop : errs::Error();
        case Mode::kJSON:
          // Keeps exactly the first kMaxAnswer bytes, marks the answer too large, and stops
          // reading.
          if (r.body.size() + chunk.size() > kMaxAnswer) {
            r.body.append(chunk.substr(0, kMaxAnswer - r.body.size()));
            r.too_large = true;
            return kStop;
          }
          r.body.append(chunk);
          return {};
        case Mode::kEvents:
          return events->Feed(chunk) ? errs::Error() : kStop;
      }
      return {};
    };
    auto [resp, herr] = HTTP.DoStream(c, req, h);
    // Without a head callback, status 0 means nothing answered; otherwise the status and headers
    // come from the final response.
    if (!head_seen) {
      if (resp.status == 0) return herr ? herr : errs::Error::New("no answer");
      r.status = resp.status;
      r.headers = resp.headers;
    }
    // kStop is this code's own early end, not a failure.
    if (herr && !herr.Is(kStop)) r.body_err = herr;
    // Delivers any event still buffered, unless the context was cancelled.
    if (events && !c.Done()) events->Finish();
    if (attempt == 0 && r.status == 401) continue;
    return r;
  }
  return errs::Error::New("unreachable");
}

namespace {

// The callback that relays an answer stream's events to the client.
struct Relay {
  // Set once the answer to the request was relayed; last_id is the newest event id seen, used for
  // resuming.
  bool answered = false;
  std::string last_id;
};

}  // namespace

void Bridge::post(const ctx::Context& c, const std::string& line, bool retry, const Message& m) {
  const bool initialize = m.method == "initialize";
  bool lost = false;
  Relay relay;
  Sink sink;
  sink.choose = [&](const httpc::Response& head) {
    // A 404 for an established session means the gateway lost it; initialize and the repost after
    // a new session never take this path.
    if (head.status == 404 && retry && !initialize && initialized()) {
      lost = true;
      return Mode::kDrain;
    }
    if (head.status >= 300 || head.status == 202) return Mode::kDrain;
    return IsEventStream(head.headers) ? Mode::kEvents : Mode::kJSON;
  };
  sink.on_event = relayer(c, m, &relay.answered, &relay.last_id);
  // initialize starts a session: it never carries the old one's id.
  static const Overrides kInitializeOverride = {{"Mcp-Session-Id", {}}};
  auto [r, err] = send(c, "POST", &line, initialize ? kInitializeOverride : Overrides{}, sink);
  if (err) {
    // A cancelled request gets no answer.
    if (c.Done()) return;
    logf("could not reach the MCP gateway: " + redact(err));
    failReq(-32000, failText(err), m);
    return;
  }
  if (lost) {
    if (auto rerr = reinit(c, r.gen)) {
      logf("could not open a new session: " + redact(rerr));
      failReq(-32000, failText(rerr), m);
      return;
    }
    // Reposted once with retry off, so a second 404 is reported as an error rather than looping.
    post(c, line, false, m);
    return;
  }
  if (initialize && r.status < 300) {
    // The session id is taken only from a successful initialize answer.
    if (std::string sid = r.headers.Get("Mcp-Session-Id"); !sid.empty()) {
      std::lock_guard<std::mutex> lock(mu_);
      session_ = sid;
    }
  }
  // 202 means accepted with no body.
  if (r.status == 202) return;
  if (r.status >= 300) {
    logf(format::Sprintf("the MCP gateway answered %d", r.status));
    failReq(-32000, statusText(r.status), m);
    return;
  }
  if (r.mode == Mode::kEvents) {
    // An unanswered request may still get its answer by resuming from the last event id; otherwise
    // it gets kDropped.
    if (relay.answered || !m.IsRequest() || c.Done()) return;
    if (!relay.last_id.empty() && resume(c, relay.last_id, m)) return;
    failReq(-32000, std::string(kDropped), m);
    return;
  }
  if (r.body_err) {
    if (!c.Done()) failReq(-32000, failText(r.body_err), m);
    return;
  }
  if (r.too_large) {
    failReq(-32000, std::string(kAnswerTooLarge), m);
    return;
  }
  if (format::Trim(r.body).empty()) return;
  // The version is taken from initialize answers only.
  if (initialize) noteVersion(r.body);
  write(r.body);
}

EventReader::OnEvent Bridge::relayer(const ctx::Context& c, const Message& m, bool* answered,
                                     std::string* last_id) {
  // m is captured by reference, so it must outlive the callback; post and resume use it only while
  // their m is alive.
  return [this, c, &m, answered, last_id](const std::string& id, const std::string& data,
                                          std::chrono::milliseconds) {
    if (c.Done()) return false;
    if (!id.empty()) *last_id = id;
    std::string_view d = format::Trim(data);
    // Blank event data is skipped.
    if (d.empty()) return true;
    if (m.method == "initialize") noteVersion(d);
    write(d);
    // Returning false ends the stream once the request's answer has been written.
    if (IsAnswerTo(d, m.id)) {
      *answered = true;
      return false;
    }
    return !c.Done();
  };
}

bool Bridge::resume(const ctx::Context& c, const std::string& last_id, const Message& m) {
  Relay relay;
  Sink sink;
  sink.choose = [](const httpc::Response& head) {
    // Only a 200 event stream counts as a resumed stream; any other answer is drained.
    return head.status == 200 && IsEventStream(head.headers) ? Mode::kEvents : Mode::kDrain;
  };
  sink.on_event = relayer(c, m, &relay.answered, &relay.last_id);
  auto [r, err] = send(c, "GET", nullptr, {{"Last-Event-Id", {last_id}}}, sink);
  if (err || r.mode != Mode::kEvents) return false;
  return relay.answered;
}

void Bridge::endSession() {
  // Uses its own short-lived context, since Run cancels root after this.
  auto [c, cancel] = ctx::Context::Background().WithTimeout(kDeleteTimeout);
  ctx::CancelAtEnd at_end{cancel};
  Sink sink;
  sink.choose = [](const httpc::Response&) { return Mode::kDrain; };
  errs::Ignore(send(c, "DELETE", nullptr, {}, sink));
}

void Bridge::handle(const ctx::Context& c, std::string text) {
  // Shared so the spawned tasks use the same line without copying it.
  auto line = std::make_shared<const std::string>(std::move(text));
  auto decoded = Decode(*line);
  if (!decoded) {
    logf("skipped a line that is not a JSON-RPC message");
    return;
  }
  Message m = *decoded;
  if (m.method == "initialize" && m.IsRequest()) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Stored before the post, so the request already carries this client's token in its
      // User-Agent.
      initReq_ = *line;
      client_ = ClientToken(m.params);
    }
    // initialize runs inline, so later lines are handled only after its session id is known.
    post(c, *line, true, m);
    return;
  }
  if (m.method == "notifications/initialized") {
    post(c, *line, true, m);
    {
      std::lock_guard<std::mutex> lock(mu_);
      // ready_ is set and the event stream opened only after the initialized notification has been
      // sent.
      ready_ = true;
    }
    startGet(c);
    return;
  }
  if (m.IsRequest()) {
    // Plain names: lambdas cannot capture structured bindings everywhere.
    auto made = c.WithCancel();
    ctx::Context child = made.first;
    ctx::CancelFunc cancel = made.second;
    std::string key = IDKey(m.id);
    {
      std::lock_guard<std::mutex> lock(mu_);
      running_[key] = cancel;
    }
    taskStarted();
    spawn([this, child, cancel, key, line, m] {
      post(child, *line, true, m);
      {
        std::lock_guard<std::mutex> lock(mu_);
        running_.erase(key);
      }
      // Removed from running_ first, so a late cancel notification cannot find it; cancel() then
      // frees the child context.
      cancel();
      taskDone();
    });
    return;
  }
  taskStarted();
  spawn([this, c, line, m] {
    post(c, *line, true, m);
    if (m.method == "notifications/cancelled") {
      std::string request_id;
      ForMembers(m.params, [&](const std::string& name, std::string_view raw) {
        if (name == "requestId") request_id = std::string(raw);
      });
      if (!request_id.empty()) {
        ctx::CancelFunc stop;
        {
          std::lock_guard<std::mutex> lock(mu_);
          // The raw requestId goes through IDKey, matching how the request was stored, so number
          // and string ids look it up the same way.
          auto it = running_.find(IDKey(request_id));
          if (it != running_.end()) stop = it->second;
        }
        if (stop) stop();
      }
    }
    taskDone();
  });
}

errs::Error Bridge::Run(const ctx::Context& c) {
  if (Header.empty()) Header = "Authorization";
  if (!Sleep) Sleep = [](const ctx::Context& sc, std::chrono::milliseconds d) { return sc.Sleep(d); };
  auto made = c.WithCancel();
  const ctx::Context root = made.first;
  const ctx::CancelFunc cancel = made.second;
  {
    std::lock_guard<std::mutex> lock(mu_);
    root_ = root;
  }
  LineSplitter lines;
  const LineSplitter::Receiver on_line = [&](std::string&& line, bool too_long) {
    if (too_long) {
      // An oversized line is answered only if its id can be read from the start of it; it is never
      // forwarded.
      if (auto id = LeadingID(line)) {
        Message m;
        m.id = *id;
        m.method = "?";
        failReq(-32600, std::string(kTooLarge), m);
      }
      return true;
    }
    if (!format::Trim(line).empty()) handle(root, std::move(line));
    return true;
  };
  errs::Error read_err;
  while (true) {
    auto [piece, err] = In->Read(root, kReadPiece);
    if (err) {
      read_err = err;
      break;
    }
    // An empty piece means end of input.
    if (piece.empty()) break;
    lines.Feed(piece, on_line);
  }
  // Hands over a last line that had no line feed.
  lines.Finish(on_line);

  bool had_session = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Stops the event stream and notes whether a session exists, under the lock that guards both.
    if (getStop_) getStop_();
    had_session = !session_.empty();
  }
  // Gives running tasks kEndWait to finish before the session is ended.
  waitTasks(std::chrono::duration_cast<std::chrono::milliseconds>(kEndWait));
  if (had_session) endSession();
  cancel();
  // Whatever still runs ends at once now, without writing; none may
  // outlive the bridge.
  waitTasks(std::nullopt);
  // Only a read error is returned; end of input returns no error.
  return read_err;
}

}  // namespace mcpbridge
