/*
 * Cuts bytes that arrive in arbitrary pieces into lines, then turns those lines into server-sent
 * events. LineSplitter buffers a partial line across Feed calls and caps its size. EventReader
 * feeds each line to Line, which gathers id, data and retry fields until a blank line dispatches
 * them. Once the receiver or an overlong line says stop, both classes ignore all further input.
 */
#include "internal/mcpbridge/events.h"

#include <charconv>

namespace mcpbridge {

bool LineSplitter::Emit(const Receiver& r) {
  std::string line = std::move(line_);
  line_.clear();
  const bool too_long = long_;
  long_ = false;
  // The carriage return is dropped before the length check, so kMaxLine content plus "\r" still
  // counts as whole.
  if (!too_long && !line.empty() && line.back() == '\r') line.pop_back();
  // This catches a line of exactly kMaxLine+1 bytes with no carriage return, which Feed let
  // through. It is cut to kKeptOfLong bytes and flagged too long.
  if (!too_long && line.size() > kMaxLine) {
    line.resize(kKeptOfLong);
    if (!r(std::move(line), true)) stopped_ = true;
    return !stopped_;
  }
  if (!r(std::move(line), too_long)) stopped_ = true;
  return !stopped_;
}

bool LineSplitter::Feed(std::string_view bytes, const Receiver& r) {
  while (!stopped_ && !bytes.empty()) {
    const size_t nl = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, nl);
    if (!long_) {
      // A carriage return may still come off the end, so one byte more is
      // kept before the line counts as too long.
      if (line_.size() + piece.size() > kMaxLine + 1) {
        // Only the first kKeptOfLong bytes are kept, filled from this piece if the buffer is
        // shorter. Later pieces are skipped until the next line feed.
        if (line_.size() < kKeptOfLong) line_.append(piece.substr(0, kKeptOfLong - line_.size()));
        line_.resize(kKeptOfLong);
        long_ = true;
      } else {
        line_.append(piece);
      }
    }
    // No line feed yet, so the partial line waits in line_ for the next Feed.
    if (nl == std::string_view::npos) return true;
    bytes.remove_prefix(nl + 1);
    if (!Emit(r)) return false;
  }
  return !stopped_;
}

void LineSplitter::Finish(const Receiver& r) {
  // A pending empty line is not emitted, so input that ends in "\n" yields no extra blank line.
  if (stopped_ || (line_.empty() && !long_)) return;
  Emit(r);
}

bool EventReader::Feed(std::string_view bytes) {
  if (done_) return false;
  lines_.Feed(bytes, receiver_);
  return !done_;
}

void EventReader::Finish() {
  if (done_) return;
  lines_.Finish(receiver_);
  // Dispatches an event that no blank line closed, such as a stream ending in "data: last".
  if (!done_) Dispatch();
  done_ = true;
}

bool EventReader::Dispatch() {
  bool go_on = true;
  // An event with neither data nor an id is dropped, together with its retry; "retry: 9\n\n" alone
  // yields nothing.
  if (has_data_ || !id_.empty()) go_on = on_event_(id_, data_, retry_);
  id_.clear();
  data_.clear();
  has_data_ = false;
  retry_ = std::chrono::milliseconds(0);
  return go_on;
}

bool EventReader::Line(std::string&& line, bool too_long) {
  if (line.empty()) {
    if (!Dispatch()) done_ = true;
    return !done_;
  }
  // Lines starting with ':' are comments. A line with no colon is a field name whose value is
  // empty.
  if (line[0] != ':') {
    const size_t colon = line.find(':');
    std::string_view field(line);
    std::string_view value;
    if (colon != std::string::npos) {
      field = std::string_view(line).substr(0, colon);
      value = std::string_view(line).substr(colon + 1);
      // Only one leading space is removed.
      if (!value.empty() && value[0] == ' ') value.remove_prefix(1);
    }
    if (field == "data") {
      if (has_data_) data_ += '\n';
      data_.append(value);
      has_data_ = true;
    } else if (field == "id") {
      bool plain = true;
      // An id with a control byte is ignored, and any id set earlier in the same event stays.
      for (unsigned char c : value) plain = plain && c >= 0x20 && c != 0x7f;
      if (plain) id_ = std::string(value);
    } else if (field == "retry") {
      long long ms = 0;
      auto r = std::from_chars(value.data(), value.data() + value.size(), ms);
      // The whole value must be digits and above zero; a sign, trailing text or an overflow leaves
      // retry_ at 0.
      if (r.ec == std::errc() && r.ptr == value.data() + value.size() && ms > 0) {
        retry_ = std::chrono::milliseconds(ms);
      }
    }
  }
  // The cut line's first kKeptOfLong bytes were still parsed as a field above before the stream
  // ends.
  if (too_long) {
    // The stream cannot be followed past a line that was cut.
    Dispatch();
    done_ = true;
  }
  return !done_;
}

}  // namespace mcpbridge
