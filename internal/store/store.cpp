#include "internal/store/store.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <mutex>

#include "internal/atomicfile/atomicfile.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/format/format.h"
#include "internal/osfs/osfs.h"
#include "internal/osfs/sysdep.h"
#include "internal/platform/platform.h"
#include "internal/proc/proc.h"

namespace store {
namespace {

constexpr const char* kSessionFile = "session.json";
constexpr const char* kDeviceKeyFile = "device-key";

class MacKeychain : public Keychain {
 public:
  explicit MacKeychain(std::string service) : service_(std::move(service)) {}

  errs::Error Delete(const std::string& account) override {
    auto [out, err] = proc::Run({platform::Path(platform::kSecurity), "delete-generic-password",
                                 "-s", service_, "-a", account});
    if (err && out.exit_code == 44) return ErrNotInKeychain;
    return err;
  }

  errs::Result<std::string> Get(const std::string& account) override {
    auto [out, err] = proc::Run({platform::Path(platform::kSecurity), "find-generic-password",
                                 "-s", service_, "-a", account, "-w"});
    if (err) return ErrNoKeychain;
    return std::string(format::Trim(out.out));
  }

  errs::Error Set(const std::string& account, const std::string& secret) override {
    // Besides what breaks the tool's quoted line, a NUL ends the line early
    // and white space at either end would not come back from Get, which
    // trims: both would change the secret.
    auto unstorable = [](const std::string& v) {
      return v.find_first_of(std::string_view("\"\n\r\\\0", 5)) != std::string::npos;
    };
    if (unstorable(account) || unstorable(secret) || format::Trim(secret).size() != secret.size()) {
      return errs::Error::New("value not storable");
    }
    // Through -i so the secret never shows among the process's arguments.
    proc::Options o;
    o.has_stdin = true;
    o.stdin_data = "add-generic-password -U -s \"" + service_ + "\" -a \"" + account + "\" -w \"" +
                   secret + "\"\n";
    auto [out, err] = proc::Run({platform::Path(platform::kSecurity), "-i"}, o);
    return err;
  }

