/*
 * Implements test helpers: a temporary folder that is removed on destruction even after a test
 * locked its permissions, an environment guard that restores earlier values, file helpers that
 * abort the program on failure, installers that link prebuilt programs into a test root and seed
 * their state files, a JSON item store shared with another process through a file lock, and
 * runners that execute a function in a forked child, optionally with root's privileges dropped.
 * Die aborts rather than throwing, so any setup failure ends the whole test program with a message
 * on standard error.
 */
#include "internal/testsupport/testsupport.h"

#include <sys/file.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

namespace testsupport {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "testsupport: %s\n", what.c_str());
  std::abort();
}

// Gives the owner every permission on the folders below path, so that a
// test that made one unreadable or read-only cannot keep it from removal.
void OpenUp(const fs::path& path) {
  // The error_code overloads keep OpenUp from throwing; owner_all is added, leaving the other
  // permission bits as they were.
  std::error_code ec;
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
  for (fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    std::error_code ec2;
    // Symbolic links are skipped because fs::permissions follows them and would change targets
    // outside the tree.
    if (it->is_directory(ec2) && !it->is_symlink(ec2)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec2);
    }
  }
}

void Link(const std::string& target, const std::string& at) {
  MakeDirs(fs::path(at).parent_path().string());
  std::error_code ec;
  // create_symlink fails when the path exists, so whatever is there is removed first; a removal
  // error (nothing there) is ignored.
  fs::remove(at, ec);
  fs::create_symlink(target, at, ec);
  if (ec) Die("link " + at + ": " + ec.message());
}

// Serializes PutSecurityItem with the stand-in, which takes the same lock.
class StoreLock {
 public:
  explicit StoreLock(const std::string& dir) {
    // The lock lives in the state folder itself; flock blocks until the other holder releases it,
    // and closing the descriptor in the destructor releases it. If open fails the caller proceeds
    // without the lock.
    fd_ = ::open((dir + "/security-store.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ >= 0) flock(fd_, LOCK_EX);
  }
  ~StoreLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_;
};

nlohmann::json LoadItems(const std::string& dir) {
  // Parsing without exceptions: a missing or unreadable file reads as "", which is discarded and
  // becomes an empty object.
  nlohmann::json j = nlohmann::json::parse(ReadFile(dir + "/security-store.json"), nullptr, false);
  if (j.is_discarded() || !j.is_object()) j = nlohmann::json::object();
  // An "items" array is guaranteed so callers can iterate and push_back without further checks.
  if (!j.contains("items") || !j["items"].is_array()) j["items"] = nlohmann::json::array();
  return j;
}

}  // namespace

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp.
  std::string tmpl = std::string(base != nullptr && *base != 0 ? base : "/tmp");
  while (tmpl.size() > 1 && tmpl.back() == '/') tmpl.pop_back();
  tmpl += "/tolvane-test.XXXXXX";
  // mkdtemp rewrites the Xs in tmpl's own buffer, so tmpl then holds the created path.
  if (mkdtemp(tmpl.data()) == nullptr) Die("mkdtemp " + tmpl + ": " + std::strerror(errno));
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // A first failure usually comes from folders a test made unreadable or read-only; permissions
  // are opened up and removal is tried once more.
  if (fs::remove_all(path_, ec) == static_cast<std::uintmax_t>(-1) || ec) {
    OpenUp(path_);
    fs::remove_all(path_, ec);
  }
}

std::string TempDir::Join(const std::string& rel) const { return path_ + "/" + rel; }

void EnvGuard::Remember(const std::string& name) {
  // Only the first value seen for a name is saved, so after several Set calls the destructor
  // restores the value from before the guard's first change.
  for (const auto& s : saved_) {
    if (s.first == name) return;
  }
  const char* v = std::getenv(name.c_str());
  saved_.emplace_back(name, v != nullptr ? std::optional<std::string>(v) : std::nullopt);
}

void EnvGuard::Set(const std::string& name, const std::string& value) {
  Remember(name);
  setenv(name.c_str(), value.c_str(), 1);
}

