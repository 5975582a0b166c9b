#include "input-helper/escape.h"

#include <condition_variable>
#include <mutex>

namespace input {

EscapeWatch::~EscapeWatch() { stopEscapeTap(); }

void EscapeWatch::stopEscapeTap() {
  if (escapeTap_) {
    escapeTap_->enable(false);
    escapeTap_->invalidate();
  }
  liveTap_ = nullptr;
  if (escapeLoop_.joinable()) {
    escapeTap_->stopLoop();
    escapeLoop_.join();
  }
  escapeTap_.reset();
}

bool EscapeWatch::escapeCallback(const TapEvent& e, int64_t generation) {
  if (e.type == kTapDisabledByTimeout || e.type == kTapDisabledByUserInput) {
    if (KeyTap* tap = liveTap_.load()) tap->enable(true);
    return true;
  }
  bool key = e.type == static_cast<uint32_t>(etype::kKeyDown) || e.type == static_cast<uint32_t>(etype::kKeyUp);
  if (!key || e.keyCode != escapeKeyCode_ || e.userData == ownTag_) return true;
  if (e.type == static_cast<uint32_t>(etype::kKeyDown) && e.autorepeat == 0) {
    Reply line = Reply::object();
    line["event"] = "escape";
    line["generation"] = generation;
    out_.write(line);
  }
  return (e.flags & flag::kCommand) && (e.flags & flag::kAlternate);
}

Reply EscapeWatch::watchEscape(bool on, int64_t generation) {
  if (!on) {
    stopEscapeTap();
    Reply r = Ok();
    r["watching"] = false;
    return r;
  }
  if (escapeTap_ && generation == escapeGeneration_) {
    Reply r = Ok();
    r["watching"] = true;
    return r;
  }
  stopEscapeTap();
  escapeGeneration_ = generation;
  escapeTap_ = d_.makeKeyTap([this, generation](const TapEvent& e) { return escapeCallback(e, generation); });
  if (!escapeTap_) return Fail("escape_tap");
  liveTap_ = escapeTap_.get();

  // The thread enables the tap and signals once it is served, so the reply
  // only goes out with the watch in place.
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  KeyTap* tap = escapeTap_.get();
  escapeLoop_ = std::thread([tap, &mu, &cv, &ready] {
    tap->attachAndRun([&] {
      tap->enable(true);
      std::lock_guard<std::mutex> hold(mu);
      ready = true;
      cv.notify_one();
    });
  });
  std::unique_lock<std::mutex> hold(mu);
  cv.wait(hold, [&] { return ready; });
  Reply r = Ok();
  r["watching"] = true;
  return r;
}

}  // namespace input
