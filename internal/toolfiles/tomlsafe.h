// toml++ (3.3.0, as the system ships it) reaches __builtin_unreachable when
// it asks whether a character of U+00A1-U+0499, U+2C5E-U+3057 (but U+3000)
// or U+FB26-U+FEFE is white space: its table has no answer for them. It
// asks for such a character anywhere outside a string or comment, and after
// a line-ending backslash in a multi-line string. None of them is white
// space, so each is handed to the parser as a private-use character of plane
// 16 that it answers "no" for at once: one for each, so values still compare
// exactly, and a text that already holds one of those is refused.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace toolfiles {

// What the parser's own checks throw when they fail.
struct TOMLCheckFailed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace toolfiles

// The parser's internal checks stay on in every build, and throw: without
// them a release build would go on assuming what input can make false. This
// header is the only one that includes toml++, so every file sees the same
// definitions.
#ifdef NDEBUG
#define TOLVANE_TOML_NDEBUG
#undef NDEBUG
#endif
#define TOML_ASSERT(expr) \
  ((expr) ? static_cast<void>(0) : throw ::toolfiles::TOMLCheckFailed("the parser's check failed: " #expr))
#include <toml++/toml.h>
#ifdef TOLVANE_TOML_NDEBUG
#define NDEBUG
#undef TOLVANE_TOML_NDEBUG
#endif

namespace toolfiles {

// The text with those characters replaced, or nullopt and the offset of a
// character of the replacement range.
std::optional<std::string> tomlSafeText(std::string_view text, size_t* refusedAt = nullptr);

// The text with every stand-in put back as the character it stands for: what
// a string or key of a parsed table held in the file.
std::string tomlOriginalText(std::string_view text);

// A parsed TOML text, or where and why it is not one. Strings and keys hold
// the replacements of tomlSafeText.
struct TOMLParsed {
  std::optional<toml::table> table;
  int64_t line = 0;  // of the error
  std::string error;
};
// The only way the program hands text to toml++.
TOMLParsed tomlParse(std::string_view text);

}  // namespace toolfiles
