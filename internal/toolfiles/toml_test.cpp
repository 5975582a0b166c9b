#include "internal/toolfiles/toml.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace toolfiles {
namespace {

// One decoder for every basic string the program reads (values, table
// headers, the keys of Codex's server tables): an escape TOML does not have
// makes the string unreadable, as it does for Codex, instead of being kept
// as written.
TEST(TomlUnescape, DecodesTomlEscapesAndRefusesOthers) {
  struct Case {
    std::string body;
    std::optional<std::string> text;
    std::string value;  // tomlValue of `k = "<body>"`
  };
  const Case cases[] = {
      {R"(plain)", "plain", "plain"},
      {R"(a\tb\\c\"d\e)", "a\tb\\c\"d\x1b", "a\tb\\c\"d\x1b"},
      {R"(\u00e9\U0001F600)", "\xc3\xa9\xf0\x9f\x98\x80", "\xc3\xa9\xf0\x9f\x98\x80"},
      {R"(a\qb)", std::nullopt, R"("a\qb")"},
      {R"(\u12)", std::nullopt, R"("\u12")"},
      {R"(\u12g4)", std::nullopt, R"("\u12g4")"},
      {R"(\uD800)", std::nullopt, R"("\uD800")"},
      {R"(\U00110000)", std::nullopt, R"("\U00110000")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tomlUnescape(c.body), c.text) << c.body;
    EXPECT_EQ(tomlValue("k = \"" + c.body + "\"").value, c.value) << c.body;
    EXPECT_EQ(tomlValue("k = \"\"\"" + c.body + "\"\"\"").value,
              c.text ? *c.text : "\"\"\"" + c.body + "\"\"\"")
        << c.body;
  }
  EXPECT_EQ(tomlUnescape("ends with \\"), std::nullopt);
}

}  // namespace
}  // namespace toolfiles
