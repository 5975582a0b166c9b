/*
 * Writes a cloud session's terminal output. term serializes every write to its two streams under
 * one mutex and adds dim escapes only when colour is on. progressLine throttles a transfer's
 * progress text, redrawing it in place on a terminal or appending lines elsewhere. renderer maps
 * each event type of a turn to output through term, tracking whether streamed text left the cursor
 * mid-line, which tool-request ids it already printed and whether the turn failed. renderer's
 * public methods take its own mutex before term's, so its private line() relies on the caller
 * already holding renderer's lock.
 */
#include "internal/terminal/term.h"

#include <nlohmann/json.hpp>
#include <ostream>

#include "internal/cloud/text.h"
#include "internal/jsonx/jsonx.h"

namespace terminal {

void term::print(std::string_view text) {
  // Each write is flushed at once, so a streamed chunk or a redrawn progress line with no line end
  // still shows immediately.
  std::lock_guard<std::mutex> lock(mu_);
  out_ << text;
  out_.flush();
}

void term::errorLine(std::string_view text) {
  std::lock_guard<std::mutex> lock(mu_);
  // Standard output is flushed first so that, when both streams reach the same terminal, the error
  // line appears after everything printed before it.
  out_.flush();
  err_ << text << "\n";
  err_.flush();
}

std::string term::dim(std::string_view text) const {
  if (!color_) return std::string(text);
  return "\33[2m" + std::string(text) + "\33[0m";
}

progressLine::progressLine(term& t, bool live, Clock now)
    : t_(t), live_(live), now_(now ? std::move(now) : Clock(&std::chrono::steady_clock::now)) {
  // On a terminal the first show() draws at once; in a log the first line waits until kLogEvery
  // after construction.
  next_ = live_ ? now_() : now_() + kLogEvery;
}

void progressLine::show(const std::string& text) {
  std::lock_guard<std::mutex> lock(mu_);
  // last_ is kept even for texts that are held back, so end() can still draw the final one.
  last_ = text;
  // A transfer reports every chunk; a terminal needs a few redraws a
  // second, and none that shows the same text again.
  if (drawn_ && text == printed_) return;
  const auto now = now_();
  if (now < next_) return;
  if (live_) {
    // Example: "a" drawn at 0 ms sets next_ to 250 ms; "b" at 100 ms is held back; "c" at 260 ms
    // is drawn.
    t_.print("\r" + text + "\33[K");
    drawn_ = true;
    next_ = now + kRedrawEvery;
  } else {
    t_.print(text + "\n");
    next_ = now + kLogEvery;
  }
  printed_ = text;
}

void progressLine::end() {
  std::lock_guard<std::mutex> lock(mu_);
  if (live_) {
    // On a terminal the line end is printed even when nothing was ever shown; the last text is
    // redrawn only if a throttled show() left it undrawn.
    if (!last_.empty() && last_ != printed_) t_.print("\r" + last_ + "\33[K");
    t_.print("\n");
  } else if (!last_.empty() && last_ != printed_) {
    t_.print(last_ + "\n");
  }
}

void renderer::line(std::string_view text) {
  // Streamed chunks may stop mid-line, so a line feed is added first to start the new line at
  // column 0.
  if (midLine_) {
    t_.print("\n");
    midLine_ = false;
  }
  t_.print(std::string(text) + "\n");
}

void renderer::note(std::string_view text) {
  std::lock_guard<std::mutex> lock(mu_);
  line(t_.dim("  " + cloud::Printable(text)));
}

void renderer::end() {
  std::lock_guard<std::mutex> lock(mu_);
  if (midLine_) {
    t_.print("\n");
    midLine_ = false;
  }
  // Example: after the chunk "half", midLine_ adds one line feed and the closing blank line
  // another, giving "half\n\n".
  t_.print("\n");
}

int renderer::code() {
  std::lock_guard<std::mutex> lock(mu_);
  return failed_ ? 1 : 0;
}

errs::Error renderer::event(const cloud::Event& e) {
  std::lock_guard<std::mutex> lock(mu_);
  const std::string& type = e.Type;
  if (type == "chunk") {
    auto [v, err] = jsonx::Parse(e.Data);
    if (err || !v.is_string()) return {};
    const std::string& text = v.get_ref<const std::string&>();
    if (text.empty()) return {};
    t_.print(cloud::Printable(text));
    // Set from the raw text's last character, so a chunk ending in "\n" needs no extra line feed
    // before the next line.
    midLine_ = text.back() != '\n';
  } else if (type == "turn_finished" || type == "task_finished") {
    auto [v, err] = jsonx::Parse(e.Data);
    if (err || !v.is_object()) return {};
    std::string message;
    // A provider error message takes precedence over the status; either marks the turn failed.
    if (auto pe = v.find("provider_error"); pe != v.end() && pe->is_object()) {
      if (auto m = pe->find("message"); m != pe->end() && m->is_string()) message = m->get<std::string>();
    }
    std::string status;
    if (auto s = v.find("status"); s != v.end() && s->is_string()) status = s->get<std::string>();
    if (!message.empty()) {
      // failed_ is never cleared, so a later successful finish event still leaves code() at 1.
      failed_ = true;
      line("  ✗ " + cloud::Printable(message));
    } else if (status == "failed" || status == "error") {
      failed_ = true;
      line("  ✗ The turn did not finish. Send your message again, or open the session in tolvane to see why.");
    }
  } else if (type == "process_update") {
    // cloud::str is given several keys; the first that yields non-empty text is used.
    std::string text = cloud::str(e.Data, {"message", "text"});
    if (!text.empty()) line(t_.dim("  · " + cloud::Printable(text)));
  } else if (type == "tool_call_result") {
    auto [v, err] = jsonx::Parse(e.Data);
    if (err || !v.is_object()) return {};
    auto ie = v.find("is_error");
    // Only a result whose is_error is the boolean true prints anything; a missing or non-boolean
    // field is ignored.
    if (ie == v.end() || !ie->is_boolean() || !ie->get<bool>()) return {};
    std::string name = cloud::str(e.Data, {"reasoning.title"});
    if (name.empty()) {
      if (auto tn = v.find("tool_name"); tn != v.end() && tn->is_string()) name = tn->get<std::string>();
    }
    line(t_.dim("  ✗ " + cloud::Printable(name) + " failed"));
  } else if (type == "tool_call_request") {
    std::string id = cloud::str(e.Data, {"request_id"});
    std::string title = cloud::str(e.Data, {"reasoning.title", "tool_name"});
    // An id is recorded only when a title exists, so an untitled request does not hide a later
    // titled one with the same id; a missing id reads as "" and so prints once.
    if (title.empty() || steps_.count(id) != 0) return {};
    steps_.insert(id);
    line(t_.dim("  ⎿ " + cloud::Printable(title)));
  } else if (type == "ask_user_questions") {
    std::string text = cloud::str(e.Data, {"questions.0.question", "message", "text"});
    if (text.empty()) text = "Claude has a question for you";
    line("  ? " + cloud::Printable(text) + " (answer in your next message)");
  } else if (type == "tool_approval_requested") {
    std::string text = cloud::str(e.Data, {"title", "tool_name", "reason"});
    if (text.empty()) text = "a step of this turn";
    line("  ⏸ Waiting for an approval: " + cloud::Printable(text) +
         ". An approver decides in tolvane; the turn continues on its own.");
  } else if (type == "tool_approval_resolved") {
    line(t_.dim("  ▸ approval answered"));
  }
  // Every branch, malformed data included, returns an empty Error, so the caller never stops on an
  // event.
  return {};
}

}  // namespace terminal
