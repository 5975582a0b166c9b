/*
 * Replaces files by writing an exclusively created hidden sibling, setting its mode, syncing it
 * and renaming it over the target, then syncing the folder and removing that target's stale
 * temporaries. Reads are capped in size and refuse anything but regular files. ReadState builds on
 * ReadFile: a missing or blank state file means start afresh, and one its parser rejects is
 * ErrDamaged. Report and SetNoticeStream share a mutex-guarded stream pointer and a set of keys,
 * so each key's notice prints once per stream.
 */
#include "internal/atomicfile/atomicfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <ostream>
#include <mutex>
#include <set>

#include "internal/cryptox/cryptox.h"
#include "internal/format/format.h"
#include "internal/osfs/osfs.h"

namespace atomicfile {
namespace {

std::mutex g_notice_mu;
// Keys already noticed; cleared when the stream changes.
std::set<std::string> g_reported;
// Null sends notices to standard error.
std::ostream* g_notice = nullptr;

uint32_t RandomNumber() {
  uint32_t n = 0;
  auto [bytes, err] = cryptox::RandomBytes(sizeof n);
  if (err) {
    // Only the name's uniqueness rests on it, and the exclusive create
    // retries on a clash.
    return static_cast<uint32_t>(getpid()) * 2654435761u ^ static_cast<uint32_t>(clock());
  }
  std::memcpy(&n, bytes.data(), sizeof n);
  return n;
}

// Creates ".<base>.<random>.tmp" beside the target, exclusively, mode 0600.
errs::Result<std::string> CreateTemp(const std::string& path, int& fd) {
  std::string dir = osfs::Dir(path);
  std::string base = osfs::Base(path);
  // An O_EXCL clash reports EEXIST and draws a new number; any other error ends the attempt at
  // once.
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string tmp = osfs::Join(dir, "." + base + "." + std::to_string(RandomNumber()) + ".tmp");
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return tmp;
    if (errno != EEXIST) return osfs::FromErrno("open", tmp, errno);
  }
  return errs::Errorf("open %s: too many temporary files", path);
}

}  // namespace

// Loops over short writes and EINTR until every byte is written; empty data writes nothing.
errs::Error WriteAll(int fd, std::string_view data, const std::string& name) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return osfs::FromErrno("write", name, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

namespace {

// Hands the temporary file to the old file's owner and group when they
// differ from ours; a person cannot give files away, so failure is fine.
void keepOwner(int fd, const struct stat& old) {
  if (old.st_uid != geteuid() || old.st_gid != getegid()) {
    (void)::fchown(fd, old.st_uid, old.st_gid);
  }
}

}  // namespace

// Unless forced, an existing file keeps its own permission bits: with an old 0644 file,
// Write(path, d, 0600) still leaves 0644, while WriteMode sets 0600. Either way only the 0777 bits
// are kept.
errs::Error write(const std::string& path, std::string_view data, mode_t mode, bool forced) {
  struct stat old {};
  bool existed = ::stat(path.c_str(), &old) == 0;
  if (existed && !forced) mode = old.st_mode & 0777;
  mode &= 0777;

  int fd = -1;
  auto created = CreateTemp(path, fd);
  if (created.err) return created.err;
  const std::string tmp = created.value;

  // Closes and removes the temporary, so no failure before the rename leaves it behind.
  auto fail = [&](errs::Error e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return e;
  };
  if (auto e = WriteAll(fd, data, tmp)) return fail(e);
  // The mode is set before the rename, so the target never appears with the default 0600.
  if (::fchmod(fd, mode) != 0) return fail(osfs::FromErrno("chmod", tmp, errno));
  // Only when taking over an old file's mode is its ownership kept as well.
  if (existed && !forced) keepOwner(fd, old);
  // Syncing before the rename prevents a crash from leaving the target name on an empty or partial
  // file.
  if (::fsync(fd) != 0) return fail(osfs::FromErrno("sync", tmp, errno));
  // Closed by hand here, because `fail` would close the descriptor a second time.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return osfs::FromErrno("close", tmp, e);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return errs::Errorf("rename %s %s: %s", tmp, path, osfs::Reason(e));
  }
  // Makes the rename itself durable; a folder that cannot be opened is ignored.
  SyncDir(osfs::Dir(path));
  RemoveStaleTempsOf(path, kStaleTempAge);
  return {};
}

errs::Error Write(const std::string& path, std::string_view data, mode_t mode) {
  return write(path, data, mode, false);
}

errs::Error WriteMode(const std::string& path, std::string_view data, mode_t mode) {
  return write(path, data, mode, true);
}

void SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

errs::Result<std::string> ReadFile(const std::string& path, size_t cap) {
  int fd;
  // O_NONBLOCK stops a FIFO from blocking the open; the S_ISREG check then rejects it.
  while ((fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)) < 0 && errno == EINTR) {
  }
  if (fd < 0) return osfs::FromErrno("open", path, errno);
  auto fail = [&](errs::Error e) {
    ::close(fd);
    return errs::Result<std::string>(std::move(e));
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(osfs::FromErrno("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return fail(errs::Errorf("read %s: %w", path, ErrNotRegular));
  auto too_large = [&] { return errs::Errorf("read %s: %w (over %d bytes)", path, ErrTooLarge, cap); };
  // Rejects an oversized file before reading anything.
  if (static_cast<uint64_t>(st.st_size) > cap) return fail(too_large());
  std::string data;
  data.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  // One byte past the cap tells a file that grew since fstat.
  while (data.size() <= cap) {
    // Example: cap 10 and a file that grew to 12 bytes; reads stop at 11 bytes, and the check
    // below reports it as too large.
    size_t want = std::min(sizeof buf, cap + 1 - data.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(osfs::FromErrno("read", path, errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (data.size() > cap) return too_large();
  return data;
}

errs::Result<bool> ReadState(const std::string& path,
                             const std::function<errs::Error(std::string_view)>& parse) {
  auto [data, err] = ReadFile(path, kStateFileCap);
  if (err) {
    // A missing file is a fresh start, not an error.
    if (err.Is(osfs::ErrNotExist)) return false;
    return {false, err};
  }
  if (format::Trim(data).empty()) {
    // Keyed by the path, so a repeatedly blank file is noticed once per stream.
    Report(path, format::Sprintf("%s is empty (likely cut short by a crash); starting it over", path));
    return false;
  }
  if (auto perr = parse(data)) {
    // Names only the file's base name and wraps ErrDamaged, so callers can tell damage from a read
    // failure.
    return {false, errs::Errorf("%s: %w: %v", osfs::Base(path), ErrDamaged, perr)};
  }
  return true;
}

void Report(const std::string& key, const std::string& message) {
  std::lock_guard<std::mutex> lock(g_notice_mu);
  // A key already noticed prints nothing more.
  if (!g_reported.insert(key).second) return;
  std::string line = "tolvane-quorlin: " + message + "\n";
  if (g_notice == nullptr) {
    // Straight to standard error: the program sets up no std::cerr.
    std::fwrite(line.data(), 1, line.size(), stderr);
    return;
  }
  *g_notice << line;
  g_notice->flush();
}

void SetNoticeStream(std::ostream* out) {
  std::lock_guard<std::mutex> lock(g_notice_mu);
  g_notice = out;
  // Forgets earlier keys, so the new stream gets every notice again.
  g_reported.clear();
}

}  // namespace atomicfile
