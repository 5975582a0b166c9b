// Small helpers the benchmarks share: timing, medians and files of a
// synthetic home.
#pragma once

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/osfs/osfs.h"

namespace benchsupport {

using Clock = std::chrono::steady_clock;

// Milliseconds since `since`.
inline double MsSince(Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

// User and system time of this process so far, in ms.
inline double CpuMs() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  auto tv = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return tv(ru.ru_utime) + tv(ru.ru_stime);
}

// Writes `data` to `path` with `mode`, making its folders; a failure ends
// the benchmark.
inline void Put(const std::string& path, const std::string& data, mode_t mode = 0600) {
  (void)osfs::MkdirAll(osfs::Dir(path), 0700);
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr || std::fwrite(data.data(), 1, data.size(), f) != data.size() || fchmod(fileno(f), mode) != 0) {
    std::perror(path.c_str());
    std::exit(1);
  }
  std::fclose(f);
}

// The upper median; 0 for no samples.
inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace benchsupport
