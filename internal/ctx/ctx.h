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

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace ctx
