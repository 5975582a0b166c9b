// The frame of the machine-wide files: where they live, how root writes
// them, and which folders and files root may trust.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "internal/atomicfile/atomicfile.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/format/format.h"
#include "internal/managed/managed.h"
#include "internal/osfs/osfs.h"
#include "internal/platform/platform.h"
#include "internal/secrets/secrets.h"

namespace managed {

namespace {

std::string stripSlashes(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// The fake root in force: none for an empty one or one that is "/".
std::string fakeRoot(const std::string& root) {
  if (root.empty()) return "";
  char buf[PATH_MAX];
  if (::realpath(root.c_str(), buf) != nullptr && std::string_view(buf) == "/") return "";
  return stripSlashes(root);
}

// The folders from just below `base` down to `dir`.
std::vector<std::string> foldersBelow(const std::string& base, const std::string& dir) {
  std::vector<std::string> out;
  std::string d = osfs::Clean(dir);
  const std::string prefix = base == "/" ? "/" : base + "/";
  if (d == base || !format::HasPrefix(d, prefix)) return out;
  for (size_t at = prefix.size(); at <= d.size(); ++at) {
    if (at == d.size() || d[at] == '/') out.push_back(d.substr(0, at));
  }
  return out;
}

std::string octal(mode_t m) { return format::Sprintf("%04o", static_cast<unsigned>(m & 07777)); }

}  // namespace

std::string walkBase(const std::string& root) {
  if (std::string r = fakeRoot(root); !r.empty()) return osfs::Clean(r);
  std::string t = platform::Path("/");
  while (!t.empty() && t.back() == '/') t.pop_back();
  return t.empty() ? "/" : osfs::Clean(t);
}

Mode ParseMode(std::string_view text) {
  return format::Lower(format::Trim(text)) == kLock ? Mode(kLock) : Mode(kReport);
}

bool secretsOn(const Lockdown& l) {
  if (l.HookProgram.empty()) return false;
  secrets::HookModes m = secrets::NewHookModes(l.SecretsMode, l.SkillsMode);
  return m.Keys != secrets::kAllow || m.Skills == secrets::kBlock;
}

std::string underRoot(const std::string& root, std::string_view machine_path) {
  std::string r = fakeRoot(root);
  if (r.empty()) return platform::Path(machine_path);
  if (r == "/") return std::string(machine_path);
  return r + std::string(machine_path);
}

errs::Error writeMode(const std::string& path, std::string_view data, mode_t mode) {
  if (auto err = atomicfile::WriteMode(path, data, mode)) return errs::Errorf("write %s: %w", path, err);
  return {};
}

std::string StateDir() { return osfs::Join(platform::kLibraryAppSupport, buildinfo::BinaryName()); }

uid_t machineOwner(const std::string& root) { return fakeRoot(root).empty() ? 0 : ::geteuid(); }

errs::Error machineFolderSafe(const std::string& root, const std::string& dir) {
  const uid_t owner = machineOwner(root);
  for (const std::string& d : foldersBelow(walkBase(root), dir)) {
    struct stat st {};
    if (::lstat(d.c_str(), &st) != 0) {
      if (errno == ENOENT) return {};
      return osfs::FromErrno("lstat", d, errno);
    }
    auto unsafe = [&](const std::string& why) {
      return errs::Errorf("%s is not safe for machine-wide files: %s", d, why);
    };
    // A link another account made would redirect root's writes.
    if (S_ISLNK(st.st_mode)) {
      if (st.st_uid != owner) return unsafe(format::Sprintf("a link owned by uid %d", static_cast<int>(st.st_uid)));
      if (::stat(d.c_str(), &st) != 0) return osfs::FromErrno("stat", d, errno);
    }
    if (!S_ISDIR(st.st_mode)) return unsafe("not a folder");
    if (st.st_uid != owner) return unsafe(format::Sprintf("owned by uid %d", static_cast<int>(st.st_uid)));
    // Anyone who may write the folder may delete a file root put there.
    if ((st.st_mode & 022) != 0) return unsafe("writable by group or others (mode " + octal(st.st_mode) + ")");
  }
  return {};
}

errs::Error makeMachineDirs(const std::string& dir) {
  for (const std::string& d : foldersBelow("/", dir)) {
    if (::mkdir(d.c_str(), 0755) == 0) {
      // The umask must not narrow what every account needs to read.
      if (::chmod(d.c_str(), 0755) != 0) return osfs::FromErrno("chmod", d, errno);
    } else if (errno != EEXIST) {
      return osfs::FromErrno("mkdir", d, errno);
    }
  }
  return {};
}

MachineFile readMachineFile(const std::string& root, const std::string& path) {
  MachineFile f;
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      f.missing = true;
    } else if (errno != ELOOP) {  // a link: there, but never trusted
      f.err = osfs::FromErrno("open", path, errno);
    }
    return f;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    f.err = osfs::FromErrno("stat", path, errno);
    ::close(fd);
    return f;
  }
  f.perm = st.st_mode & 07777;
  f.uid = st.st_uid;
  if (S_ISREG(st.st_mode) && st.st_size <= static_cast<off_t>(kMachineReadCap)) {
    std::string data;
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        f.err = osfs::FromErrno("read", path, errno);
        break;
      }
      if (n == 0) break;
      data.append(buf, static_cast<size_t>(n));
      if (data.size() > kMachineReadCap) break;
    }
    if (!f.err && data.size() <= kMachineReadCap) {
      f.regular = true;
      // Only a file root made (or, under a fake root, the account running)
      // is trusted: one another account owns, or a hard link to one, may
      // say anything.
      f.trusted = st.st_uid == machineOwner(root) && st.st_nlink == 1;
      f.data = std::move(data);
    }
  }
  ::close(fd);
  return f;
}

bool sameMachineFile(const MachineFile& f, std::string_view data, mode_t perm) {
  return f.trusted && f.perm == perm && f.data == data;
}

}  // namespace managed
