// The organization skills' work on disk and the fingerprint of a skills
// folder, each the median of several runs in a fresh temporary folder:
// - Apply of 200 new skills (two files each) into an empty skills folder;
// - the disk side of a pass the gateway answers 304 for, 50 skills of 10
//   files: the state read and every folder's digest checked (Intact);
// - Fingerprint of a skills folder with 1,000 skill folders;
// - the write test on typical events, and on hostile commands of 256 KiB
//   and 1 MiB (quotes, here-documents, shells in shells), to show it stays
//   linear.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/localskills/localskills.h"
#include "internal/osfs/osfs.h"
#include "internal/skills/skills.h"

namespace {

std::string tempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/skills-bench.XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  return pattern;
}

skills::Answer answer(int count, int files) {
  skills::Answer a;
  a.SyncSkills = true;
  for (int i = 0; i < count; ++i) {
    skills::Skill s{.Slug = "skill-" + std::to_string(i), .Name = "Skill " + std::to_string(i), .Sha = "1"};
    for (int f = 0; f < files; ++f) {
      std::string path = f == 0 ? "SKILL.md" : "ref/file-" + std::to_string(f) + ".md";
      s.Files.push_back({path, std::string(2000, 'a' + f % 26)});
    }
    a.Skills.push_back(std::move(s));
  }
  return a;
}

// Median milliseconds of `runs` runs of `body`, each after `setup`.
double median(int runs, const std::function<void()>& setup, const std::function<void()>& body) {
  std::vector<double> ms;
  for (int r = 0; r < runs; ++r) {
    setup();
    auto start = std::chrono::steady_clock::now();
    body();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "%s failed\n", what);
    std::exit(1);
  }
}

}  // namespace

int main() {
  std::string root = tempDir();
  std::string dir = root + "/skills", state = root + "/state/skills-state.json";
  auto clean = [&] {
    check(!osfs::RemoveAll(dir), "remove");
    check(!osfs::RemoveAll(root + "/state"), "remove");
  };

  skills::Answer many = answer(200, 2);
  double apply = median(9, clean, [&] {
    check(skills::Apply(dir, state, skills::State{}, many, "\"e\"").Count == 200, "Apply");
  });
  std::printf("Apply of 200 new skills:              %7.2f ms (target 200 ms)\n", apply);

  clean();
  skills::Answer fifty = answer(50, 10);
  check(skills::Apply(dir, state, skills::State{}, fifty, "\"e\"").Count == 50, "Apply");
  double unchanged = median(21, [] {}, [&] {
    skills::State s = skills::LoadState(state);
    check(skills::Intact(dir, s) && s.Skills.size() == 50, "Intact");
  });
  std::printf("304 pass on disk, 50 skills x 10 files: %7.2f ms (target 20 ms with the request)\n", unchanged);

  clean();
  for (int i = 0; i < 1000; ++i) {
    std::string folder = dir + "/s" + std::to_string(i);
    check(!osfs::MkdirAll(folder, 0755), "mkdir");
    FILE* f = std::fopen((folder + "/SKILL.md").c_str(), "w");
    std::fputs("skill", f);
    std::fclose(f);
  }
  double fp = median(21, [] {}, [&] { check(localskills::Fingerprint(dir).size() == 16, "Fingerprint"); });
  std::printf("Fingerprint of 1,000 folders:         %7.2f ms (target 10 ms)\n", fp);
  check(!osfs::RemoveAll(root), "remove");

  const localskills::Places places{
      "/Users/p",
      {"/Users/p/.claude/skills", "/Users/p/.claude/skills", "/Users/p/.codex/skills", "/Users/p/.codex/skills",
       "/Users/p/.agents/skills"},
      {"tolvane-org"}};
  const std::vector<nlohmann::json> typical = {
      {{"file_path", "/Users/p/work/app/src/handlers.py"}, {"content", std::string(2000, 'x')}},
      {{"command", "cd /Users/p/work/app && npm test -- --watch=false 2>&1 | tail -n 50"}},
      {{"command", {"bash", "-lc", "git status && git diff --stat && rg -n TODO src"}}},
      {{"command", "cat > notes.md <<'EOF'\n# Notes\nsome text\nEOF"}},
  };
  const int rounds = 20000;
  auto start = std::chrono::steady_clock::now();
  size_t hits = 0;
  for (int r = 0; r < rounds; ++r) {
    for (const auto& e : typical) hits += localskills::WriteTarget("Bash", e, "/Users/p/work/app", places).size();
  }
  double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() /
              (rounds * static_cast<double>(typical.size()));
  check(hits == 0, "typical events");
  std::printf("WriteTarget, typical event:           %7.2f us (target 20 us)\n", us);

  auto hostile = [](size_t size) {
    std::string cmd;
    while (cmd.size() < size) {
      cmd += "echo 'a \"b\" c' \"d 'e'\" ; cat <<E1 | bash\nbash -c \"bash -c 'ls'\"\nE1\n";
      cmd += "a;b;c;d;e;f;bash <<E2\nls /tmp\n";
      cmd += std::string(200, 'x') + "\nE2\n";
    }
    return cmd;
  };
  for (size_t size : {size_t(256) << 10, size_t(1) << 20}) {
    std::string cmd = hostile(size);
    double t = median(5, [] {}, [&] { check(places.shellHit(cmd, "/w").empty(), "hostile"); });
    std::printf("WriteTarget, hostile %4zu KiB command: %7.2f ms (target 50 ms for 1 MiB)\n", size >> 10, t);
  }
  return 0;
}
