#include "input-helper/reply.h"

#include <errno.h>
#include <unistd.h>

#include <cmath>

namespace input {
namespace {

// The system's JSON writer prints a whole double without a fraction (960,
// not 960.0); do the same so replies read alike on every platform. False
// when a number is not finite, which JSON cannot carry.
bool prepareNumbers(Reply& v) {
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d)) return false;
    if (d == std::trunc(d) && std::fabs(d) < 1e15) v = static_cast<int64_t>(d);
  } else if (v.is_structured()) {
    for (auto& e : v) {
      if (!prepareNumbers(e)) return false;
    }
  }
  return true;
}

}  // namespace

Reply Ok() {
  Reply r = Reply::object();
  r["ok"] = true;
  return r;
}

Reply Fail(std::string_view error) {
  Reply r = Reply::object();
  r["ok"] = false;
  r["error"] = error;
  return r;
}

std::string EncodeLine(const Reply& reply) {
  try {
    Reply shown = reply;
    if (!prepareNumbers(shown)) return std::string(kFallbackLine);
    // The strict handler throws on invalid UTF-8 instead of writing it.
    std::string line = shown.dump(-1, ' ', false, Reply::error_handler_t::strict);
    line += '\n';
    return line;
  } catch (...) {
    return std::string(kFallbackLine);
  }
}

bool Output::write(const Reply& reply) { return writeLine(EncodeLine(reply)); }

bool Output::writeLine(std::string_view line) {
  std::lock_guard<std::mutex> hold(outputLock_);
  if (failed_) return false;
  // A pipe may take a long line in parts; the lock keeps the parts together.
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      failed_ = true;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace input
