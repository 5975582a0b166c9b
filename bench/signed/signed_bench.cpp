// Cost of trusting the organization: verifying a signed policy against a
// key set already fetched (no request), and the release check when the
// feed names no newer release (one loopback TLS request for "latest.json"
// plus the Ed25519 check), with a kept and a fresh client.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "internal/cryptox/sign.h"
#include "internal/policy/policy.h"
#include "internal/update/update.h"
#include "test/gateway/fixture.h"
#include "test/gateway/testkit.h"

namespace {

// Generates a fresh P-256 key, lists its public coordinates under kid "k1" and signs a policy
// token naming that kid. Only policy::Verify is timed.
void BM_PolicyVerify(benchmark::State& state) {
  testkit::ES256Key key = testkit::ES256Key::Generate();
  policy::KeySet keys;
  keys.Keys.push_back({"EC", "P-256", "k1", testkit::B64URL(key.X()), testkit::B64URL(key.Y())});
  nlohmann::json policy = {{"revision", 42},
                           {"clients", {{"claude_code", "configure"}, {"codex", "configure"}}},
                           {"models", {"m1", "m2", "m3"}},
                           {"mcp_servers", "enforce"}};
  nlohmann::json claims = {{"iss", "https://gateway.test"}, {"aud", "org"}, {"sub", "ann@example.com"},
                           {"exp", 4000000000}, {"iat", 1800000000}, {"policy", policy}};
  std::string text = testkit::MakeJWS(
      key, R"({"alg":"ES256","typ":"tolvane-quorlin-policy+jwt","kid":"k1"})", claims.dump());
  // The clock is fixed at the token's iat, which falls before its exp, rather than read from the
  // system.
  timeutil::Time now = timeutil::FromUnix(1800000000);
  for (auto _ : state) {
    auto [v, err] = policy::Verify(text, keys, "https://gateway.test", now);
    // SkipWithError ends the benchmark at the first failure.
    if (err) return state.SkipWithError(err.Text().c_str());
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_PolicyVerify)->Unit(benchmark::kMicrosecond);

// The yardstick: the ECDSA check alone, with the key already converted.
void BM_ES256SignatureOnly(benchmark::State& state) {
  // The key is converted once outside the loop, so each iteration times only VerifyES256 over a
  // 600-byte message.
  testkit::ES256Key key = testkit::ES256Key::Generate();
  auto [pub, err] = cryptox::P256PublicKey(key.X(), key.Y());
  if (err) return state.SkipWithError(err.Text().c_str());
  std::string message(600, 'm');
  std::string sig = key.Sign(message);
  for (auto _ : state) {
    if (!cryptox::VerifyES256(pub, message, sig)) return state.SkipWithError("does not verify");
  }
}
BENCHMARK(BM_ES256SignatureOnly)->Unit(benchmark::kMicrosecond);

// A test gateway with one route serving the release feed at version 2026.01.01.1, the same as
// u.Version. The EnvScope is made only after the routes are set.
struct Feed {
  testgateway::Gateway gw;
  std::unique_ptr<testgateway::EnvScope> env;
  update::Updater u;
  Feed() {
    gw.SetRoutes({{.host = "feed.test", .path_prefix = "/quorlin/prod/", .handler = "release_feed",
                   .params = R"({"version":"2026.01.01.1"})"}});
    env = std::make_unique<testgateway::EnvScope>(gw);
    u.HTTP = httpc::Client(std::chrono::seconds(30));
    u.Feed = gw.Origin("feed.test") + "/quorlin/prod/";
    u.Key = testkit::Ed25519Key::FromPEMFile(testkit::ReleaseKeyFile()).Public();
    u.Flavor = "prod";
    u.Version = "2026.01.01.1";
    u.Exe = "/nonexistent/tolvane-quorlin";
  }
};

// Built on first use and shared by both update benchmarks.
Feed& SharedFeed() {
  static Feed f;
  return f;
}

void Check(benchmark::State& state, const update::Updater& u) {
  auto [out, err] = u.Check(ctx::Context::Background());
  // An error or a reported replacement ends the run.
  if (err || out.Replaced) state.SkipWithError(err ? err.Text().c_str() : "replaced");
}

void BM_UpdateCheckNotNewer_KeptClient(benchmark::State& state) {
  Feed& f = SharedFeed();
  if (!f.gw.Error().empty()) return state.SkipWithError(f.gw.Error().c_str());
  // Every iteration reuses the single client held in f.u.
  for (auto _ : state) Check(state, f.u);
}
BENCHMARK(BM_UpdateCheckNotNewer_KeptClient)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_UpdateCheckNotNewer_FreshClient(benchmark::State& state) {
  Feed& f = SharedFeed();
  if (!f.gw.Error().empty()) return state.SkipWithError(f.gw.Error().c_str());
  for (auto _ : state) {
    // Copies the updater and gives it a new HTTP client, so each timed check builds and uses a
    // client of its own.
    update::Updater u = f.u;
    u.HTTP = httpc::Client(std::chrono::seconds(30));
    Check(state, u);
  }
}
BENCHMARK(BM_UpdateCheckNotNewer_FreshClient)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
