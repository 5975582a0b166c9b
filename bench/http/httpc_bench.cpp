// One loopback TLS request through httpc against the local test gateway:
// with a fresh client (new connection and handshake each time) and with a
// kept client (connection reused).
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "internal/httpc/httpc.h"
#include "test/gateway/fixture.h"

namespace {

// One gateway with a single route; the EnvScope is built only after the routes are set and is held
// by unique_ptr so it can be made in the constructor body.
struct Setup {
  testgateway::Gateway gw;
  std::unique_ptr<testgateway::EnvScope> env;
  std::string url;
  Setup() {
    gw.SetRoutes({{.path = "/desktop/client-config",
                   .json = R"({"llm_gateway_url":"https://gateway.test","environment":"bench"})"}});
    env = std::make_unique<testgateway::EnvScope>(gw);
    url = gw.Origin("app.test") + "/desktop/client-config";
  }
};

// A function-local static, built on first use and kept until exit, so both benchmarks share one
// gateway.
Setup& Shared() {
  static Setup s;
  return s;
}

void Get(benchmark::State& state, const httpc::Client& client, const std::string& url) {
  httpc::Request r;
  r.url = url;
  r.max_body = 1 << 20;
  auto [resp, err] = client.Do(ctx::Context::Background(), r);
  // Any transport error or non-200 status stops the benchmark with that reason.
  if (err || resp.status != 200) state.SkipWithError(err ? err.Text().c_str() : "status");
}

void BM_FreshClient(benchmark::State& state) {
  Setup& s = Shared();
  if (!s.gw.Error().empty()) return state.SkipWithError(s.gw.Error().c_str());
  for (auto _ : state) {
    // A new client each iteration, so every timed request includes connecting and the TLS
    // handshake.
    httpc::Client client(std::chrono::seconds(30));
    Get(state, client, s.url);
  }
}
BENCHMARK(BM_FreshClient)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_KeptClient(benchmark::State& state) {
  Setup& s = Shared();
  if (!s.gw.Error().empty()) return state.SkipWithError(s.gw.Error().c_str());
  // Built once outside the loop, so later requests reuse its connection.
  httpc::Client client(std::chrono::seconds(30));
  for (auto _ : state) Get(state, client, s.url);
}
BENCHMARK(BM_KeptClient)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
