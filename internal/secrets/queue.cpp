// The salt file and the findings queue. Hook processes append batches to the
// queue while the keys-on-disk pass may be taking it away by renaming it, so
// an append holds a shared lock on the file it opened and checks it is still
// the queue, and the pass holds an exclusive lock on the renamed file while
// reading it: a batch lands either in what the pass reads or in the next
// queue, never in a file it deletes. Neither side ever goes on without its
// lock. Appends share the lock because each write is of whole lines to a
// file opened for appending, which the system never interleaves with
// another; a batch past 1 MiB goes out in several such writes, so two large
// batches may interleave line by line, never inside a line.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/atomicfile/atomicfile.h"
#include "internal/cryptox/cryptox.h"
#include "internal/format/format.h"
#include "internal/osfs/osfs.h"
#include "internal/platform/platform.h"
#include "internal/secrets/secrets.h"

namespace secrets {
namespace {

// The salt in the file, when it holds one. Read only from a regular file:
// a pipe or device there must not hold the hook.
std::optional<std::string> readSalt(const std::string& path) {
  auto [data, err] = atomicfile::ReadFile(path, 4096);
  if (err) return std::nullopt;
  std::string_view t = format::Trim(data);
  if (t.size() < 32) return std::nullopt;
  return std::string(t);
}

// How long a hook waits for the queue: the pass holds it only while it
// reads, and the tools give a hook ten seconds in all.
constexpr std::chrono::seconds kAppendWait{3};
// The most of a batch encoded at a time.
constexpr size_t kEnqueueChunk = 1 << 20;
// How long the pass waits for appends already under way.
constexpr std::chrono::seconds kDrainWait{10};

// Takes a flock (LOCK_EX or LOCK_SH) within `wait`; false when it could not.
bool lockFor(int fd, std::chrono::milliseconds wait, int op = LOCK_EX) {
  auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::flock(fd, op | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Whether the open file is still the one at `path`.
bool stillAt(int fd, const std::string& path) {
  struct stat open_st {}, path_st {};
  if (::fstat(fd, &open_st) != 0 || ::stat(path.c_str(), &path_st) != 0) return false;
  return open_st.st_ino == path_st.st_ino && open_st.st_dev == path_st.st_dev;
}

// Whom files made in the state folder must belong to. A hook run through
// sudo acts as root in another person's folder, and a root-owned salt or
// queue there would lock that person's own hooks out: what root makes there
// goes to the folder's owner (or, for a folder not made yet, the owner of
// its nearest parent).
struct Owner {
  bool give = false;
  uid_t uid = 0;
  gid_t gid = 0;
};

Owner ownerFor(const std::string& dir) {
  Owner o;
  if (platform::Euid() != 0) return o;
  std::string p = dir;
  struct stat st {};
  while (::stat(p.c_str(), &st) != 0) {
    std::string parent = osfs::Dir(p);
    if (parent == p) return o;
    p = parent;
  }
  if (st.st_uid == 0) return o;
  return {true, st.st_uid, st.st_gid};
}

// Hands the file to the owner; on failure removes it when `made` (nothing
// root-owned is left behind).
errs::Error giveTo(const Owner& o, const std::string& path, bool made) {
  if (!o.give) return {};
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && st.st_uid == o.uid && st.st_gid == o.gid) return {};
  if (::lchown(path.c_str(), o.uid, o.gid) == 0) return {};
  int code = errno;
  if (made) ::unlink(path.c_str());
  return errs::Errorf("%w: chown %s: %s", ErrNotOwner, path, osfs::Reason(code));
}

// MkdirAll, with what it makes handed to the owner.
errs::Error makeDir(const std::string& dir, const Owner& o) {
  if (!o.give) return osfs::MkdirAll(dir, 0700);
  std::vector<std::string> missing;
  struct stat st {};
  for (std::string p = dir; ::stat(p.c_str(), &st) != 0 && osfs::Dir(p) != p; p = osfs::Dir(p)) {
    missing.push_back(p);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    const bool made = ::mkdir(it->c_str(), 0700) == 0;
    if (!made && errno != EEXIST) return osfs::FromErrno("mkdir", *it, errno);
    if (::lchown(it->c_str(), o.uid, o.gid) != 0) {
      int code = errno;
      if (made) ::rmdir(it->c_str());
      return errs::Errorf("%w: chown %s: %s", ErrNotOwner, *it, osfs::Reason(code));
    }
  }
  return osfs::MkdirAll(dir, 0700);
}

#ifdef TOLVANE_TEST_HOOKS
// Tests stop a hook in the middle of its append to kill it there: half of
// the first line is written, the named file is created, and the process
// sleeps.
void pauseMidAppend(int fd, std::string_view& out, const std::string& path) {
  auto marker = platform::Getenv("TOLVANE_TEST_ENQUEUE_PAUSE");
  if (!marker || marker->empty()) return;
  std::string_view half = out.substr(0, out.find('\n', 1) / 2);
  (void)atomicfile::WriteAll(fd, half, path);
  out.remove_prefix(half.size());
  (void)atomicfile::WriteMode(*marker, "", 0600);
  std::this_thread::sleep_for(std::chrono::seconds(30));
}
#endif

// Moves the draining entry that could not be read (`why`) out of the way,
// so the next pass takes the queue again. One that holds nothing (an empty
// folder or file) is removed; anything else keeps its content under a name
// of its own beside it for a person to look at.
errs::Error setAside(const std::string& dir, const std::string& draining, const errs::Error& why) {
  struct stat st {};
  if (::lstat(draining.c_str(), &st) != 0) return why;
  const bool folder = S_ISDIR(st.st_mode);
  if (folder ? ::rmdir(draining.c_str()) == 0 : st.st_size == 0 && ::unlink(draining.c_str()) == 0) {
    return errs::Errorf("%w; removed it", why);
  }
  auto [tag, terr] = cryptox::RandomBytes(4);
  if (terr) return terr;
  const std::string aside = osfs::Join(dir, std::string(kSetAsidePrefix) + cryptox::Hex(tag));
  if (::rename(draining.c_str(), aside.c_str()) != 0) {
    return errs::Errorf("%w; could not set it aside: %v", why, osfs::FromErrno("rename", draining, errno));
  }
  return errs::Errorf("%w; set it aside as %s", why, aside);
}

}  // namespace

errs::Result<std::string> Salt(const std::string& dir) {
  const std::string path = osfs::Join(dir, kSaltFile);
  const Owner owner = ownerFor(dir);
  if (auto salt = readSalt(path)) {
    // A salt root left in a person's folder earlier goes back to them.
    (void)giveTo(owner, path, false);
    return *salt;
  }
  auto [raw, rerr] = cryptox::RandomBytes(32);
  if (rerr) return rerr;
  const std::string digits = cryptox::Hex(raw);
  if (auto e = makeDir(dir, owner)) return e;
  // Made aside and linked into place: a link never replaces a file, so of
  // several processes making the salt at once all keep the first one.
  auto [tag, terr] = cryptox::RandomBytes(8);
  if (terr) return terr;
  const std::string aside = osfs::Join(dir, "." + std::string(kSaltFile) + "." + cryptox::Hex(tag) + ".new");
  if (auto e = atomicfile::WriteMode(aside, digits + "\n", 0600)) return e;
  if (auto e = giveTo(owner, aside, true)) return e;
  int linked = ::link(aside.c_str(), path.c_str());
  int code = errno;
  ::unlink(aside.c_str());
  if (linked == 0) {
    atomicfile::SyncDir(dir);
    return digits;
  }
  if (code != EEXIST) return osfs::FromErrno("link", path, code);
  if (auto salt = readSalt(path)) return *salt;
  // The file holds no salt: replace it, one process at a time, and only
  // while it still holds none.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return osfs::FromErrno("open", dir, errno);
  bool locked = lockFor(dfd, std::chrono::seconds(5));
  errs::Result<std::string> out = digits;
  if (auto salt = readSalt(path)) {
    out = *salt;
  } else if (auto e = atomicfile::WriteMode(path, digits + "\n", 0600)) {
    out = e;
  } else if (auto ge = giveTo(owner, path, true)) {
    out = ge;
  }
  if (locked) ::flock(dfd, LOCK_UN);
  ::close(dfd);
  return out;
}

errs::Error Enqueue(const std::string& dir, const std::vector<Finding>& findings) {
  return Enqueue(dir, findings.size(), [&findings](size_t i) { return findings[i]; });
}

errs::Error Enqueue(const std::string& dir, size_t count, const std::function<Finding(size_t)>& at) {
  if (count == 0) return {};
  const Owner owner = ownerFor(dir);
  if (auto e = makeDir(dir, owner)) return e;
  const std::string path = osfs::Join(dir, kQueueFile);
  auto [info, serr] = osfs::Stat(path);
  if (!serr && info.size > kQueueLimit) return ErrQueueFull;
  // Lines from `next` on, up to about kEnqueueChunk bytes.
  size_t next = 0;
  auto fill = [&](std::string& batch) -> errs::Error {
    batch.clear();
    while (next < count && batch.size() < kEnqueueChunk) {
      auto [line, err] = EncodeFinding(at(next));
      if (err) return err;
      batch += line;
      batch += '\n';
      ++next;
    }
    return {};
  };
  std::string batch;
  if (auto err = fill(batch)) return err;
  const auto until = std::chrono::steady_clock::now() + kAppendWait;
  for (;;) {
    // Read and write: the last byte tells whether a line was left torn.
    // Without blocking: a FIFO there must not hold the hook.
    int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) return osfs::FromErrno("open", path, errno);
    if (struct stat st {}; ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return errs::Errorf("open %s: %w", path, atomicfile::ErrNotRegular);
    }
    if (owner.give) {
      struct stat st {};
      if (::fstat(fd, &st) != 0 || ((st.st_uid != owner.uid || st.st_gid != owner.gid) &&
                                    ::fchown(fd, owner.uid, owner.gid) != 0)) {
        int code = errno;
        // Only an empty queue is one this hook may just have made.
        if (st.st_size == 0) ::unlink(path.c_str());
        ::close(fd);
        return errs::Errorf("%w: chown %s: %s", ErrNotOwner, path, osfs::Reason(code));
      }
    }
    // Without the lock the pass may be reading this file right now, and a
    // batch appended after its read would be deleted unread.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (!lockFor(fd, std::max(left, std::chrono::milliseconds(0)), LOCK_SH)) {
      ::close(fd);
      return ErrQueueBusy;
    }
    // The pass may have taken the queue away since it was opened: a batch
    // appended there now would be deleted unread.
    if (!stillAt(fd, path)) {
      ::close(fd);
      if (std::chrono::steady_clock::now() >= until) return ErrQueueBusy;
      continue;
    }
    struct stat st {};
    std::string out;
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
      if (st.st_size > kQueueLimit) {
        ::close(fd);
        return ErrQueueFull;
      }
      // A line torn by a killed writer must not swallow this batch.
      char last = '\n';
      if (::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') out = "\n";
    }
    out += batch;
    std::string_view rest = out;
#ifdef TOLVANE_TEST_HOOKS
    pauseMidAppend(fd, rest, path);
#endif
    errs::Error err = atomicfile::WriteAll(fd, rest, path);
    // A batch past one chunk goes on in whole lines under the same lock, so
    // the pass reads all of it or none.
    while (!err && next < count) {
      err = fill(out);
      if (!err) err = atomicfile::WriteAll(fd, out, path);
    }
    ::flock(fd, LOCK_UN);
    if (::close(fd) != 0 && !err) err = osfs::FromErrno("close", path, errno);
    return err;
  }
}

