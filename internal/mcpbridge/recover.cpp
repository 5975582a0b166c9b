// Re-opening a session the gateway dropped, and the gateway's own event
// stream (GET).
#include <map>
#include <thread>

#include "internal/format/format.h"
#include "internal/jsonx/jsonx.h"
#include "internal/mcpbridge/bridge.h"

namespace mcpbridge {
namespace {

// Backoff for the GET stream in getLoop. It starts at kFirstWait and doubles after each attempt
// that ends, and it stops doubling once it is no longer below kLongWait: 2s, 4s, 8s, 16s, 32s,
// then 64s, where it stays. A 200 head resets it, and a server retry value replaces it.
constexpr std::chrono::milliseconds kFirstWait{2000};
constexpr std::chrono::milliseconds kLongWait{60000};

// Lower-cased and matched as a prefix, so "Text/Event-Stream; charset=utf-8" also counts as an
// event stream.
bool EventStream(const httpc::Headers& h) {
  return format::HasPrefix(format::Lower(h.Get("Content-Type")), "text/event-stream");
}

// The remembered initialize request under another id, members sorted.
errs::Result<std::string> WithID(const std::string& request, const std::string& id) {
  // The map keeps one entry per member name (the last one wins) and orders members by name. Each
  // value is compacted; a value that Compact refuses is kept as written.
  std::map<std::string, std::string> members;
  bool ok = ForMembers(request, [&](const std::string& name, std::string_view raw) {
    members[name] = Compact(raw).value_or(std::string(raw));
  });
  if (!ok) return errs::Error::New("the remembered initialize request is not a JSON object");
  // Replaces the remembered id, or adds one if there was none. `id` is already JSON text, quotes
  // included.
  members["id"] = id;
  std::string out = "{";
  for (const auto& [name, raw] : members) {
    if (out.size() > 1) out += ',';
    // Names are written back from their decoded form, so an escaped name comes out in jsonx's
    // encoding.
    auto [key, err] = jsonx::Encode(nlohmann::json(name));
    if (err) return err;
    out += key + ":" + raw;
  }
  out += "}";
  return out;
}

}  // namespace

errs::Error Bridge::reinit(const ctx::Context& c, uint64_t generation) {
  // Only one re-initialization runs at a time. A caller that waited here finds gen_ advanced and
  // returns at once.
  std::lock_guard<std::mutex> turn(reinitMu_);
  std::optional<std::string> request;
  std::string id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Another re-initialization replaced the session since the failing
    // request was built: it only needs sending again.
    if (generation != gen_) return {};
    request = initReq_;
    // A fresh quoted string id for each attempt, taken from nextID_ under mu_, so IsAnswerTo can
    // pick this answer out of the stream.
    id = format::Sprintf("\"tolvane-bridge-reinit-%d\"", ++nextID_);
    // Cancels the running GET loop and clears getStop_, which lets startGet below start a new loop
    // for the new session.
    if (getStop_) {
      getStop_();
      getStop_ = nullptr;
    }
  }
  if (!request) return errs::Error::New("the session ended before it started");
  auto [body, werr] = WithID(*request, id);
  if (werr) return werr;

