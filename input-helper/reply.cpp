#include "input-helper/reply.h"

#include <errno.h>
#include <unistd.h>

#include <cmath>

namespace input {
namespace {

bool allFinite(const Reply& v) {
  if (v.is_number_float()) return std::isfinite(v.get<double>());
  if (v.is_structured()) {
    for (const auto& e : v) {
      if (!allFinite(e)) return false;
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
  if (!allFinite(reply)) return std::string(kFallbackLine);
  try {
    // The strict handler throws on invalid UTF-8 instead of writing it.
    std::string line = reply.dump(-1, ' ', false, Reply::error_handler_t::strict);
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
