/*
 * Obtains, saves, revokes and forgets the key the gateway issues for running Claude Code and Codex
 * on the person's own plan. ensurePlanKey returns the saved record from plan-key.json while it
 * matches the current sign-in and is far from expiry. Otherwise it POSTs to the gateway through
 * planKeyCall, checks the answer, and saves it only after lockSignedIn confirms the sign-in is
 * still there. dropPlanKey revokes and deletes the key. rememberCodexConfig and forgetCodexPlanKey
 * keep track of the Codex config files the key went into and clean them. Every reader and writer
 * finds the file through planKeyPath, so they all use one path in the state folder.
 */
#include "internal/passes/plankey.h"

#include <chrono>

#include "internal/passes/account.h"
#include "internal/clients/codextoml.h"
#include "internal/format/format.h"
#include "internal/osfs/osfs.h"
#include "internal/platform/platform.h"
#include "internal/store/store.h"
#include "internal/toolfiles/toolfiles.h"

namespace passes {
namespace {

// Size cap on the gateway's answer: 64 << 10 bytes is 64 KiB. planKeyCall uses it with the cut
// mode, so a longer body is kept only up to this size.
constexpr size_t kPlanAnswerLimit = 64 << 10;
// Bounds the whole call through the deadline context made in planKeyCall.
constexpr auto kPlanCallTime = std::chrono::seconds(15);
// A saved key is renewed once less than this is left.
constexpr auto kPlanKeyMargin = std::chrono::hours(24 * 14);

// The gateway's JSON answer holds only the key and its expiry; the identity is added locally
// before the record is saved.
struct planAnswer {
  static constexpr std::string_view kJSONName = "cli.planAnswer";
  std::string Key;
  timeutil::Time ExpiresAt;
};
template <class V>
void Fields(V& v, planAnswer& a) {
  v("key", a.Key);
  v("expires_at", a.ExpiresAt);
}

// The key goes into a header line of Claude Code's settings and a value of
// Codex's: only printable characters without spaces are taken.
bool usableKey(std::string_view key) {
  // An empty key is refused, so a blank header or value is never written into a tool's settings.
  if (key.empty()) return false;
  for (unsigned char ch : key) {
    // Rejects control characters, space (0x20), DEL (0x7f) and every byte above it, which includes
    // each byte of a multi-byte UTF-8 character; for example, "ab c" fails at the space.
    if (ch <= 0x20 || ch >= 0x7f) return false;
  }
  return true;
}

// Marshals the whole record and writes it with store::WriteSecretFile, after creating the state
// folder with mode 0700; the first failure is returned.
errs::Error savePlanKey(const planKey& k) {
  auto [path, err] = planKeyPath();
  if (err) return err;
  auto [text, merr] = jsonx::Marshal(k);
  if (merr) return merr;
  if (auto derr = osfs::MkdirAll(osfs::Dir(path), 0700)) return derr;
  return store::WriteSecretFile(path, text);
}

}  // namespace

// Both parts must match for a saved key to be reused, so the same e-mail under another device key
// gets a new key.
std::string identity(const store::Session& s) { return s.DeviceKey + ":" + s.Email; }

errs::Result<std::string> planKeyPath() {
  auto [dir, err] = store::Dir();
  if (err) return err;
  return osfs::Join(dir, "plan-key.json");
}

// Every failure (no state folder, unreadable file, bad JSON, empty key) gives a default record
// with false, so callers treat it as absent.
std::pair<planKey, bool> loadPlanKey() {
  auto [path, err] = planKeyPath();
  if (err) return {};
  auto [text, rerr] = atomicfile::ReadFile(path, atomicfile::kSmallFileCap);
  if (rerr) return {};
  planKey k;
  if (jsonx::Unmarshal(text, k) || k.Key.empty()) return {};
  return {k, true};
}

void forgetPlanKey() {
  auto [path, err] = planKeyPath();
  // A path error means there is no file to remove; a removal error is dropped.
  if (!err) errs::Ignore(osfs::Remove(path));
}

errs::Result<httpc::Response> planKeyCall(const ctx::Context& c, const httpc::Client& client,
                                          const std::string& gateway, const std::string& token,
                                          std::string_view path) {
  // The deadline is derived from c, so an earlier cancellation of c still ends the call. cancel
  // runs right after Do returns.
  auto [deadline, cancel] = c.WithTimeout(kPlanCallTime);
  httpc::Request req;
  req.method = "POST";
  req.url = gateway + std::string(path);
  auto [name, value] = httpc::Bearer(token);
  req.headers.Add(name, value);
  req.max_body = kPlanAnswerLimit;
  req.limit_mode = httpc::LimitMode::kCut;
  auto [resp, err] = client.Do(deadline, req);
  cancel();
  // A failure while reading the body keeps what was read.
  if (err && resp.status == 0) return err;
  return resp;
}

errs::Result<std::string> ensurePlanKey(const ctx::Context& c, const std::string& token, const cmdenv::Env& env,
                                        const store::Session& session) {
  std::string who = identity(session);
  // The saved key is reused only when it is present, belongs to the same identity, and now plus 14
  // days is still before its expiry. For example, a key expiring in 10 days is renewed, while one
  // expiring in 20 days is returned as is.
  if (auto [saved, present] = loadPlanKey();
      present && saved.SignedInAs == who && cmdenv::nowOf(env).Add(kPlanKeyMargin).Before(saved.ExpiresAt)) {
    return saved.Key;
  }
  auto [resp, err] = planKeyCall(c, *env.HTTP, session.GatewayURL, token,
                                 "/quorlin/plan-key");
  if (err) return err;
  // Any status other than 200 becomes an error that carries the status number.
  if (resp.status != 200) return errs::Errorf("the gateway did not issue an own-plan key (%d)", resp.status);
  planAnswer answer;
  // A body that does not parse and a key that usableKey rejects give the same error, so an unfit
  // key is neither saved nor returned.
  if (jsonx::Unmarshal(resp.body, answer) || !usableKey(answer.Key)) {
    return errs::Error::New("the gateway answered an own-plan key this version cannot read");
  }
  // CodexConfig starts empty; rememberCodexConfig fills it once the key has been written into a
  // Codex config.
  planKey k{answer.Key, answer.ExpiresAt, who, ""};
  // logout forgets the key under session.lock: never saved after it.
  auto [held, herr] = lockSignedIn(c, session.DeviceKey);
  if (herr) {
    // Signed out meanwhile: logout never saw this key, so it is revoked
    // here, at best effort (the token may already be revoked too).
    if (herr.Is(store::ErrNotSignedIn)) {
      // The result of the revoke call is ignored; the caller sees the lock's error.
      errs::Ignore(planKeyCall(c, *env.HTTP, session.GatewayURL, token, "/quorlin/plan-key/revoke"));
    }
    // Any other lock failure returns without revoking, and the key is neither saved nor returned.
    return herr;
  }
  // A failed save fails the whole call even though the gateway issued a key, so the caller never
  // uses a key that was not recorded.
  if (auto serr = savePlanKey(k)) return serr;
  return k.Key;
}

void dropPlanKey(const ctx::Context& c, const std::string& gateway, const std::string& token, const cmdenv::Env& env) {
  // With no saved key there is nothing to revoke, so no gateway call is made.
  if (!loadPlanKey().second) return;
  // The gateway's answer and any error are ignored; the local file is removed either way.
  errs::Ignore(planKeyCall(c, *env.HTTP, gateway, token,
                           "/quorlin/plan-key/revoke"));
  forgetPlanKey();
}

void rememberCodexConfig(const std::string& path) {
  auto [k, present] = loadPlanKey();
  // Does nothing when no key is saved or the path is already recorded, so repeated calls do not
  // rewrite the file.
  if (!present || k.CodexConfig == path) return;
  k.CodexConfig = path;
  errs::Ignore(savePlanKey(k));
}

void forgetCodexPlanKey() {
  std::vector<std::string> files;
  // Both the recorded file and the default Codex config under the home folder are cleaned, since
  // the key may be in either; when the two paths are the same, that file is visited twice.
  if (auto [k, present] = loadPlanKey(); present && !k.CodexConfig.empty()) files.push_back(k.CodexConfig);
  if (std::string home = platform::Home(); !home.empty()) files.push_back(toolfiles::CodexConfigPath(home));
  // Each file's failure is ignored, so one bad file does not stop the others.
  for (const auto& f : files) errs::Ignore(clients::CodexForgetPlanKey(f));
}

}  // namespace passes
