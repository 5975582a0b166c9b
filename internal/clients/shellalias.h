// The shell alias that turns a plain `claude` into this program's cloud
// session: a marked block in the zsh and bash start-up files and a marked
// function file for fish. Only text carrying the program's markers is ever
// changed or removed.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "internal/clients/clients.h"

namespace clients {

inline constexpr std::string_view kAliasBegin =
    "# >>> tolvane-quorlin: claude opens your cloud Claude Code session >>>";
inline constexpr std::string_view kAliasEnd = "# <<< tolvane-quorlin <<<";
inline constexpr std::string_view kFishMarker =
    "# tolvane-quorlin: claude opens your cloud Claude Code session";

// Writes the alias (wanted) or takes it out (not wanted); the "claude_shell" row.
Result CloudAlias(const std::string& home, const std::string& program, bool wanted);

struct strippedBlock {
  std::string text;
  bool found = false;
};
// The text without the program's alias block. The block is the begin marker
// nearest before the first end marker that follows a begin marker, so a
// begin marker left without its end never swallows the lines after it.
strippedBlock stripBlock(std::string_view text);

}  // namespace clients
