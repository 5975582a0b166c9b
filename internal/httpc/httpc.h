// The HTTP client every network feature uses: libcurl underneath, TLS
// verified against the system trust store, cancellation through ctx.
// Failures of the connection itself read as plain sentences that name the
// host ("gateway.test refused the connection"); other failures read like
// Go's client ("Get \"https://...\": stopped after 10 redirects").
//
// A Client is a cheap copyable handle. Copies share connections, TLS
// sessions and name lookups; each copy keeps its own time limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/errs/errs.h"

namespace httpc {

// The body went past Request::max_body with LimitMode::kError.
inline const errs::Error ErrBodyTooLarge{errs::kSentinel, "http: response body too large"};
// Wrapped into a failure before any answer arrived (the server could not be
// reached, or answered nothing): the error keeps its own text.
inline const errs::Error ErrNoAnswer{errs::kSentinel, "no answer"};
// The connection ended before the whole body arrived; wrapped into "the
// connection to HOST was cut off".
inline const errs::Error ErrUnexpectedEOF{errs::kSentinel, "unexpected EOF"};

// Header fields in order; names compare without regard to case.
class Headers {
 public:
  Headers() = default;
  Headers(std::initializer_list<std::pair<std::string, std::string>> fields) : fields_(fields) {}

  void Add(std::string name, std::string value) {
    fields_.emplace_back(std::move(name), std::move(value));
  }
  // Replaces every field of that name with one.
  void Set(std::string name, std::string value);
  void Del(std::string_view name);
  // The first value of the name, or empty.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;

  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// What to do when the body grows past max_body.
enum class LimitMode {
  kError,  // fail with ErrBodyTooLarge
  kCut,    // keep the first max_body bytes, ignore the rest, set Response::cut
};

// Supplies an upload body piece by piece: fills up to `n` bytes of `buf` and
// returns how many; 0 ends the body. An error aborts the request.
using BodySource = std::function<errs::Result<size_t>(char* buf, size_t n)>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // Used instead of `body` when set; `body_size` is its length when known
  // (otherwise the body goes out chunked).
  BodySource body_source;
  std::optional<int64_t> body_size;
  // Follow redirects (at most 10, only to http and https). When false a
  // redirect answer is returned as the answer.
  bool follow_redirects = true;
  // 0: no limit.
  size_t max_body = 0;
  LimitMode limit_mode = LimitMode::kError;
};

struct Response {
  int status = 0;
  Headers headers;
  std::string body;
  bool cut = false;      // the body was cut at max_body (LimitMode::kCut)
  bool stopped = false;  // a stream's line handler asked to stop
};

// Reception piece by piece: line by line (server-sent events and the
// like) or as byte chunks (downloads written straight to a file).
struct StreamHandler {
  // Called once the final answer's head has arrived. True: hand the body to
  // on_chunk or on_line; false: collect it into Response::body as Do does
  // (for example to read an error answer). Absent: hand it over.
  std::function<bool(const Response& head)> on_head;
  // One line without its "\n" (nor a "\r" before it). False stops reading;
  // the exchange then ends without error and Response::stopped is set.
  std::function<bool(std::string_view line)> on_line;
  // When set, the body comes here in the pieces it arrives in, instead of
  // lines. Request::max_body counts every byte handed over: with kError the
  // piece that would pass it is not handed over and the exchange fails with
  // ErrBodyTooLarge; with kCut the first max_body bytes are handed over and
  // Response::cut is set. An error stops the exchange and comes back as the
  // body's failure (status and headers filled in).
  std::function<errs::Error(std::string_view chunk)> on_chunk;
  // When on_line or on_chunk stops the exchange, the rest of the body is
  // still read and dropped for up to this long (and at most 64 KiB), so that
  // a body about to end leaves its connection for the next request instead
  // of closing it. The handlers are not called again and the outcome is the
  // stop's. Zero: the connection closes at once.
  std::chrono::milliseconds finish_within{0};
};

class Client {
 public:
  // No time limit of its own (streams); the context still applies.
  Client();
  // `timeout` covers each whole exchange, from connecting to the body's last
  // byte; zero means none.
  explicit Client(std::chrono::milliseconds timeout);

  std::chrono::milliseconds Timeout() const { return timeout_; }
  // A copy that shares connections but has another time limit.
  Client WithTimeout(std::chrono::milliseconds timeout) const;

  // Sends the request and reads the whole answer. A failure of the
  // connection reads as one sentence naming the host, whoever adds words
  // before it:
  //   the name HOST was not found          HOST refused the connection
  //   HOST did not answer within 30 seconds (the client's limit, or the time
  //     the context's deadline left; ctx::DeadlineExceeded is wrapped)
  //   the connection to HOST was cut off   HOST closed the connection without answering
  //   the certificate of HOST is not trusted: ...
  // Other failures before the answer's head read like Go's client errors:
  //   Get "URL": <cause>
  // A failure while reading the body (cut connection, limit, cancellation,
  // "HOST did not finish its answer within ...") comes back with the status
  // and headers filled in and the bare cause as the error, so callers can
  // tell "could not reach" from "could not read".
  errs::Result<Response> Do(const ctx::Context& c, const Request& req) const;

  // Like Do, but hands the body over line by line or chunk by chunk.
  errs::Result<Response> DoStream(const ctx::Context& c, const Request& req,
                                  const StreamHandler& handler) const;

  // Loads libcurl now instead of at the first request; the error is the
  // one a request would fail with.
  errs::Error Load() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  std::chrono::milliseconds timeout_{0};
};

// Form body like Go's url.Values.Encode: fields sorted by name (stable for
// repeated names), names and values query-escaped with space as "+".
std::string EncodeForm(const std::vector<std::pair<std::string, std::string>>& fields);

// The header that carries a gateway access token.
std::pair<std::string, std::string> Bearer(std::string_view token);

// Nil when `status` is one of `ok`; otherwise "%s answered %d" with the
// address and the status.
errs::Error CheckStatus(std::string_view url, int status, std::initializer_list<int> ok = {200});

}  // namespace httpc