  std::optional<std::string> answer;
  Sink sink;
  // Error statuses are drained, an event-stream reply is read event by event, and any other reply
  // is read as a JSON body.
  sink.choose = [](const httpc::Response& head) {
    if (head.status >= 300) return Mode::kDrain;
    return EventStream(head.headers) ? Mode::kEvents : Mode::kJSON;
  };
  // Nothing of this stream reaches the client.
  sink.on_event = [&](const std::string&, const std::string& data, std::chrono::milliseconds) {
    std::string_view d = format::Trim(data);
    if (!d.empty() && IsAnswerTo(d, id)) {
      answer = std::string(d);
      return false;
    }
    return !c.Done();
  };
  auto [r, err] = send(c, "POST", &body, {{"Mcp-Session-Id", {}}}, sink);
  if (err) return err;
  if (r.status >= 300) return errs::Error::New(statusText(r.status));
  const std::string session = r.headers.Get("Mcp-Session-Id");
  // If no matching event came, the text is empty and Decode fails, so the gateway counts as having
  // refused.
  const std::string text = r.mode == Mode::kEvents ? answer.value_or("") : r.body;
  auto m = Decode(text);
  // A reply with no result, such as an error answer, is treated as a refusal.
  if (!m || m->result.empty()) return errs::Error::New("the MCP gateway did not accept a new session");
  bool ready = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    session_ = session;
    // Bumping gen_ makes callers that still hold the old generation skip re-initializing and
    // simply resend.
    ++gen_;
    ready = ready_;
  }
  noteVersion(text);
  const std::string note = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
  Sink drain;
  drain.choose = [](const httpc::Response&) { return Mode::kDrain; };
  // The outcome of the initialized notification is ignored, because the new session is already
  // installed.
  errs::Ignore(send(c, "POST", &note, {}, drain));
  // The GET stream is restarted under root_ rather than `c`, so it outlives the request that
  // triggered this call. It only restarts if ready_ was set.
  if (ready) {
    ctx::Context root = ctx::Context::Background();
    {
      std::lock_guard<std::mutex> lock(mu_);
      root = root_;
    }
    startGet(root);
  }
  return {};
}

void Bridge::startGet(const ctx::Context& c) {
  std::lock_guard<std::mutex> lock(mu_);
  // At most one loop runs at a time. A set getStop_ means a loop runs, or that an earlier loop
  // ended on a 405.
  if (getStop_) return;
  // Plain names: lambdas cannot capture structured bindings everywhere.
  auto made = c.WithCancel();
  ctx::Context child = made.first;
  ctx::CancelFunc cancel = made.second;
  getStop_ = cancel;
  // Counted before the thread exists, so taskDone can never come first.
  taskStarted();
  spawn([this, child] {
    getLoop(child);
    taskDone();
  });
}

void Bridge::getLoop(const ctx::Context& c) {
  std::chrono::milliseconds wait = kFirstWait;
  std::string last_id;
  while (!c.Done()) {
    Overrides overrides;
    // Asks the gateway to resume after the last event seen.
    if (!last_id.empty()) overrides.push_back({"Last-Event-Id", {last_id}});
    bool lost = false;
    Sink sink;
    sink.choose = [&](const httpc::Response& head) {
      if (head.status == 200) {
        wait = kFirstWait;
        return Mode::kEvents;
      }
      // A 404 after initialization means the gateway dropped the session.
      if (head.status == 404 && initialized()) lost = true;
      return Mode::kDrain;
    };
    sink.on_event = [&](const std::string& id, const std::string& data, std::chrono::milliseconds retry) {
      if (c.Done()) return false;
      if (!id.empty()) last_id = id;
      if (retry.count() > 0) wait = retry;
      std::string_view d = format::Trim(data);
      if (!d.empty()) write(d);
      return !c.Done();
    };
    auto [r, err] = send(c, "GET", nullptr, overrides, sink);
    if (err) {
      if (c.Done()) return;
      logf("the server stream could not open: " + redact(err));
    } else if (r.status == 405) {
      return;  // the gateway offers no stream; getStop stays set
    } else if (lost) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        // Cleared before calling reinit; otherwise reinit would call getStop_, which cancels `c`,
        // the very context its request is sent with.
        getStop_ = nullptr;
      }
      // r.gen is the generation the GET was sent under. If another re-initialization already
      // replaced the session, reinit returns at once.
      if (auto rerr = reinit(c, r.gen)) logf("could not open a new session: " + redact(rerr));
      return;
    } else if (r.status != 200) {
      logf(format::Sprintf("the server stream answered %d", r.status));
    }
    // Sleep returns false when `c` ends during the wait.
    if (!Sleep(c, wait)) return;
    if (wait < kLongWait) wait *= 2;
  }
}

}  // namespace mcpbridge
