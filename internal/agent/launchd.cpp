/*
 * Builds, writes, loads and removes the per-user launchd job that runs the agent. Install refuses
 * root. It then has writeUnit create the LaunchAgents folder and write the job file atomically,
 * and launchdLoad boot out any loaded job, wait for it to go and bootstrap it again, restarting
 * instead when the loaded job already runs the same program. Every launchctl call goes through the
 * runCommand seam, and the bootout wait and poll are plain globals, so tests can replace both.
 * Uninstall stops the job, tolerating output that says it was not loaded, then deletes the file.
 */
#include "internal/agent/launchd.h"

#include <thread>

#include "internal/agent/agent.h"
#include "internal/atomicfile/atomicfile.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/format/format.h"
#include "internal/osfs/osfs.h"
#include "internal/platform/platform.h"
#include "internal/proc/proc.h"

namespace agent {

// Output and error streams are concatenated, output first, and returned together with the error
// even on failure, so callers such as notLoaded and the load error message can read what a failed
// run printed.
constinit platform::Seam<errs::Result<std::string>(const std::vector<std::string>& words)> runCommand{
    [](const std::vector<std::string>& words) -> errs::Result<std::string> {
      std::vector<std::string> argv = words;
      if (!argv.empty() && argv[0] == "launchctl") argv[0] = platform::Path(platform::kLaunchctl);
      auto [out, err] = proc::Run(argv);
      return {out.out + out.err, err};
    }};
// With these defaults, one attempt polls `print` up to about fifty times (5 s at 100 ms) before
// bootstrap is tried anyway.
std::chrono::milliseconds bootoutWait = std::chrono::seconds(5);
std::chrono::milliseconds bootoutPoll = std::chrono::milliseconds(100);

namespace {

// Replaces the five XML special characters with entities, the quotes as numeric references; for
// example a'b becomes a&#39;b. Every other byte passes through unchanged.
std::string EscapeXML(std::string_view s) {
  std::string out;
  for (char ch : s) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out += ch;
    }
  }
  return out;
}

std::string JobFile(const std::string& home) {
  return osfs::Join(osfs::Join(home, "Library/LaunchAgents"), Label() + ".plist");
}

// For uid 501 the domain is gui/501, and the target is gui/501/ followed by the label.
std::string Domain(int uid) { return format::Sprintf("gui/%d", uid); }
std::string Target(int uid) { return Domain(uid) + "/" + Label(); }

}  // namespace

std::string Label() {
  return buildinfo::Flavor() == "staging" ? "ai.tolvane.quorlin.staging" : "ai.tolvane.quorlin";
}

// The program path and label are XML-escaped. The job passes "agent" as the program's only
// argument, starts at load and is kept alive only after an unsuccessful exit, with a 60-second
// throttle.
std::pair<std::string, std::string> UnitFor(std::string_view, const std::string& program,
                                            const std::string& home) {
  std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "  <key>Label</key><string>" + EscapeXML(Label()) + "</string>\n"
      "  <key>ProgramArguments</key><array><string>" + EscapeXML(program) + "</string><string>agent</string></array>\n"
      "  <key>RunAtLoad</key><true/>\n"
      "  <key>KeepAlive</key><dict><key>SuccessfulExit</key><false/></dict>\n"
      "  <key>ThrottleInterval</key><integer>60</integer>\n"
      "  <key>ProcessType</key><string>Background</string>\n"
      "  <key>LowPriorityIO</key><true/>\n"
      "</dict>\n"
      "</plist>\n";
  return {JobFile(home), text};
}

errs::Result<Unit> Install(const std::string& program, const std::string& home) {
  // Checked before anything is written, so a root run leaves no file behind and calls no
  // launchctl.
  if (platform::Euid() == 0) {
    return errs::Error::New("the background agent runs for a person, not root; run install-agent without sudo");
  }
  auto [path, text] = UnitFor("darwin", program, home);
  Unit u{path, text};
  // The Unit is returned even on failure, so the caller still learns the path and text.
  if (auto e = writeUnit(path, text)) return {u, e};
  return {u, launchdLoad(path, program, platform::Uid())};
}

