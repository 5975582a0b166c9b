// Where a write to a person's tool file lands: through a symbolic link to
// the file it names (so a dotfiles repository keeps seeing its file), and
// only into a folder the person can write.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "internal/toolfiles/toolfiles.h"
#include "internal/format/format.h"
#include "internal/osfs/osfs.h"
#include "internal/platform/platform.h"

namespace toolfiles {

namespace {

// Checks the effective group first, then the supplementary groups. getgroups is called once to
// size the buffer and again to fill it. A failure of the sizing call reads as not in the group.
bool inGroup(gid_t gid) {
  if (gid == getegid()) return true;
  int n = getgroups(0, nullptr);
  if (n <= 0) return false;
  std::vector<gid_t> groups(static_cast<size_t>(n));
  n = getgroups(n, groups.data());
  for (int i = 0; i < n; ++i) {
    if (groups[static_cast<size_t>(i)] == gid) return true;
  }
  return false;
}

}  // namespace

// Follows the owner, group, other order: the first class that applies decides. So an owner without
// u+w is refused even when o+w is set. Euid 0 always passes, and a folder that cannot be stat'ed
// is not writable.
bool folderWritable(const std::string& dir) {
  const int euid = platform::Euid();
  if (euid == 0) return true;
  auto [info, err] = osfs::Stat(dir);
  if (err) return false;
  if (info.uid == static_cast<uid_t>(euid)) return (info.mode & S_IWUSR) != 0;
  if (inGroup(info.gid)) return (info.mode & S_IWGRP) != 0;
  return (info.mode & S_IWOTH) != 0;
}

// Returns an empty error when the folder is writable. If the folder is owned by another uid, the
// error suggests chown to the current user, written as $(id -un) when no name is known. Otherwise
// it suggests chmod u+w.
errs::Error folderRefusal(const std::string& dir) {
  if (folderWritable(dir)) return {};
  auto [info, err] = osfs::Stat(dir);
  if (!err && info.uid != static_cast<uid_t>(platform::Euid())) {
    std::string user = platform::UserName();
    return errs::Errorf("%s belongs to another user, likely from an earlier sudo run; fix it with: sudo chown -R %s %q",
                        dir, user.empty() ? "$(id -un)" : user, dir);
  }
  return errs::Errorf("%s cannot be written to; fix its permissions with: chmod u+w %q", dir, dir);
}

// Returns the path to write to. For euid 0, or when the path is not a symbolic link, that is the
// path itself. For a link it is the fully resolved real file. A link to nothing gives
// ErrLinkLeadsNowhere, worded around purpose when one is given. A target that is not a regular
// file, or that sits in a folder the person cannot write, is refused.
errs::Result<std::string> writeTarget(const std::string& path, std::string_view purpose) {
  // Root's writes replace a link instead of following it into a folder that
  // someone else controls.
  if (platform::Euid() == 0) return path;
  auto [info, lerr] = osfs::Lstat(path);
  if (lerr || !S_ISLNK(info.mode)) return path;
  // readlink does not end its output with a NUL, so its byte count builds the string. This name is
  // used only in messages, and "?" is used when it cannot be read.
  char buf[PATH_MAX];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  const std::string named = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string("?");
  char real[PATH_MAX];
  // realpath resolves every link in a chain, so the final file is written rather than an
  // intermediate link.
  if (::realpath(path.c_str(), real) == nullptr) {
    if (errno == ENOENT && !purpose.empty()) {
      return errs::Error::Wrapping(
          format::Sprintf("%s is a link that leads nowhere; fix it so tolvane can %s", osfs::Base(path), purpose),
          {ErrLinkLeadsNowhere});
    }
    if (errno == ENOENT) {
      return errs::Error::Wrapping(
          format::Sprintf("%s is a link to %s, which does not exist; fix or remove the link, then run setup again",
                          path, named),
          {ErrLinkLeadsNowhere});
    }
    return errs::Errorf("%s is a link that cannot be followed (%s)", path, osfs::Reason(errno));
  }
  const std::string target = real;
  if (auto [t, serr] = osfs::Stat(target); serr || !t.IsRegular()) {
    return errs::Errorf("%s is a link to %s, which is not a regular file", path, target);
  }
  // The writable check is on the real target's folder, because that is where the write lands.
  const std::string dir = osfs::Dir(target);
  if (!folderWritable(dir)) {
    return errs::Errorf("%s is a link to %s, in a folder you cannot write (%s); nothing was changed", path, target,
                        dir);
  }
  return target;
}

}  // namespace toolfiles
