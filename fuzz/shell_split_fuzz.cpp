// Any bytes as a shell command, a file path and a patch through the skills
// write test: it never crashes nor runs away (shells inside shells and
// here-documents included).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/localskills/localskills.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  static const localskills::Places places{
      "/Users/p",
      {"/Users/p/.claude/skills", "/Users/p/.claude/skills", "/Users/p/.codex/skills", "/Users/p/.codex/skills",
       "/Users/p/.agents/skills"},
      {"tolvane-org"}};
  (void)localskills::splitShell(text);
  (void)places.shellHit(text, "/w");
  nlohmann::json inputs[] = {
      {{"command", text}},
      {{"command", {"bash", "-lc", text}}},
      {{"file_path", text}},
      {{"input", "*** Begin Patch\n" + text}},
  };
  for (const auto& input : inputs) (void)localskills::WriteTarget("Bash", input, "/w", places);
  return 0;
}
