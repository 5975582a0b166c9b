#include "internal/format/format.h"

#include <gtest/gtest.h>

namespace format {
namespace {

TEST(FormatTest, QuoteTable) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\x00\x1f\x7f", 3), "\"\\x00\\x1f\\x7f\""},
      {"caf\xc3\xa9 \xe2\x9c\x93", "\"caf\xc3\xa9 \xe2\x9c\x93\""},
      {"\xff\xfe", "\"\\xff\\xfe\""},
      {"\xe2\x80\xa8", "\"\\u2028\""},
      {"\xc2\x85", "\"\\u0085\""},
      {"status\xe3\x80\x80", "\"status\\u3000\""},  // an ideographic space
      {"\xe2\x80\x82\xd8\x80", "\"\\u2002\\u0600\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},  // an encoded surrogate is invalid
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(FormatTest, SprintfVerbs) {
  EXPECT_EQ(Sprintf("%s %v %d %q %x %%", "a", "b", -3, "c", std::string("\x01\xff")),
            "a b -3 \"c\" 01ff %");
  EXPECT_EQ(Sprintf("%x", 255), "ff");
  EXPECT_EQ(Sprintf("%s %s", "only"), "only %!s(MISSING)");
  EXPECT_EQ(Sprintf("%v", true), "true");
  EXPECT_EQ(Sprintf("trailing %"), "trailing %");
}

TEST(FormatTest, VerbsSkipsPercentPercent) {
  EXPECT_EQ(Verbs("%s %% %w %q"), (std::vector<char>{'s', 'w', 'q'}));
}

TEST(FormatTest, TextHelpers) {
  EXPECT_EQ(Trim(" \t\r\nx y\n "), "x y");
  // A pasted address often ends in a no-break or ideographic space.
  EXPECT_EQ(Trim("\xc2\xa0https://a.example.com\xe3\x80\x80\xe2\x80\x83"), "https://a.example.com");
  EXPECT_EQ(Trim("\xc2\x85x\xe2\x80\xa9"), "x");
  EXPECT_EQ(Trim("\xe2\x80\x8bx"), "\xe2\x80\x8bx");  // zero width space is not white space
  EXPECT_EQ(Trim("x\xc2"), "x\xc2");                    // a cut sequence stays
  EXPECT_EQ(Trim("\xc2\xa0"), "");
  EXPECT_EQ(Lower("YeS"), "yes");
  EXPECT_TRUE(EqualFold("Content-Type", "content-TYPE"));
  EXPECT_FALSE(EqualFold("a", "ab"));
  EXPECT_FALSE(EqualFold("\xc3\x89", "\xc3\xa9"));  // ASCII letters only
  EXPECT_EQ(Split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_TRUE(HasPrefix("tolvane-quorlin", "tolvane"));
  EXPECT_TRUE(HasSuffix("x token", " token"));
  EXPECT_FALSE(HasSuffix("n", " token"));
}

}  // namespace
}  // namespace format
