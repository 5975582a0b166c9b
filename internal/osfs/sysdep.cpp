/*
 * Gives each call whose form differs between macOS and Linux one shared interface, choosing the
 * form with __APPLE__. Most of these calls return 0 or an errno value instead of errs errors, and
 * osfs turns those codes into errors. The Linux forms read /proc to find the program's file, its
 * arguments, process start times and descriptor paths.
 */
#include "internal/osfs/sysdep.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef __APPLE__
#include <crt_externs.h>
#include <mach-o/dyld.h>
#include <sys/sysctl.h>
#else
#include <time.h>
#endif

namespace osfs::sys {

timeutil::Time ModTime(const struct stat& st) {
#ifdef __APPLE__
  // Nanoseconds are always below one billion, so they fit in int32_t.
  return timeutil::FromUnix(st.st_mtimespec.tv_sec, static_cast<int32_t>(st.st_mtimespec.tv_nsec));
#else
  return timeutil::FromUnix(st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec));
#endif
}

timeutil::Time ChangeTime(const struct stat& st) {
#ifdef __APPLE__
  return timeutil::FromUnix(st.st_ctimespec.tv_sec, static_cast<int32_t>(st.st_ctimespec.tv_nsec));
#else
  return timeutil::FromUnix(st.st_ctim.tv_sec, static_cast<int32_t>(st.st_ctim.tv_nsec));
#endif
}

// Either way, the text is copied into the returned std::string before buf goes out of scope.
std::string ErrorText(int code) {
  char buf[256];
#if defined(__APPLE__) || !defined(_GNU_SOURCE)
  // XSI: fills buf and returns 0.
  if (strerror_r(code, buf, sizeof buf) != 0) return "errno " + std::to_string(code);
  return buf;
#else
  // GNU: returns the text, which may or may not be in buf.
  return strerror_r(code, buf, sizeof buf);
#endif
}

int CloexecPipe(int fds[2]) {
#ifdef __APPLE__
  // macOS has no pipe2, so FD_CLOEXEC is set on each end afterwards. If setting it fails, both
  // ends are closed and the errno is returned.
  if (::pipe(fds) != 0) return errno;
  for (int i = 0; i < 2; ++i) {
    if (::fcntl(fds[i], F_SETFD, FD_CLOEXEC) != 0) {
      int e = errno;
      ::close(fds[0]);
      ::close(fds[1]);
      return e;
    }
  }
  return 0;
#else
  return ::pipe2(fds, O_CLOEXEC) == 0 ? 0 : errno;
#endif
}

int SpawnCloseOthers(posix_spawn_file_actions_t* fa, short* flags) {
#ifdef __APPLE__
  (void)fa;
  *flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
  return 0;
#else
  (void)flags;
  // Adds a file action that closes every descriptor from 3 up in the child; flags is left
  // untouched.
  return posix_spawn_file_actions_addclosefrom_np(fa, 3);
#endif
}

std::string ExecutablePath() {
#ifdef __APPLE__
  uint32_t size = 0;
  // The first call, with a size of 0, only reports the size needed into size; the second call
  // fills the buffer.
  _NSGetExecutablePath(nullptr, &size);
  std::string path(size, '\0');
  if (_NSGetExecutablePath(path.data(), &size) != 0) return {};
  // Drops the terminating NUL, and anything after it, from the length.
  path.resize(std::strlen(path.c_str()));
  return path;
#else
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  // readlink does not add a terminating NUL, so its byte count n gives the length.
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
#endif
}

std::vector<std::string> ProcessArgs() {
  std::vector<std::string> args;
#ifdef __APPLE__
  char** argv = *_NSGetArgv();
  for (int i = 0; i < *_NSGetArgc(); ++i) args.emplace_back(argv[i]);
#else
  int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return args;
  std::string all;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    all.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // Arguments are separated by NUL bytes. "a\0\0b\0" gives "a", "" and "b", and a final NUL adds
  // no empty argument because the loop ends when start reaches the size.
  for (size_t start = 0; start < all.size();) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all.substr(start, end - start));
    start = end + 1;
  }
