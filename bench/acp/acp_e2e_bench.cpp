// A turn of N cloud events from the local test gateway, read two ways:
// - direct: a trivial libcurl client posts the message and reads the event
//   stream itself (one kept TLS connection);
// - acp: a small editor drives the real `tolvane-quorlin acp` over pipes
//   (initialize, session/new, then session/prompt per round) and reads its
//   session/update lines.
// The gateway stamps every event with the monotonic clock just before it
// writes it ("~t=NS~" in its text, which acp passes on); a reader takes the
// clock when the bytes holding the event (or its update) arrive. The
// latency of an event is arrival less stamp; what acp adds is its latency
// less the direct one (medians and p99 of all rounds compared). Two runs:
// paced (one event every GAP_US, so neither reader falls behind) and burst
// (all at once: there the turn time, not the latency, is the measure).
//
//   acp_e2e_bench [EVENTS [ROUNDS [GAP_US]]]   (10000 3 100 by default)
#include <curl/curl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/store/store.h"
#include "internal/testsupport/testsupport.h"
#include "test/gateway/fixture.h"
#include "test/gateway/oauth_routes.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "acp_e2e_bench: %s\n", why.c_str());
  std::exit(1);
}

long long nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// The latency in microseconds of the stamped event in `line` arriving at
// `at`; false when the line carries no stamp.
bool stamped(std::string_view line, long long at, std::vector<double>& out) {
  size_t p = line.find("~t=");
  if (p == std::string_view::npos) return false;
  long long ns = 0;
  for (p += 3; p < line.size() && line[p] >= '0' && line[p] <= '9'; ++p) ns = ns * 10 + (line[p] - '0');
  out.push_back(static_cast<double>(at - ns) / 1e3);
  return true;
}

struct Round {
  std::vector<double> latency_us;
  double turn_s = 0;
};

// The direct reader: one libcurl handle, so the stream reuses the
// connection of the message.
class Direct {
 public:
  Direct(const testgateway::Gateway& gw) : origin_(gw.Origin("gateway.test")) {
    curl_ = curl_easy_init();
    std::string resolve = gw.Resolve();
    for (size_t start = 0; start <= resolve.size();) {
      size_t comma = resolve.find(',', start);
      if (comma == std::string::npos) comma = resolve.size();
      resolve_ = curl_slist_append(resolve_, resolve.substr(start, comma - start).c_str());
      start = comma + 1;
    }
    curl_easy_setopt(curl_, CURLOPT_RESOLVE, resolve_);
    curl_easy_setopt(curl_, CURLOPT_CAINFO, gw.CAFile().c_str());
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &Direct::onData);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, this);
  }
  ~Direct() {
    curl_slist_free_all(resolve_);
    curl_easy_cleanup(curl_);
  }

  Round Turn() {
    Round r;
    auto start = Clock::now();
    curl_slist* h = curl_slist_append(nullptr, "Content-Type: application/json");
    h = curl_slist_append(h, "Authorization: Bearer gat_bench");
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, h);
    curl_easy_setopt(curl_, CURLOPT_URL, (origin_ + "/quorlin/cloud/messages").c_str());
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, R"({"text":"Do it","mode":"auto"})");
    buf_.clear();
    rounds_ = nullptr;
    if (curl_easy_perform(curl_) != CURLE_OK) fail("direct: the message failed");
    std::string conv = json::parse(buf_, nullptr, false).value("conversation_id", "");
    if (conv.empty()) fail("direct: no conversation in " + buf_);
    curl_slist_free_all(h);
    h = curl_slist_append(nullptr, "Accept: text/event-stream");
    h = curl_slist_append(h, "Authorization: Bearer gat_bench");
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, h);
    curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl_, CURLOPT_URL, (origin_ + "/quorlin/cloud/conversations/" + conv + "/events").c_str());
    buf_.clear();
    rounds_ = &r;
    finished_ = false;
    curl_easy_perform(curl_);  // ends with a write error once the turn finished
    curl_slist_free_all(h);
    if (!finished_) fail("direct: the stream ended before the turn finished");
    r.turn_s = std::chrono::duration<double>(Clock::now() - start).count();
    return r;
  }

 private:
  static size_t onData(char* p, size_t size, size_t n, void* self) {
    auto* d = static_cast<Direct*>(self);
    const long long at = nowNs();
    d->buf_.append(p, size * n);
    if (d->rounds_ == nullptr) return size * n;
    size_t start = 0, nl;
    while ((nl = d->buf_.find('\n', start)) != std::string::npos) {
      std::string_view line(d->buf_.data() + start, nl - start);
      if (!stamped(line, at, d->rounds_->latency_us) && line.find("\"turn_finished\"") != std::string_view::npos) {
        d->finished_ = true;
      }
      start = nl + 1;
    }
    d->buf_.erase(0, start);
    return d->finished_ ? 0 : size * n;
  }

  std::string origin_;
  CURL* curl_ = nullptr;
  curl_slist* resolve_ = nullptr;
  std::string buf_;
  Round* rounds_ = nullptr;
  bool finished_ = false;
};

