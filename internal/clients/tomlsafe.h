// toml++ (3.3.0, as the system ships it) reaches __builtin_unreachable when
// it asks whether a character of U+00A1-U+0499, U+2C5E-U+3057 (but U+3000)
// or U+FB26-U+FEFE is white space, which it does for such a character
// anywhere outside a string or comment and right after a backslash in a
// multi-line basic string. Such text is not valid TOML, so it is refused
// here before the parser sees it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <toml++/toml.h>

namespace clients {

// The offset of the first character toml++ cannot be given safely, or npos.
size_t tomlUnsafeAt(std::string_view text);

// A parsed TOML text, or where and why it is not one.
struct TOMLParsed {
  std::optional<toml::table> table;
  int64_t line = 0;  // of the error
  std::string error;
};
// The only way the program hands text to toml++.
TOMLParsed tomlParse(std::string_view text);

}  // namespace clients
