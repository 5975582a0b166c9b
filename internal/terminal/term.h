// The terminal writer of the cloud session and the renderer that turns a
// turn's events into terminal output.
#pragma once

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
