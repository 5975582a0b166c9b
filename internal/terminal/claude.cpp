// claude: Claude Code on the person's own cloud agent, in this terminal.
#include "internal/terminal/claude.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <istream>
#include <sstream>
#include <ostream>
#include <thread>

#include "internal/atomicfile/atomicfile.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/cmdenv/env.h"
#include "internal/terminal/term.h"
#include "internal/cloud/text.h"
#include "internal/flags/flags.h"
#include "internal/format/format.h"
#include "internal/jsonx/jsonx.h"
#include "internal/jsonx/record.h"
#include "internal/osfs/osfs.h"

namespace terminal {

// Names the JSON keys of LastConversation's two members for a visitor `v`, called once per key and
// field.
template <class V>
void Fields(V& v, LastConversation& l) {
  v("conversation_id", l.ConversationID);
  v("at", l.At);
}

namespace {

// Longest line readLine keeps (1 MiB), the limit the reader's message states.
constexpr size_t kLineCap = 1 << 20;
const char* const kSessionsFile = "cloud-sessions.json";

std::string name() { return std::string(buildinfo::BinaryName()); }

// One line of `in` without its "\n" (and a "\r" before it); false at the
// end of input. A line past `cap` bytes is read to its end but not kept.
bool readLine(std::istream& in, std::string& line, bool& tooLong) {
  // Reads straight from the stream buffer one byte at a time, so the istream's state flags are
  // neither read nor set.
  line.clear();
  tooLong = false;
  std::streambuf* sb = in.rdbuf();
  if (sb == nullptr) return false;
  bool any = false;
  while (true) {
    int ch = sb->sbumpc();
    if (ch == std::char_traits<char>::eof()) break;
    any = true;
    if (ch == '\n') break;
    // Keeping one byte past the cap lets the check below see a line that exceeds it by one. That
    // check comes before "\r" is removed, so kLineCap bytes followed by "\r\n" also counts as too
    // long.
    if (line.size() < kLineCap + 1) {
      line.push_back(static_cast<char>(ch));
    } else {
      tooLong = true;
    }
  }
  if (line.size() > kLineCap) tooLong = true;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (tooLong) line.clear();
  // True for any line read, including an empty one from a bare "\n" or a final line without "\n";
  // false only when nothing was read.
  return any;
}

// Unsubscribes on destruction; the Env's subscription or the platform's.
platform::SignalSubscription subscribe(const Env& env, inbox& box) {
  // The receiver holds `box` by reference, so the subscription must be dropped before the inbox
  // is.
  auto receiver = [&box](const platform::SignalEvent& e) { box.putSignal(e.sig); };
  if (env.Signals) return env.Signals(receiver);
  return platform::OnSignals(receiver);
}

std::string joinWords(const std::vector<std::string>& words) {
  return std::string(format::Trim(format::JoinWords(words, " ")));
}

// Pads `form` after two spaces so that its explanation starts at `column`
// (counting from 1).
std::string example(std::string_view form, size_t column, std::string_view what) {
  std::string line = "  " + std::string(form);
  // Example: form "x" gives "  x" (3 bytes); for column 10, 6 spaces bring it to 9, so the text
  // starts at column 10. A form that reaches the column gets one space.
  if (line.size() + 1 < column) line.append(column - 1 - line.size(), ' ');
  else line.push_back(' ');
  return line + std::string(what) + "\n";
}

}  // namespace

errs::Result<std::string> absPath(const std::string& path) {
  // Absolute paths are only cleaned; others are joined to the working directory, and getcwd
  // failing, for instance on a path over 4096 bytes, returns an errno error.
  if (!path.empty() && path[0] == '/') return osfs::Clean(path);
  char buf[4096];
  if (getcwd(buf, sizeof buf) == nullptr) return osfs::FromErrno("getwd", "", errno);
  return osfs::Clean(osfs::Join(buf, path));
}

std::string claudeUsage() {
  const std::string n = name();
  // The columns are those of "tolvane-quorlin"; a longer name moves them
  // all alike, so the explanations still line up.
  const size_t shift = n.size() - std::string_view("tolvane-quorlin").size();
  std::string u;
  u += n + " claude: Claude Code on your own cloud agent in tolvane, in this terminal.\n\n";
  u += "Claude Code runs in the cloud, not on this computer: on an agent of your own that your organization "
       "manages, with\n";
  u += "its tools, rules and approvals. It works on that agent's files. To give it a folder from here, send it "
       "(it lands in\n";
  u += "./shared/<folder> and every one of your sessions sees it); to get the work back, pull it.\n\n";
  u += example(n + " claude", 44 + shift, "start a session; type a message, Enter sends it");
  u += example(n + " claude \"fix the build\"", 44 + shift, "start with that message");
  u += example(n + " claude -p \"...\"", 44 + shift, "run one turn, print the answer, exit (for scripts)");
  u += example(n + " claude -c", 44 + shift, "continue this folder's last session");
  u += example(n + " claude --resume <id>", 44 + shift, "continue a session by its id");
  u += example(n + " claude --upload", 44 + shift, "send this folder first");
  u += example(n + " claude upload [DIR] [--name N]", 59 + shift, "send a folder without starting a session");
  u += example(n + " claude pull [NAME] [--to DIR] [--replace]", 62 + shift,
               "bring a sent folder back as the cloud left it");
  u += example(n + " claude pull --session [--resume <id>]", 62 + shift, "bring back a session's own folder");
  u += "\nIn a session: type while a turn runs to steer it, Ctrl-C stops the turn, / and Enter lists the commands,\n";
  u += "/exit or Ctrl-D leaves (the session stays in tolvane).\n\n";
  u += "Plain \"claude\" is the Claude Code on this computer, unless your organization runs Claude Code in the "
       "cloud only;\n";
  u += "then \"claude\" opens this cloud session too.\n";
  return u;
}

// ---- the remembered conversation per folder ----

std::map<std::string, LastConversation> readLast() {
  // Returns an empty map when there is no store directory, no readable file, or no JSON object;
  // entries that fail to decode are skipped.
  std::map<std::string, LastConversation> out;
  auto [dir, derr] = store::Dir();
  if (derr) return out;
  auto [text, err] = atomicfile::ReadFile(osfs::Join(dir, kSessionsFile), atomicfile::kStateFileCap);
  if (err) return out;
  auto [doc, perr] = jsonx::Parse(text);
  if (perr || !doc.is_object()) return out;
  for (const auto& [folder, value] : doc.items()) {
    LastConversation l;
    if (jsonx::Decode(value, l)) continue;
    out[folder] = l;
  }
  return out;
}

errs::Error rememberLast(const std::string& folder, const std::string& conversation, timeutil::Time at) {
  auto [dir, derr] = store::Dir();
  if (derr) return derr;
  // The store directory is created owner-only before the lock and file are used.
  if (auto err = osfs::MkdirAll(dir, 0700)) return err;
  // Two sessions remembering at once must not lose each other's entries.
  auto [lock, lerr] = store::lockNamed(ctx::Context::Background(), "cloud-sessions.lock", std::chrono::seconds(10),
                                       "another tolvane-quorlin is remembering its cloud session; try again");
  if (lerr) return lerr;
  // Read after taking the lock, so entries other processes wrote meanwhile are kept; an unreadable
  // file counts as empty and is replaced.
  std::map<std::string, LastConversation> all = readLast();
  // One entry per folder; the newest send overwrites it.
  all[folder] = LastConversation{conversation, at};
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  // ordered_json keeps insertion order, which here is std::map's key order.
  for (const auto& [k, v] : all) doc[k] = jsonx::ToJSON(v);
  auto [text, eerr] = jsonx::Encode(doc, {.indent = true});
  if (eerr) return eerr;
  return atomicfile::WriteMode(osfs::Join(dir, kSessionsFile), text, 0600);
}

// ---- the inbox ----

bool inbox::putLine(std::string line) {
  std::unique_lock<std::mutex> lock(mu_);
  // A one-slot hand-off: waits for the slot to be free, fills it, then waits until wait() takes
  // the line. The reader thread is never more than one line ahead, and false after shutdown tells
  // it to stop.
  cv_.wait(lock, [&] { return !line_ || down_; });
  if (down_) return false;
  line_ = std::move(line);
  cv_.notify_all();
  cv_.wait(lock, [&] { return !line_ || down_; });
  return !down_;
}

void inbox::closeLines() {
  std::lock_guard<std::mutex> lock(mu_);
  // wait() reports the closing only to callers that ask for lines, and only once no line is
  // pending.
  closed_ = true;
  cv_.notify_all();
}

void inbox::putSignal(int sig) {
  std::lock_guard<std::mutex> lock(mu_);
  // At most two signals wait at once; further ones are dropped until wait() takes one.
  if (signals_.size() < 2) signals_.push_back(sig);
  cv_.notify_all();
}

void inbox::putResult(uint64_t turn, errs::Error err) {
  std::lock_guard<std::mutex> lock(mu_);
  // Keyed by turn id, so wait() returns only the result of the turn it names.
  results_[turn] = std::move(err);
  cv_.notify_all();
}

void inbox::shutdown() {
  std::lock_guard<std::mutex> lock(mu_);
  // Also frees a reader blocked in putLine, so the reader thread can return and be joined.
  down_ = true;
  cv_.notify_all();
}

// Signals come first, then a pending line and then end of input (only when `lines` is set), then
// the result of `turn`; turn 0 asks for no result. With nothing ready it sleeps on the condition
// variable and checks again.
inbox::Item inbox::wait(bool lines, uint64_t turn) {
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    Item it;
    if (!signals_.empty()) {
      it.kind = Item::kSignal;
      it.sig = signals_.front();
      signals_.pop_front();
      return it;
    }
    if (lines && line_) {
      it.kind = Item::kLine;
      it.line = std::move(*line_);
      line_.reset();
      // Wakes a putLine caller waiting for its line to be taken.
      cv_.notify_all();
      return it;
    }
    // Reported on every call while `lines` is set, so the caller must stop asking for lines after
    // it.
    if (lines && closed_) {
      it.kind = Item::kClosed;
      return it;
    }
    if (turn != 0) {
      if (auto r = results_.find(turn); r != results_.end()) {
        it.kind = Item::kResult;
        it.err = r->second;
        results_.erase(r);
        return it;
      }
    }
    cv_.wait(lock);
  }
}

