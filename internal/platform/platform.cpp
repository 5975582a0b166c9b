/*
 * Answers the questions platform.h lists, from three sources in turn. Path, Euid, Uid, UserName
 * and Now first check the in-process Overrides a ScopedOverrides installed. A build with
 * TOLVANE_TEST_HOOKS then reads environment variables, and last come the real process or fixed
 * defaults. The overrides are one global guarded by a mutex; each getter copies them under the
 * lock through Snapshot and reads the copy afterwards, so a now function runs outside the lock.
 * ScopedOverrides saves the previous set and restores it on destruction, so nested scopes restore
 * correctly only when they end in reverse order.
 */
#include "internal/platform/platform.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

namespace platform {
namespace {

std::mutex g_mu;
Overrides g_over;

#ifdef TOLVANE_TEST_HOOKS
// Accepts only a decimal from 0 to 2147483647; an empty value, trailing text such as "12x", or a
// negative or larger number gives nullopt, and the caller falls back to the real answer.
std::optional<int> EnvInt(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == 0) return std::nullopt;
  char* end = nullptr;
  long n = std::strtol(v, &end, 10);
  if (*end != 0 || n < 0 || n > 0x7fffffff) return std::nullopt;
  return static_cast<int>(n);
}
#endif

// Copying under the lock means a caller never sees a set half-replaced by another thread
// constructing or destroying a ScopedOverrides.
Overrides Snapshot() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_over;
}

}  // namespace

std::string Path(std::string_view system_path) {
  std::optional<std::string> root = Snapshot().root;
#ifdef TOLVANE_TEST_HOOKS
  if (!root) {
    if (const char* r = std::getenv("TOLVANE_TEST_ROOT"); r != nullptr && *r != 0) root = r;
  }
#endif
  // Relative and empty paths are never rerooted. With root "/tmp/r/", the root loses its trailing
  // slash and "/usr/bin/security" becomes "/tmp/r/usr/bin/security".
  if (!root || system_path.empty() || system_path.front() != '/') return std::string(system_path);
  std::string out = *root;
  while (!out.empty() && out.back() == '/') out.pop_back();
  out += system_path;
  return out;
}

int Euid() {
  if (auto o = Snapshot().euid) return *o;
#ifdef TOLVANE_TEST_HOOKS
  if (auto e = EnvInt("TOLVANE_TEST_EUID")) return *e;
#endif
  return static_cast<int>(geteuid());
}

int Uid() {
  if (auto o = Snapshot().uid) return *o;
#ifdef TOLVANE_TEST_HOOKS
  if (auto e = EnvInt("TOLVANE_TEST_UID")) return *e;
#endif
  return static_cast<int>(getuid());
}

std::string UserName() {
  if (auto o = Snapshot().user) return *o;
  // Looked up by the real uid, not the effective one; if getpwuid_r fails or finds no entry, the
  // name comes from $USER, or is empty when that is unset.
  struct passwd pw {};
  struct passwd* result = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &result) == 0 && result != nullptr &&
      result->pw_name != nullptr) {
    return result->pw_name;
  }
  const char* u = std::getenv("USER");
  return u ? u : "";
}

std::string Home() {
  const char* h = std::getenv("HOME");
  return h ? h : "";
}

std::optional<std::string> Getenv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

timeutil::Time Now() {
  auto now = Snapshot().now;
  if (now) return now();
  return timeutil::SystemNow();
}

std::chrono::milliseconds AgentInterval() {
#ifdef TOLVANE_TEST_HOOKS
  if (auto ms = EnvInt("TOLVANE_TEST_AGENT_INTERVAL_MS")) return std::chrono::milliseconds(*ms);
#endif
  return std::chrono::minutes(1);
}

std::chrono::milliseconds TransferIdleLimit() {
#ifdef TOLVANE_TEST_HOOKS
  if (auto ms = EnvInt("TOLVANE_TEST_TRANSFER_IDLE_MS")) return std::chrono::milliseconds(*ms);
#endif
  return std::chrono::seconds(60);
}

std::chrono::milliseconds UploadAnswerLimit() {
#ifdef TOLVANE_TEST_HOOKS
  if (auto ms = EnvInt("TOLVANE_TEST_UPLOAD_ANSWER_MS")) return std::chrono::milliseconds(*ms);
#endif
  return std::chrono::minutes(10);
}

std::chrono::milliseconds ShortCallLimit() {
#ifdef TOLVANE_TEST_HOOKS
  if (auto ms = EnvInt("TOLVANE_TEST_HTTP_LIMIT_MS")) return std::chrono::milliseconds(*ms);
#endif
  return std::chrono::seconds(30);
}

size_t UpdateLimit(size_t limit) {
#ifdef TOLVANE_TEST_HOOKS
  // Megabytes to bytes: 5 becomes 5 << 20 = 5242880.
  if (auto mb = EnvInt("TOLVANE_TEST_UPDATE_LIMIT_MB")) return static_cast<size_t>(*mb) << 20;
#endif
  return limit;
}

int AgentPassLimit() {
#ifdef TOLVANE_TEST_HOOKS
  if (auto n = EnvInt("TOLVANE_TEST_AGENT_PASSES")) return *n;
#endif
  return 0;
}

// Takes the same lock as Snapshot, so the swap is seen whole.
ScopedOverrides::ScopedOverrides(Overrides o) {
  std::lock_guard<std::mutex> lock(g_mu);
  saved_ = g_over;
  g_over = std::move(o);
}

ScopedOverrides::~ScopedOverrides() {
  std::lock_guard<std::mutex> lock(g_mu);
  g_over = std::move(saved_);
}

}  // namespace platform
