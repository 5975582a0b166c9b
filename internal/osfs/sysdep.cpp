#include "internal/osfs/sysdep.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace osfs::sys {

timeutil::Time ModTime(const struct stat& st) {
#ifdef __APPLE__
  return timeutil::FromUnix(st.st_mtimespec.tv_sec, static_cast<int32_t>(st.st_mtimespec.tv_nsec));
#else
  return timeutil::FromUnix(st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec));
#endif
}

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
  return posix_spawn_file_actions_addclosefrom_np(fa, 3);
#endif
}

}  // namespace osfs::sys
