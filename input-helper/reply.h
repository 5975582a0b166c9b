// Reply dictionaries and the one writer of standard output.
#pragma once

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace input {

// A reply: a JSON object that always has "ok". Keys keep the order in which
// they were added.
using Reply = nlohmann::ordered_json;

Reply Ok();
Reply Fail(std::string_view error);

// The fixed line written in place of a reply that cannot be encoded.
inline constexpr std::string_view kFallbackLine = "{\"ok\":false}\n";

// Compact JSON on one line, with its line feed. A reply that JSON cannot
// carry (a number that is infinite or not a number, text that is not valid
// UTF-8) becomes kFallbackLine.
std::string EncodeLine(const Reply& reply);

// Writes whole lines to a file descriptor, one write per line under one
// lock, so lines written from several threads never cut into each other.
class Output {
 public:
  explicit Output(int fd) : fd_(fd) {}

  // Encodes outside the lock, then writes. False once a write has failed
  // (the other end has gone away); later writes are then skipped.
  bool write(const Reply& reply);
  bool writeLine(std::string_view line);

 private:
  std::mutex outputLock_;
  int fd_;
  bool failed_ = false;
};

}  // namespace input
