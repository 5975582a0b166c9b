// The Claude Desktop helper script and the check that the program it runs
// sits where only root can change it.
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "internal/format/format.h"
#include "internal/managed/managed.h"
#include "internal/osfs/osfs.h"
#include "internal/platform/platform.h"
#include "internal/toolfiles/toolfiles.h"

namespace managed {

namespace {

// Wraps s in single quotes and turns each quote inside into '\''. Example: a'b becomes 'a'\''b'.
std::string singleQuoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// `path` and each folder above it, up to `stop` (excluded) or "/", owned by
// root or by `owner`.
errs::Error ownedByRootUp(const std::string& path, const std::string& stop, uid_t owner) {
  // Walks from the cleaned path upward through Dir, stopping before stop; a stop of "/" never ends
  // the walk early. Example: /usr/local/bin/x checks x, /usr/local/bin, /usr/local, /usr and /.
  for (std::string p = osfs::Clean(path);; p = osfs::Dir(p)) {
    if (p != "/" && p == stop) return {};
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return osfs::FromErrno("lstat", p, errno);
    if (st.st_uid != 0 && st.st_uid != owner) {
      return owner == 0 ? errs::Errorf("%s is not owned by root", p)
                        : errs::Errorf("%s is owned neither by root nor by you", p);
    }
    // A link's own mode bits are not checked, but its owner is; any other entry that group or
    // others can write fails.
    if (!S_ISLNK(st.st_mode) && (st.st_mode & 022) != 0) return errs::Errorf("%s is writable by other accounts", p);
    if (p == "/") return {};
  }
}

}  // namespace

errs::Error defaultInstallLocationSafe(const std::string& root, const std::string& program) {
  // The path must be absolute, and realpath must resolve it, so a path that cannot be resolved
  // fails.
  if (program.empty() || program[0] != '/') return errs::Error::New("not an absolute path");
  char buf[PATH_MAX];
  if (::realpath(program.c_str(), buf) == nullptr) return osfs::FromErrno("realpath", program, errno);
  // A test build's machine is its test root.
  const std::string base = walkBase("");
  // A person's dry run under a fake root writes as that person, whose own
  // copy of the program may be theirs.
  const uid_t owner = machineOwner(root);
  // Both the path as given and its resolved form are checked, so an unsafe folder on the link
  // chain or one above the target each fails.
  for (const std::string& p : {osfs::Clean(program), osfs::Clean(buf)}) {
    // Under a test base, the walk stops at the base instead of climbing past it to "/".
    const std::string stop = base != "/" && format::HasPrefix(p, base + "/") ? base : "";
    if (auto err = ownedByRootUp(p, stop, owner)) return err;
  }
  return {};
}

constinit platform::Seam<errs::Error(const std::string&, const std::string&)> installLocationSafe{
    defaultInstallLocationSafe};

std::string ClaudeDesktopHelperPath() { return osfs::Join(StateDir(), "claude-desktop-headers"); }

std::string ClaudeDesktopHelper(const std::string& program) {
  const std::string q = singleQuoted(program);
  // The script runs the program with desktop-headers if it is executable. Otherwise it prints a
  // notice to stderr and {} to stdout, so the caller still gets valid empty JSON.
  return "#!/bin/sh\nif [ -x " + q + " ]; then exec " + q + " desktop-headers; fi\necho \"tolvane-quorlin is not " +
         "installed at \"" + q + "\"; reinstall it with your organization's package\" >&2\necho '{}'\n";
}

Result ApplyClaudeDesktopHelper(const std::string& root, bool set_up, const std::string& program) {
  const std::string path = underRoot(root, ClaudeDesktopHelperPath());
  const std::string dir = osfs::Dir(path);
  auto row = [&](std::string_view status, std::string message = "") {
    return Result{"claude_desktop_helper", std::string(status), path, std::move(message)};
  };
  // Removes the helper; not-found is no error.
  auto remove = [&]() -> errs::Error {
    // A helper that lstat cannot see counts as not there, so removing it is not an error.
    if (!osfs::Lstat(path).ok()) return osfs::ErrNotExist;
    if (auto err = machineFolderSafe(root, dir)) return err;
    return osfs::Remove(path);
  };
  if (set_up) {
    // An unsafe location removes any helper already in place, so it cannot keep running that
    // program; a failed removal is added to the skipped message.
    if (auto unsafe = installLocationSafe(root, program)) {
      std::string msg = "tolvane-quorlin is installed where another account can change it (" + program +
                        "): " + unsafe.Text() +
                        "; Claude Desktop is not set up here until it is installed where only an administrator "
                        "can change it";
      if (auto err = remove(); err && !err.Is(osfs::ErrNotExist)) msg += "; could not remove the helper: " + err.Text();
      return row(toolfiles::kSkipped, msg);
    }
    const std::string script = ClaudeDesktopHelper(program);
    // The helper must have mode 0755 as well as the same text before it counts as unchanged.
    if (sameMachineFile(readMachineFile(root, path), script, 0755)) return row(toolfiles::kUnchanged);
    if (auto err = machineFolderSafe(root, dir)) return row(toolfiles::kFailed, err.Text());
    if (auto err = makeMachineDirs(dir)) return row(toolfiles::kFailed, err.Text());
    if (auto err = writeMode(path, script, 0755)) return row(toolfiles::kFailed, err.Text());
    return row(toolfiles::kConfigured);
  }
  const std::string why = "no Claude Desktop profile and no server set by your MDM";
  // Not set up: an existing helper is removed, and a missing one is reported as skipped.
  auto err = remove();
  if (!err) return row(toolfiles::kRemoved, why);
  if (err.Is(osfs::ErrNotExist)) return row(toolfiles::kSkipped, why);
  return row(toolfiles::kFailed, err.Text());
}

}  // namespace managed
