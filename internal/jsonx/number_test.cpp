#include <gtest/gtest.h>

#include "internal/jsonx/jsonx.h"

namespace jsonx {
namespace {

TEST(NumberTest, KeepsTextAndReadsValue) {
  auto n = Number::FromText("1.50").value;
  EXPECT_EQ(n.Text(), "1.50");
  EXPECT_EQ(n.Double(), 1.5);
  EXPECT_FALSE(n.Int());
  EXPECT_EQ(Number::FromText("-42").value.Int(), -42);
  EXPECT_FALSE(Number::FromText("1e2").value.Int());
  EXPECT_FALSE(Number::FromText("9223372036854775808").value.Int());
  EXPECT_FALSE(Number::FromText("1e400").value.Double());
  EXPECT_EQ(Number::FromText("1e-400").value.Double(), 0.0);
  EXPECT_EQ(Number(7).Text(), "7");
  for (const char* bad : {"", "01", "1.", ".5", "+1", "1e", "NaN", "1 "}) {
    EXPECT_TRUE(Number::FromText(bad).err) << bad;
  }
}

TEST(NumberTest, EqualByExactValue) {
  auto n = [](const char* t) { return Number::FromText(t).value; };
  EXPECT_EQ(n("1.50"), n("1.5"));
  EXPECT_EQ(n("15e-1"), n("1.5"));
  EXPECT_EQ(n("0"), n("-0.0e7"));
  EXPECT_EQ(n("100"), n("1E2"));
  EXPECT_EQ(n("0.05"), n("5e-2"));
  EXPECT_FALSE(n("12345678901234567890123") == n("12345678901234567890124"));
  EXPECT_FALSE(n("1") == n("-1"));
  EXPECT_EQ(Number(), n("0"));
}

}  // namespace
}  // namespace jsonx
