/*
 * Unit tests for the text helpers. Each test pins down edge cases: replacement characters for
 * invalid or truncated UTF-8, lowering beyond ASCII, JSON quoting and number output, accent
 * stripping, and base64 padding for each input length modulo 3.
 */
#include "input-helper/text.h"

#include <gtest/gtest.h>

#include <limits>

namespace input {
namespace {

TEST(Utf16, SurrogatePairsAndInvalidBytes) {
  EXPECT_EQ(Utf16("a\xc3\xa9"), u"a\u00e9");
  EXPECT_EQ(Utf16("\xf0\x9f\x98\x80"), std::u16string({0xD83D, 0xDE00}));
  EXPECT_EQ(Utf16("a\xff" "b"), u"a\uFFFDb");
  // Each of the three bytes becomes its own U+FFFD, because a failed decode consumes only one
  // byte.
  EXPECT_EQ(Utf16("\xed\xa0\x80"), u"\uFFFD\uFFFD\uFFFD");  // an encoded surrogate is not text
  // A lead byte with its continuation missing at the end of the input still yields exactly one
  // replacement.
  EXPECT_EQ(Utf16("\xc3"), u"\uFFFD");
}

TEST(Lower, FoldsBeyondAscii) {
  EXPECT_EQ(Lower("Com.Apple.TextEdit"), "com.apple.textedit");
  EXPECT_EQ(Lower("ÉDITEUR Ünd ПРИВЕТ"), "éditeur ünd привет");
  // An invalid byte passes through Lower unchanged.
  EXPECT_EQ(Lower("a\xff"), "a\xff");
  EXPECT_TRUE(EqualFold("Übersicht", "übersICHT"));
  EXPECT_FALSE(EqualFold("abc", "abd"));
}

TEST(QuoteUtf16, EscapesEverythingOutsidePrintableAscii) {
  EXPECT_EQ(QuoteUtf16(u"a\"\\b"), "\"a\\\"\\\\b\"");
  // A lone high surrogate is escaped as a unit rather than replaced.
  EXPECT_EQ(QuoteUtf16(std::u16string({'x', 0xD83D})), "\"x\\ud83d\"");
  EXPECT_EQ(QuoteUtf16(u"\n\u00e9"), "\"\\u000a\\u00e9\"");
}

TEST(JsonNumber, ShortestOrNull) {
  EXPECT_EQ(JsonNumber(10), "10");
  EXPECT_EQ(JsonNumber(0.1), "0.1");
  EXPECT_EQ(JsonNumber(-2.5e300), "-2.5e+300");
  EXPECT_EQ(JsonNumber(std::numeric_limits<double>::infinity()), "null");
  EXPECT_EQ(JsonNumber(std::numeric_limits<double>::quiet_NaN()), "null");
}

TEST(Fold, CaseAndAccentsOfLatinLetters) {
  EXPECT_EQ(Fold("Crème BRÛLÉE"), "creme brulee");
  EXPECT_EQ(Fold("Ærø Straße"), "ærø straße");  // letters without a base letter stay
  // The combining accent is dropped rather than merged into the letter.
  EXPECT_EQ(Fold("Cafe\xCC\x81"), "cafe");
  EXPECT_EQ(Fold("Ŝŧŕïñĝ"), "sŧring");
}

TEST(Base64, StandardAlphabetWithPadding) {
  // The cases cover remainders 0, 1 and 2 and a NUL byte, which the explicit length 3 keeps in the
  // input.
  struct Case {
    std::string in, want;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
               {std::string("\xff\xfe\x00", 3), "//4A"}, {"\x89PNG", "iVBORw=="}};
  // The input is printed next to a failing case.
  for (const auto& c : cases) EXPECT_EQ(Base64(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace input
