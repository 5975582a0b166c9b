// Cancellation and deadlines handed down to network calls and waits.
// A Context is a cheap shared handle; a derived one is done when it is
// cancelled, when its deadline passes, or when its parent is done.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "internal/errs/errs.h"

namespace ctx {

using Clock = std::chrono::steady_clock;

inline const errs::Error Canceled{errs::kSentinel, "context canceled"};
inline const errs::Error DeadlineExceeded{errs::kSentinel, "context deadline exceeded"};

class Context;
using CancelFunc = std::function<void()>;

// Calls the cancel function of a derived context when the scope ends:
//   auto [c, cancel] = parent.WithTimeout(d);
//   ctx::CancelAtEnd at_end{cancel};
struct CancelAtEnd {
  CancelFunc f;
  ~CancelAtEnd() {
    if (f) f();
  }
};

class Context {
 public:
  // A context that is never done.
  static Context Background();

  std::pair<Context, CancelFunc> WithCancel() const;
  std::pair<Context, CancelFunc> WithDeadline(Clock::time_point deadline) const;
  std::pair<Context, CancelFunc> WithTimeout(Clock::duration d) const;

  bool Done() const;
  // Canceled or DeadlineExceeded once done; empty before.
  errs::Error Err() const;
  // The earliest deadline of this context and its parents.
  std::optional<Clock::time_point> Deadline() const;

  // Waits for `d` or until the context is done; true when the whole time passed.
  bool Sleep(Clock::duration d) const;

  // A descriptor that becomes readable once the context is cancelled (by
  // its own cancel or a parent's), so that a wait on other descriptors can
  // end at once: poll it together with them, with a time-out no later than
  // Deadline() (a deadline passing writes nothing by itself). -1 for a
  // context that can never be cancelled. The context owns it: never read,
  // write or close it. Made on first use; a context never waited on costs
  // no descriptor.
  int WakeFd() const;
  // The time-out in milliseconds for a poll that watches WakeFd(): the time
  // left until Deadline() rounded up, at most `cap_ms` (negative: no cap);
  // -1 (wait for ever) when neither applies. A cancellable context whose
  // wake descriptor could not be made gets at most 50, so its waiters still
  // notice a cancellation.
  int PollTimeoutMs(int cap_ms = -1) const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace ctx
