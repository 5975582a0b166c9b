/*
 * Signs a device in to the gateway with OAuth and keeps its session fresh. Every gateway call goes
 * through PostForm: it sends a form POST, fills a record from a 200 answer through a Decoder, and
 * otherwise keeps the OAuth error code. Start begins device sign-in and Wait polls for approval;
 * Refresh, Revoke and ExchangeForMCP make single calls. TokenEndpoint finds the exchange endpoint
 * from the gateway's metadata and accepts only addresses on the gateway's own domain. Fresh,
 * FreshHeld and Rejected hand out an access token, refreshing it under session.lock and saving the
 * result in the keychain store.
 */
#include "internal/auth/auth.h"

#include "internal/buildinfo/buildinfo.h"
#include "internal/cryptox/cryptox.h"
#include "internal/format/format.h"
#include "internal/httpc/url.h"
#include "internal/jsonx/jsonx.h"

namespace auth {

// Wait reads the time and sleeps only through these two functions. A false result from sleep ends
// the wait.
constinit PollClock pollClock{
    [] { return std::chrono::steady_clock::now(); },
    [](const ctx::Context& c, std::chrono::steady_clock::duration d) { return c.Sleep(d); },
};

namespace {

using Form = std::vector<std::pair<std::string, std::string>>;

// Reads the first JSON value of a body into a record.
errs::Error DecodeRecord(std::string_view body, std::string_view name,
                         const std::function<void(jsonx::ObjectReader&)>& fill) {
  // Only the first JSON value is read. The reader gathers field errors as fill runs, and r.Err()
  // reports them after every field has been tried.
  auto [v, err] = jsonx::ParseFirst(body);
  if (err) return err;
  jsonx::ObjectReader r(v, name);
  fill(r);
  return r.Err();
}

// The decoder writes into `t` by reference, so `t` must outlive the request. Callers declare `t`
// before post and read it after post returns.
Decoder TokensDecoder(Tokens& t) {
  return [&t](std::string_view body) {
    return DecodeRecord(body, "auth.Tokens", [&](jsonx::ObjectReader& r) {
      r.Str("access_token", t.AccessToken);
      r.Str("refresh_token", t.RefreshToken);
      r.Str("email", t.Email);
      r.Int("expires_in", t.ExpiresIn);
    });
  };
}

// One form POST to an address. `label` names it in the unreadable-answer
// error (the path for the gateway's own endpoints).
errs::Result<Answer> PostForm(const ctx::Context& c, const httpc::Client& http, std::string url,
                              std::string_view label, const Form& form, const Decoder& decode,
                              const std::string& user_agent, bool follow_redirects) {
  httpc::Request req;
  req.method = "POST";
  req.url = std::move(url);
  req.headers.Add("Content-Type", "application/x-www-form-urlencoded");
  req.headers.Add("Accept", "application/json");
  if (!user_agent.empty()) req.headers.Add("User-Agent", user_agent);
  req.body = httpc::EncodeForm(form);
  req.follow_redirects = follow_redirects;
  req.max_body = kAnswerLimit;
  req.limit_mode = httpc::LimitMode::kCut;
  auto [resp, err] = http.Do(c, req);
  // The status is copied before the error check, so a failed request still returns whatever status
  // resp held.
  Answer a;
  a.status = resp.status;
  if (err) return {a, err};
  if (resp.status == 200) {
    // A null decoder, as Revoke passes, makes any 200 a success without reading the body.
    if (decode) {
      if (auto derr = decode(resp.body)) {
        return {a, errs::Errorf("unreadable answer from %s: %w", label, derr)};
      }
    }
    return a;
  }
  // Whatever the error answer holds beyond these is of no interest, and an
  // answer that is not JSON simply has no code.
  (void)DecodeRecord(resp.body, "auth.oauthError", [&](jsonx::ObjectReader& r) {
    r.Str("error", a.code);
    r.Str("error_description", a.description);
  });
  return a;
}

// The address when it is https with a host and no user information.
errs::Result<httpc::URL> HTTPSAddress(std::string_view raw) {
  auto [u, err] = httpc::ParseURL(format::Trim(raw));
  if (err || u.scheme != "https" || u.host.empty() || u.has_user) {
    return errs::Errorf("not an https address: %q", raw);
  }
  return u;
}

// The address as written, with the scheme in lower case: what follows the
// host (path, query) is kept byte for byte.
std::string Written(std::string_view raw, const httpc::URL& u) {
  std::string_view t = format::Trim(raw);
  size_t at = t.find("://");
  std::string_view rest = at == std::string_view::npos ? "" : t.substr(at + 3);
  size_t end = rest.find_first_of("/?#");
  rest = end == std::string_view::npos ? "" : rest.substr(end);
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  return u.scheme + "://" + u.host + std::string(rest);
}

// "/mcp//" gives "/mcp", and "/" gives "".
std::string TrimSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// GETs a well-known metadata document for `u`: the path-inserted form first
// when `u` has a path, then the host's own. Redirects are answers.
errs::Error FetchMetadata(const ctx::Context& c, const httpc::Client& http, const std::string& ua,
                          const httpc::URL& u, std::string_view name,
                          const std::function<errs::Error(std::string_view)>& decode) {
  std::string base = u.scheme + "://" + u.host + "/.well-known/" + std::string(name);
  std::vector<std::string> candidates;
  if (std::string path = TrimSlashes(u.path); !path.empty()) {
    candidates.push_back(base + (path.front() == '/' ? "" : "/") + path);
  }
  candidates.push_back(base);
  errs::Error last;
  for (const auto& address : candidates) {
    httpc::Request req;
    req.url = address;
    req.headers.Add("Accept", "application/json");
    if (!ua.empty()) req.headers.Add("User-Agent", ua);
    // A 3xx is not followed. It counts as a non-200 answer, and the loop moves on to the next
    // candidate.
    req.follow_redirects = false;
    req.max_body = kAnswerLimit;
    req.limit_mode = httpc::LimitMode::kCut;
    auto [resp, err] = http.Do(c, req);
    if (err) {
      last = err;
      continue;
    }
    if (resp.status != 200) {
      last = errs::Errorf("%s answered %d", address, resp.status);
      continue;
    }
    // The first 200 ends the search, even if decode fails. A later candidate is not tried after a
    // decode error.
    return decode(resp.body);
  }
  // Only the last candidate's failure is returned.
  return last;
}

bool IsIPLiteral(std::string_view host) {
  if (host.find(':') != std::string_view::npos) return true;  // IPv6
  if (host.empty()) return false;
  for (char ch : host) {
    if (!(ch == '.' || (ch >= '0' && ch <= '9'))) return false;
  }
  return true;
}

// The part after the first ".", or "".
std::string_view Parent(std::string_view host) {
  // "a.b.c" gives "b.c", and "localhost" gives "".
  size_t dot = host.find('.');
  return dot == std::string_view::npos ? std::string_view() : host.substr(dot + 1);
}

// Two or more labels, none empty.
bool AtLeastTwoLabels(std::string_view domain) {
  // "b.c" passes, while "com", "b..c" and ".c" fail.
  if (domain.empty() || domain.find('.') == std::string_view::npos) return false;
  for (const auto& label : format::Split(domain, ".")) {
    if (label.empty()) return false;
  }
  return true;
}

// The gateway's own description of its refusal, without the token that was
// sent, should the server echo it.
std::string Redact(std::string text, const std::string& secret) {
  // An empty secret would match at every position, so the text is returned unchanged.
  if (secret.empty()) return text;
  for (size_t at; (at = text.find(secret)) != std::string::npos;) text.replace(at, secret.size(), "[token]");
  return text;
}

}  // namespace

errs::Result<Answer> Client::post(const ctx::Context& c, std::string_view path, const Form& form,
                                  const Decoder& decode) const {
  // The gateway's own endpoints follow redirects. The path is the label in unreadable-answer
  // errors.
  return PostForm(c, HTTP, BaseURL + std::string(path), path, form, decode, UserAgent, true);
}

namespace {

// A refusal the gateway gave: its OAuth code, the gateway's own text, when
// it sent one.
errs::Error refusal(const std::string& what, const Answer& a) {
  // With no code this gives "what: the gateway answered 503", and with a code "what (400
  // invalid_request)".
  if (a.code.empty()) return errs::Errorf("%s: the gateway answered %d", what, a.status);
  return errs::Errorf("%s (%d %s)", what, a.status, format::Visible(a.code));
}

}  // namespace

errs::Result<Pending> Client::Start(const ctx::Context& c, const Device& d) const {
  Pending p;
  // The decoder fills `p` by reference, and post runs it only for a 200 answer.
  auto decode = [&p](std::string_view body) {
    return DecodeRecord(body, "auth.Pending", [&](jsonx::ObjectReader& r) {
      r.Str("device_code", p.DeviceCode);
      r.Str("user_code", p.UserCode);
      r.Str("verification_uri", p.VerificationURI);
      r.Str("verification_uri_complete", p.VerificationURIComplete);
      r.Int("expires_in", p.ExpiresIn);
      r.Int("interval", p.Interval);
    });
  };
  auto [a, err] = post(c, "/oauth/device_authorization",
                       {{"surface", "tolvane_quorlin"},
                        {"device_key", d.DeviceKey},
                        {"device_name", d.DeviceName},
                        {"platform", d.Platform},
                        {"os_version", d.OSVersion},
                        {"app_version", d.AppVersion}},
                       decode);
  if (err) return err;
  // Transport errors pass through unchanged. A non-200 answer becomes a refusal naming its status
  // and code.
  if (a.status != 200) return refusal("could not start sign-in", a);
  // Without these the person has nothing to confirm and there is nothing
  // to poll for.
  const char* missing = p.DeviceCode.empty()                                            ? "device_code"
                        : p.UserCode.empty()                                            ? "user_code"
                        : p.VerificationURI.empty() && p.VerificationURIComplete.empty() ? "verification_uri"
                                                                                         : nullptr;
  if (missing != nullptr) return errs::Errorf("the gateway's sign-in answer has no %s", missing);
  if (p.Interval < 1) p.Interval = kDefaultInterval.count();
  return p;
}

errs::Result<Tokens> Client::Wait(const ctx::Context& c, const Pending& p) const {
  // The deadline counts from the call to Wait. An ExpiresIn of 0 or less skips the loop and gives
  // ErrCodeExpired at once.
  auto deadline = pollClock.now() + std::chrono::seconds(p.ExpiresIn);
  std::chrono::steady_clock::duration interval =
      p.Interval < 1 ? std::chrono::seconds(kDefaultInterval) : std::chrono::seconds(p.Interval);
  while (pollClock.now() < deadline) {
    // Each poll is preceded by a sleep, so the first token request goes out one interval after
    // Wait begins. A context that reports no error is still reported as canceled.
    if (!pollClock.sleep(c, interval)) return c.Err() ? c.Err() : ctx::Canceled;
    Tokens t;
    auto [a, err] = post(c, "/oauth/token",
                         {{"grant_type", std::string(kDeviceCodeGrant)}, {"device_code", p.DeviceCode}},
                         TokensDecoder(t));
    // This also covers a 200 whose body the decoder rejected.
    if (err) continue;  // not reached, or an unreadable approval: ask again
    if (a.status == 200) return t;
    // An empty code with any other status, such as a 400 that is not JSON, falls through to the
    // refusal below.
    if (a.code.empty() && (a.status >= 500 || a.status == 429)) continue;
    if (a.code == "slow_down") {
      // Slow-downs add up and the interval never shrinks again. Two slow_down answers on a 5 s
      // interval give 5 s plus two steps.
      interval += kSlowDownStep;
      continue;
    }
    if (a.code == "authorization_pending") continue;
    if (a.code == "access_denied") return ErrDenied;
    if (a.code == "expired_token") return ErrCodeExpired;
    return refusal("sign-in failed", a);
  }
  return ErrCodeExpired;
}

errs::Result<Tokens> Client::Refresh(const ctx::Context& c, const std::string& refresh_token) const {
  Tokens t;
  auto [a, err] = post(c, "/oauth/token", {{"grant_type", "refresh_token"}, {"refresh_token", refresh_token}},
                       TokensDecoder(t));
  if (err) {
    // Both stay findable: that the sign-in could not be confirmed, and why
    // (a gateway that could not be reached, say).
    return errs::Error::Wrapping(errs::Errorf("%w: %v", ErrCouldNotConfirm, err).Text(), {ErrCouldNotConfirm, err});
  }
  if (a.status == 200) {
    // Saving an empty token would hand out an empty line as a success.
    if (t.AccessToken.empty()) {
      return errs::Errorf("%w: %v", ErrCouldNotConfirm, "the gateway's answer has no access token");
    }
    return t;
  }
  // Only invalid_grant means signed out. Any other refusal, including a 5xx, is ErrCouldNotConfirm
  // without its status.
  if (a.code == "invalid_grant") return ErrSignedOut;
  return ErrCouldNotConfirm;
}

// Revocation is best effort: no body is read and the result is discarded.
void Client::Revoke(const ctx::Context& c, const std::string& refresh_token) const {
  (void)post(c, "/oauth/revoke", {{"token", refresh_token}}, nullptr);
}

errs::Result<std::string> Client::TokenEndpoint(const ctx::Context& c, std::string_view mcp_gateway) const {
  auto [gw, gerr] = HTTPSAddress(mcp_gateway);
  if (gerr) return gerr;

  std::vector<std::string> servers;
  errs::Error merr = FetchMetadata(c, HTTP, UserAgent, gw, "oauth-protected-resource", [&](std::string_view body) {
    return DecodeRecord(body, "auth.resourceMetadata",
                        [&](jsonx::ObjectReader& r) { r.Strings("authorization_servers", servers); });
  });
  if (merr) return merr;
  if (servers.empty()) return errs::Error::New("the MCP gateway names no authorization server");
  auto [as, aerr] = HTTPSAddress(servers[0]);
  if (aerr) return aerr;
  // The authorization server must be the gateway's host or a sibling under the same parent domain,
  // as beside decides.
  if (!beside(gw.Hostname(), as.Hostname())) {
    return errs::Errorf("the MCP gateway names a sign-in server on another domain (%s)", as.Hostname());
  }

  std::string endpoint;
  std::vector<std::string> grants;
  merr = FetchMetadata(c, HTTP, UserAgent, as, "oauth-authorization-server", [&](std::string_view body) {
    return DecodeRecord(body, "auth.serverMetadata", [&](jsonx::ObjectReader& r) {
      r.Str("token_endpoint", endpoint);
      r.Strings("grant_types_supported", grants);
    });
  });
  if (merr) return merr;
  bool offered = false;
  // The exchange grant must be listed among the supported grants. A server that lists none is
  // refused.
  for (const auto& g : grants) offered = offered || g == kTokenExchangeGrant;
  if (!offered) return ErrOneSignInRefused;
  auto [te, terr] = HTTPSAddress(endpoint);
  if (terr) return terr;
  if (!beside(gw.Hostname(), te.Hostname())) {
    return errs::Errorf("the token endpoint is on another domain (%s)", te.Hostname());
  }
  // The endpoint is returned as written rather than rebuilt, so its path and query reach
  // ExchangeForMCP byte for byte.
  return Written(endpoint, te);
}

errs::Result<MCPToken> Client::ExchangeForMCP(const ctx::Context& c, std::string_view endpoint,
                                              std::string_view mcp_gateway,
                                              const std::string& gateway_token) const {
  // The gateway token goes nowhere but to an https address.
  auto [u, uerr] = HTTPSAddress(endpoint);
  if (uerr) return uerr;
  MCPToken t;
  auto decode = [&t](std::string_view body) {
    return DecodeRecord(body, "auth.MCPToken", [&](jsonx::ObjectReader& r) {
      r.Str("access_token", t.AccessToken);
      r.Int("expires_in", t.ExpiresIn);
    });
  };
  // Redirects are not followed here, so the gateway token is sent only to this endpoint. The
  // resource is the gateway address with trailing slashes removed.
  auto [a, err] = PostForm(c, HTTP, std::string(endpoint), endpoint,
                           {{"grant_type", std::string(kTokenExchangeGrant)},
                            {"subject_token", gateway_token},
                            {"subject_token_type", std::string(kAccessTokenType)},
                            {"requested_token_type", std::string(kAccessTokenType)},
                            {"resource", TrimSlashes(mcp_gateway)}},
                           decode, UserAgent, false);
  if (err) return err;
  // A 200 without an access token falls through to the generic error below.
  if (a.status == 200 && !t.AccessToken.empty()) return t;
  if (a.code == "invalid_grant" || a.code == "unsupported_grant_type" || a.code == "invalid_target") {
    // The server's description may echo the subject token, so it is masked before it goes into the
    // error.
    return errs::Errorf("%w: %s", ErrOneSignInRefused, Redact(a.description, gateway_token));
  }
  return errs::Errorf("the MCP gateway's sign-in answered %d %s", a.status, a.code);
}

std::string UserAgent() {
  // For example "name/version (darwin)", with the platform fixed in the text.
  return format::Sprintf("%s/%s (%s)", buildinfo::BinaryName(), buildinfo::Version(), "darwin");
}

namespace {

errs::Result<std::string> accessOf(const errs::Result<store::Session>& r) {
  // An error wins over the session that came with it, so a failed save yields no token.
  if (r.err) return r.err;
  return r.value.AccessToken;
}

// The refresh proper, for a caller that holds session.lock: the session in
// effect afterwards. Its refresh token is the one the gateway now knows,
// also when a rotated one could not be saved (then with the save's error).
errs::Result<store::Session> refreshHeld(const ctx::Context& c, const Client& client, store::Keychain* keychain,
                                        timeutil::Time now, const std::string& refused) {
  // Another process may have refreshed while this one waited for the lock.
  auto [s, err] = store::Load(keychain);
  // Reloading under the lock picks up a refresh that another process saved while this one waited.
  if (err) return err;
  // A token that a server has just refused is never reused, even when it still looks valid.
  if (Reusable(s, now) && s.AccessToken != refused) return s;

  auto [t, rerr] = client.Refresh(c, s.RefreshToken);
  if (rerr.Is(ErrSignedOut)) {
    (void)store::Clear(keychain, s.DeviceKey);
    return ErrSignedOut;
  }
  if (rerr) {
    // If the refresh fails, the current token is kept while it has not expired, even inside the
    // reuse margin.
    if (!s.AccessToken.empty() && s.AccessToken != refused && now.Before(s.AccessExpiry)) return s;
    return {s, rerr};
  }
  s.AccessToken = t.AccessToken;
  // The refresh token is replaced only when the gateway rotates it, meaning it sent a new one.
  if (!t.RefreshToken.empty()) s.RefreshToken = t.RefreshToken;
  // An ExpiresIn of 0 sets the expiry to now, so the next check refreshes again.
  s.AccessExpiry = now.Add(std::chrono::seconds(t.ExpiresIn));
  if (auto serr = store::Save(keychain, s).err) return {s, serr};
  return s;
}

}  // namespace

bool Reusable(const store::Session& s, timeutil::Time now) {
  // The margin forces an early refresh: a token expiring within kReuseMargin of now is not reused.
  return !s.AccessToken.empty() && now.Add(kReuseMargin).Before(s.AccessExpiry);
}

errs::Result<std::string> fresh(const ctx::Context& c, const Client& client, store::Keychain* keychain,
                                const store::Session& session, timeutil::Time now,
                                const std::string& refused) {
  // The fast path takes no lock. The lock is taken only when a refresh may be needed.
  if (Reusable(session, now) && session.AccessToken != refused) return session.AccessToken;

  // The guard lives until the return expression has been evaluated, so the lock covers the reload,
  // the refresh and the save.
  auto [lock, lerr] = store::LockSession(c, std::chrono::seconds(10));
  if (lerr) return lerr;
  return accessOf(refreshHeld(c, client, keychain, now, refused));
}

errs::Result<std::string> Fresh(const ctx::Context& c, const Client& client, store::Keychain* keychain,
                                const store::Session& session, timeutil::Time now) {
  return fresh(c, client, keychain, session, now, "");
}

errs::Result<store::Session> FreshSessionHeld(const ctx::Context& c, const Client& client,
                                              store::Keychain* keychain, const store::Session& session,
                                              timeutil::Time now, const store::LockGuard& held) {
  // The holder must prove it has the lock, because refreshHeld relies on it for the reload and
  // save.
  if (!held.held()) return errs::Errorf("a refresh for the holder of session.lock without the lock");
  if (Reusable(session, now)) return session;
  return refreshHeld(c, client, keychain, now, "");
}

errs::Result<std::string> FreshHeld(const ctx::Context& c, const Client& client, store::Keychain* keychain,
                                    const store::Session& session, timeutil::Time now, const store::LockGuard& held) {
  return accessOf(FreshSessionHeld(c, client, keychain, session, now, held));
}

errs::Result<std::string> Rejected(const ctx::Context& c, const Client& client,
                                   store::Keychain* keychain, const store::Session& session,
                                   timeutil::Time now, const std::string& refused) {
  // Passing the refused token forces a refresh even when the session still looks reusable.
  return fresh(c, client, keychain, session, now, refused);
}

std::string NewDeviceKey() {
  // 18 random bytes encode to 24 URL-safe characters, giving a 27-character key.
  auto [raw, err] = cryptox::RandomBytes(18);
  if (err) return "";  // the caller refuses an empty key
  return "qv_" + cryptox::Base64RawURLEncode(raw);
}

bool beside(std::string_view gateway, std::string_view other) {
  // An exact case-insensitive match is the same host, unless both names are empty.
  if (format::EqualFold(gateway, other)) return !gateway.empty();
  if (IsIPLiteral(gateway) || IsIPLiteral(other)) return false;
  std::string_view gp = Parent(gateway), op = Parent(other);
  if (op.empty() || other.front() == '.' || gateway.front() == '.') return false;
  // "mcp.corp.test" and "auth.corp.test" share the parent "corp.test" and pass. "a.test" and
  // "b.test" fail because their shared parent "test" has one label.
  return AtLeastTwoLabels(gp) && format::EqualFold(gp, op);
}

bool OpenableLink(std::string_view link) {
  // Spaces, control characters and DEL are refused before parsing.
  for (unsigned char ch : link) {
    if (ch <= 0x20 || ch == 0x7f) return false;
  }
  auto [u, err] = httpc::ParseURL(link);
  if (err || u.host.empty() || u.has_user) return false;
  if (u.scheme == "https") return true;
  std::string host = u.Hostname();
  // Plain http is allowed only to the local machine by name or as 127.0.0.1.
  return u.scheme == "http" && (host == "localhost" || host == "127.0.0.1");
}

}  // namespace auth
