/*
 * Reads the conversation event stream in server-sent-events form and follows it until the turn
 * ends. EventParser::Line takes one line at a time, gathering id: and data: lines until a blank
 * line, then turns the gathered data into an Event. followOnce makes one streaming GET, feeds each
 * line to the parser and each finished event to the handler, and records the newest id handled.
 * Follow calls followOnce in a loop, resuming from that id with a growing wait, until the turn
 * finishes, the context ends or an error comes that waiting cannot cure.
 */
#include <nlohmann/json.hpp>

#include "internal/buildinfo/buildinfo.h"
#include "internal/auth/auth.h"
#include "internal/cloud/cloud.h"
#include "internal/format/format.h"
#include "internal/jsonx/jsonx.h"
#include "internal/store/store.h"

namespace cloud {
namespace {

// Line mode caps the longest single line at 16 MiB (16 << 20 bytes).
constexpr size_t kLineCap = 16 << 20;

bool hasControl(std::string_view s) {
  for (unsigned char ch : s) {
    // Bytes 0 to 31 and DEL count as control; bytes of 128 and up pass, so UTF-8 ids are kept.
    if (ch < 32 || ch == 127) return true;
  }
  return false;
}

errs::Error unreadable(const errs::Error& cause) {
  return errs::Errorf("the cloud sent an event this version of %s cannot read (%v); run %s update",
                      std::string(buildinfo::BinaryName()), cause, std::string(buildinfo::BinaryName()));
}

}  // namespace

errs::Result<std::optional<Event>> EventParser::Line(std::string_view line) {
  if (line.empty()) {
    // The buffers are moved out and then cleared, since a moved-from string need not be empty;
    // each event thus starts with no id and no data.
    std::string data = std::move(data_);
    std::string id = std::move(id_);
    data_.clear();
    id_.clear();
    // A blank line with no data lines before it yields nothing, and any id gathered with it is
    // dropped.
    if (data.empty()) return std::optional<Event>();
    auto [doc, perr] = jsonx::Parse(data);
    if (perr) return unreadable(perr);
    if (!doc.is_object()) return unreadable(errs::Error::New("the event is not a JSON object"));
    Event e;
    e.ID = std::move(id);
    // A missing or null type leaves Type empty; only a type that is present and not a string is
    // refused.
    if (auto it = doc.find("type"); it != doc.end() && !it->is_null()) {
      if (!it->is_string()) return unreadable(errs::Error::New("the event's type is not a string"));
      e.Type = it->get<std::string>();
    }
    // The data value is encoded back to JSON text, so an object, a string or a number all reach
    // the handler as raw JSON.
    if (auto it = doc.find("data"); it != doc.end()) {
      auto [raw, rerr] = jsonx::Encode(*it);
      if (rerr) return unreadable(rerr);
      e.Data = std::move(raw);
    }
    return std::optional<Event>(std::move(e));
  }
  // Other fields, such as event: or comment lines, fall through to the last return and are
  // ignored.
  if (format::HasPrefix(line, "id:")) {
    std::string_view id = format::Trim(line.substr(3));
    // An id with control bytes could never go back as Last-Event-ID (the
    // HTTP layer refuses such header values), so every resume would fail.
    if (!hasControl(id)) id_ = std::string(id);
    return std::optional<Event>();
  }
  if (format::HasPrefix(line, "data:")) {
    std::string_view rest = line.substr(5);
    // Only one space after the colon is dropped, so "data:  x" keeps " x"; several data lines are
    // joined with a line feed.
    if (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    if (!data_.empty()) data_.push_back('\n');
    data_.append(rest);
  }
  return std::optional<Event>();
}

errs::Error Client::followOnce(const ctx::Context& c, const std::string& path, std::string& last,
                               const EventHandler& handler, bool& finished, bool& fatal) const {
  EventParser parser;
  errs::Error stop;  // an error that ends Follow, not just this attempt
  httpc::StreamHandler stream;
  stream.on_line = [&](std::string_view line) {
    auto [event, err] = parser.Line(line);
    if (err) {
      stop = err;
      return false;
    }
    if (!event) return true;
    if (auto herr = handler ? handler(*event) : errs::Error()) {
      stop = herr;
      return false;
    }
    // The id is taken only after the handler accepted the event, so a resume asks from the newest
    // event actually handled.
    if (!event->ID.empty()) last = event->ID;
    // Either finishing type ends this attempt and, through finished, all of Follow; returning
    // false stops the stream.
    if (event->Type == "turn_finished" || event->Type == "task_finished") {
      finished = true;
      return false;
    }
    return true;
  };
  httpc::Headers extra = {{"Accept", "text/event-stream"}};
  if (!last.empty()) extra.Set("Last-Event-ID", last);
  BodySource limits = [](httpc::Request& req) {
    // In line mode the limit is the longest line.
    req.max_body = kLineCap;
  };
  auto [resp, err] = send(c, Stream, "GET", path, {}, limits, true, extra, &stream);
  // A parser or handler error wins over whatever send reported, and marks the failure fatal so
  // Follow does not retry it.
  if (stop) {
    fatal = true;
    return stop;
  }
  // A finishing event counts as success whatever send returned after the stream was stopped.
  if (finished) return {};
  if (err) return err;
  if (resp.status != 200) return refusal(resp);
  // The body ended before the finishing event: a cut.
  return httpc::ErrUnexpectedEOF;
}

errs::Result<std::string> Client::Follow(const ctx::Context& c, const std::string& conversation,
                                         const std::string& start, const EventHandler& handler,
                                         const RetryHandler& on_retry) const {
  // Every return carries last, the newest id handled, so a caller can resume from it.
  std::string last = start;
  auto [id, serr] = segment(conversation);
  if (serr) return errs::Result<std::string>(last, serr);
  const std::string path = "/quorlin/cloud/conversations/" + id + "/events";
  // Waits run 1, 2, 4, 8, then 16 seconds and stay there: doubling stops once the delay is 15
  // seconds or more.
  std::chrono::milliseconds delay(1000);
  while (true) {
    bool finished = false;
    bool fatal = false;
    errs::Error err = followOnce(c, path, last, handler, finished, fatal);
    if (finished && !err) return last;
    // A cancelled context reports its own error, ahead of a fatal one from the attempt.
    if (c.Done()) return errs::Result<std::string>(last, c.Err());
    if (fatal) return errs::Result<std::string>(last, err);
    // Refusals are final except 502, 503 and 504, which are retried as passing gateway trouble;
    // errors that are not refusals, such as network ones, also go on to a retry.
    if (const Refused* r = AsRefused(err); r != nullptr && (r->Status < 502 || r->Status > 504)) {
      return errs::Result<std::string>(last, err);
    }
    // A sign-in that is gone for good does not come back by waiting.
    if (err.Is(store::ErrNotSignedIn) || err.Is(auth::ErrSignedOut)) return errs::Result<std::string>(last, err);
    if (on_retry) on_retry(err);
    // The Sleep hook, when set, replaces the context's own sleep.
    if (Sleep) {
      Sleep(delay);
    } else {
      c.Sleep(delay);
    }
    if (c.Done()) return errs::Result<std::string>(last, c.Err());
    if (delay < std::chrono::seconds(15)) delay *= 2;
  }
}

}  // namespace cloud
