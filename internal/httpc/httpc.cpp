#include "internal/httpc/httpc.h"


#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "internal/format/format.h"
#include "internal/httpc/curl_api.h"
#include "internal/httpc/url.h"
#include "internal/timeutil/timeutil.h"

namespace httpc {

// ---- Headers -------------------------------------------------------------

void Headers::Set(std::string name, std::string value) {
  Del(name);
  Add(std::move(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [&](const auto& f) { return format::EqualFold(f.first, name); }),
                fields_.end());
}

std::string Headers::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (format::EqualFold(f.first, name)) return f.second;
  }
  return "";
}

bool Headers::Has(std::string_view name) const {
  for (const auto& f : fields_) {
    if (format::EqualFold(f.first, name)) return true;
  }
  return false;
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& f : fields_) {
    if (format::EqualFold(f.first, name)) out.push_back(f.second);
  }
  return out;
}

// ---- helpers -------------------------------------------------------------

std::string EncodeForm(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::vector<std::pair<std::string, std::string>> sorted = fields;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : sorted) {
    if (!out.empty()) out.push_back('&');
    out += QueryEscape(k);
    out.push_back('=');
    out += QueryEscape(v);
  }
  return out;
}

std::pair<std::string, std::string> Bearer(std::string_view token) {
  return {"Authorization", "Bearer " + std::string(token)};
}

errs::Error CheckStatus(std::string_view url, int status, std::initializer_list<int> ok) {
  for (int s : ok) {
    if (s == status) return {};
  }
  return errs::Errorf("%s answered %d", url, status);
}

// ---- libcurl plumbing ----------------------------------------------------

namespace {

// The loaded library; only called once Client::Shared::Ready succeeded.
const detail::CurlApi& Curl() { return *detail::LoadCurl().value; }

}  // namespace

struct Client::Shared {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::mutex pool_mu;
  std::vector<CURLM*> idle;  // multi handles keep connections and the CA store warm

  std::once_flag ready_once;
  errs::Error ready_err;

  Shared() = default;
  ~Shared() {
    if (share == nullptr) return;  // libcurl was never needed
    for (CURLM* m : idle) Curl().multi_cleanup(m);
    Curl().share_cleanup(share);
  }

  // Loads libcurl and sets up the shared caches on the first request.
  errs::Error Ready() {
    std::call_once(ready_once, [this] {
      auto [api, err] = detail::LoadCurl();
      if (err) {
        ready_err = err;
        return;
      }
      share = api->share_init();
      api->share_setopt(share, CURLSHOPT_LOCKFUNC, &Lock);
      api->share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Unlock);
      api->share_setopt(share, CURLSHOPT_USERDATA, this);
      api->share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      api->share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    });
    return ready_err;
  }
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  CURLM* Take() {
    {
      std::lock_guard<std::mutex> lock(pool_mu);
      if (!idle.empty()) {
        CURLM* m = idle.back();
        idle.pop_back();
        return m;
      }
    }
    return Curl().multi_init();
  }
  void Give(CURLM* m) {
    std::lock_guard<std::mutex> lock(pool_mu);
    idle.push_back(m);
  }

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Shared*>(self)->locks[static_cast<size_t>(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Shared*>(self)->locks[static_cast<size_t>(data)].unlock();
  }
};

Client::Client() : shared_(std::make_shared<Shared>()) {}

Client::Client(std::chrono::milliseconds timeout)
    : shared_(std::make_shared<Shared>()), timeout_(timeout) {}

errs::Error Client::Load() const { return shared_->Ready(); }

Client Client::WithTimeout(std::chrono::milliseconds timeout) const {
  Client c = *this;
  c.timeout_ = timeout;
  return c;
}

