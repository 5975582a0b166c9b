// The salt file and the findings queue. Hook processes append batches to the
// queue while the keys-on-disk pass may be taking it away by renaming it, so
// an append locks the file it opened and checks it is still the queue, and
// the pass locks the renamed file before reading it: a batch lands either in
// what the pass reads or in the next queue, never in a file it deletes.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "internal/atomicfile/atomicfile.h"
#include "internal/cryptox/cryptox.h"
#include "internal/format/format.h"
#include "internal/osfs/osfs.h"
#include "internal/platform/platform.h"
#include "internal/secrets/secrets.h"

namespace secrets {
namespace {

// The salt in the file, when it holds one.
std::optional<std::string> readSalt(const std::string& path) {
  auto [data, err] = osfs::ReadFile(path, 4096);
  if (err) return std::nullopt;
  std::string_view t = format::Trim(data);
  if (t.size() < 32) return std::nullopt;
  return std::string(t);
}

// Takes an exclusive flock within `wait`; false when it could not.
bool lockFor(int fd, std::chrono::milliseconds wait) {
  auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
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

}  // namespace

errs::Result<std::string> Salt(const std::string& dir) {
  const std::string path = osfs::Join(dir, kSaltFile);
  if (auto salt = readSalt(path)) return *salt;
  auto [raw, rerr] = cryptox::RandomBytes(32);
  if (rerr) return rerr;
  const std::string digits = cryptox::Hex(raw);
  if (auto e = osfs::MkdirAll(dir, 0700)) return e;
  // Made aside and linked into place: a link never replaces a file, so of
  // several processes making the salt at once all keep the first one.
  auto [tag, terr] = cryptox::RandomBytes(8);
  if (terr) return terr;
  const std::string aside = osfs::Join(dir, "." + std::string(kSaltFile) + "." + cryptox::Hex(tag) + ".new");
  if (auto e = atomicfile::WriteMode(aside, digits + "\n", 0600)) return e;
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
  }
  if (locked) ::flock(dfd, LOCK_UN);
  ::close(dfd);
  return out;
}

errs::Error Enqueue(const std::string& dir, const std::vector<Finding>& findings) {
  if (findings.empty()) return {};
  if (auto e = osfs::MkdirAll(dir, 0700)) return e;
  const std::string path = osfs::Join(dir, kQueueFile);
  auto [info, serr] = osfs::Stat(path);
  if (!serr && info.size > kQueueLimit) return ErrQueueFull;
  std::string batch;
  for (const Finding& f : findings) {
    auto [line, err] = EncodeFinding(f);
    if (err) return err;
    batch += line;
    batch += '\n';
  }
  for (int attempt = 0;; ++attempt) {
    // Read and write: the last byte tells whether a line was left torn.
    int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return osfs::FromErrno("open", path, errno);
    // A lock held longer than this belongs to a stuck process; append anyway.
    bool locked = lockFor(fd, std::chrono::seconds(1));
    // The pass may have taken the queue away since it was opened: a batch
    // appended there now would be deleted unread.
    if (attempt < 8 && !stillAt(fd, path)) {
      ::close(fd);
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
    if (locked) ::flock(fd, LOCK_UN);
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
  int fd = ::open(draining.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return osfs::FromErrno("open", draining, errno);
  // A hook that opened the queue before the rename finishes its append
  // first; one that comes later sees the file is no longer the queue.
  bool locked = lockFor(fd, std::chrono::seconds(10));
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
  if (locked) ::flock(fd, LOCK_UN);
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
