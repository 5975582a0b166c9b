// TOML by lines, for files the program edits without re-serialising them
// (Codex's config.toml): the helpers read single lines the way an editor
// needs; tomlStarts knows enough TOML to tell which lines begin a statement,
// so a line inside a multi-line string or array is never taken for a header
// or a key.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errs/errs.h"

namespace toolfiles {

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

// The text of a basic string's inside (between its quotes) with its escapes
// decoded; nothing when an escape is not one of TOML's: an unknown letter, a
// backslash at the end, too few hex digits, or a code that is no Unicode
// scalar value (TOML readers refuse such a file).
std::optional<std::string> tomlUnescape(std::string_view body);

// A TOML basic string holding exactly `text`: quotes, backslashes and every
// control character escaped, so no value can add a line to the file.
std::string tomlString(std::string_view text);

// For each line, whether it begins a statement: false inside a multi-line
// string or a value whose brackets are still open.
std::vector<bool> tomlStarts(const std::vector<std::string>& lines);

// Refuses an edit that would make a file toml++ reads no longer readable, or
// after which a value the program does not own reads differently (as when
// model_providers is an array of tables and the program's table would join
// its last element). A file that was unreadable already is not judged.
errs::Error codexCheckEdit(std::string_view before, std::string_view after);

}  // namespace toolfiles