namespace {

// Whether libcurl's default CA folder holds hashed certificate links
// ("1a2b3c4d.0"), looked at once per process.
bool SystemCAFolder(CURL* e) {
  static const bool hashed = [e] {
    char* capath = nullptr;
    if (Curl().easy_getinfo(e, CURLINFO_CAPATH, &capath) != CURLE_OK || capath == nullptr) return false;
    DIR* d = ::opendir(capath);
    if (d == nullptr) return false;
    bool found = false;
    while (dirent* ent = ::readdir(d)) {
      std::string_view name = ent->d_name;
      if (name.size() == 10 && name.substr(8) == ".0" &&
          std::all_of(name.begin(), name.begin() + 8, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
        found = true;
        break;
      }
    }
    ::closedir(d);
    return found;
  }();
  return hashed;
}

#ifdef TOLVANE_TEST_HOOKS
// Test builds: TOLVANE_TEST_CA=FILE trusts the certificates in FILE besides
// the system's; TOLVANE_TEST_RESOLVE=host:port:addr[,...] pins names. The
// combined bundle is a file beside FILE so that libcurl's CA cache applies.
std::string TestCABundle(CURL* e, const std::string& file) {
  static std::mutex mu;
  static std::map<std::string, std::string> bundles;
  std::lock_guard<std::mutex> lock(mu);
  auto it = bundles.find(file);
  if (it != bundles.end()) return it->second;
  // The test CA of one gateway run never changes, so an earlier process's
  // bundle serves as well.
  const std::string bundle = file + ".with-system.pem";
  if (::access(bundle.c_str(), R_OK) == 0) return bundles.emplace(file, bundle).first->second;
  std::string blob;
  char* system = nullptr;
  if (Curl().easy_getinfo(e, CURLINFO_CAINFO, &system) == CURLE_OK && system != nullptr) {
    std::ifstream in(system, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    blob = ss.str();
  }
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  blob += "\n" + ss.str();
  const std::string tmp = bundle + "." + std::to_string(::getpid());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << blob;
  }
  // Where no bundle can be written, the test certificates alone are trusted.
  if (std::rename(tmp.c_str(), bundle.c_str()) != 0) {
    std::remove(tmp.c_str());
    return bundles.emplace(file, file).first->second;
  }
  return bundles.emplace(file, bundle).first->second;
}
#endif

std::string MethodOp(std::string_view method) {
  // Go's url.Error names the operation like "Get" or "Post".
  std::string op = format::Lower(method);
  if (!op.empty() && op[0] >= 'a' && op[0] <= 'z') op[0] = static_cast<char>(op[0] - 'a' + 'A');
  return op;
}

bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    bool tchar = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
                     std::string_view::npos;
    if (!tchar) return false;
  }
  return true;
}

