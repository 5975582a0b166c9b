// The Escape watch: while it runs, every Escape press that is not the
// program's own is reported as an event line with the watch's generation,
// and Escape is held back from the applications unless Command and Option
// are held with it. The tap runs on a thread of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "input-helper/desktop.h"
#include "input-helper/reply.h"

namespace input {

class EscapeWatch {
 public:
  EscapeWatch(Desktop& d, Output& out, int64_t ownTag, uint16_t escapeKeyCode)
      : d_(d), out_(out), ownTag_(ownTag), escapeKeyCode_(escapeKeyCode) {}
  // Stops a running watch, so its thread ends before the process does.
  ~EscapeWatch();
  EscapeWatch(const EscapeWatch&) = delete;
  EscapeWatch& operator=(const EscapeWatch&) = delete;

  // The op "escape_watch".
  Reply watchEscape(bool on, int64_t generation);
  // Disables and invalidates the tap and stops its thread; the generation
  // stays.
  void stopEscapeTap();

  // What the tap does with one event: write the event line for a press,
  // and whether the event passes on. Exposed for tests.
  bool escapeCallback(const TapEvent& e, int64_t generation);

  int64_t generation() const { return escapeGeneration_; }

 private:
  Desktop& d_;
  Output& out_;
  const int64_t ownTag_;
  const uint16_t escapeKeyCode_;
  std::unique_ptr<KeyTap> escapeTap_;
  // Read by the callback on the watch's thread, to enable the tap again
  // after the system disabled it.
  std::atomic<KeyTap*> liveTap_{nullptr};
  std::thread escapeLoop_;
  int64_t escapeGeneration_ = 0;
};

}  // namespace input
