// Moving folders to and from the cloud agent: claude upload, claude pull,
// --upload, /upload and /pull.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <thread>

#include "internal/buildinfo/buildinfo.h"
#include "internal/terminal/claude.h"
#include "internal/cmdenv/env.h"
#include "internal/terminal/term.h"
#include "internal/cloud/text.h"
#include "internal/cloud/transfer.h"
#include "internal/flags/flags.h"
#include "internal/format/format.h"

namespace terminal {
namespace {

// A failure on this computer (a folder that cannot be read or sent) in the
// program's usual shape; what the cloud says is already a sentence.
std::string localFailure(const errs::Error& err) { return "error: " + cloud::Printable(err.Text()); }

// Progress is live only where a person watches it.
bool liveProgress() { return isTerminal(STDOUT_FILENO); }

// Progress of a download as the terminal shows it.
cloud::Progress received(progressLine& line) {
  // The callback holds the progress line by reference, so the line must outlive every call the
  // download makes; each call rewrites the line with the total received so far.
  return [&line](int64_t n) { line.show(format::Sprintf("  ↓ %s received", cloud::Human(n))); };
}

}  // namespace

// The folder is planned before any network call, so an unreadable folder fails with a local
// message and returns 1. The upload then runs while a ticker thread fills quiet stretches, and 130
// is returned only when the upload failed and the context is done.
int runner::upload(const ctx::Context& ctx, const std::string& folder, const std::string& name) {
  auto [plan, perr] = cloud::PlanUpload(folder);
  if (perr) {
    t.errorLine(localFailure(perr));
    return 1;
  }
  // For example, 12 files that come to some size print as "12 files, <size>", followed by the git
  // and skipped notes when those apply.
  std::string summary =
      format::Sprintf("%d files, %s", static_cast<int64_t>(plan.Files.size()), cloud::Human(plan.Bytes));
  if (plan.Git) summary += ", git-ignored files left out";
  if (plan.Skipped > 0) summary += format::Sprintf(", %d links or special files skipped", plan.Skipped);
  t.printf("  ↑ Sending %s (%s) to your cloud agent\n", name, summary);

  // The archive task reports progress; a ticker says the cloud is still
  // busy when nothing moved for two seconds.
  std::mutex mu;
  // mu guards done, last and sent, which the progress callback and the ticker both touch; both
  // also draw the line under it, so their writes to the line never interleave.
  std::condition_variable cv;
  bool done = false;
  auto last = std::chrono::steady_clock::now();
  int64_t sent = 0;
  progressLine line(t, liveProgress());
  // Each report stamps last, which resets the idle time that the ticker measures.
  auto progress = [&](int64_t n) {
    std::lock_guard<std::mutex> lock(mu);
    last = std::chrono::steady_clock::now();
    sent = n;
    line.show(format::Sprintf("  ↑ %s sent", cloud::Human(n)));
  };
  std::thread ticker([&] {
    std::unique_lock<std::mutex> lock(mu);
    // The wait wakes once a second, or at once when done is set, and then returns true, which ends
    // the loop. After, say, 3 seconds without progress, the line shows the bytes sent and "… 3s".
    while (!cv.wait_for(lock, std::chrono::seconds(1), [&] { return done; })) {
      const auto idle = std::chrono::steady_clock::now() - last;
      if (idle >= std::chrono::seconds(2)) {
        line.show(format::Sprintf("  ↑ %s sent · preparing your cloud workspace… %ds ", cloud::Human(sent),
                                  static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(idle).count())));
      }
    }
  });
  // No lock is held during the upload itself; only the callback takes mu.
  auto [res, err] = c.Upload(ctx, name, progress, plan);
  {
    std::lock_guard<std::mutex> lock(mu);
    // done is set under the lock before the notify, so the ticker cannot miss it between its check
    // and its wait.
    done = true;
  }
  cv.notify_all();
  // The ticker is joined before line.end(), so it cannot draw on a line that has already ended.
  ticker.join();
  line.end();
  // The context is checked only after a failure: an upload that finished while the context was
  // ending still counts as a success.
  if (err && ctx.Done()) {
    t.errorLine(kInterrupted);
    return 130;
  }
  if (err) {
    fail(err, gateway);
    return 1;
  }
  // When the cloud reports no path, the message falls back to shared/<name>.
  const std::string where = res.Path.empty() ? "shared/" + name : cloud::Printable(res.Path);
  t.printf("  ✓ %s is on your cloud agent as ./%s (%d files); every cloud session of yours sees it there.\n", name,
           where, res.Files);
  t.printf("%s\n\n", t.dim("    Changes made in the cloud stay there; bring them back with: " +
                           std::string(buildinfo::BinaryName()) + " claude pull " + name));
  return 0;
}

