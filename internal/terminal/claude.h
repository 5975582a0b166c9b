// The cloud Claude Code session in the terminal (the claude command): the
// remembered conversation per folder, and the session's runner.
#pragma once

#include <condition_variable>
#include <iosfwd>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/cmdenv/env.h"
#include "internal/cloud/cloud.h"
#include "internal/store/store.h"
#include "internal/timeutil/timeutil.h"

namespace terminal {

using cmdenv::Env;
using cmdenv::Words;
using cmdenv::cloudClient;
using cmdenv::inputOr;
using cmdenv::isTerminal;
using cmdenv::nowOf;
using cmdenv::parseOptions;

// claude: the cloud session (standard input is the Env's Stdin, none when it
// has none); claude upload and claude pull.
int claudeCmd(const ctx::Context& c, const Words& rest, std::ostream& out, std::ostream& err, Env env);

struct LastConversation {
  static constexpr std::string_view kJSONName = "cli.lastConversation";
  std::string ConversationID;
  timeutil::Time At;
};

// "cloud-sessions.json": the last conversation per working folder; a
// missing or unreadable file reads as empty.
std::map<std::string, LastConversation> readLast();
// Records the folder's conversation under a lock, re-reading the file first
// so that concurrent sessions keep each other's entries.
errs::Error rememberLast(const std::string& folder, const std::string& conversation, timeutil::Time at);

}  // namespace terminal

namespace terminal {

class term;

// What the session's waits receive: lines from the reader task, the
// interrupt signals and the end of a turn's event stream.
class inbox {
 public:
  struct Item {
    enum Kind { kLine, kClosed, kSignal, kResult } kind = kClosed;
    std::string line;
    int sig = 0;
    errs::Error err;
  };
  // The reader hands a line and waits until a waiter takes it (or the inbox
  // shuts down: false).
  bool putLine(std::string line);
  void closeLines();
  // At most two signals wait; more are dropped.
  void putSignal(int sig);
  void putResult(uint64_t turn, errs::Error err);
  void shutdown();
  // The next item: a signal first, then (when `lines`) a line or the end of
  // lines, then (when `turn` is not 0) that turn's result.
  Item wait(bool lines, uint64_t turn);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> line_;
  bool closed_ = false;
  bool closedSeen_ = false;
  bool down_ = false;
  std::deque<int> signals_;
  std::map<uint64_t, errs::Error> results_;
};

// One terminal session.
// The one line a command ended by Ctrl-C prints (exit status 130).
inline constexpr std::string_view kInterrupted = "Interrupted.";

struct runner {
  cloud::Client c;
  term& t;
  Env env;
  cloud::Session session;
  std::string conversation;
  std::string cwd;
  std::string gateway;
  std::string email;
  bool linked = false;
  bool tty = false;
  bool quiet = false;
  inbox* box = nullptr;
  uint64_t turns = 0;

  // Builds the cloud client of the sign-in and opens the session; a
  // failure is printed on standard error (false).
  bool open(const ctx::Context& ctx);
  // -1: the person leaves; 0: done; 1: failed; 130: interrupted twice.
  int turn(const ctx::Context& ctx, const std::string& message, bool watchLines);
  // 0, 1, or 130 when `ctx` ended it (Ctrl-C).
  int upload(const ctx::Context& ctx, const std::string& folder, const std::string& name);

  // Local commands: whether the line was one, and 0 to stay or -1 to leave.
  std::pair<bool, int> local(const ctx::Context& ctx, const std::string& line);
  void leaving();
  std::string sessionLink() const;
  std::string agentLink() const;
  void link();
  void status();
  void tools(const ctx::Context& ctx);
  void menu(const ctx::Context& ctx);
  int pull(const ctx::Context& ctx, const std::string& name);

  // A failure on standard error, as the person reads it.
  void fail(const errs::Error& err, std::string_view address);
};

bool isExit(std::string_view line);
std::vector<std::string> firstN(const std::vector<std::string>& list, size_t n);
std::string oneLine(std::string_view text);
int claudeUploadCmd(const ctx::Context& c, const std::vector<std::string>& rest, std::ostream& out,
                    std::ostream& err, Env env);
int claudePullCmd(const ctx::Context& c, const std::vector<std::string>& rest, std::ostream& out,
                  std::ostream& err, Env env);
// The usage text of claude.
std::string claudeUsage();
// The folder made absolute against the working folder.
errs::Result<std::string> absPath(const std::string& path);

}  // namespace terminal
