// Lines of standard input and of server-sent event streams, cut from the
// pieces they arrive in.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace mcpbridge {

// The longest line taken whole (32 MiB); of a longer one only the first
// kKeptOfLong bytes are kept.
inline constexpr size_t kMaxLine = size_t{32} << 20;
inline constexpr size_t kKeptOfLong = 4096;

// Splits bytes into lines at line feeds, dropping a carriage return before
// one. Every line is a string of its own, handed over to the receiver.
class LineSplitter {
 public:
  // (line, too_long): false stops; the rest is not looked at.
  using Receiver = std::function<bool(std::string&& line, bool too_long)>;

  // False when the receiver said stop (now or earlier).
  bool Feed(std::string_view bytes, const Receiver& r);
  // The end of the bytes: a last line without a line feed is still a line.
  void Finish(const Receiver& r);

 private:
  bool Emit(const Receiver& r);

  std::string line_;
  bool long_ = false;  // past kMaxLine: line_ holds the first kKeptOfLong bytes
  bool stopped_ = false;
};

// The server-sent event parser: `on_event`(id, data, retry) gets each event
// with data lines or an id and returns whether to go on. A line past
// kMaxLine ends the stream after its first kKeptOfLong bytes were taken.
// Event ids holding control characters are dropped, since they could never
// be sent back as Last-Event-Id.
class EventReader {
 public:
  using OnEvent = std::function<bool(const std::string& id, const std::string& data,
                                     std::chrono::milliseconds retry)>;
  explicit EventReader(OnEvent on_event) : on_event_(std::move(on_event)) {}

  // False once reading must stop: the receiver said so, or a line was too long.
  bool Feed(std::string_view bytes);
  // End of the stream: the last line, and an event no blank line closed.
  void Finish();

 private:
  bool Line(std::string&& line, bool too_long);
  bool Dispatch();

  OnEvent on_event_;
  LineSplitter lines_;
  LineSplitter::Receiver receiver_ = [this](std::string&& l, bool too_long) {
    return Line(std::move(l), too_long);
  };
  std::string id_;
  std::string data_;
  bool has_data_ = false;
  std::chrono::milliseconds retry_{0};
  bool done_ = false;
};

}  // namespace mcpbridge
