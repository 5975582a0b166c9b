// Throughput of the key detector on 64 MiB: 16 MiB each of source code,
// transcripts, base64 and hostile input. Each part is searched whole, the
// best of three runs counts.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/keys/corpus.h"
#include "internal/secrets/secrets.h"

int main() {
  const size_t part = 16 << 20;
  struct Corpus {
    const char* name;
    std::string text;
  };
  std::vector<Corpus> corpora = {{"code", keysbench::Code(part)},
                                 {"transcripts", keysbench::Transcript(part)},
                                 {"base64", keysbench::Base64(part)},
                                 {"hostile", keysbench::Hostile(part)}};
  double total_bytes = 0, total_secs = 0;
  std::printf("%-12s %10s %8s %10s\n", "corpus", "MiB", "keys", "MB/s");
  for (auto& c : corpora) {
    double best = 1e9;
    size_t keys = 0;
    for (int r = 0; r < 3; ++r) {
      auto start = std::chrono::steady_clock::now();
      keys = secrets::Find(c.text).size();
      double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (secs < best) best = secs;
    }
    total_bytes += c.text.size();
    total_secs += best;
    std::printf("%-12s %10.1f %8zu %10.0f\n", c.name, c.text.size() / 1048576.0, keys, c.text.size() / best / 1e6);
  }
  std::printf("%-12s %10.1f %8s %10.0f\n", "all", total_bytes / 1048576.0, "", total_bytes / total_secs / 1e6);
  return 0;
}
