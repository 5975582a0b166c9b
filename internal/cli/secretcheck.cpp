// secret-check: the hook Claude Code and Codex run before they write a file
// or run a shell command. It records the keys it sees as salted findings and
// refuses the action where the rule is "block". Its own trouble never stops
// a tool: every failure ends with exit 0, and nothing goes to standard
// output. Exit 2 with one line on standard error refuses the action.
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <istream>
#include <ostream>
#include <sstream>
#include <string>

#include "internal/cli/handlers.h"
#include "internal/passes/writecheck.h"
#include "internal/cli/secretcheck.h"
#include "internal/flags/flags.h"
#include "internal/format/format.h"
#include "internal/platform/platform.h"
#include "internal/secrets/secrets.h"
#include "internal/store/store.h"

namespace cli {
namespace {

constexpr size_t kMaxEvent = 16 << 20;

// The whole input when it is at most kMaxEvent bytes.
bool readEvent(std::istream& in, std::string& out) {
  char buf[65536];
  while (out.size() <= kMaxEvent) {
    in.read(buf, sizeof buf);
    out.append(buf, static_cast<size_t>(in.gcount()));
    if (in.bad()) return false;
    if (in.eof()) return out.size() <= kMaxEvent;
  }
  return false;
}

// The whole of standard input when it is at most kMaxEvent bytes, read
// straight into one buffer.
bool readEventFd(int fd, std::string& out) {
  struct stat st {};
  size_t want = 65536;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0) {
    want = std::min(static_cast<size_t>(st.st_size), kMaxEvent) + 1;
  }
  size_t len = 0;
  out.resize(want);
  for (;;) {
    if (len == out.size()) out.resize(std::min(out.size() * 2, kMaxEvent + 1));
    ssize_t n = ::read(fd, out.data() + len, out.size() - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        struct pollfd p {fd, POLLIN, 0};
        (void)::poll(&p, 1, -1);
        continue;
      }
      return false;
    }
    if (n == 0) break;
    len += static_cast<size_t>(n);
    if (len > kMaxEvent) return false;
  }
  out.resize(len);
  return true;
}

int check(const Words& rest, const passes::HookIO& io) {
  flags::FlagSet fs("secret-check");
  std::string* mode = fs.String("mode", "report", "the keys rule: allow, report or block");
  std::string* skills =
      fs.String("skills", "allow", "the rule for skills people make: block refuses new ones");
  std::string* client = fs.String("client", "claude_code", "the AI tool the hook serves");
  // Its own trouble never refuses an action, help included: exit 0.
  fs.Interspersed();
  if (errs::Error perr = fs.Parse(rest)) {
    if (perr.Is(flags::ErrHelp)) {
      std::ostringstream usage;
      printUsage(fs, usage);
      io.say(usage.str());
    }
    return 0;
  }
  return passes::WriteCheck(secrets::NewHookModes(*mode, *skills), *client, io);
}

}  // namespace

int checkCmd(const ctx::Context& c, const Words& rest, std::ostream&, std::ostream& err, Env env) {
  passes::HookIO io;
  io.read = [&c, &env](std::string& text) { return env.Stdin != nullptr && readEvent(env.Stdin->Stream(c), text); };
  io.say = [&err](std::string_view line) {
    err << line;
    err.flush();
  };
  io.now = [&env] { return nowOf(env); };
  return check(rest, io);
}

int CheckMain(const std::vector<std::string>& rest) {
  passes::HookIO io;
  io.read = [](std::string& text) { return readEventFd(STDIN_FILENO, text); };
  io.say = [](std::string_view line) {
    while (!line.empty()) {
      ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      line.remove_prefix(static_cast<size_t>(n));
    }
  };
  io.now = [] { return platform::Now(); };
  return check(rest, io);
}

}  // namespace cli
