/*
 * Tests of Number's text handling and of the parse helpers that keep number spelling. The first
 * group checks that FromText keeps the exact text while Int and Double read it under strict rules.
 * It also checks that equality compares exact decimal values. The second group parses with
 * ParseKeepNumbers and then reads values through IsNumber, AsNumber, IntValue and NumberValue. It
 * checks that Equal ignores spelling and member order, and that Encode writes each untouched
 * number back byte for byte, even after other members are edited.
 */
#include <gtest/gtest.h>

#include "internal/jsonx/jsonx.h"

namespace jsonx {
namespace {

TEST(NumberTest, KeepsTextAndReadsValue) {
  auto n = Number::FromText("1.50").value;
  EXPECT_EQ(n.Text(), "1.50");
  EXPECT_EQ(n.Double(), 1.5);
  // Int is empty here because from_chars stops at the dot, so the whole text is not consumed.
  EXPECT_FALSE(n.Int());
  EXPECT_EQ(Number::FromText("-42").value.Int(), -42);
  // "1e2" has the value 100 but is not written as an integer, so Int rejects it.
  EXPECT_FALSE(Number::FromText("1e2").value.Int());
  // This is one past INT64_MAX, so from_chars reports out of range.
  EXPECT_FALSE(Number::FromText("9223372036854775808").value.Int());
  EXPECT_FALSE(Number::FromText("1e400").value.Double());
  // Underflow reads as zero, while the overflow on the line above gives no value.
  EXPECT_EQ(Number::FromText("1e-400").value.Double(), 0.0);
  EXPECT_EQ(Number(7).Text(), "7");
  // The grammar rejects each of these: empty text, a leading zero, a bare dot, a missing fraction
  // or exponent digit, a plus sign, a word, and trailing space.
  for (const char* bad : {"", "01", "1.", ".5", "+1", "1e", "NaN", "1 "}) {
    EXPECT_TRUE(Number::FromText(bad).err) << bad;
  }
}

TEST(NumberTest, EqualByExactValue) {
  auto n = [](const char* t) { return Number::FromText(t).value; };
  EXPECT_EQ(n("1.50"), n("1.5"));
  EXPECT_EQ(n("15e-1"), n("1.5"));
  // Every all-zero spelling collapses to the same empty Decimal, so negative zero with an exponent
  // equals plain zero.
  EXPECT_EQ(n("0"), n("-0.0e7"));
  EXPECT_EQ(n("100"), n("1E2"));
  EXPECT_EQ(n("0.05"), n("5e-2"));
  // These differ only in the last of 23 digits, which a double could not tell apart; the
  // comparison is exact.
  EXPECT_FALSE(n("12345678901234567890123") == n("12345678901234567890124"));
  EXPECT_FALSE(n("1") == n("-1"));
  // A default Number has empty text, which equality treats as "0".
  EXPECT_EQ(Number(), n("0"));
}

}  // namespace
}  // namespace jsonx

namespace jsonx {
namespace {

TEST(KeepNumbersTest, PlainNumbersBehaveAsNumbers) {
  // The values 10, -3 and 0.25 round-trip, so they become ordinary nlohmann numbers;
  // 18446744073709551615 fits uint64 and is stored as unsigned.
  auto [v, err] = ParseKeepNumbers(R"({"timeout":10,"neg":-3,"half":0.25,"huge":18446744073709551615})");
  ASSERT_FALSE(err);
  EXPECT_TRUE(v["timeout"].is_number());
  EXPECT_EQ(v["timeout"], 10);
  EXPECT_EQ(v["timeout"].dump(), "10");
  EXPECT_EQ(IntValue(v["timeout"]), 10);
  EXPECT_EQ(IntValue(v["neg"]), -3);
  EXPECT_EQ(NumberValue(v["half"]), 0.25);
  // The value fits uint64 but is above INT64_MAX, so IntValue refuses it.
  EXPECT_FALSE(IntValue(v["huge"]));  // beyond int64
  EXPECT_EQ(AsNumber(v["huge"])->Text(), "18446744073709551615");
}

TEST(KeepNumbersTest, OtherNumbersThroughTheHelpers) {
  const std::string text = R"({"a":1.50,"b":12345678901234567890123,"c":1e3,"d":-0,"e":1.0,"s":"1.5"})";
  auto [v, err] = ParseKeepNumbers(text);
  ASSERT_FALSE(err);
  // Each number that would change spelling is kept raw, so the whole text comes back byte for
  // byte.
  EXPECT_EQ(Encode(v).value, text);
  for (const char* k : {"a", "b", "c", "d", "e"}) EXPECT_TRUE(IsNumber(v[k])) << k;
  EXPECT_FALSE(IsNumber(v["s"]));
  EXPECT_EQ(NumberValue(v["a"]), 1.5);
  EXPECT_EQ(AsNumber(v["a"])->Text(), "1.50");
  EXPECT_FALSE(IntValue(v["a"]));
  EXPECT_FALSE(IntValue(v["c"]));  // 1e3 is not written as an integer
  EXPECT_EQ(NumberValue(v["c"]), 1000);
  // Too large for any integer type, so it is kept raw; NumberValue then reads the nearest double
  // from the text.
  EXPECT_EQ(NumberValue(v["b"]), 1.2345678901234568e22);
  EXPECT_FALSE(NumberValue(ParseKeepNumbers("1e400").value));
  // Comparing by value, however written.
  EXPECT_TRUE(Equal(v["a"], Parse("1.5").value));
  EXPECT_TRUE(Equal(v["c"], Parse("1000").value));
  EXPECT_TRUE(Equal(v["d"], Parse("0").value));
  EXPECT_FALSE(Equal(v["a"], Parse("\"1.50\"").value));
  // Member order differs and several numbers are spelled differently, yet every value matches.
  EXPECT_TRUE(Equal(v, ParseKeepNumbers(R"({"s":"1.5","e":1,"d":0,"c":1000,"b":12345678901234567890123e0,"a":1.5})").value));
  // A size difference alone makes the objects unequal.
  EXPECT_FALSE(Equal(v, Parse(R"({"a":1.5})").value));
}

TEST(KeepNumbersTest, EditedFileKeepsEveryOtherNumber) {
  auto [v, err] = ParseKeepNumbers(R"({"ratio":1.50,"limit":99999999999999999999,"timeout":10})");
  ASSERT_FALSE(err);
  // Only the edited members change; "ratio" and "limit" keep their raw text through Encode.
  v["timeout"] = NumberNode(Number(30));
  v["scale"] = NumberNode(Number::FromText("2.50").value);
  EXPECT_EQ(IntValue(v["timeout"]), 30);
  EXPECT_EQ(Encode(v).value, R"({"limit":99999999999999999999,"ratio":1.50,"scale":2.50,"timeout":30})");
}

}  // namespace
}  // namespace jsonx