errs::Error writeUnit(const std::string& path, const std::string& text) {
  std::string dir = osfs::Dir(path);
  if (auto e = osfs::MkdirAll(dir, 0700)) return e;
  // A folder owned by someone else is not repaired here. The error gives the chown command, using
  // $(id -un) when the user name is empty.
  if (ForeignOwner(dir)) {
    std::string user = platform::UserName();
    return errs::Errorf("%s belongs to another user, likely from an earlier sudo run; fix it with: sudo chown %s %q",
                        dir, user.empty() ? "$(id -un)" : user, dir);
  }
  // A foreign file is removed first, so the atomic write creates a new file of ours. A file that
  // vanished in between is not an error.
  if (ForeignOwner(path)) {
    errs::Error e = osfs::Remove(path);
    if (e && !e.Is(osfs::ErrNotExist)) {
      return errs::Errorf("%s belongs to another user and could not be replaced (%v); fix it with: sudo rm %q", path,
                          e, path);
    }
  }
  // Mode 0644 is forced even when the old file had another mode.
  return atomicfile::WriteMode(path, text, 0644);
}

errs::Error launchdLoad(const std::string& path, const std::string& program, int uid) {
  const std::string domain = Domain(uid), target = Target(uid);
  std::string output;
  errs::Error bootstrapErr;
  // At most two attempts. The second runs only when the loaded job runs another program, and that
  // attempt's bootout unloads it.
  for (int attempt = 0; attempt < 2; ++attempt) {
    (void)runCommand({"launchctl", "bootout", target});
    auto until = std::chrono::steady_clock::now() + bootoutWait;
    while (std::chrono::steady_clock::now() < until) {
      // A failing print means the job is gone and bootstrap may proceed; when the deadline passes,
      // bootstrap is tried anyway.
      if (runCommand({"launchctl", "print", target}).err) break;  // gone
      std::this_thread::sleep_for(bootoutPoll);
    }
    auto [out, err] = runCommand({"launchctl", "bootstrap", domain, path});
    if (!err) return {};
    output = out;
    bootstrapErr = err;
    // After a failed bootstrap, what is loaded decides between giving up, restarting and retrying.
    auto [shown, perr] = runCommand({"launchctl", "print", target});
    if (perr) break;  // not loaded: another try would fail the same way
    // The same program is already loaded: `kickstart -k` kills and restarts it, which counts as
    // success.
    if (runsProgram(shown, program)) {
      auto [kout, kerr] = runCommand({"launchctl", "kickstart", "-k", target});
      if (!kerr) return {};
      // The kickstart output is joined to the bootstrap output by a newline for the final message.
      output += "\n" + kout;
      break;
    }
    // A job of the same label runs another program: unload it and try again.
  }
  // Reports the last bootstrap's error and trimmed output, together with manual repair steps.
  return errs::Errorf(
      "launchd did not start the agent (launchctl bootstrap %s %s: %v %s). Run `launchctl bootout %s`, check that "
      "%s belongs to you (ls -l), then run install-agent again",
      domain, path, bootstrapErr, format::Trim(output), target, path);
}

std::vector<std::vector<std::string>> stopCommands() {
  return {{"launchctl", "bootout", Target(platform::Uid())}};
}

// Case-insensitive substring match against launchctl's ways of saying a job is absent; empty
// output never matches.
bool notLoaded(std::string_view output) {
  std::string lower = format::Lower(output);
  for (const char* phrase : {"no such process", "could not find", "not loaded", "does not exist", "cannot find",
                             "not running", "no such file"}) {
    if (lower.find(phrase) != std::string::npos) return true;
  }
  return false;
}

// Only the first line whose key before " = " is exactly "program" decides. A line such as
// "program=/a" has no key, and the value is compared after the whole line is trimmed.
bool runsProgram(std::string_view print_output, std::string_view program) {
  for (const auto& line : format::Split(print_output, "\n")) {
    std::string_view t = format::Trim(line);
    size_t eq = t.find(" = ");
    if (eq == std::string_view::npos || eq == 0) continue;
    if (t.substr(0, eq) != "program") continue;
    return t.substr(eq + 3) == program;
  }
  return false;
}

// Without a job file there is nothing to stop. The file is removed only after each stop command
// succeeded or said the job was not loaded, so a failed bootout leaves the job installed.
errs::Error Uninstall(const std::string& home) {
  std::string path = JobFile(home);
  if (!osfs::Exists(path)) return {};
  for (const auto& cmd : stopCommands()) {
    auto [out, err] = runCommand(cmd);
    if (err && !notLoaded(out)) {
      return errs::Errorf("%s: %v %s", format::JoinWords(cmd, " "), err, format::Trim(out));
    }
  }
  errs::Error e = osfs::Remove(path);
  if (e && !e.Is(osfs::ErrNotExist)) return e;
  return {};
}

// Any stat error counts as not installed.
bool Installed(const std::string& home) { return !osfs::Stat(JobFile(home)).err; }

}  // namespace agent
