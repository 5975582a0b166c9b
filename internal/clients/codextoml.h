// Codex keeps its settings in config.toml. The program edits that file by
// lines and never re-serialises it, so the person's comments, order and
// formatting survive; toml++ only checks that an edit leaves a readable file
// readable. The helpers here read single lines the way the editor needs;
// tomlStarts knows enough TOML to tell which lines begin a statement, so a
// line inside a multi-line string or array is never taken for a header or a
// key.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errs/errs.h"
#include "internal/clients/clients.h"

namespace clients {

// Comment lines inside the provider table: the person's values before the
// program set them, the model the program set, and the personal-plan form.
inline constexpr std::string_view kCodexPriorMarker = "# yours before tolvane: ";
inline constexpr std::string_view kCodexSetMarker = "# set by tolvane: ";
inline constexpr std::string_view kCodexPlanMarker = "# tolvane-quorlin: your own ChatGPT plan";

// The dotted name of a table header line ("[a.b]", "[[a.b]]", "[\"a\".b]"
// all give "a.b"); empty for any other line.
std::string tomlTable(std::string_view line);

struct tomlKeyValue {
  std::string key;
  std::string value;  // a string's text (escapes decoded), else the bare value
};
// Key and plain value of a "key = value" line; both empty without "=".
tomlKeyValue tomlValue(std::string_view line);

// The value text as it stands in the file: a string with its quotes, or a
// bare value without a trailing comment.
std::string tomlRawValue(std::string_view text);

// A TOML basic string holding exactly `text`: quotes, backslashes and every
// control character escaped, so no value can add a line to the file.
std::string tomlString(std::string_view text);

// For each line, whether it begins a statement: false inside a multi-line
// string or a value whose brackets are still open.
std::vector<bool> tomlStarts(const std::vector<std::string>& lines);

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

// Codex's config.toml in a home folder, and the machine-wide requirements file.
std::string CodexConfigPath(const std::string& home);
std::string CodexRequirementsPath();

// Takes the personal-plan key out of a config.toml and out of its backup
// copy; a missing file is no error.
errs::Error CodexForgetPlanKey(const std::string& path);

// The machine's Codex requirements: the requirements file, then the managed
// preference's base64 text. Replaceable (tests).
extern std::function<std::vector<std::string>()> codexRequirementTexts;

// The name of the MCP gateway's table in Codex's server list: "tolvane" when
// the machine's requirements allow only that older name, else "ruvo".
std::string codexGatewayName();

// Refuses an edit that would make a file toml++ reads no longer readable, or
// after which a value the program does not own reads differently (as when
// model_providers is an array of tables and the program's table would join
// its last element). A file that was unreadable already is not judged.
errs::Error codexCheckEdit(std::string_view before, std::string_view after);

}  // namespace clients