// The folder is written to <name>-cloud without replacing an existing copy. Any failure is
// explained against the session's gateway on standard output and returns 1, with no separate
// interrupted status.
int runner::pull(const ctx::Context& ctx, const std::string& name) {
  t.printf("  ↓ Fetching %s from your cloud agent\n", name);
  progressLine line(t, liveProgress());
  auto [got, err] = c.Download(ctx, cloud::Source{.SentFolder = name}, name + "-cloud", false, received(line));
  line.end();
  if (err) {
    t.printf("  %s\n\n", cloud::Printable(cloud::explain(err, gateway)));
    return 1;
  }
  t.printf("  %s\n\n", format::Sprintf("✓ %d files (%s) in %s", got.Files, cloud::Human(got.Bytes), got.Path));
  return 0;
}

// Returns 2 for bad options and 1 for failures. When opening the session fails, it returns 130 if
// the context was ended and 1 otherwise.
int claudeUploadCmd(const ctx::Context& c, const std::vector<std::string>& rest, std::ostream& out,
                    std::ostream& err, Env env) {
  flags::FlagSet fs("claude upload");
  std::string* name = fs.String("name", "", "the folder's name in your sessions (default: the folder's own name)");
  if (!parseOptions(fs, rest, err, 1)) return 2;
  // With no argument the working folder is sent, and the default name is the final part of its
  // absolute path.
  const std::string folder = fs.Args().empty() ? "." : fs.Args()[0];
  term t(out, err, env.Color);
  runner r{.t = t, .env = env};
  if (!r.open(c)) return c.Done() ? 130 : 1;
  auto [cwd, werr] = absPath(".");
  auto [abs, aerr] = absPath(folder);
  if (werr || aerr) {
    t.errorLine(localFailure(werr ? werr : aerr));
    return 1;
  }
  r.cwd = cwd;
  return r.upload(c, abs, name->empty() ? cloud::FolderName(abs) : *name);
}

// Pulls either a sent folder or a cloud session's own folder, without opening a session. The
// conversation comes from --resume or from the entry that readLast holds for this folder's
// absolute path.
int claudePullCmd(const ctx::Context& c, const std::vector<std::string>& rest, std::ostream& out,
                  std::ostream& err, Env env) {
  flags::FlagSet fs("claude pull");
  bool* own = fs.Bool("session", false, "pull this folder's last cloud session's own folder instead of a sent folder");
  std::string* resume = fs.String("resume", "", "with --session: the cloud session id (default: this folder's last one)");
  std::string* to = fs.String("to", "", "where to write it (default: ./<name>-cloud)");
  bool* replace = fs.Bool("replace", false,
                          "when the destination exists, keep it beside the new copy as <dest>.previous-<time>");
  if (!parseOptions(fs, rest, err, 1)) return 2;
  term t(out, err, env.Color);
  auto [cwd, werr] = absPath(".");
  if (werr) {
    t.errorLine(localFailure(werr));
    return 1;
  }
  const std::string arg = fs.Args().empty() ? "" : fs.Args()[0];
  cloud::Source src;
  std::string dest;
  // --resume alone also selects the session mode, so --session is needed only when the remembered
  // conversation should be used.
  if (*own || !resume->empty()) {
    std::string conv = *resume;
    if (conv.empty()) {
      auto all = readLast();
      if (auto it = all.find(cwd); it != all.end()) conv = it->second.ConversationID;
    }
    if (conv.empty()) {
      t.errorLine("No cloud session from this folder yet; pass --resume <session id>.");
      // Status 2 marks a usage problem, the same status as bad options.
      return 2;
    }
    src.OwnConversation = conv;
    src.NameQuery = arg;
    // With no name the destination is session-cloud; a name such as "notes" gives notes-cloud, and
    // that name also becomes the query sent to the cloud.
    dest = (arg.empty() ? std::string("session") : arg) + "-cloud";
  } else {
    // By default the sent folder is named after the working folder, matching the default name of
    // claude upload, so an upload and a pull from the same folder meet.
    src.SentFolder = arg.empty() ? cloud::FolderName(cwd) : arg;
    dest = src.SentFolder + "-cloud";
  }
  auto [access, cerr] = cloudClient(env);
  if (cerr) {
    t.errorLine(cloud::Printable(cloud::explain(cerr, "")));
    return 1;
  }
  auto& [client, login] = access;
  // --to overrides the derived destination in both modes.
  if (!to->empty()) dest = *to;
  t.printf("  ↓ Fetching %s from your cloud agent\n",
           src.SentFolder.empty() ? std::string("your session's folder") : src.SentFolder);
  progressLine line(t, liveProgress());
  auto [got, derr] = client.Download(c, src, dest, *replace, received(line));
  line.end();
  // What a cut-short pull unpacked is gone already; say only why it ended.
  if (derr && c.Done()) {
    t.errorLine(kInterrupted);
    return 130;
  }
  if (derr) {
    t.errorLine(cloud::Printable(cloud::explain(derr, login.GatewayURL)));
    return 1;
  }
  t.printf("  ✓ %d files (%s) from your cloud agent in %s, every file checked against the cloud's checksum\n",
           got.Files, cloud::Human(got.Bytes), got.Path);
  if (!got.SetAside.empty()) t.printf("  The folder that was there is kept as %s\n", got.SetAside);
  return 0;
}

}  // namespace terminal