bool ValidHeaderValue(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < ' ' && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

bool IsFollowedRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct Transfer {
  const Request* req = nullptr;
  const StreamHandler* stream = nullptr;
  const ctx::Context* context = nullptr;
  Response resp;
  bool head_complete = false;  // a full non-1xx head has arrived
  bool body_started = false;
  bool lines = false;
  std::string line_buf;
  bool too_large = false;
  size_t delivered = 0;  // body bytes handed to on_chunk
  errs::Error source_err;
  errs::Error sink_err;  // on_chunk's error
  // The handler stopped the exchange; the rest of the body is being dropped.
  bool finishing = false;
  size_t dropped = 0;
  std::chrono::steady_clock::time_point finish_by;

  // Whether the head received last is the answer (not a redirect curl follows).
  bool FinalHead() const {
    if (!head_complete) return false;
    return !(req->follow_redirects && IsFollowedRedirect(resp.status) &&
             resp.headers.Has("Location"));
  }

  void StartBody() {
    if (body_started) return;
    body_started = true;
    if (stream != nullptr) {
      lines = stream->on_head ? stream->on_head(resp) : true;
    }
  }

  // False stops the transfer.
  bool DeliverLines(std::string_view data) {
    line_buf.append(data);
    size_t start = 0;
    while (true) {
      size_t nl = line_buf.find('\n', start);
      if (nl == std::string::npos) break;
      std::string_view line(line_buf.data() + start, nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      start = nl + 1;
      if (stream->on_line && !stream->on_line(line)) {
        resp.stopped = true;
        line_buf.clear();
        return false;
      }
    }
    line_buf.erase(0, start);
    if (req->max_body > 0 && line_buf.size() > req->max_body) {
      too_large = true;
      return false;
    }
    return true;
  }

  // False stops the transfer.
  bool DeliverChunk(std::string_view data) {
    size_t max = req->max_body;
    bool cut = false;
    if (max > 0 && delivered + data.size() > max) {
      if (req->limit_mode == LimitMode::kError) {
        too_large = true;
        return false;
      }
      data = data.substr(0, max - delivered);
      cut = true;
    }
    delivered += data.size();
    if (!data.empty()) {
      if (auto err = stream->on_chunk(data)) {
        sink_err = err;
        return false;
      }
    }
    if (cut) resp.cut = true;
    return !cut;
  }

  bool FlushLastLine() {
    if (line_buf.empty()) return true;
    std::string last = std::move(line_buf);
    line_buf.clear();
    if (!last.empty() && last.back() == '\r') last.pop_back();
    if (stream->on_line && !stream->on_line(last)) resp.stopped = true;
    return true;
  }

  // False stops the transfer.
  bool Collect(std::string_view data) {
    size_t max = req->max_body;
    if (max == 0 || resp.body.size() + data.size() <= max) {
      resp.body.append(data);
      return true;
    }
    if (req->limit_mode == LimitMode::kCut) {
      resp.body.append(data.substr(0, max - resp.body.size()));
      resp.cut = true;
    } else {
      too_large = true;
    }
    return false;
  }
};

size_t OnHeader(char* data, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  std::string_view line(data, size * n);
  if (format::HasPrefix(line, "HTTP/")) {
    // A new answer (after a 1xx or a redirect) replaces the previous head.
    t->resp.headers = Headers();
    t->head_complete = false;
    size_t sp = line.find(' ');
    int status = 0;
    if (sp != std::string_view::npos) {
      for (size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        status = status * 10 + (line[i] - '0');
      }
    }
    t->resp.status = status;
    return size * n;
  }
  std::string_view trimmed = format::Trim(line);
  if (trimmed.empty()) {
    if (t->resp.status >= 200) t->head_complete = true;
    return size * n;
  }
  size_t colon = trimmed.find(':');
  if (colon != std::string_view::npos) {
    t->resp.headers.Add(std::string(trimmed.substr(0, colon)),
                        std::string(format::Trim(trimmed.substr(colon + 1))));
  }
  return size * n;
}

// The largest body a source of known size hands over before the request.
constexpr size_t kUpFrontBody = 64 << 10;

// What a stopped exchange still reads of its body to keep the connection.
constexpr size_t kFinishBytes = 64 << 10;

size_t OnBody(char* data, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  size_t len = size * n;
  if (t->finishing) {
    t->dropped += len;
    return t->dropped <= kFinishBytes ? len : 0;
  }
  t->StartBody();
  std::string_view chunk(data, len);
  bool go_on = !t->lines               ? t->Collect(chunk)
               : t->stream->on_chunk ? t->DeliverChunk(chunk)
                                     : t->DeliverLines(chunk);
  if (!go_on && t->stream != nullptr && (t->resp.stopped || t->sink_err) &&
      t->stream->finish_within.count() > 0) {
    t->finishing = true;
    t->finish_by = std::chrono::steady_clock::now() + t->stream->finish_within;
    return len;
  }
  return go_on ? len : 0;  // a short count makes curl stop with CURLE_WRITE_ERROR
}

size_t OnRead(char* buf, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  auto [got, err] = t->req->body_source(buf, size * n);
  if (err) {
    t->source_err = err;
    return CURL_READFUNC_ABORT;
  }
  return std::min(got, size * n);
}

int OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(self);
  return t->context->Done() ? 1 : 0;
}

std::string LowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && (s.size() < 2 || !(s[1] >= 'A' && s[1] <= 'Z'))) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

// The address as failures show it: a password in it becomes "***", as in
// Go's client, so that an error message never carries one.
std::string Redacted(const std::string& url) {
  auto [u, err] = ParseURL(url);
  if (err || !u.has_password) return url;
  const size_t start = url.find("//");
  if (start == std::string::npos) return url;
  const size_t end = url.find_first_of("/?#", start + 2);
  const size_t at = url.rfind('@', end == std::string::npos ? std::string::npos : end - 1);
  const size_t colon = url.find(':', start + 2);
  if (at == std::string::npos || at < start || colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon + 1) + "***" + url.substr(at);
}

