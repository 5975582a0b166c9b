// Codex keeps its settings in config.toml. The program edits that file by
// lines and never re-serialises it, so the person's comments, order and
// formatting survive; toml++ only checks that an edit leaves a readable file
// readable. The line primitives (tomlTable, tomlValue, tomlString,
// tomlStarts, codexCheckEdit) come from toolfiles.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errs/errs.h"
#include "internal/clients/clients.h"
#include "internal/platform/seam.h"
#include "internal/toolfiles/toml.h"

namespace clients {

// Comment lines inside the provider table: the person's values before the
// program set them, the model the program set, and the personal-plan form.
inline constexpr std::string_view kCodexPriorMarker = "# yours before tolvane: ";
inline constexpr std::string_view kCodexSetMarker = "# set by tolvane: ";
inline constexpr std::string_view kCodexPlanMarker = "# tolvane-quorlin: your own ChatGPT plan";

struct codexTopValue {
  std::string raw;
  bool found = false;
  bool multiline = false;  // the value goes on over further lines
};
// The raw value of `key` among the lines before the first table header.
codexTopValue codexTop(const std::vector<std::string>& lines, std::string_view key);

// Values recorded by marker lines starting with `prefix` inside the program's
// tables: key -> value ("none" reads as empty); a later line wins.
std::map<std::string, std::string> codexMarkers(const std::vector<std::string>& lines,
                                                std::string_view prefix);

// Whether a table name is the program's provider table or one below it.
bool codexOurTable(std::string_view name);

// The file text with the program's model settings; refused when a value the
// program would have to record spans several lines.
errs::Result<std::string> codexConfig(std::string_view text, const Setup& setup);

struct codexRemoval {
  std::string text;
  bool ours = false;  // the file held the program's settings
};
// The file text without the program's model settings, the person's earlier
// values put back.
codexRemoval codexWithout(std::string_view text);

// The text without the personal-plan key header of the program's table, and
// whether a line was dropped. Only a table carrying the plan marker is touched.
struct codexKeyRemoval {
  std::string text;
  bool changed = false;
};
codexKeyRemoval codexWithoutPlanKey(std::string_view text);

// The machine-wide requirements file (a home's config.toml is
// toolfiles::CodexConfigPath).
std::string CodexRequirementsPath();

// Takes the personal-plan key out of a config.toml and out of its backup
// copy; a missing file is no error.
errs::Error CodexForgetPlanKey(const std::string& path);

// The machine's Codex requirements: the requirements file, then the managed
// preference's base64 text. Replaceable (tests).
extern platform::Seam<std::vector<std::string>()> codexRequirementTexts;

// The name of the MCP gateway's table in Codex's server list: "tolvane" when
// the machine's requirements allow only that older name, else "ruvo".
std::string codexGatewayName();

}  // namespace clients
