// TOML values as JSON and back, for comparing TOML tables with the JSON the
// MCP state keeps, and the TOML writer settings every edit uses.
#pragma once

#include <string>

#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include "internal/errs/errs.h"

namespace clients {

// A float keeps its point ("1.0"); dates and times become their text.
nlohmann::json tomlToJSON(const toml::node& n);
// Fails for null and numbers no TOML number can hold.
errs::Result<toml::table> jsonToTOML(const nlohmann::json& object);
// The writer's text with basic strings only and no indentation: a quote,
// "]" or line feed in a key or value stays inside its escaped string.
std::string tomlText(const toml::table& t);

}  // namespace clients
