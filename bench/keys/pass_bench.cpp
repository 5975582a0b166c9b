// The keys-on-disk pass with nothing to do, as the background agent runs it
// every minute: hooks already in place, the queue empty, the events file
// unchanged and a finished scan under an hour old. Two homes: a typical one
// (Claude Code and Codex with their histories and a few hundred
// transcripts) and one whose scan tracks 20,000 files. Median of RUNS (200
// unless set), wall and CPU time, against the 10 ms bound; and whether any
// file of the pass was written meanwhile.
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/keys/corpus.h"
#include "bench/support/measure.h"
#include "internal/passes/agentstep.h"
#include "internal/passes/secretspass.h"
#include "internal/osfs/osfs.h"
#include "internal/secrets/events.h"
#include "internal/secrets/scan.h"
#include "internal/secrets/secrets.h"
#include "internal/store/store.h"

namespace {

using namespace benchsupport;

int64_t mtime(const std::string& path) {
  auto [info, err] = osfs::Stat(path);
  return err ? -1 : info.mtime.UnixNano();
}

void typicalHome(const std::string& home) {
  Put(home + "/.claude/settings.json", "{\n  \"model\": \"opus\"\n}\n");
  Put(home + "/.claude/CLAUDE.md", "Run the tests before every commit.\n");
  Put(home + "/.claude/history.jsonl", keysbench::Transcript(1 << 20));
  Put(home + "/.codex/config.toml", "model = \"o4-mini\"\n");
  Put(home + "/.codex/history.jsonl", keysbench::Transcript(256 << 10));
  Put(home + "/.zsh_history", keysbench::Transcript(256 << 10));
  const std::string transcript = keysbench::Transcript(64 << 10);
  for (int i = 0; i < 300; ++i) {
    Put(home + "/.claude/projects/p" + std::to_string(i % 10) + "/" + std::to_string(i) + ".jsonl", transcript);
  }
  for (int i = 0; i < 100; ++i) Put(home + "/.codex/sessions/2026/" + std::to_string(i) + ".jsonl", transcript);
}

void trackedHome(const std::string& home) {
  Put(home + "/.claude/settings.json", "{\n  \"model\": \"opus\"\n}\n");
  const std::string small = keysbench::Transcript(2000);
  for (const char* dir : {".claude/projects/p", ".codex/sessions/2026", ".codex/archived_sessions/2025",
                          "Library/Application Support/Claude/local-agent-mode-sessions/d"}) {
    for (int i = 0; i < 5000; ++i) Put(home + "/" + dir + "/" + std::to_string(i) + ".jsonl", small);
  }
}

cmdenv::Env benchEnv() {
  cmdenv::Env env;
  env.Managed = [](const std::string&) -> errs::Result<std::string> { return std::string(); };
  env.ManagedKey = [](const std::string&, const std::string&) -> errs::Result<std::string> { return std::string(); };
  return env;
}

void measure(const char* name, const std::string& home, int runs) {
  setenv("HOME", home.c_str(), 1);
  store::Session s{"https://gateway.test", "https://app.test", "qv_bench", "a@org.test", "token",
                   timeutil::SystemNow().Add(std::chrono::hours(8)), "refresh"};
  if (auto err = store::Save(nullptr, s).err) {
    std::fprintf(stderr, "sign-in: %s\n", err.Text().c_str());
    std::exit(1);
  }
  const std::string dir = store::Dir().value;
  std::vector<secrets::Finding> queued;
  for (int i = 0; i < 20; ++i) {
    queued.push_back({"claude_code", "github_token", "~/src/app/.env", "project", "blocked",
                      "00000000000000" + std::to_string(10 + i), timeutil::SystemNow()});
  }
  (void)secrets::Enqueue(dir, queued);
  const cmdenv::Env env = benchEnv();
  const ctx::Context c = ctx::Context::Background();
  auto pass = [&] {
    passes::passContext p(env);
    return passes::applySecrets(c, home, "report", "", p);
  };
  // The first pass writes the hooks and scans; the second finds them in place.
  for (int i = 0; i < 2; ++i) {
    if (auto [run, err] = pass(); err) {
      std::fprintf(stderr, "%s: %s\n", name, err.Text().c_str());
      std::exit(1);
    }
  }
  const std::vector<std::string> files = {home + "/.claude/settings.json", home + "/.codex/hooks.json",
                                          dir + "/" + std::string(passes::kHookFilesName),
                                          dir + "/" + std::string(secrets::kEventsFile),
                                          dir + "/" + std::string(secrets::kScanFile)};
  std::vector<int64_t> before;
  for (const auto& f : files) before.push_back(mtime(f));
  std::vector<double> wall, cpu;
  int64_t count = 0;
  for (int r = 0; r < runs; ++r) {
    const double c0 = CpuMs();
    auto t = Clock::now();
    auto [run, err] = pass();
    wall.push_back(MsSince(t));
    cpu.push_back(CpuMs() - c0);
    count = run.Count;
  }
  int written = 0;
  for (size_t i = 0; i < files.size(); ++i) written += mtime(files[i]) != before[i];
  struct stat st {};
  stat((dir + "/" + std::string(secrets::kScanFile)).c_str(), &st);
  std::printf("applySecrets with nothing to do, %s (scan state %.0f KiB, %lld found): median %.2f ms wall, "
              "%.2f ms CPU of %d, %.2fx / %.2fx the 10 ms bound; %d files written\n",
              name, st.st_size / 1024.0, static_cast<long long>(count), Median(wall), Median(cpu), runs,
              Median(wall) / 10.0, Median(cpu) / 10.0, written);
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/keyspass-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string root = tmpl;
  unsetenv("CLAUDE_CONFIG_DIR");
  unsetenv("CODEX_HOME");
  setenv("PATH", (root + "/bin").c_str(), 1);
  const int runs = std::getenv("RUNS") ? std::max(1, std::atoi(std::getenv("RUNS"))) : 200;

  pid_t maker = fork();
  if (maker < 0) return 1;
  if (maker == 0) {
    typicalHome(root + "/typical");
    trackedHome(root + "/tracked");
    _exit(0);
  }
  int status = 0;
  if (waitpid(maker, &status, 0) != maker || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;

  measure("typical home", root + "/typical", runs);
  measure("20,000 tracked files", root + "/tracked", runs);
  (void)osfs::RemoveAll(root);
  return 0;
}