// The host a failure names: as the address writes it, with its port when
// it has one.
std::string HostOf(const std::string& effective, const URL& asked) {
  auto [at, err] = ParseURL(effective);
  return err || at.host.empty() ? asked.host : at.host;
}

// An answer that did not come within `limit` (zero: a limit not known).
errs::Error TooSlow(const std::string& host, std::chrono::milliseconds limit, bool in_body) {
  const std::string within = limit.count() > 0 ? "within " + timeutil::Spoken(limit) : std::string("in time");
  return errs::Error::Wrapping(in_body ? format::Sprintf("%s did not finish its answer %s", host, within)
                                       : format::Sprintf("%s did not answer %s", host, within),
                               {ctx::DeadlineExceeded});
}

// The cause of a failed exchange. What befalls the connection itself (no
// name, refused, no answer in time, cut off, an untrusted certificate) is
// said in plain words that name the host, and `plain` is set: that sentence
// is the whole failure, for people read it after a command's own words.
// Anything else is worded the way Go's client words it.
errs::Error Cause(CURLcode code, const char* errbuf, const URL& u, bool in_body, const std::string& effective,
                  std::chrono::milliseconds limit, bool& plain) {
  std::string detail = errbuf[0] != 0 ? std::string(errbuf) : Curl().easy_strerror(code);
  // libcurl 7.88 notes a failed getpeername()/getsockname() on a socket the
  // peer already reset without failing there; that note then fills the
  // error buffer and hides the failure the code names.
  if (detail.rfind("getpeername() failed", 0) == 0 || detail.rfind("getsockname() failed", 0) == 0) {
    detail = std::string(Curl().easy_strerror(code)) + " (" + detail + ")";
  }
  std::string lower = format::Lower(detail);
  // The last part of libcurl's text ("Failed to connect to h port 1 after
  // 0 ms: Network is unreachable") is the system's own reason.
  std::string reason = detail.substr(detail.rfind(": ") == std::string::npos ? 0 : detail.rfind(": ") + 2);
  reason = LowerFirst(reason);
  const std::string host = HostOf(effective, u);
  auto [at, aerr] = ParseURL(effective);
  const std::string name = aerr || at.host.empty() ? u.Hostname() : at.Hostname();
  const std::string cut = format::Sprintf("the connection to %s was cut off", host);
  plain = true;
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return TooSlow(host, limit, in_body);
    case CURLE_COULDNT_RESOLVE_HOST:
      return errs::Errorf("the name %s was not found", name);
    case CURLE_COULDNT_CONNECT:
      if (lower.find("refused") != std::string::npos ||
          lower.find("couldn't connect") != std::string::npos) {
        return errs::Errorf("%s refused the connection", host);
      }
      return errs::Errorf("%s could not be reached (%s)", host, reason);
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
      if (lower.find("local issuer") != std::string::npos ||
          lower.find("self-signed") != std::string::npos ||
          lower.find("self signed") != std::string::npos) {
        return errs::Errorf("the certificate of %s is not trusted: it is signed by an unknown authority", name);
      }
      if (lower.find("subject name") != std::string::npos ||
          lower.find("does not match") != std::string::npos) {
        return errs::Errorf("the certificate of %s is not trusted: it is not valid for that name", name);
      }
      if (lower.find("expired") != std::string::npos) {
        return errs::Errorf("the certificate of %s is not trusted: it has expired or is not yet valid", name);
      }
      return errs::Errorf("the certificate of %s is not trusted (%s)", name, reason);
    case CURLE_SSL_CONNECT_ERROR:
      // The peer closed or reset the connection in the middle of the handshake.
      if (lower.find("reset") != std::string::npos || lower.find("eof") != std::string::npos ||
          lower.find("ssl_error_syscall") != std::string::npos) {
        return errs::Error::New(cut);
      }
      return errs::Errorf("a secure connection to %s could not be opened (%s)", host, reason);
    case CURLE_GOT_NOTHING:
      return errs::Errorf("%s closed the connection without answering", host);
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      // After the head the cut is still an unexpected end for callers.
      if (in_body) return errs::Error::Wrapping(cut, {ErrUnexpectedEOF});
      return errs::Error::New(cut);
    default:
      break;
  }
  plain = false;
  switch (code) {
    case CURLE_TOO_MANY_REDIRECTS:
      return errs::Error::New("stopped after 10 redirects");
    case CURLE_UNSUPPORTED_PROTOCOL: {
      auto [eu, eerr] = ParseURL(effective);
      return errs::Errorf("unsupported protocol scheme %q", eerr ? std::string() : eu.scheme);
    }
    default:
      return errs::Error::New(LowerFirst(detail));
  }
}