 private:
  std::string service_;
};

}  // namespace

std::shared_ptr<Keychain> NewMacKeychain(std::string service) {
  return std::make_shared<MacKeychain>(std::move(service));
}

std::shared_ptr<Keychain> OS() {
  auto [out, err] = proc::Run({platform::Path(platform::kSecurity), "default-keychain", "-d", "user"});
  if (err) return nullptr;
  std::string_view path = format::Trim(out.out);
  if (path.size() >= 2 && path.front() == '"' && path.back() == '"') {
    path = path.substr(1, path.size() - 2);
  } else {
    while (!path.empty() && path.front() == '"') path.remove_prefix(1);
    while (!path.empty() && path.back() == '"') path.remove_suffix(1);
  }
  if (path.empty() || !osfs::Exists(std::string(path))) return nullptr;
  return NewMacKeychain(std::string(buildinfo::BinaryName()));
}

struct KeychainRef::Cell {
  std::once_flag once;
  std::function<std::shared_ptr<Keychain>()> find;
  std::shared_ptr<Keychain> value;
};

KeychainRef::KeychainRef(std::shared_ptr<Keychain> k) {
  if (!k) return;
  cell_ = std::make_shared<Cell>();
  cell_->value = std::move(k);
}

KeychainRef KeychainRef::Lazy(std::function<std::shared_ptr<Keychain>()> find) {
  KeychainRef r;
  r.cell_ = std::make_shared<Cell>();
  r.cell_->find = std::move(find);
  return r;
}

Keychain* KeychainRef::get() const {
  if (!cell_) return nullptr;
  std::call_once(cell_->once, [this] {
    if (cell_->find) cell_->value = cell_->find();
  });
  return cell_->value.get();
}

errs::Result<std::string> Dir() {
  std::string home = platform::Home();
  if (home.empty()) return errs::Error::New("$HOME is not defined");
  return osfs::Join(osfs::Join(home, "Library/Application Support"),
                    std::string(buildinfo::BinaryName()));
}

errs::Result<std::string> DeviceKey(const std::function<std::string()>& make) {
  auto [dir, err] = Dir();
  if (err) return err;
  if (auto e = osfs::MkdirAll(dir, 0700)) return e;
  std::string path = osfs::Join(dir, kDeviceKeyFile);
  auto [data, rerr] = atomicfile::ReadFile(path, atomicfile::kSmallFileCap);
  if (!rerr && !data.empty()) return data;
  std::string key = make();
  if (auto e = atomicfile::WriteMode(path, key, 0600)) return e;
  return key;
}

std::string SavedDeviceKey() {
  auto [dir, err] = Dir();
  if (err) return "";
  auto [data, rerr] = atomicfile::ReadFile(osfs::Join(dir, kDeviceKeyFile), atomicfile::kSmallFileCap);
  return rerr ? "" : data;
}

errs::Result<Session> Peek() {
  auto [dir, derr] = Dir();
  if (derr) return derr;
  auto [data, err] = atomicfile::ReadFile(osfs::Join(dir, kSessionFile), atomicfile::kStateFileCap);
  if (err) {
    if (err.Is(osfs::ErrNotExist)) return ErrNotSignedIn;
    return err;
  }
  auto [s, perr] = DecodeSession(data);
  if (perr) return errs::Errorf("read session: %w", perr);
  return s;
}

errs::Result<Session> Load(Keychain* keychain) {
  auto [s, err] = Peek();
  if (err) return err;
  if (keychain != nullptr) {
    auto [secret, kerr] = keychain->Get(s.DeviceKey);
    if (!kerr && !secret.empty()) s.RefreshToken = secret;
  }
  if (s.RefreshToken.empty()) return ErrNotSignedIn;
  return s;
}

errs::Result<bool> Save(Keychain* keychain, const Session& s) {
  auto [dir, derr] = Dir();
  if (derr) return derr;
  if (auto e = osfs::MkdirAll(dir, 0700)) return e;
  Session file = s;
  bool kept = keychain != nullptr && !keychain->Set(s.DeviceKey, s.RefreshToken);
  if (kept) file.RefreshToken.clear();
  if (auto e = atomicfile::WriteMode(osfs::Join(dir, kSessionFile), EncodeSession(file), 0600)) {
    return {kept, e};
  }
  // An older token left in the keychain would win over the newer one in the
  // file at the next Load.
  if (keychain != nullptr && !kept) (void)keychain->Delete(s.DeviceKey);
  return kept;
}

errs::Error Clear(Keychain* keychain, const std::string& device_key) {
  // session.json goes first: it alone hands out its access token (Peek), and
  // a keychain item left without it signs nobody in; a kill between the two
  // leaves the item, which the next sign-out still finds by the device key.
  errs::Error rerr;
  if (auto [dir, derr] = Dir(); derr) {
    rerr = derr;
  } else if (errs::Error e = osfs::Remove(osfs::Join(dir, kSessionFile)); e && !e.Is(osfs::ErrNotExist)) {
    rerr = e;
  }
  errs::Error kept;
  if (keychain != nullptr && !device_key.empty()) {
    errs::Error e = keychain->Delete(device_key);
    if (e && !e.Is(ErrNotInKeychain)) kept = errs::Errorf("the keychain kept the sign-in: %w", e);
  }
  return rerr ? rerr : kept;
}

errs::Error MoveToKeychain(Keychain* keychain) {
  if (keychain == nullptr) return {};
  auto [dir, derr] = Dir();
  if (derr) return {};
  auto [data, err] = atomicfile::ReadFile(osfs::Join(dir, kSessionFile), atomicfile::kStateFileCap);
  if (err) return {};
  auto [file, perr] = DecodeSession(data);
  if (perr || file.RefreshToken.empty()) return {};
  auto [s, lerr] = Load(keychain);
  if (lerr) return {};
  return Save(keychain, s).err;
}

errs::Error WriteSecretFile(const std::string& path, std::string_view data) {
  return atomicfile::WriteMode(path, data, 0600);
}

bool ForeignOwner(const std::string& path) {
  auto [fi, err] = osfs::Lstat(path);
  if (err) return false;
  return static_cast<int>(fi.uid) != platform::Euid();
}

bool processAlive(int pid) {
  if (pid <= 0) return false;
  if (::kill(pid, 0) == 0) return true;
  return errno == EPERM;
}

namespace {

// No holder keeps a lock this long: each takes it around a few file writes
// and network calls that have time limits of their own.
constexpr auto kLongestHold = std::chrono::hours(1);
// The start time the system reports and the time a lock records come from
// clocks that round and slew apart a little.
constexpr auto kStartSlack = std::chrono::seconds(5);

// The lock's time: base-36 nanoseconds since 1970.
std::optional<timeutil::Time> lockTime(std::string_view text) {
  if (text.empty() || text.size() > 12) return std::nullopt;  // 36^12 fits in 63 bits
  int64_t ns = 0;
  for (char ch : text) {
    int d = ch >= '0' && ch <= '9' ? ch - '0' : ch >= 'a' && ch <= 'z' ? ch - 'a' + 10 : -1;
    if (d < 0) return std::nullopt;
    ns = ns * 36 + d;
  }
  return timeutil::FromUnixNano(ns);
}

}  // namespace

bool ownerAlive(std::string_view content, const std::string& path) {
  size_t colon = content.find(':');
  std::string_view head = content.substr(0, colon);
  bool digits = !head.empty() && head.size() <= 9;
  for (char ch : head) digits = digits && ch >= '0' && ch <= '9';
  int pid = digits ? std::stoi(std::string(head)) : 0;
  auto [fi, err] = osfs::Stat(path);
  if (pid <= 0) {
    if (err) return false;
    return timeutil::SystemNow().Sub(fi.mtime) < std::chrono::seconds(10);
  }
  if (!processAlive(pid)) return false;
  // After a crash the lock stays and its pid may come to name another
  // process, which would hold it for good. The holder started before it
  // took the lock, and no holder keeps it for long.
  std::optional<timeutil::Time> taken =
      colon == std::string_view::npos ? std::nullopt : lockTime(content.substr(colon + 1));
  if (!taken && !err) taken = fi.mtime;
  if (!taken) return true;
  auto age = timeutil::SystemNow().Sub(*taken);
  if (age > kLongestHold || -age > kLongestHold) return false;
  std::optional<timeutil::Time> started = osfs::sys::ProcessStartTime(pid);
  return !started || !taken->Add(kStartSlack).Before(*started);
}

namespace {

std::string Base36(uint64_t v) {
  if (v == 0) return "0";
  std::string out;
  while (v > 0) {
    out.insert(out.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[v % 36]);
    v /= 36;
  }
  return out;
}

}  // namespace

std::string lockContent(int pid, timeutil::Time at) {
  return std::to_string(pid) + ":" + Base36(static_cast<uint64_t>(at.UnixNano()));
}

namespace {

// Runs `fn` under an exclusive flock of the folder `dir`, which serializes
// the takers of its locks.
errs::Error underFolderLock(const std::string& dir, const std::function<errs::Error()>& fn) {
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return osfs::FromErrno("open", dir, errno);
  errs::Error err;
  int locked;
  while ((locked = ::flock(dfd, LOCK_EX)) != 0 && errno == EINTR) {
  }
  // A file system without flock leaves the takers unserialized, as plain
  // removal would.
  bool unsupported = locked != 0 && (errno == ENOTSUP || errno == EOPNOTSUPP);
  if (locked != 0 && !unsupported) {
    err = osfs::FromErrno("lock", dir, errno);
  } else {
    err = fn();
    if (locked == 0) ::flock(dfd, LOCK_UN);
  }
  ::close(dfd);
  return err;
}

// Whether what is at `path` cannot be a lock file of this program: a
// folder, a FIFO, a link (to a device, or dangling), a file over the cap, or
// a file its owner cannot read (mode 000), as every taker makes its lock
// readable. Such a file names no holder, so no wait would ever end.
bool notALock(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > atomicfile::kSmallFileCap) return true;
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return false;
  }
  return errno == EACCES;
}