void EnvGuard::Unset(const std::string& name) {
  Remember(name);
  unsetenv(name.c_str());
}

EnvGuard::~EnvGuard() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      unsetenv(it->first.c_str());
    }
  }
}

// env_ is constructed after the TempDir base and destroyed before it, so HOME is restored before
// the folder is removed.
TempHome::TempHome() { env_.Set("HOME", path()); }

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool Exists(const std::string& path) {
  struct stat st {};
  // lstat does not follow a final link, so a dangling symbolic link counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

void MakeDirs(const std::string& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) Die("mkdir " + path + ": " + ec.message());
}

void WriteFile(const std::string& path, const std::string& data, int mode) {
  fs::path parent = fs::path(path).parent_path();
  if (!parent.empty()) MakeDirs(parent.string());
  // The mode argument applies only when the file is created, which is why fchmod follows the
  // write.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) Die("open " + path + ": " + std::strerror(errno));
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    // A write interrupted by a signal is retried; a partial write continues from done.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Die("write " + path + ": " + std::strerror(errno));
    done += static_cast<size_t>(n);
  }
  // The mode is exact whatever the umask or an earlier file's mode.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) Die("chmod " + path + ": " + std::strerror(errno));
  ::close(fd);
}

std::string SecurityStandin() { return TOLVANE_STANDIN_SECURITY; }
std::string OpenStandin() { return TOLVANE_STANDIN_OPEN; }

std::string SecurityState(const std::string& root) { return root + "/usr/bin"; }

void InstallSecurity(const std::string& root) {
  Link(SecurityStandin(), root + "/usr/bin/security");
  std::string state = SecurityState(root);
  // A non-empty TOLVANE_STANDIN_STATE replaces the default state folder.
  if (const char* s = std::getenv("TOLVANE_STANDIN_STATE"); s != nullptr && *s != 0) state = s;
  MakeDirs(state);
  // The keychain file is created only when absent, so one a test already wrote is kept.
  if (!Exists(state + "/login.keychain-db")) WriteFile(state + "/login.keychain-db", "");
}

void InstallOpen(const std::string& bin_dir) { Link(OpenStandin(), bin_dir + "/open"); }

void InstallDefaults(const std::string& root) {
  Link(TOLVANE_STANDIN_DEFAULTS, root + "/usr/bin/defaults");
}

std::string DefaultsCalls(const std::string& root) {
  return ReadFile(root + "/usr/bin/defaults-calls.log");
}

void WriteManagedPlist(const std::string& root, const std::string& user, const std::string& domain,
                       const std::string& dict_body) {
  // With an empty user there is no user subfolder: root "/r", domain "d" gives "/r/Library/Managed
  // Preferences/d.plist".
  std::string dir = root + "/Library/Managed Preferences" + (user.empty() ? "" : "/" + user);
  WriteFile(dir + "/" + domain + ".plist",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n<dict>\n" +
                dict_body + "\n</dict>\n</plist>\n");
}

void InstallSwVers(const std::string& root, const std::string& out, int sleep_ms, int exit_code) {
  std::string bin = root + "/usr/bin";
  Link(TOLVANE_STANDIN_SW_VERS, bin + "/sw_vers");
  WriteFile(bin + "/sw_vers.out", out);
  std::error_code ec;
  // Earlier sleep and exit files are removed first, so installing again with the defaults drops
  // settings from a previous install; each file is written only for a non-default value.
  fs::remove(bin + "/sw_vers.sleep", ec);
  fs::remove(bin + "/sw_vers.exit", ec);
  if (sleep_ms > 0) WriteFile(bin + "/sw_vers.sleep", std::to_string(sleep_ms));
  if (exit_code != 0) WriteFile(bin + "/sw_vers.exit", std::to_string(exit_code));
}

std::string LaunchctlStandin() { return TOLVANE_STANDIN_LAUNCHCTL; }