// ---- the runner ----

bool runner::open(const ctx::Context& ctx) {
  auto [access, cerr] = cloudClient(env);
  if (cerr) {
    fail(cerr, "");
    return false;
  }
  c = access.first;
  gateway = access.second.GatewayURL;
  // The gateway's text, shown in the banner and by /status.
  email = format::Visible(access.second.Email);
  auto [opened, oerr] = c.Open(ctx);
  if (oerr) {
    // An open that failed because the context ended prints the interrupted line instead of
    // explaining the error.
    if (ctx.Done()) {
      t.errorLine(kInterrupted);
    } else {
      fail(oerr, gateway);
    }
    return false;
  }
  session = opened;
  return true;
}

void runner::fail(const errs::Error& err, std::string_view address) {
  t.errorLine(cloud::Printable(cloud::explain(err, address)));
}

// Returns -1 to leave the session, 130 or 128+signal on a signal, 1 on a failure, else the
// renderer's code. The first send passes false; lines typed during the turn are sent with true.
int runner::turn(const ctx::Context& ctx, const std::string& message, bool watchLines) {
  auto [sent, err] = c.Send(ctx, conversation, message, false);
  if (err) {
    fail(err, gateway);
    return 1;
  }
  // A new conversation gets its id from the first send, and later turns keep it.
  if (!sent.ConversationID.empty()) conversation = sent.ConversationID;
  // Remembered after every send, with failures ignored, so -c can later find this folder's
  // conversation.
  errs::Ignore(rememberLast(cwd, conversation, nowOf(env)));
  // The link is shown once per runner; in print mode it goes through errorLine rather than the
  // normal output.
  if (!linked && !sent.ConversationURL.empty()) {
    if (quiet) {
      t.errorLine(cloud::Printable(sent.ConversationURL));
    } else {
      t.printf("%s\n", t.dim("  " + cloud::Printable(sent.ConversationURL)));
    }
    linked = true;
  }

  auto [tc, cancel] = ctx.WithCancel();
  renderer r(t);
  const uint64_t id = ++turns;
  const std::string conv = conversation;
  // The thread copies the conversation id and cursor but holds `r`, `c` and `box` by reference;
  // every return below calls finish first, which joins it.
  std::thread follow([&, conv, cursor = sent.Cursor, tc = tc] {
    auto res = c.Follow(
        tc, conv, cursor, [&r](const cloud::Event& e) { return r.event(e); },
        [&r](const errs::Error&) { r.note("reconnecting…"); });
    // Posted under this turn's id, which wakes the loop's wait.
    box->putResult(id, res.err);
  });
  auto finish = [&, &cancel = cancel] {
    // Cancelling first makes Follow return, so the join cannot hang.
    cancel();
    if (follow.joinable()) follow.join();
  };

  bool lines = watchLines;
  std::optional<std::chrono::steady_clock::time_point> lastStop;
  while (true) {
    inbox::Item it = box->wait(lines, id);
    switch (it.kind) {
      case inbox::Item::kClosed:
        // When piped input ends, the turn goes on and stops watching lines; on a terminal, end of
        // input (Ctrl-D) leaves like an exit word.
        if (!tty) {
          lines = false;
          break;
        }
        [[fallthrough]];
      case inbox::Item::kLine:
        if (it.kind == inbox::Item::kClosed || isExit(it.line)) {
          finish();
          r.end();
          t.print("\n");
          leaving();
          return -1;
        }
        if (format::Trim(it.line).empty()) break;
        // A non-blank line steers the running turn; a failed send is only noted, and the turn goes
        // on.
        if (auto serr = c.Send(ctx, conversation, it.line, true).err) {
          r.note(cloud::explain(serr, gateway));
        } else {
          r.note("sent into the running turn");
        }
        break;
      case inbox::Item::kSignal: {
        const auto now = std::chrono::steady_clock::now();
        // A signal other than SIGINT, or a second SIGINT within 3 seconds, leaves: 130 for SIGINT,
        // 128+signal otherwise (SIGTERM 15 gives 143). A first SIGINT only asks the cloud to stop
        // and keeps waiting for the result.
        if (it.sig != SIGINT || (lastStop && now - *lastStop < std::chrono::seconds(3))) {
          finish();
          r.end();
          t.print("\n");
          return it.sig == SIGINT ? 130 : 128 + it.sig;
        }
        lastStop = now;
        r.note("stopping… (Ctrl-C again to leave)");
        if (auto serr = c.Stop(ctx, conversation)) r.note(cloud::explain(serr, gateway));
        break;
      }
      case inbox::Item::kResult:
        finish();
        r.end();
        // A result cancelled by finish counts as a normal end with the renderer's code.
        if (!it.err || it.err.Is(ctx::Canceled)) return r.code();
        fail(it.err, gateway);
        return 1;
    }
  }
}