// Another user's lock, left by a run through sudo: its holder can be neither
// read nor judged, so a wait would end only at the deadline. Refused at
// once, named, with the way out.
errs::Error foreignLock(const std::string& path) {
  if (!ForeignOwner(path)) return {};
  struct stat st {};
  const bool folder = ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  return errs::Errorf("%s belongs to another user, likely from an earlier sudo run; fix it with: sudo rm %s%q", path,
                      folder ? "-r " : "", path);
}

// Removes what notALock refused, judged again under the folder's lock; a
// folder that holds anything is left to the person, named, and so is
// another user's file.
errs::Error removeNotALock(const std::string& dir, const std::string& path) {
  return underFolderLock(dir, [&]() -> errs::Error {
    if (!notALock(path)) return {};
    if (auto e = foreignLock(path)) return e;
    struct stat st {};
    const bool folder = ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if ((folder ? ::rmdir(path.c_str()) : ::unlink(path.c_str())) == 0 || errno == ENOENT) return {};
    if (folder) return errs::Errorf("%s is a folder, not a lock file: remove it to go on", path);
    return osfs::FromErrno("remove", path, errno);
  });
}

}  // namespace

errs::Error removeStale(const std::string& dir, const std::string& path, std::string_view stale) {
  return underFolderLock(dir, [&]() -> errs::Error {
    // Judged again: the file may since have been replaced by a taker's fresh
    // lock, empty until its owner writes it, and that one must stay.
    auto [now, rerr] = atomicfile::ReadFile(path, atomicfile::kSmallFileCap);
    if (!rerr && now == stale && !ownerAlive(now, path) && ::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return osfs::FromErrno("remove", path, errno);
    }
    return {};
  });
}