// How long a request that started at `started` had until the context's
// deadline.
std::chrono::milliseconds Waited(const ctx::Context& c, ctx::Clock::time_point started) {
  auto deadline = c.Deadline();
  if (!deadline || *deadline <= started) return std::chrono::milliseconds(0);
  return std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - started);
}

}  // namespace

namespace {

errs::Result<Response> Perform(Client::Shared& shared, std::chrono::milliseconds timeout,
                               const ctx::Context& c, const Request& req,
                               const StreamHandler* stream) {
  const std::string op = MethodOp(req.method);
  auto fail = [&](const std::string& url, const errs::Error& cause) -> errs::Result<Response> {
    return errs::Errorf("%s %q: %w", op, Redacted(url), cause);
  };

  auto [u, perr] = ParseURL(req.url);
  if (perr) return perr;
  if (u.scheme != "http" && u.scheme != "https") {
    return fail(req.url, errs::Errorf("unsupported protocol scheme %q", u.scheme));
  }
  if (u.host.empty()) return fail(req.url, errs::Error::New("http: no Host in request URL"));
  if (req.method.empty() || !ValidHeaderName(req.method)) {
    return errs::Errorf("net/http: invalid method %q", req.method);
  }
  for (const auto& [name, value] : req.headers.Fields()) {
    if (!ValidHeaderName(name)) {
      return fail(req.url, errs::Errorf("net/http: invalid header field name %q", name));
    }
    // A value with CR or LF would let a token smuggle in further headers.
    if (!ValidHeaderValue(value)) {
      return fail(req.url, errs::Errorf("net/http: invalid header field value for %q", name));
    }
  }
  const auto started = ctx::Clock::now();
  if (c.Done()) {
    if (c.Err().Is(ctx::DeadlineExceeded)) return TooSlow(u.host, std::chrono::milliseconds(0), false);
    return fail(req.url, c.Err());
  }
  if (auto err = shared.Ready()) return fail(req.url, err);

  // A small source of known size is read first, so that its body leaves
  // with the head in one write instead of a second one after it.
  std::string upfront;
  const bool small_source = req.body_source && req.body_size && *req.body_size >= 0 &&
                            *req.body_size <= static_cast<int64_t>(kUpFrontBody);
  if (small_source) {
    upfront.resize(static_cast<size_t>(*req.body_size));
    size_t got = 0;
    while (got < upfront.size()) {
      auto [n, err] = req.body_source(upfront.data() + got, upfront.size() - got);
      if (err) return fail(req.url, err);
      if (n == 0) break;
      got += std::min(n, upfront.size() - got);
    }
    if (got != upfront.size()) {
      return fail(req.url, errs::Errorf("http: ContentLength=%d with Body length %d", *req.body_size, got));
    }
  }

  CURL* e = Curl().easy_init();
  if (e == nullptr) return fail(req.url, errs::Error::New("cannot start an HTTP transfer"));
  char errbuf[CURL_ERROR_SIZE] = {0};
  Transfer t;
  t.req = &req;
  t.stream = stream;
  t.context = &c;

  Curl().easy_setopt(e, CURLOPT_URL, req.url.c_str());
  Curl().easy_setopt(e, CURLOPT_SHARE, shared.share);
  Curl().easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  Curl().easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  // libcurl before 7.85 knows only the older bit-mask options; never let a
  // redirect reach another scheme because the newer names were ignored.
  if (Curl().easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https") != CURLE_OK ||
      Curl().easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") != CURLE_OK) {
    const long web = CURLPROTO_HTTP | CURLPROTO_HTTPS;
    Curl().easy_setopt(e, CURLOPT_PROTOCOLS, web);
    Curl().easy_setopt(e, CURLOPT_REDIR_PROTOCOLS, web);
  }
  Curl().easy_setopt(e, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
  Curl().easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  Curl().easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  // A proxy's answer to CONNECT is not the server's answer: were it handed
  // to OnHeader, a failure after the tunnel opened would look like a 200
  // whose body could not be read.
  Curl().easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  Curl().easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
  Curl().easy_setopt(e, CURLOPT_HEADERDATA, &t);
  Curl().easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBody);
  Curl().easy_setopt(e, CURLOPT_WRITEDATA, &t);
  Curl().easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  Curl().easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  Curl().easy_setopt(e, CURLOPT_XFERINFODATA, &t);
  if (timeout.count() > 0) Curl().easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));

  // The system's trust store: its hashed CA folder where libcurl was built
  // with one, from which OpenSSL reads only the certificates a chain needs
  // (the bundle would be parsed whole, half a megabyte of heap); else the
  // bundle file alone, which libcurl keeps parsed in the pooled multi handle
  // instead of reading it per connection.
  const bool by_folder = SystemCAFolder(e);
  if (by_folder) {
    Curl().easy_setopt(e, CURLOPT_CAINFO, nullptr);
  } else if (char* cainfo = nullptr;
             Curl().easy_getinfo(e, CURLINFO_CAINFO, &cainfo) == CURLE_OK && cainfo != nullptr) {
    Curl().easy_setopt(e, CURLOPT_CAPATH, nullptr);
  }

  curl_slist* resolve = nullptr;
