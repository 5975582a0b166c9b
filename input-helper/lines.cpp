#include "input-helper/lines.h"

#include <errno.h>
#include <unistd.h>

#include <cstring>

namespace input {

bool LineReader::fill() {
  if (eof_) return false;
  for (;;) {
    ssize_t n = ::read(fd_, buf_.data(), buf_.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    pos_ = 0;
    end_ = static_cast<size_t>(n);
    return true;
  }
}

bool LineReader::next(std::string& line, bool& tooLong) {
  line.clear();
  tooLong = false;
  bool any = false;  // whether this line has begun at all
  for (;;) {
    if (pos_ == end_ && !fill()) break;
    any = true;
    const char* start = buf_.data() + pos_;
    const void* lf = std::memchr(start, '\n', end_ - pos_);
    size_t take = lf ? static_cast<size_t>(static_cast<const char*>(lf) - start) : end_ - pos_;
    if (!tooLong) {
      if (line.size() + take > maxLine_ + 1) {  // +1 leaves room for a final carriage return
        tooLong = true;
        line.clear();
        line.shrink_to_fit();
      } else {
        line.append(start, take);
      }
    }
    pos_ += take;
    if (lf) {
      pos_++;
      if (!tooLong && !line.empty() && line.back() == '\r') line.pop_back();
      if (!tooLong && line.size() > maxLine_) {
        tooLong = true;
        line.clear();
      }
      return true;
    }
  }
  if (!any) return false;
  if (!tooLong && line.size() > maxLine_) {
    tooLong = true;
    line.clear();
  }
  return true;
}

}  // namespace input
