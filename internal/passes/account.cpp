// Sign-in for the commands and the pass: the device, the token file, and
// the checks that a sign-in is still saved.
#include "internal/passes/account.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "internal/atomicfile/atomicfile.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/osfs/osfs.h"
#include "internal/osinfo/osinfo.h"
#include "internal/platform/platform.h"
#include "internal/store/store.h"

namespace passes {
namespace {

// The platform word of an operating system's name.
std::string PlatformWord(std::string_view os) {
  if (os == "darwin") return "macos";
  if (os == "windows") return "windows";
  if (os == "linux") return "linux";
  return std::string(os);
}

std::string HostName() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

#ifdef TOLVANE_TEST_HOOKS
// Tests hold one process between its look at the token file and its write,
// to race a logout there: the first process to create the file named by
// TOLVANE_TEST_TOKEN_PAUSE sleeps two seconds.
void pauseBeforeTokenWrite() {
  auto marker = platform::Getenv("TOLVANE_TEST_TOKEN_PAUSE");
  if (!marker || marker->empty()) return;
  int fd = ::open(marker->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ::close(fd);
  std::this_thread::sleep_for(std::chrono::seconds(2));
}
#endif

}  // namespace

auth::Device laptop() {
  auth::Device d;
  d.DeviceName = HostName();
  d.Platform = PlatformWord("darwin");
  d.OSVersion = osinfo::Version();
  d.AppVersion = std::string(buildinfo::Version());
  return d;
}

errs::Result<std::string> tokenFile() {
  auto [dir, err] = store::Dir();
  if (err) return err;
  return osfs::Join(dir, "opencode-token");
}

errs::Result<store::LockGuard> lockSignedIn(const ctx::Context& c, const std::string& device_key) {
  auto [lock, err] = store::LockSession(c, kSignInLockWait);
  if (err) return err;
  if (auto gone = stillSignedIn(device_key)) return gone;
  return std::move(lock);
}

errs::Error stillSignedIn(const std::string& device_key) {
  // Signed out (or in again as another device) since the sign-in was read.
  if (auto [now, perr] = store::Peek(); perr || now.DeviceKey != device_key) return store::ErrNotSignedIn;
  return {};
}

bool tokenFileHolds(const std::string& path, const std::string& token) {
  auto [data, err] = atomicfile::ReadFile(path, atomicfile::kSmallFileCap);
  if (err || data != token) return false;
  auto [info, serr] = osfs::Stat(path);
  return !serr && (info.mode & 0777) == 0600;
}

void writeTokenFile(const std::string& token, const store::LockGuard& held) {
  if (!held.held()) return;
  auto [path, err] = tokenFile();
  if (err || !osfs::Exists(path)) return;
#ifdef TOLVANE_TEST_HOOKS
  pauseBeforeTokenWrite();
#endif
  // OpenCode reads the file when it starts a request: an unchanged token is
  // not written again.
  if (tokenFileHolds(path, token)) return;
  (void)store::WriteSecretFile(path, token);
}

bool hasTokenFile() {
  auto [path, err] = tokenFile();
  return !err && osfs::Exists(path);
}

}  // namespace passes
