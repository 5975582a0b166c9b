// Throughput of the key detector on 64 MiB: 16 MiB each of source code,
// transcripts, base64 and hostile input; then 16 MiB each of "?key="
// parameters with 1 KiB values and of distinct keys packed one after
// another (not in "all"). Each part is searched whole, the
// best of three runs counts; the thread's CPU time is shown beside the wall
// time, which a busy machine stretches.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/keys/corpus.h"
#include "internal/secrets/secrets.h"

int main() {
  {
    // One 10 KB event's search as the hook makes it, first in the process
    // (patterns compiled on the way) and then warm.
    std::string event = keysbench::Code(10 * 1024 - 100, false) + "k = \"" + keysbench::k::GitHub() + "\"\n";
    auto start = std::chrono::steady_clock::now();
    size_t n = secrets::Find(event).size();
    double cold = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    std::vector<double> warm;
    for (int r = 0; r < 1000; ++r) {
      auto s = std::chrono::steady_clock::now();
      n += secrets::Find(event).size();
      warm.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - s).count());
    }
    std::sort(warm.begin(), warm.end());
    std::printf("10 KB event: first search %.0f us, then %.1f us (median); %zu keys\n", cold, warm[500], n / 1001);
  }
  const size_t part = 16 << 20;
  struct Corpus {
    const char* name;
    std::string text;
  };
  std::vector<Corpus> corpora = {{"code", keysbench::Code(part)},
                                 {"transcripts", keysbench::Transcript(part)},
                                 {"base64", keysbench::Base64(part)},
                                 {"hostile", keysbench::Hostile(part)},
                                 {"query 1 KiB", keysbench::QueryValues(part)},
                                 {"packed keys", keysbench::PackedKeys(part)}};
  auto cpuNow = [] {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
  };
  double total_bytes = 0, total_secs = 0, total_cpu = 0;
  std::printf("%-12s %10s %8s %10s %10s\n", "corpus", "MiB", "keys", "MB/s", "CPU MB/s");
  for (auto& c : corpora) {
    double best = 1e9, best_cpu = 1e9;
    size_t keys = 0;
    for (int r = 0; r < 3; ++r) {
      auto start = std::chrono::steady_clock::now();
      double cpu_start = cpuNow();
      keys = secrets::Find(c.text).size();
      best_cpu = std::min(best_cpu, cpuNow() - cpu_start);
      best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    if (c.name[0] != 'q' && c.name[0] != 'p') {
      total_bytes += c.text.size();
      total_secs += best;
      total_cpu += best_cpu;
    }
    std::printf("%-12s %10.1f %8zu %10.0f %10.0f\n", c.name, c.text.size() / 1048576.0, keys,
                c.text.size() / best / 1e6, c.text.size() / best_cpu / 1e6);
  }
  std::printf("%-12s %10.1f %8s %10.0f %10.0f\n", "all", total_bytes / 1048576.0, "", total_bytes / total_secs / 1e6,
              total_bytes / total_cpu / 1e6);
  return 0;
}
