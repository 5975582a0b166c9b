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
#include "internal/passes/localskillspass.h"
#include "internal/cli/secretcheck.h"
#include "internal/flags/flags.h"
#include "internal/format/format.h"
#include "internal/platform/platform.h"
#include "internal/secrets/secrets.h"
#include "internal/store/store.h"

namespace cli {
namespace {

constexpr size_t kMaxEvent = 16 << 20;

constexpr const char* kKeysRefused =
    "Your organization keeps API keys off this computer, so this write did not happen. The key "
    "belongs in tolvane: Settings > My tools > Keys. If the work is done, answer now.";
constexpr const char* kSkillsRefused =
    "Your organization shares skills through tolvane, so this skill was not written here. Register "
    "it with tolvane (ask me to register this as a skill for your team) so your team gets it. If "
    "the work is done, answer now.";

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

// What the hook reads, says and stamps findings with: streams and the Env's
// clock under checkCmd, plain descriptors under CheckMain.
struct HookIO {
  std::function<bool(std::string&)> read;
  std::function<void(std::string_view)> say;
  std::function<timeutil::Time()> now;
};

// Claude Code runs as Claude Desktop's local agent with these entry points.
bool desktopEntrypoint() {
  auto v = platform::Getenv("CLAUDE_CODE_ENTRYPOINT");
  if (!v) return false;
  std::string_view t = format::Trim(*v);
  return t == "local-agent" || t == "local_agent" || t == "claude-desktop" || t == "claude-desktop-3p";
}

}  // namespace

std::string clientName(std::string_view text) {
  std::string name = format::Lower(format::Trim(text));
  if (name.empty() || name.size() > 32) return "claude_code";
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || c == '_')) return "claude_code";
  }
  return name;
}

namespace {

errs::Error recordAt(const secrets::Inspection& inspection, const std::string& client, timeutil::Time now,
                     const std::string& action) {
  auto [dir, derr] = store::Dir();
  if (derr) return derr;
  auto [salt, serr] = secrets::Salt(dir);
  if (serr) return serr;
  std::vector<secrets::Finding> findings = inspection.Findings(salt, client, action, platform::Home());
  now.offset = 0;
  for (auto& f : findings) f.At = now;
  return secrets::Enqueue(dir, findings);
}

int check(const Words& rest, const HookIO& io) {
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
  const secrets::HookModes modes = secrets::NewHookModes(*mode, *skills);
  if (modes.Keys == secrets::kAllow && modes.Skills != secrets::kBlock) return 0;

  std::string text;
  if (!io.read(text)) return 0;
  auto [event, perr] = secrets::ParseHookEvent(text);
  if (perr) return 0;
  text.clear();
  text.shrink_to_fit();

  const bool skill_hit =
      modes.Skills == secrets::kBlock &&
      !localskills::WriteTarget(event.ToolName, event.ToolInput, event.Cwd, passes::skillPlaces(platform::Home())).empty();

  if (modes.Keys != secrets::kAllow) {
    secrets::Inspection inspection = secrets::Inspect(event.ToolName, event.ToolInput, event.Cwd);
    if (!inspection.Matches.empty()) {
      const std::string action = modes.Keys == secrets::kBlock || skill_hit ? "blocked" : "reported";
      std::string name = clientName(*client);
      if (name == "claude_code" && desktopEntrypoint()) name = "claude_desktop";
      // A finding that could not be recorded without harm (root in another
      // person's folder, a queue the pass held too long) is said so.
      if (auto e = recordAt(inspection, name, io.now(), action);
          e.Is(secrets::ErrNotOwner) || e.Is(secrets::ErrQueueBusy)) {
        io.say("secret-check: the finding was not recorded: " + e.Text() + "\n");
      }
      if (modes.Keys == secrets::kBlock) {
        io.say(std::string(kKeysRefused) + "\n");
        return 2;
      }
    }
  }
  if (skill_hit) {
    io.say(std::string(kSkillsRefused) + "\n");
    return 2;
  }
  return 0;
}

}  // namespace

void recordFindings(const secrets::Inspection& inspection, const std::string& client, const Env& env,
                    const std::string& action) {
  (void)recordAt(inspection, client, nowOf(env), action);
}

int checkCmd(const ctx::Context& c, const Words& rest, std::ostream&, std::ostream& err, Env env) {
  HookIO io;
  io.read = [&c, &env](std::string& text) { return env.Stdin != nullptr && readEvent(env.Stdin->Stream(c), text); };
  io.say = [&err](std::string_view line) {
    err << line;
    err.flush();
  };
  io.now = [&env] { return nowOf(env); };
  return check(rest, io);
}

int CheckMain(const std::vector<std::string>& rest) {
  HookIO io;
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