LockGuard::LockGuard(LockGuard&& o) noexcept
    : path_(std::move(o.path_)), content_(std::move(o.content_)) {
  o.path_.clear();
}

LockGuard& LockGuard::operator=(LockGuard&& o) noexcept {
  if (this != &o) {
    Release();
    path_ = std::move(o.path_);
    content_ = std::move(o.content_);
    o.path_.clear();
  }
  return *this;
}

void LockGuard::Release() {
  if (path_.empty()) return;
  auto [held, err] = atomicfile::ReadFile(path_, atomicfile::kSmallFileCap);
  if (!err && held == content_) ::unlink(path_.c_str());
  path_.clear();
}

errs::Result<LockGuard> lockNamed(const ctx::Context& c, const std::string& name,
                                  std::chrono::milliseconds wait, std::string_view busy) {
  auto [dir, derr] = Dir();
  if (derr) return derr;
  if (auto e = osfs::MkdirAll(dir, 0700)) return e;
  std::string path = osfs::Join(dir, name);
  std::string content = lockContent(::getpid(), timeutil::SystemNow());
  auto deadline = std::chrono::steady_clock::now() + wait;
  int fd = -1;
  while (true) {
    if (auto cerr = c.Err()) return cerr;
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) break;
    if (errno != EEXIST) return osfs::FromErrno("open", path, errno);
    if (auto e = foreignLock(path)) return e;
    auto [held, rerr] = atomicfile::ReadFile(path, atomicfile::kSmallFileCap);
    if (!rerr && !ownerAlive(held, path)) {
      // A stale lock that cannot be removed would be retried forever.
      if (auto e = removeStale(dir, path, held)) return e;
      continue;
    }
    if (rerr && notALock(path)) {
      if (auto e = removeNotALock(dir, path)) return e;
      continue;
    }
    auto now = std::chrono::steady_clock::now();
    if (now > deadline) return errs::Error::New(std::string(busy));
    // The holder leaves no sign when it lets go, so look again now and then;
    // a cancelled context ends the pause at once.
    auto pause = std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(100),
                                                               deadline - now + std::chrono::milliseconds(1));
    if (!c.Sleep(pause)) {
      if (auto cerr = c.Err()) return cerr;
    }
  }
  // Readable whatever the umask: an unreadable lock is taken over at once.
  (void)::fchmod(fd, 0600);
  std::string_view rest = content;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n <= 0) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);
  return LockGuard(std::move(path), std::move(content));
}

errs::Result<LockGuard> LockSession(const ctx::Context& c, std::chrono::milliseconds wait) {
  return lockNamed(c, "session.lock", wait, kSessionBusy);
}

errs::Result<LockGuard> LockMCP(const ctx::Context& c, std::chrono::milliseconds wait) {
  return lockNamed(c, "mcp.lock", wait, kMCPBusy);
}

}  // namespace store
