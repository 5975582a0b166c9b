// The state folder, the saved sign-in with its refresh token in the keychain,
// the device key, and the named lock files through which this program's
// processes take turns.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/ctx/ctx.h"
#include "internal/errs/errs.h"
#include "internal/jsonx/record.h"
#include "internal/timeutil/timeutil.h"

namespace store {

inline const errs::Error ErrNotSignedIn{errs::kSentinel, "not signed in; run login"};
inline const errs::Error ErrNoKeychain{errs::kSentinel, "no keychain on this machine"};
inline const errs::Error ErrNotInKeychain{errs::kSentinel, "not in the keychain"};

inline constexpr std::string_view kSessionBusy =
    "another tolvane-quorlin is changing the sign-in; try again";
inline constexpr std::string_view kMCPBusy =
    "another tolvane-quorlin is changing the MCP settings; try again";

// The saved sign-in.
struct Session {
  static constexpr std::string_view kJSONName = "store.Session";
  std::string GatewayURL;
  std::string ServerURL;
  std::string DeviceKey;
  std::string Email;
  std::string AccessToken;
  timeutil::Time AccessExpiry;
  std::string RefreshToken;
};

template <class V>
void Fields(V& v, Session& s) {
  v("gateway_url", s.GatewayURL);
  v("server_url", s.ServerURL);
  v("device_key", s.DeviceKey);
  v("email", s.Email, jsonx::OmitEmpty);
  v("access_token", s.AccessToken, jsonx::OmitEmpty);
  v("access_expiry", s.AccessExpiry);
  v("refresh_token", s.RefreshToken, jsonx::OmitEmpty);
}

// The secret store, by account name.
class Keychain {
 public:
  virtual ~Keychain() = default;
  virtual errs::Error Delete(const std::string& account) = 0;
  virtual errs::Result<std::string> Get(const std::string& account) = 0;
  virtual errs::Error Set(const std::string& account, const std::string& secret) = 0;
};

// The keychain over the system's `security` tool, for a service name.
std::shared_ptr<Keychain> NewMacKeychain(std::string service);

// The keychain when the user has a default keychain, else none. Starts the
// `security` tool once.
std::shared_ptr<Keychain> OS();

// A keychain that may be found only when first asked for: commands that never
// touch the keychain then start no process.
class KeychainRef {
 public:
  KeychainRef() = default;
  KeychainRef(std::shared_ptr<Keychain> k);  // NOLINT: implicit by design
  static KeychainRef Lazy(std::function<std::shared_ptr<Keychain>()> find);

  Keychain* get() const;
  Keychain* operator->() const { return get(); }
  explicit operator bool() const { return get() != nullptr; }

 private:
  struct Cell;
  std::shared_ptr<Cell> cell_;
};

// The state folder: ~/Library/Application Support/<program name>.
errs::Result<std::string> Dir();

// The saved device key, or a new one made by `make` and saved.
errs::Result<std::string> DeviceKey(const std::function<std::string()>& make);

// The saved device key without making one; empty when none is saved.
std::string SavedDeviceKey();

errs::Result<Session> Load(Keychain* keychain);
// The session as session.json holds it, without the keychain's secret (the
// refresh token may be empty): cheap enough to tell on every request whether
// the sign-in changed. ErrNotSignedIn when there is no session file.
errs::Result<Session> Peek();
// Writes the session; `value` tells whether the refresh token went into the keychain.
errs::Result<bool> Save(Keychain* keychain, const Session& s);
errs::Error Clear(Keychain* keychain, const std::string& device_key);
errs::Error MoveToKeychain(Keychain* keychain);

// The session's JSON form as session.json holds it (two-space indent, no final newline).
std::string EncodeSession(const Session& s);
errs::Result<Session> DecodeSession(std::string_view text);

// A held lock file. Move-only; the lock is released when the guard goes out
// of scope (or at Release), and only while the file still holds this
// holder's content, so a lock taken over meanwhile is left alone.
class LockGuard {
 public:
  LockGuard() = default;
  LockGuard(std::string path, std::string content)
      : path_(std::move(path)), content_(std::move(content)) {}
  LockGuard(LockGuard&& o) noexcept;
  LockGuard& operator=(LockGuard&& o) noexcept;
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;
  ~LockGuard() { Release(); }

  // Whether this guard holds a lock.
  bool held() const { return !path_.empty(); }
  // Releases now; later calls and the destructor do nothing.
  void Release();

 private:
  std::string path_;
  std::string content_;
};

// Takes the lock file `name` in the state folder, waiting at most `wait`
// for its holder. The wait ends at once, with the context's error, when `c`
// is done. What cannot be a lock file (a folder, a FIFO, a link to a device
// or to nothing, a file over 64 KiB, a file its owner cannot read) names no
// holder and is taken over at once; a folder that holds anything, and
// whatever another user owns there, is refused at once, named.
errs::Result<LockGuard> lockNamed(const ctx::Context& c, const std::string& name,
                                  std::chrono::milliseconds wait, std::string_view busy);
// The lock around changes to the sign-in.
errs::Result<LockGuard> LockSession(const ctx::Context& c, std::chrono::milliseconds wait);
// The lock around changes to the MCP settings.
errs::Result<LockGuard> LockMCP(const ctx::Context& c, std::chrono::milliseconds wait);

// Crash-safe write forced to mode 0600; the caller creates the folder.
errs::Error WriteSecretFile(const std::string& path, std::string_view data);

// Removes the lock file at `path` judged stale with the content `stale`,
// when it still holds that content and its owner is still gone. Takers
// serialize on an flock of the folder `dir`, so none removes another's fresh
// lock. The error is that of opening or locking the folder or of the removal.
errs::Error removeStale(const std::string& dir, const std::string& path, std::string_view stale);

// A lock file's content: the holder's pid, ":" and the time it began to
// take the lock in base-36 nanoseconds since 1970.
std::string lockContent(int pid, timeutil::Time at);

// Whether the path exists and belongs to another user than the effective
// one. A symbolic link is judged by the link itself; a path that cannot be
// examined is not foreign.
bool ForeignOwner(const std::string& path);

bool processAlive(int pid);
// Whether the lock at `path` holding `content` still has its holder: a
// living process of that pid that started before the lock's time, with the
// lock younger than any holder keeps one (an hour); without a pid, a lock
// file younger than ten seconds.
bool ownerAlive(std::string_view content, const std::string& path);

}  // namespace store