void InstallLaunchctl(const std::string& root) { Link(LaunchctlStandin(), root + "/bin/launchctl"); }

std::optional<std::string> SecurityItem(const std::string& state_dir, const std::string& service,
                                        const std::string& account) {
  StoreLock lock(state_dir);
  nlohmann::json j = LoadItems(state_dir);
  for (const auto& item : j["items"]) {
    // An item matches only when both service and account are equal; missing fields read as "".
    if (item.value("service", "") == service && item.value("account", "") == account) {
      return item.value("secret", "");
    }
  }
  return std::nullopt;
}

void PutSecurityItem(const std::string& state_dir, const std::string& service,
                     const std::string& account, const std::string& secret) {
  // The folder must exist before StoreLock can create its lock file inside it.
  MakeDirs(state_dir);
  StoreLock lock(state_dir);
  nlohmann::json j = LoadItems(state_dir);
  bool found = false;
  for (auto& item : j["items"]) {
    // Every matching item is updated, not just the first.
    if (item.value("service", "") == service && item.value("account", "") == account) {
      item["secret"] = secret;
      found = true;
    }
  }
  if (!found) j["items"].push_back({{"service", service}, {"account", account}, {"secret", secret}});
  // The store is written to a temporary file and renamed over the old one, so a reader holding the
  // same lock never sees a half-written file.
  std::string tmp = state_dir + "/security-store.json.tmp";
  WriteFile(tmp, j.dump(2), 0644);
  if (std::rename(tmp.c_str(), (state_dir + "/security-store.json").c_str()) != 0) {
    Die("rename " + tmp + ": " + std::strerror(errno));
  }
}

std::optional<std::string> TextFromChild(const std::function<std::string()>& fn) {
  int p[2];
  if (::pipe(p) != 0) return std::nullopt;
  pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    ::close(p[0]);
    std::string text = fn();
    for (size_t off = 0; off < text.size();) {
      ssize_t n = ::write(p[1], text.data() + off, text.size() - off);
      // A failed write ends the child with status 1, which the parent turns into nullopt.
      if (n <= 0) ::_exit(1);
      off += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(p[1]);
  std::string got;
  char buf[512];
  // Reads until end of file, when the child's write end closes; a read error also ends the loop.
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  int status = 0;
  // A child killed by a signal (such as the alarm in TextAsPerson) or one exiting non-zero yields
  // nullopt.
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::nullopt;
  }
  return got;
}

std::optional<std::string> TextAsPerson(const std::string& top, const std::string& dir,
                                        const std::function<std::string()>& fn) {
  const bool root = ::geteuid() == 0;
  constexpr uid_t kNobody = 65534;
  auto owner = [&dir](uid_t uid) {
    std::error_code ec;
    // lchown changes symbolic links themselves rather than their targets; only a failure on dir
    // itself aborts, while errors below it are ignored.
    if (::lchown(dir.c_str(), uid, uid) != 0) Die("chown " + dir + ": " + std::strerror(errno));
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      (void)::lchown(it->path().c_str(), uid, uid);
    }
  };
  if (root) {
    // Each folder above dir, up to and including top, gains search permission for group and
    // others, so the unprivileged child can reach dir; for top "/t" and dir "/t/a/b" that is
    // "/t/a" and "/t". The loop also stops at the filesystem root.
    for (fs::path p = fs::path(dir).parent_path(); p.string().size() >= top.size() && p != p.parent_path();
         p = p.parent_path()) {
      std::error_code ec;
      fs::permissions(p, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec,
                      fs::perm_options::add, ec);
    }
    owner(kNobody);
  }
  auto text = TextFromChild([&]() -> std::string {
    ::alarm(20);
    // The group is changed first because after setuid drops root the process may no longer change
    // it. A failure comes back as this text, with a normal exit, rather than as nullopt.
    if (root && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) return "could not become nobody";
    return fn();
  });
  // Ownership of dir and everything in it returns to root after the child has finished.
  if (root) owner(0);
  return text;
}

}  // namespace testsupport