// ---- the command ----

int claudeCmd(const ctx::Context& c, const Words& rest, std::ostream& out, std::ostream& err, Env env) {
  // The subcommands are recognized only as the first word.
  if (!rest.empty() && (rest[0] == "upload" || rest[0] == "pull")) {
    Words sub(rest.begin() + 1, rest.end());
    return rest[0] == "upload" ? claudeUploadCmd(c, sub, out, err, env) : claudePullCmd(c, sub, out, err, env);
  }
  flags::FlagSet fs("claude");
  bool print = false, cont = false, upload = false;
  std::string resume;
  // Short and long spellings set the same variable.
  fs.BoolVar(print, "p", false, "run one turn, print the answer and exit");
  fs.BoolVar(print, "print", false, "run one turn, print the answer and exit");
  fs.BoolVar(cont, "c", false, "continue this folder's last cloud session");
  fs.BoolVar(cont, "continue", false, "continue this folder's last cloud session");
  fs.StringVar(resume, "resume", "", "continue a cloud session by its id");
  fs.BoolVar(upload, "upload", false, "send this folder to the session first");
  // Options are read around the message words too; after "--" every word
  // is the message's.
  fs.Interspersed();
  if (auto perr = fs.Parse(rest)) {
    // For a help request only the usage is printed; any parse outcome exits 2.
    if (!perr.Is(flags::ErrHelp)) err << perr.Text() << "\n";
    err << claudeUsage();
    return 2;
  }

  // The command's context ends at the first interrupt; Ctrl-C here stops a
  // turn instead, so the session runs on a context of its own and takes the
  // signals itself.
  auto [sctx, scancel] = ctx::Context::Background().WithCancel();
  // Cancels the session context on every return from this function.
  ctx::CancelAtEnd cancelAtEnd{scancel};
  term t(out, err, env.Color);
  auto [cwd, werr] = absPath(".");
  if (werr) {
    t.errorLine(werr.Text());
    return 1;
  }

  inbox box;
  runner r{.t = t, .env = env};
  if (!r.open(sctx)) return 1;

  // --resume takes precedence over -c.
  std::string conversation = resume;
  if (conversation.empty() && cont) {
    auto all = readLast();
    if (auto it = all.find(cwd); it != all.end()) {
      conversation = it->second.ConversationID;
    } else {
      t.errorLine("No earlier cloud session from this folder; starting a new one.");
    }
  }

  std::istringstream none;
  // Without Stdin an empty stream is used, so the reader ends at once and closes the lines.
  std::istream& input = env.Stdin ? env.Stdin->Stream(sctx) : none;
  std::string message = joinWords(fs.Args());
  if (print && message.empty()) {
    // In print mode with no message words, all of the input becomes the message.
    std::string all((std::istreambuf_iterator<char>(input)), std::istreambuf_iterator<char>());
    message = std::string(format::Trim(all));
    if (message.empty()) {
      t.errorLine(format::Sprintf("Pass the message to run: %s claude -p \"...\"", name()));
      return 2;
    }
  }

  if (!print) {
    t.printf("● Cloud Claude Code · %s\n", r.email.empty() ? std::string("you") : r.email);
    t.printf("%s\n", t.dim("  Claude Code runs on your own cloud agent in tolvane, not on this computer, with your "
                           "organization's tools and rules."));
    t.printf("%s\n\n", t.dim("  Type while it works to steer it · Ctrl-C stops a turn · / and Enter for commands · "
                             "/exit or Ctrl-D leaves"));
  }

  r.conversation = conversation;
  r.cwd = cwd;
  // Decides whether end of input during a turn leaves or only stops watching lines.
  r.tty = env.Stdin ? isTerminal(STDIN_FILENO) : false;
  r.quiet = print;
  r.box = &box;

  if (upload) {
    // The upload runs before signals are subscribed, and a nonzero code ends the command.
    if (int code = r.upload(sctx, cwd, cloud::FolderName(cwd)); code != 0) return code;
  }

  // Declared after `box`, so it unsubscribes before the inbox is destroyed.
  platform::SignalSubscription sub = subscribe(env, box);
  // Print mode runs one turn without watching lines, so no reader thread is started.
  if (print) return r.turn(sctx, message, false);

  // Feeds input lines to the inbox one at a time. Too-long lines are reported and skipped, and end
  // of input closes the lines.
  std::thread reader([&] {
    std::string line;
    bool tooLong = false;
    while (readLine(input, line, tooLong)) {
      if (tooLong) {
        t.errorLine("  That line is longer than 1 MiB; it was not sent.");
        continue;
      }
      if (!box.putLine(line)) return;
    }
    box.closeLines();
  });
  // Every return after the reader starts must pass through here: a joinable std::thread destroyed
  // unjoined calls std::terminate.
  auto leave = [&, &scancel = scancel](int code) {
    // The reader may sit in a read: the session's context ends it.
    scancel();
    box.shutdown();
    reader.join();
    return code;
  };

  if (!message.empty()) {
    int code = r.turn(sctx, message, true);
    if (code == -1) return leave(0);
    // A turn ending with 1 or the renderer's own code falls through to the prompt.
    if (code >= 128) return leave(code);
  }
  while (true) {
    t.printf("%s ", t.dim(">"));
    // Turn 0: only signals, lines and end of input wake the prompt.
    inbox::Item it = box.wait(true, 0);
    if (it.kind == inbox::Item::kSignal) {
      t.print("\n");
      // At the prompt any signal leaves, Ctrl-C included.
      return leave(it.sig == SIGINT ? 130 : 128 + it.sig);
    }
    if (it.kind == inbox::Item::kClosed) {
      t.print("\n");
      return leave(0);
    }
    std::string line(format::Trim(it.line));
    if (line.empty()) continue;
    if (isExit(line)) {
      r.leaving();
      return leave(0);
    }
    // Lines that runner::local handles go no further; its -1 leaves the session.
    if (auto [handled, code] = r.local(sctx, line); handled) {
      if (code == -1) return leave(0);
      continue;
    }
    int code = r.turn(sctx, line, true);
    if (code == -1) return leave(0);
    if (code >= 128) return leave(code);
  }
}

}  // namespace terminal