errs::Result<Drained> Drain(const std::string& dir) {
  const std::string queue = osfs::Join(dir, kQueueFile);
  const std::string draining = osfs::Join(dir, kDrainingFile);
  Drained none{{}, [] {}};
  if (!osfs::Exists(draining) && ::rename(queue.c_str(), draining.c_str()) != 0) {
    if (errno == ENOENT) return none;
    return osfs::FromErrno("rename", queue, errno);
  }
  // Without blocking and never through a link: only a plain file is read.
  // Anything else there (a FIFO, a link to a device, a folder) and a file
  // that cannot be read hold no findings this pass can take, and would stop
  // every later pass: each is moved out of the way and reported.
  int fd = ::open(draining.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  const int open_code = errno;
  struct stat st {};
  const bool examined = fd < 0 ? ::lstat(draining.c_str(), &st) == 0 : ::fstat(fd, &st) == 0;
  if (examined && S_ISDIR(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    return setAside(dir, draining, errs::Errorf("read %s: %w", draining, atomicfile::ErrNotRegular));
  }
  if (examined && !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    if (::unlink(draining.c_str()) != 0 && errno != ENOENT) return osfs::FromErrno("remove", draining, errno);
    return errs::Errorf("read %s: %w; removed it", draining, atomicfile::ErrNotRegular);
  }
  if (fd < 0 && examined && open_code == EACCES) {
    return setAside(dir, draining, osfs::FromErrno("open", draining, open_code));
  }
  if (fd < 0) return osfs::FromErrno("open", draining, open_code);
  // A hook that opened the queue before the rename finishes its append
  // first; one that comes later sees the file is no longer the queue. A file
  // still being written is left whole for the next pass.
  if (!lockFor(fd, kDrainWait)) {
    ::close(fd);
    return ErrQueueBusy;
  }
  Drained out{{}, [draining] { ::unlink(draining.c_str()); }};
  std::string line;
  bool too_long = false;
  auto take = [&] {
    if (!too_long) {
      auto [f, err] = DecodeFinding(line);
      if (!err && !f.Fingerprint.empty()) out.findings.push_back(std::move(f));
    }
    line.clear();
    too_long = false;
  };
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      ::close(fd);
      return osfs::FromErrno("read", draining, code);
    }
    if (n == 0) break;
    std::string_view chunk(buf, static_cast<size_t>(n));
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      std::string_view part = chunk.substr(0, nl);
      // Lines over the limit are skipped, not read whole.
      if (!too_long && line.size() + part.size() > kMaxQueueLine) {
        too_long = true;
        line.clear();
      }
      if (!too_long) line.append(part);
      if (nl == std::string_view::npos) break;
      take();
      chunk.remove_prefix(nl + 1);
    }
  }
  if (!line.empty() || too_long) take();
  ::flock(fd, LOCK_UN);
  ::close(fd);
  return out;
}

int64_t QueueSize(const std::string& dir) {
  int64_t total = 0;
  for (std::string_view name : {kQueueFile, kDrainingFile}) {
    auto [info, err] = osfs::Stat(osfs::Join(dir, name));
    if (!err) total += info.size;
  }
  return total;
}

}  // namespace secrets
