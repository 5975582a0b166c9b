// Splitting standard input into command lines.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace input {

// The longest line kept. A longer line is answered as unreadable without
// being held in memory: no command needs anywhere near this much, and an
// endless line must not exhaust the memory.
inline constexpr size_t kMaxLine = 8u << 20;

// Reads lines from a file descriptor. A line ends at a line feed; the line
// feed, and a carriage return just before it, are not part of the line. A
// last line without a line feed is still a line.
class LineReader {
 public:
  explicit LineReader(int fd, size_t maxLine = kMaxLine) : fd_(fd), maxLine_(maxLine) {}

  // The next line; false at the end of input (or when reading fails).
  // tooLong is set for a line longer than the cap; its text is then empty.
  bool next(std::string& line, bool& tooLong);

 private:
  bool fill();

  int fd_;
  size_t maxLine_;
  std::vector<char> buf_ = std::vector<char>(64 * 1024);
  size_t pos_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
};

}  // namespace input
