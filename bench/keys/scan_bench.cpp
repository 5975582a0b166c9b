// The scan of the AI tools' files on a synthetic home:
// - 64 MiB of transcripts and histories scanned from the page cache (best
//   of 3), and the resident size the scan adds;
// - a scan within the hour of a finished one (median of 200);
// - a scan past the hour over 20,000 tracked files that did not change
//   (median of IDLE_RUNS, 9 unless set), wall and CPU time, and what it
//   read of them (on Linux, the bytes read less the state file's size).
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/keys/corpus.h"
#include "bench/support/measure.h"
#include "internal/osfs/osfs.h"
#include "internal/secrets/scan.h"

namespace {

using namespace benchsupport;

// Bytes this process handed to read calls so far; -1 where the system
// does not say.
long long bytesRead() {
#ifdef __APPLE__
  return -1;
#else
  FILE* f = std::fopen("/proc/self/io", "r");
  if (f == nullptr) return -1;
  long long v = -1;
  char name[32];
  long long n = 0;
  while (std::fscanf(f, "%31s %lld", name, &n) == 2) {
    if (std::string(name) == "rchar:") v = n;
  }
  std::fclose(f);
  return v;
#endif
}

long maxRSSKiB() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
#ifdef __APPLE__
  return ru.ru_maxrss / 1024;
#else
  return ru.ru_maxrss;
#endif
}

const std::string kSalt = "salt-of-the-bench-state-folder-0123456789";

}  // namespace

int main() {
  char tmpl[] = "/tmp/keyscan-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string root = tmpl;
  const std::string big = root + "/big", many = root + "/many";
  setenv("CLAUDE_CONFIG_DIR", "", 1);
  setenv("CODEX_HOME", "", 1);

  // The homes are made in a child, so the resident size measured below is
  // the scan's own.
  pid_t maker = fork();
  if (maker < 0) return 1;
  if (maker == 0) {
    // 56 transcripts of 1 MiB and two 4 MiB histories: 64 MiB.
    {
      const std::string mib = keysbench::Transcript(1 << 20).substr(0, 1 << 20);
      for (int i = 0; i < 56; ++i) {
        Put(big + "/.claude/projects/p" + std::to_string(i % 7) + "/s" + std::to_string(i) + ".jsonl", mib);
      }
      const std::string hist = keysbench::Transcript(4 << 20).substr(0, 4 << 20);
      Put(big + "/.claude/history.jsonl", hist);
      Put(big + "/.zsh_history", hist);
    }
    // Four walked folders of 5000 small transcripts each.
    {
      const std::string small = keysbench::Transcript(2000);
      for (const char* dir : {".claude/projects/p", ".codex/sessions/2026", ".codex/archived_sessions/2025",
                              "Library/Application Support/Claude/local-agent-mode-sessions/d"}) {
        for (int i = 0; i < 5000; ++i) Put(many + "/" + dir + "/" + std::to_string(i) + ".jsonl", small);
      }
    }
    _exit(0);
  }
  int status = 0;
  if (waitpid(maker, &status, 0) != maker || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;

  const timeutil::Time now = timeutil::SystemNow();
  const long rssBefore = maxRSSKiB();
  std::vector<double> full;
  size_t found = 0;
  for (int r = 0; r < 3; ++r) {
    std::remove((big + "/state.json").c_str());
    auto t = Clock::now();
    auto [fs, err] = secrets::Scan(big, big + "/state.json", kSalt, now, 0, true);
    full.push_back(MsSince(t));
    if (err) std::fprintf(stderr, "save: %s\n", err.Text().c_str());
    found = fs.size();
  }
  const long rssGrowth = maxRSSKiB() - rssBefore;
  const secrets::scanState after = secrets::loadScanState(big + "/state.json");
  int64_t read = 0;
  for (const auto& [_, f] : after.Files) read += f.Offset;
  std::printf("64 MiB scan: best %.1f ms of 3 (%.1f MiB read, %zu findings, pending %s), %.2fx the 500 ms bound\n",
              *std::min_element(full.begin(), full.end()), read / 1048576.0, found, after.Pending ? "yes" : "no",
              *std::min_element(full.begin(), full.end()) / 500.0);
  std::printf("resident size added by the scans: %ld KiB, %.2fx the 8 MiB bound\n", rssGrowth, rssGrowth / 8192.0);

  std::vector<double> recent;
  for (int r = 0; r < 200; ++r) {
    auto t = Clock::now();
    auto res = secrets::Scan(big, big + "/state.json", kSalt, now.Add(std::chrono::minutes(10)), 0, false);
    recent.push_back(MsSince(t));
  }
  std::printf("scan within the hour: median %.3f ms of 200, %.2fx the 2 ms bound\n", Median(recent),
              Median(recent) / 2.0);

  auto first = secrets::Scan(many, many + "/state.json", kSalt, now, 0, true);
  const secrets::scanState before = secrets::loadScanState(many + "/state.json");
  const int runs = std::getenv("IDLE_RUNS") ? std::max(1, std::atoi(std::getenv("IDLE_RUNS"))) : 9;
  std::vector<double> idle, idleCPU;
  long long extra = 0;  // bytes read besides the state file
  // Reading the counter is a read of its own.
  const long long itself = [] {
    long long a = bytesRead();
    return bytesRead() - a;
  }();
  for (int r = 0; r < runs; ++r) {
    struct stat st {};
    stat((many + "/state.json").c_str(), &st);
    const long long read0 = bytesRead();
    const double cpu0 = CpuMs();
    auto t = Clock::now();
    auto res = secrets::Scan(many, many + "/state.json", kSalt, now.Add(std::chrono::hours(2 + r)), 0, false);
    idle.push_back(MsSince(t));
    idleCPU.push_back(CpuMs() - cpu0);
    if (read0 >= 0) extra = std::max(extra, bytesRead() - read0 - itself - static_cast<long long>(st.st_size));
  }
  const secrets::scanState later = secrets::loadScanState(many + "/state.json");
  size_t reread = 0;
  for (const auto& [path, f] : later.Files) {
    auto it = before.Files.find(path);
    if (it == before.Files.end() || it->second.Offset != f.Offset || it->second.Mark != f.Mark) ++reread;
  }
  struct stat st {};
  stat((many + "/state.json").c_str(), &st);
  std::printf("scan past the hour, %zu files unchanged (state %.1f MiB): median %.1f ms wall, %.1f ms CPU of %d, "
              "%.2fx / %.2fx the 100 ms bound; %zu entries changed, ",
              later.Files.size(), st.st_size / 1048576.0, Median(idle), Median(idleCPU), runs, Median(idle) / 100.0,
              Median(idleCPU) / 100.0, reread);
  if (bytesRead() < 0) {
    std::printf("bytes read not known here\n");
  } else {
    std::printf("%lld bytes read besides the state file\n", extra);
  }

  (void)osfs::RemoveAll(root);
  return 0;
}