#ifdef TOLVANE_TEST_HOOKS
  if (const char* ca = std::getenv("TOLVANE_TEST_CA"); ca != nullptr && *ca != 0) {
    // Beside the system's folder the test certificates alone are read.
    const std::string bundle = by_folder ? std::string(ca) : TestCABundle(e, ca);
    Curl().easy_setopt(e, CURLOPT_CAINFO, bundle.c_str());
  }
  if (const char* r = std::getenv("TOLVANE_TEST_RESOLVE"); r != nullptr && *r != 0) {
    for (const std::string& entry : format::Split(r, ",")) {
      if (!entry.empty()) resolve = Curl().slist_append(resolve, entry.c_str());
    }
    Curl().easy_setopt(e, CURLOPT_RESOLVE, resolve);
  }
#endif

  const bool has_body = req.body_source != nullptr || !req.body.empty();
  if (req.method == "HEAD") {
    Curl().easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (has_body || req.method == "POST") {
    Curl().easy_setopt(e, CURLOPT_POST, 1L);
    if (small_source) {
      Curl().easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(upfront.size()));
      Curl().easy_setopt(e, CURLOPT_POSTFIELDS, upfront.data());
    } else if (req.body_source) {
      Curl().easy_setopt(e, CURLOPT_READFUNCTION, &OnRead);
      Curl().easy_setopt(e, CURLOPT_READDATA, &t);
      Curl().easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(req.body_size.value_or(-1)));
    } else {
      Curl().easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      Curl().easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
    }
    if (req.method != "POST") Curl().easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method != "GET") {
    Curl().easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  curl_slist* headers = nullptr;
  for (const auto& [name, value] : req.headers.Fields()) {
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    headers = Curl().slist_append(headers, line.c_str());
  }
  // Send only what the caller asked for: no default Accept, form type or Expect.
  if (!req.headers.Has("Accept")) headers = Curl().slist_append(headers, "Accept:");
  if (!req.headers.Has("Content-Type")) headers = Curl().slist_append(headers, "Content-Type:");
  if (!req.headers.Has("Expect")) headers = Curl().slist_append(headers, "Expect:");
  Curl().easy_setopt(e, CURLOPT_HTTPHEADER, headers);

  CURLM* m = shared.Take();
  Curl().multi_add_handle(m, e);
  const int wake = c.WakeFd();
  bool ctx_abort = false;
  while (true) {
    int running = 0;
    if (Curl().multi_perform(m, &running) != CURLM_OK) break;
    if (running == 0) break;
    if (c.Done()) {
      ctx_abort = true;
      break;
    }
    // The context's wake descriptor ends the wait as soon as it is
    // cancelled; libcurl shortens the wait for its own timers.
    int wait_ms = std::max(c.PollTimeoutMs(1000), 1);
    if (t.finishing) {
      // A body that does not end soon after the stop loses its connection.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(t.finish_by -
                                                                      std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      wait_ms = std::min(wait_ms, static_cast<int>(left.count()));
    }
    curl_waitfd extra{};
    extra.fd = wake;
    extra.events = CURL_WAIT_POLLIN;
    Curl().multi_poll(m, &extra, wake >= 0 ? 1 : 0, wait_ms, nullptr);
  }
  CURLcode code = CURLE_OK;
  if (!ctx_abort) {
    // A loop that stopped without the transfer's outcome (the multi
    // interface itself failed) is a failure, never a success.
    code = CURLE_OUT_OF_MEMORY;
    int left = 0;
    while (CURLMsg* msg = Curl().multi_info_read(m, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) code = msg->data.result;
    }
  }
  char* eff = nullptr;
  Curl().easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &eff);
  std::string effective = eff != nullptr ? eff : req.url;
  Curl().multi_remove_handle(m, e);
  shared.Give(m);
  Curl().easy_cleanup(e);
  Curl().slist_free_all(headers);
  Curl().slist_free_all(resolve);

  const bool in_body = t.FinalHead();
  if (t.finishing) {
    // The handler's stop decides the outcome, whatever befell the rest.
    if (t.resp.stopped) return std::move(t.resp);
    Response partial = std::move(t.resp);
    return errs::Result<Response>(std::move(partial), t.sink_err);
  }
  errs::Error cause;
  bool plain = false;
  if (ctx_abort || (code != CURLE_OK && c.Done())) {
    cause = c.Err();
    // The caller's deadline is a time limit like the client's own.
    if (cause.Is(ctx::DeadlineExceeded)) {
      cause = TooSlow(HostOf(effective, u), Waited(c, started), in_body);
      plain = true;
    }
  } else if (code == CURLE_OK) {
    if (stream != nullptr) {
      t.StartBody();
      if (t.lines && !stream->on_chunk) t.FlushLastLine();
    }
    return std::move(t.resp);
  } else if (code == CURLE_WRITE_ERROR && (t.resp.cut || t.resp.stopped)) {
    return std::move(t.resp);
  } else if (code == CURLE_WRITE_ERROR && t.too_large) {
    cause = ErrBodyTooLarge;
  } else if (code == CURLE_WRITE_ERROR && t.sink_err) {
    cause = t.sink_err;
  } else if (t.source_err) {
    cause = t.source_err;
  } else {
    cause = Cause(code, errbuf, u, in_body, effective, timeout, plain);
    // The exchange itself failed (no connection, no answer, a broken TLS
    // handshake): marked so callers can say "could not reach".
    if (!in_body && !c.Done()) {
      errs::Error failed = plain ? cause : fail(effective, cause).err;
      return errs::Error::Wrapping(failed.Text(), {failed, ErrNoAnswer});
    }
  }
  if (in_body) {
    Response partial = std::move(t.resp);
    return errs::Result<Response>(std::move(partial), cause);
  }
  if (plain) return cause;
  return fail(effective, cause);
}

}  // namespace

errs::Result<Response> Client::Do(const ctx::Context& c, const Request& req) const {
  return Perform(*shared_, timeout_, c, req, nullptr);
}

errs::Result<Response> Client::DoStream(const ctx::Context& c, const Request& req,
                                        const StreamHandler& handler) const {
  return Perform(*shared_, timeout_, c, req, &handler);
}

}  // namespace httpc
