/*
 * Resolves a server address to its install record. Lookup first asks the guessed chat backend from
 * ChatBackend for "/desktop/client-config" through fetchConfig. If that fails, runtimeChatBackend
 * reads the backend named in "/tolvane-config.js", and fetchConfig is tried there once, accepted
 * only when the record's AppURL has the server's origin. Every request shares one deadline taken
 * from lookupTimeout. The record is then tidied: an unusable MCP gateway is emptied, and an
 * unusable LLM gateway is emptied with ErrNoGateway returned beside the record.
 */
#include "internal/discovery/discovery.h"

#include "internal/format/format.h"
#include "internal/httpc/url.h"
#include "internal/jsonx/jsonx.h"

namespace discovery {

// Atomic so tests can change it while other threads look up; each Lookup loads it once.
std::atomic<std::chrono::milliseconds> lookupTimeout{std::chrono::seconds(10)};

namespace {

// 1 MiB; with LimitMode::kError a longer record fails the request as "response body too large".
constexpr size_t kRecordLimit = 1 << 20;
// 256 KiB; with LimitMode::kCut the script is cut there without an error.
constexpr size_t kScriptLimit = 256 << 10;

// Drops every trailing '/', e.g. "a///" gives "a" and "///" gives "".
std::string TrimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// An https address with a host.
bool UsableHTTPS(std::string_view address) {
  if (address.empty()) return false;
  auto [u, err] = httpc::ParseURL(address);
  return !err && u.scheme == "https" && !u.host.empty();
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The first value of "VITE_CHAT_BACKEND_URL" : "VALUE" in the script.
bool FindBackendValue(std::string_view s, std::string& value) {
  static constexpr std::string_view kKey = "\"VITE_CHAT_BACKEND_URL\"";
  // Tries each occurrence of the key in turn and skips any that is not followed by optional
  // whitespace, ':', optional whitespace and a quoted value. The value ends at the next '"', with
  // no escape handling.
  for (size_t at = s.find(kKey); at != std::string_view::npos; at = s.find(kKey, at + 1)) {
    size_t i = at + kKey.size();
    while (i < s.size() && IsSpace(s[i])) ++i;
    if (i >= s.size() || s[i] != ':') continue;
    ++i;
    while (i < s.size() && IsSpace(s[i])) ++i;
    if (i >= s.size() || s[i] != '"') continue;
    size_t end = s.find('"', i + 1);
    // An empty value such as "" also moves on to the next occurrence of the key.
    if (end == std::string_view::npos || end == i + 1) continue;
    value = std::string(s.substr(i + 1, end - i - 1));
    return true;
  }
  return false;
}

errs::Error DecodeInstall(std::string_view body, Install& rec) {
  auto [v, err] = jsonx::ParseFirst(body);
  if (err) return err;
  return jsonx::Decode(v, rec);
}

}  // namespace

std::string origin(std::string_view address) { return httpc::ComparableAddress(address); }

errs::Result<std::string> ChatBackend(std::string_view server) {
  auto [u, err] = httpc::ParseURL(server);
  if (err || u.host.empty()) return errs::Errorf("bad server URL %q", server);
  if (format::HasPrefix(u.Hostname(), "chat.")) {
    return u.scheme + "://chat-backend." + u.host.substr(5);
  }
  return u.scheme + "://" + u.host + "/chat-backend";
}

errs::Result<Install> fetchConfig(const ctx::Context& c, const httpc::Client& client,
                                  std::string_view backend) {
  httpc::Request req;
  req.url = std::string(backend) + "/desktop/client-config";
  req.max_body = kRecordLimit;
  req.limit_mode = httpc::LimitMode::kError;
  auto [resp, err] = client.Do(c, req);
  // An error with status 0 means no answer arrived, such as a refused connection, the deadline or
  // a failed redirect. A non-200 status outranks a body error. An error after a 200 is a failed
  // body read, including a body over kRecordLimit.
  if (err && resp.status == 0) return errs::Errorf("reach %s: %w", backend, err);
  if (resp.status != 200) return errs::Errorf("%s answered %d", backend, resp.status);
  if (err) return errs::Errorf("read client-config: %w", err);
  Install rec;
  if (auto derr = DecodeInstall(resp.body, rec)) return errs::Errorf("read client-config: %w", derr);
  return rec;
}

errs::Result<std::string> runtimeChatBackend(const ctx::Context& c, const httpc::Client& client,
                                             std::string_view server) {
  httpc::Request req;
  req.url = TrimTrailingSlashes(server) + "/tolvane-config.js";
  // Only the start of the script matters; the rest is not read.
  req.max_body = kScriptLimit;
  req.limit_mode = httpc::LimitMode::kCut;
  auto [resp, err] = client.Do(c, req);
  // The same order of checks as fetchConfig, but transport and read errors come back unwrapped.
  if (err && resp.status == 0) return err;
  if (resp.status != 200) return errs::Errorf("tolvane-config.js answered %d", resp.status);
  if (err) return err;
  std::string value;
  if (!FindBackendValue(resp.body, value)) {
    return errs::Error::New("tolvane-config.js names no chat backend");
  }
  for (size_t at; (at = value.find("{agent_id}")) != std::string::npos;) value.erase(at, 10);
  value = TrimTrailingSlashes(value);
  auto [u, perr] = httpc::ParseURL(value);
  if (perr || u.host.empty() || u.has_user || u.scheme != "https") {
    return errs::Errorf("tolvane-config.js names an unusable chat backend %q", value);
  }
  // Rebuilt from scheme, host and trimmed path, so any query or fragment is dropped.
  return u.scheme + "://" + u.host + TrimTrailingSlashes(u.path);
}

errs::Result<Install> Lookup(const ctx::Context& parent, const httpc::Client& client,
                             std::string_view server) {
  // A bad server address fails before any request is made.
  auto [first, berr] = ChatBackend(server);
  if (berr) return berr;
  // One deadline for every request below together.
  auto [c, cancel] = parent.WithTimeout(lookupTimeout.load());
  // Cancels the shared deadline whenever Lookup returns.
  ctx::CancelAtEnd at_end{cancel};

  auto [rec, ferr] = fetchConfig(c, client, first);
  if (ferr) {
    auto [second, rerr] = runtimeChatBackend(c, client, server);
    // A failed fallback, or one naming the backend already tried, returns the first error, so the
    // caller sees why the first guess failed. An error from the second fetch is returned as it is.
    if (rerr || second == first) return ferr;
    auto [found, serr] = fetchConfig(c, client, second);
    if (serr) return serr;
    if (origin(found.AppURL) != origin(server)) {
      return errs::Errorf("%s belongs to %s, not %s", second, found.AppURL, server);
    }
    rec = std::move(found);
  }
  if (!UsableHTTPS(rec.MCPGatewayURL)) rec.MCPGatewayURL.clear();
  if (UsableHTTPS(rec.LLMGatewayURL)) {
    rec.LLMGatewayURL = TrimTrailingSlashes(rec.LLMGatewayURL);
    return rec;
  }
  rec.LLMGatewayURL.clear();
  // Both are set: the rest of the record stays usable beside ErrNoGateway.
  return errs::Result<Install>(std::move(rec), ErrNoGateway);
}

std::string Install::QuorlinFeed(std::string_view flavor) const {
  std::string base = QuorlinUpdateURL;
  if (base.empty() && !Desktop.UpdateFeedURL.empty()) {
    base = TrimTrailingSlashes(Desktop.UpdateFeedURL) + "/quorlin/";
  }
  if (!UsableHTTPS(base)) return "";
  base = TrimTrailingSlashes(base);
  if (format::HasSuffix(base, "/" + std::string(flavor))) return base + "/";
  return base + "/" + std::string(flavor) + "/";
}

}  // namespace discovery
