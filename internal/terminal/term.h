// The terminal writer of the cloud session and the renderer that turns a
// turn's events into terminal output.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "internal/cloud/cloud.h"
#include "internal/format/format.h"

namespace terminal {

// Everything the session prints on standard output goes through one term,
// under its lock, so that no note splits a write in the middle.
class term {
 public:
  term(std::ostream& out, std::ostream& err, bool color) : out_(out), err_(err), color_(color) {}

  template <class... A>
  void printf(format::FormatString<std::type_identity_t<A>...> fmt, const A&... args) {
    print(format::Sprintf(fmt, args...));
  }
  void print(std::string_view text);
  // A line on standard error (failures), under the same lock.
  void errorLine(std::string_view text);
  // The text between "\33[2m" and "\33[0m" when colour is on.
  std::string dim(std::string_view text) const;
  bool color() const { return color_; }

 private:
  std::ostream& out_;
  std::ostream& err_;
  bool color_;
  std::mutex mu_;
};

// One progress line of a folder transfer. On a terminal it is rewritten in
// place and cleared to the end of the line, so a shorter text leaves
// nothing of a longer one; only a changed text is drawn, at most every
// kRedrawEvery, and end() draws the last one if it was held back. Elsewhere
// (a log, a pipe) it is a line at most every kLogEvery, and the last text
// once more at the end. `now` replaces the steady clock in tests.
class progressLine {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::milliseconds kRedrawEvery{250};
  static constexpr std::chrono::seconds kLogEvery{5};

  progressLine(term& t, bool live, Clock now = nullptr);
  void show(const std::string& text);
  // Ends the line (on a terminal, always with a line end).
  void end();

 private:
  term& t_;
  const bool live_;
  const Clock now_;
  std::mutex mu_;
  std::chrono::steady_clock::time_point next_;
  std::string last_, printed_;
  bool drawn_ = false;
};

// One turn's output: streamed text as it comes, one line per tool step,
// failures, questions, approvals and the session's own notes.
class renderer {
 public:
  explicit renderer(term& t) : t_(t) {}

  // The handler given to Follow; never fails.
  errs::Error event(const cloud::Event& e);
  // A dimmed note under the turn.
  void note(std::string_view text);
  // Closes the turn's output with an empty line.
  void end();
  // 1 when the turn reported a failure.
  int code();

 private:
  void line(std::string_view text);  // with mu_ held

  term& t_;
  std::mutex mu_;
  bool midLine_ = false;
  std::set<std::string> steps_;
  bool failed_ = false;
};

}  // namespace terminal
