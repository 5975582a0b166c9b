// TOML values as JSON and back: the MCP state keeps Codex's tables as JSON,
// and the tables the program writes are rendered from JSON.
#pragma once

#include <string>

#include <nlohmann/json.hpp>
#include "internal/errs/errs.h"
#include "internal/toolfiles/tomlsafe.h"

namespace mcp {

// A float keeps its point ("1.0"); dates and times become their text;
// strings and keys hold what the file held (tomlOriginalText).
nlohmann::json tomlToJSON(const toml::node& n);

// The TOML text of a JSON object: its plain keys first, then a
// [dotted.header] per nested object, keys in byte order. Strings are basic
// strings with every control character escaped, so no key or value can add
// a line or a table. Numbers keep their written text. Fails for null.
errs::Result<std::string> tomlDocument(const nlohmann::json& object);
// One value's TOML text ("false", "[1, 2]", "{ a = 1 }").
errs::Result<std::string> tomlValueText(const nlohmann::json& value);

}  // namespace mcp
