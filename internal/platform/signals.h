// The interrupt signals (SIGINT, SIGTERM, SIGHUP) as something commands can
// wait on. The handler only writes the signal to a pipe; a watcher thread
// hands it on, so receivers run as ordinary code. Nothing is installed until
// the first call below.
#pragma once

#include <cstdint>
#include <functional>

#include "internal/ctx/ctx.h"

namespace platform {

struct SignalEvent {
  int sig = 0;
  // Sent by the terminal to the whole foreground process group (Ctrl-C and
  // the like), so a child in our group has it already.
  bool from_terminal = false;
};

// A receiver's registration: it gets signals while this lives. Move-only.
class SignalSubscription {
 public:
  SignalSubscription() = default;
  explicit SignalSubscription(uint64_t id) : id_(id) {}
  SignalSubscription(SignalSubscription&& o) noexcept : id_(o.id_) { o.id_ = 0; }
  SignalSubscription& operator=(SignalSubscription&& o) noexcept;
  SignalSubscription(const SignalSubscription&) = delete;
  SignalSubscription& operator=(const SignalSubscription&) = delete;
  ~SignalSubscription();

 private:
  uint64_t id_ = 0;
};

// Calls `receiver` on the watcher thread with every interrupt signal that
// arrives while the subscription lives. Receivers are called one at a time
// and must be quick (forward, note); they may not subscribe or unsubscribe.
SignalSubscription OnSignals(std::function<void(const SignalEvent&)> receiver);

// A context cancelled by the first interrupt signal. Once it is cancelled, a
// further signal that no receiver takes ends the program as it would have
// without us.
ctx::Context InterruptContext();

}  // namespace platform
