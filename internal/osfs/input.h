// Input read so that a context can end the wait: standard input of the MCP
// bridge and the editor agent stays open for hours, and a signal or a lost
// peer must still stop the read at once.
#pragma once

#include <istream>
#include <memory>
#include <mutex>
#include <optional>
#include <streambuf>
#include <string>

#include "internal/ctx/ctx.h"
#include "internal/errs/errs.h"

namespace osfs {

// A line longer than ReadLine's `max`.
inline const errs::Error ErrLineTooLong{errs::kSentinel, "line too long"};

class Input {
 public:
  // Reads `fd`, which stays the caller's (not closed).
  explicit Input(int fd);
  ~Input();
  // Hands out `text`, then end of input (tests).
  static std::shared_ptr<Input> FromText(std::string text);
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;

  // The next line without its "\n"; nullopt at end of input (a last line
  // without "\n" is still a line). The error is the context's when it ends
  // first, a read error, or ErrLineTooLong past `max` bytes (max > 0).
  errs::Result<std::optional<std::string>> ReadLine(const ctx::Context& c, size_t max = 0);
  // Everything up to end of input; more than `limit` bytes (limit > 0) is
  // an error.
  errs::Result<std::string> ReadAll(const ctx::Context& c, size_t limit = 0);
  // What is ready, up to `n` bytes, waiting for at least one; empty at end
  // of input.
  errs::Result<std::string> Read(const ctx::Context& c, size_t n);

  // The same input as a std::istream whose reads end (as end of input) when
  // `c` is done; the caller tells the two apart with c.Done(). One stream
  // per Input: a later call rebinds it to its context. Bytes the stream has
  // buffered are not seen by the calls above: use one or the other.
  std::istream& Stream(const ctx::Context& c);

 private:
  class Buf;
  // Fills buf_ with what is ready; false at end of input.
  errs::Result<bool> Fill(const ctx::Context& c);

  int fd_ = -1;
  std::mutex mu_;
  std::string buf_;  // read but not handed out
  bool eof_ = false;
  std::unique_ptr<Buf> sbuf_;
  std::unique_ptr<std::istream> stream_;
};

}  // namespace osfs
