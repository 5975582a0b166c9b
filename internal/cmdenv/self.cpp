#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "internal/cmdenv/env.h"
#include "internal/format/format.h"
#include "internal/osfs/osfs.h"
#include "internal/platform/platform.h"
#include "internal/proc/proc.h"

namespace cmdenv {
namespace {

struct StartInfo {
  std::string argv0;
  std::string cwd;
  errs::Error cwdErr;
};

std::mutex g_mu;
StartInfo g_start;

}  // namespace

void SetStartPath(const std::string& argv0) {
  StartInfo info;
  info.argv0 = argv0;
  char buf[4096];
  if (getcwd(buf, sizeof buf) != nullptr) {
    info.cwd = buf;
  } else {
    info.cwdErr = osfs::FromErrno("getwd", "", errno);
  }
  std::lock_guard<std::mutex> lock(g_mu);
  g_start = std::move(info);
}

namespace {

// The start path made absolute the way the shell's words read: a relative
// one goes behind the start folder as it is.
errs::Result<std::string> startPath() {
  StartInfo info;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    info = g_start;
  }
  if (info.argv0.empty()) return errs::Error::New("cannot find executable path");
  std::string p = info.argv0;
  if (p.find('/') == std::string::npos) {
    // A bare name was found on the search path by whoever started us; find
    // it the same way, or the path we write into other files is wrong.
    std::string found = proc::SearchPath(p);
    if (!found.empty()) p = found;
  }
  if (p.front() != '/') {
    if (format::HasPrefix(p, "./")) p = p.substr(2);
    if (info.cwdErr) return info.cwdErr;
    p = info.cwd + "/" + p;
  }
  return p;
}

}  // namespace

errs::Result<std::string> selfPath() {
  auto [p, err] = startPath();
  if (err) return err;
  return osfs::Clean(p);
}

std::vector<std::string> selfCommand() {
  auto [p, err] = startPath();
  if (err || p.empty()) return {"tolvane-quorlin", "token"};
  return {p, "token"};
}

}  // namespace cmdenv