// The editor: `tolvane-quorlin acp` over a pair of pipes, read on this
// thread (one request in flight at a time).
class Editor {
 public:
  Editor() {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) fail("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::string prog = TOLVANE_QUORLIN_BIN, word = "acp";
    char* argv[] = {prog.data(), word.data(), nullptr};
    if (posix_spawn(&pid_, prog.c_str(), &fa, nullptr, argv, environ) != 0) fail("cannot start " + prog);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Editor() {
    ::close(to_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::close(from_);
  }

  // Sends a request and reads up to its answer, stamping updates.
  json Call(const std::string& method, const json& params, std::vector<double>* latency_us = nullptr) {
    const int id = ++next_;
    std::string line = json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump() + "\n";
    if (::write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) fail("write to acp");
    for (;;) {
      size_t nl;
      while ((nl = buf_.find('\n', pos_)) != std::string::npos) {
        std::string_view l(buf_.data() + pos_, nl - pos_);
        pos_ = nl + 1;
        if (latency_us != nullptr && stamped(l, at_, *latency_us)) continue;
        json v = json::parse(l, nullptr, false);
        if (v.is_object() && !v.contains("method") && v.value("id", json()) == id) {
          buf_.erase(0, pos_);
          pos_ = 0;
          if (!v.contains("result")) fail(method + ": " + v.dump());
          return v["result"];
        }
      }
      buf_.erase(0, pos_);
      pos_ = 0;
      char chunk[65536];
      ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) fail("acp ended during " + method);
      at_ = nowNs();
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  int next_ = 0;
  std::string buf_;
  size_t pos_ = 0;
  long long at_ = 0;
};

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

struct Totals {
  std::vector<double> latency_us, turn_s;
  void Add(const Round& r, size_t events, const char* path) {
    if (r.latency_us.size() != events) {
      fail(std::string(path) + ": " + std::to_string(r.latency_us.size()) + " stamped events arrived, not " +
           std::to_string(events));
    }
    latency_us.insert(latency_us.end(), r.latency_us.begin(), r.latency_us.end());
    turn_s.push_back(r.turn_s);
  }
};

void setRoutes(testgateway::Gateway& gw, size_t events, int gap_us) {
  std::vector<testgateway::Route> routes = testgateway::SignInRoutes(gw);
  json turn = json::array({{{"type", "turn_started"}, {"data", {{"text", "Do it"}}}},
                           {{"generate", events}, {"gap_us", gap_us}},
                           {{"type", "turn_finished"}, {"data", {{"status", "completed"}}}}});
  routes.push_back({.host = "gateway.test", .path_prefix = "/quorlin/", .handler = "cloud",
                    .params = json{{"turns", {turn}},
                                   {"agents", {{"agents", {{{"id", "agent-1"}, {"name", "Bench"}}}},
                                               {"default_agent_id", "agent-1"}}}}
                                  .dump()});
  gw.SetRoutes(routes);
}

void run(testgateway::Gateway& gw, size_t events, int rounds, int gap_us) {
  setRoutes(gw, events, gap_us);
  Totals direct, acp;
  Direct reader(gw);
  Editor ed;
  ed.Call("initialize", {{"protocolVersion", 1}});
  std::string sid = ed.Call("session/new", {{"cwd", "/"}, {"mcpServers", json::array()}}).value("sessionId", "");
  // A first turn of each warms the connections up.
  reader.Turn();
  ed.Call("session/prompt", {{"sessionId", sid}, {"prompt", {{{"type", "text"}, {"text", "Do it"}}}}});
  for (int i = 0; i < rounds; ++i) {
    direct.Add(reader.Turn(), events, "direct");
    Round r;
    auto start = Clock::now();
    json done = ed.Call("session/prompt", {{"sessionId", sid}, {"prompt", {{{"type", "text"}, {"text", "Do it"}}}}},
                        &r.latency_us);
    r.turn_s = std::chrono::duration<double>(Clock::now() - start).count();
    if (done.value("stopReason", "") != "end_turn") fail("acp: the turn ended with " + done.dump());
    acp.Add(r, events, "acp");
  }
  if (gap_us > 0) {
    std::printf("== paced: %zu events, one every %d us, %d rounds each\n", events, gap_us, rounds);
  } else {
    std::printf("== burst: %zu events written at once, %d rounds each\n", events, rounds);
  }
  std::printf("%-8s %10s %16s %13s\n", "path", "turn s", "median us/event", "p99 us/event");
  for (auto [name, t] : {std::pair{"direct", &direct}, std::pair{"acp", &acp}}) {
    std::printf("%-8s %10.3f %16.1f %13.1f\n", name, quantile(t->turn_s, 0.5), quantile(t->latency_us, 0.5),
                quantile(t->latency_us, 0.99));
  }
  const double turn_added = quantile(acp.turn_s, 0.5) - quantile(direct.turn_s, 0.5);
  std::printf("%-8s %10.3f %16.1f %13.1f   (acp less direct; turn: %.1f us per event)\n", "added", turn_added,
              quantile(acp.latency_us, 0.5) - quantile(direct.latency_us, 0.5),
              quantile(acp.latency_us, 0.99) - quantile(direct.latency_us, 0.99),
              turn_added * 1e6 / static_cast<double>(events));
}

}  // namespace

int main(int argc, char** argv) {
  const size_t events = argc > 1 ? static_cast<size_t>(std::atol(argv[1])) : 10000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const int gap_us = argc > 3 ? std::atoi(argv[3]) : 100;
  if (events == 0 || rounds <= 0 || gap_us < 0) fail("usage: acp_e2e_bench [EVENTS [ROUNDS [GAP_US]]]");
  ::signal(SIGPIPE, SIG_IGN);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  testsupport::TempDir root, home;
  testgateway::Gateway gw;
  if (!gw.Error().empty()) fail("gateway: " + gw.Error());
  testgateway::EnvScope scope(gw);
  setenv("HOME", home.path().c_str(), 1);
  setenv("TOLVANE_TEST_ROOT", root.path().c_str(), 1);
  setenv("TOLVANE_QUORLIN_SERVER_URL", gw.Origin("app.test").c_str(), 1);
  setenv("PATH", "/usr/bin:/bin", 1);
  testsupport::InstallSecurity(root.path());
  testsupport::InstallDefaults(root.path());
  testsupport::InstallSwVers(root.path());
  store::Session session{gw.Origin("gateway.test"), gw.Origin("app.test"), "qv_bench", "ada@example.com",
                         "gat_bench", timeutil::SystemNow().Add(std::chrono::hours(8)), "grt_bench"};
  auto kc = store::KeychainRef::Lazy([] { return store::OS(); });
  if (auto [kept, err] = store::Save(kc.get(), session); err || !kept) fail("session not saved");
  run(gw, events, rounds, gap_us);
  run(gw, events, rounds, 0);
  curl_global_cleanup();
  return 0;
}
