// A JSON-RPC 2.0 connection over a pair of byte streams, one JSON object
// per line, on which both ends send requests, answers and notifications.
// The editor agent runs one on standard input and output. The connection
// knows no method names: one handler receives every request and
// notification; Call and Notify go the other way.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/ctx/ctx.h"
#include "internal/errs/errs.h"
#include "internal/format/format.h"
#include "internal/osfs/input.h"

namespace acp {

// The longest line read; a longer one ends Serve with a read error.
inline constexpr size_t kMaxLine = 64 << 20;

// The error object of an answer. As an errs::Error (Err()) its text is
// Message, and a handler error that is or wraps one chooses the answer's
// code, message and data.
struct Error {
  int64_t Code = 0;
  std::string Message;
  std::optional<nlohmann::json> Data;  // "data", left out when absent

  errs::Error Err() const { return errs::Error::WithValue(Message, *this); }
};

// An Error with a formatted message, as an errs::Error.
template <class... A>
errs::Error Errorf(int64_t code, format::FormatString<std::type_identity_t<A>...> fmt, const A&... args) {
  return Error{code, format::Sprintf(fmt, args...), std::nullopt}.Err();
}

inline const errs::Error errClosed{errs::kSentinel, "the editor closed the connection"};

// (context, method, params as raw JSON text, empty when absent) -> result.
// A result that was never set is answered as null.
using Handler = std::function<errs::Result<nlohmann::ordered_json>(
    const ctx::Context&, const std::string& method, const std::string& params)>;

// One wire message. Raw members hold JSON text exactly as sent, empty when
// absent; members are written in this order.
struct message {
  std::string ID;
  std::string Method;
  std::string Params;
  std::string Result;
  std::optional<Error> Err;
};

// Reads one line as a message; false when it is not a JSON object of that
// shape (member types included).
bool decodeMessage(const std::string& line, message& m);
// The compact line of a message, without its line feed.
std::string encodeMessage(const message& m);

class Conn {
 public:
  Conn(std::shared_ptr<osfs::Input> in, std::ostream& out, Handler handler);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Reads and dispatches until the input ends (no error) or reading fails
  // (that error; a line over kMaxLine is one). Returns only after every
  // handler task has finished; pending calls then fail with errClosed.
  errs::Error Serve(const ctx::Context& c);
  // Sends a request and waits for its answer; `result`, when given,
  // receives the answer's result. An answer's error comes back as an
  // Error (As<acp::Error>()).
  errs::Error Call(const ctx::Context& c, const std::string& method, const nlohmann::ordered_json& params,
                   nlohmann::json* result = nullptr);
  // Sends a notification; one whose params cannot be encoded is dropped.
  void Notify(const std::string& method, const nlohmann::ordered_json& params);

  // How a handler task is started (a thread of its own); tests replace it
  // with one that fails. It throws std::system_error when it cannot start.
  using TaskStarter = std::function<void(std::function<void()>)>;
  void SetTaskStarter(TaskStarter s) { start_ = std::move(s); }

 private:
  struct Slot;
  void write(const message& m);
  void dispatch(const ctx::Context& c, message m);
  void answer(const message& request, errs::Result<nlohmann::ordered_json> r);

  std::shared_ptr<osfs::Input> in_;
  std::ostream& out_;
  Handler handler_;
  TaskStarter start_;
  std::mutex wmu_;
  std::mutex mu_;
  uint64_t next_ = 0;
  std::map<std::string, std::shared_ptr<Slot>> pending_;
  bool closed_ = false;
  // Running handler tasks, waited for by Serve.
  std::mutex tasks_mu_;
  std::condition_variable tasks_cv_;
  int tasks_ = 0;
};

}  // namespace acp