#endif
  return args;
}

}  // namespace osfs::sys

namespace osfs::sys {

int RenameNoReplace(const char* from, const char* to) {
#ifdef __APPLE__
  if (renamex_np(from, to, RENAME_EXCL) != 0) return errno;
#else
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) != 0) return errno;
#endif
  return 0;
}

std::optional<timeutil::Time> ProcessStartTime(int pid) {
  if (pid <= 0) return std::nullopt;
#ifdef __APPLE__
  int mib[4] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, pid};
  struct kinfo_proc info {};
  size_t size = sizeof info;
  // The kernel's process record from sysctl; its start time is a timeval in microseconds, so the *
  // 1000 converts to nanoseconds.
  if (::sysctl(mib, 4, &info, &size, nullptr, 0) != 0 || size == 0) return std::nullopt;
  const struct timeval& tv = info.kp_proc.p_starttime;
  return timeutil::FromUnix(tv.tv_sec, static_cast<int32_t>(tv.tv_usec * 1000));
#else
  // The 22nd field of /proc/PID/stat: clock ticks from boot to the start.
  // The name (the 2nd) is in parentheses and may hold blanks and ")".
  int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[1024];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf - 1)) < 0 && errno == EINTR) {
  }
  ::close(fd);
  if (n <= 0) return std::nullopt;
  std::string stat(buf, static_cast<size_t>(n));
  // Fields are counted only after the last ')', which ends the name field even when the name
  // itself holds ")".
  size_t at = stat.rfind(')');
  if (at == std::string::npos) return std::nullopt;
  unsigned long long ticks = 0;
  // The count starts at 2, the name field, and goes up once for each blank-separated token until
  // the 22nd is read.
  int field = 2;
  const char* p = stat.c_str() + at + 1;
  while (*p != '\0' && field < 22) {
    while (*p == ' ') ++p;
    if (*p == '\0') break;
    ++field;
    if (field == 22) ticks = std::strtoull(p, nullptr, 10);
    while (*p != '\0' && *p != ' ') ++p;
  }
  if (field != 22) return std::nullopt;
  long hz = ::sysconf(_SC_CLK_TCK);
  struct timespec real {}, boot {};
  if (hz <= 0 || ::clock_gettime(CLOCK_REALTIME, &real) != 0 || ::clock_gettime(CLOCK_BOOTTIME, &boot) != 0) {
    return std::nullopt;
  }
  // Wall-clock time minus time since boot gives the wall-clock instant of boot, in nanoseconds.
  int64_t boot_ns = (static_cast<int64_t>(real.tv_sec) - boot.tv_sec) * 1'000'000'000 + (real.tv_nsec - boot.tv_nsec);
  // Whole seconds and the leftover ticks are converted separately to keep the multiply small. With
  // hz = 100 and 12345 ticks, that is 123 s plus 45 × 1e9 / 100 ns, which is 123.45 s after boot.
  int64_t since_ns = static_cast<int64_t>(ticks / static_cast<unsigned long long>(hz)) * 1'000'000'000 +
                     static_cast<int64_t>(ticks % static_cast<unsigned long long>(hz)) * 1'000'000'000 / hz;
  return timeutil::FromUnixNano(boot_ns + since_ns);
#endif
}

int RenameExchange(const char* a, const char* b) {
#ifdef __APPLE__
  if (renamex_np(a, b, RENAME_SWAP) != 0) return errno;
#else
  if (renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE) != 0) return errno;
#endif
  return 0;
}

std::string DescriptorPath(int fd) {
#ifdef __APPLE__
  char buf[PATH_MAX];
  // F_GETPATH writes a NUL-terminated path into a buffer of PATH_MAX bytes.
  if (::fcntl(fd, F_GETPATH, buf) != 0) return "";
  return buf;
#else
  char buf[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  // A count that fills the whole buffer may be cut short and is refused. A target that does not
  // start with '/', as for pipes and sockets, is refused too.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf || buf[0] != '/') return "";
  return std::string(buf, static_cast<size_t>(n));
#endif
}

}  // namespace osfs::sys
