/*
 * Checks Time against fixed cases: the zero time's text and round trip, UnixNano clamping at both
 * ends, formatting and parsing back across offsets and negative seconds, malformed input, carries
 * in Add and Sub, and the rounding of FormatDuration and Spoken.
 */
#include "internal/timeutil/timeutil.h"

#include <gtest/gtest.h>

#include <climits>

namespace timeutil {
namespace {

TEST(TimeTest, ZeroFormatsAsGoZero) {
  Time z;
  EXPECT_TRUE(z.IsZero());
  EXPECT_EQ(FormatRFC3339Nano(z), "0001-01-01T00:00:00Z");
  auto p = ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->IsZero());
}

TEST(TimeTest, UnixNanoStaysInRange) {
  EXPECT_EQ(Time{}.UnixNano(), INT64_MIN);  // the zero time is before 1678
  EXPECT_EQ(FromUnix(1, 5).UnixNano(), 1000000005);
  EXPECT_EQ(FromUnix(-1, 5).UnixNano(), -999999995);
  EXPECT_EQ(FromUnixNano(INT64_MAX).UnixNano(), INT64_MAX);
  // INT64_MAX / 1e9 whole seconds still fits once multiplied; one second more overflows and
  // clamps.
  EXPECT_EQ(FromUnix(INT64_MAX / 1000000000).UnixNano(), INT64_MAX / 1000000000 * 1000000000);
  EXPECT_EQ(FromUnix(INT64_MAX / 1000000000 + 1).UnixNano(), INT64_MAX);
}

TEST(TimeTest, FormatTable) {
  struct Case {
    int64_t sec;
    int32_t nsec, offset;
    std::string want;
  } cases[] = {
      {0, 0, 0, "1970-01-01T00:00:00Z"},
      {1765843200, 500000000, 0, "2025-12-16T00:00:00.5Z"},
      {1765843200, 123456789, 3600, "2025-12-16T01:00:00.123456789+01:00"},
      {1765843200, 1000, -5 * 3600 - 1800, "2025-12-15T18:30:00.000001-05:30"},
      {-1, 0, 0, "1969-12-31T23:59:59Z"},
  };
  // Each formatted string must parse back to the same instant and offset; the -05:30 case shows
  // the shown date moving back to the 15th.
  for (const auto& c : cases) {
    Time t = FromUnix(c.sec, c.nsec);
    t.offset = c.offset;
    EXPECT_EQ(FormatRFC3339Nano(t), c.want);
    auto back = ParseRFC3339(c.want);
    ASSERT_TRUE(back) << c.want;
    EXPECT_TRUE(back->Equal(t)) << c.want;
    EXPECT_EQ(back->offset, c.offset);
  }
}

TEST(TimeTest, ParseRejects) {
  // Each is refused for one reason: empty, date only, month 13, February 29 in a common year, hour
  // 24, no offset, an empty fraction, trailing text, a one-digit offset hour.
  for (const char* bad : {"", "2025-12-16", "2025-13-01T00:00:00Z", "2025-02-29T00:00:00Z",
                          "2025-12-16T24:00:00Z", "2025-12-16T00:00:00", "2025-12-16T00:00:00.Z",
                          "2025-12-16T00:00:00Zjunk", "2025-12-16T00:00:00+1:00"}) {
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  }
  EXPECT_TRUE(ParseRFC3339("2024-02-29T00:00:00Z"));
  // More than nine fraction digits: the rest is dropped.
  auto t = ParseRFC3339("2025-12-16T00:00:00.1234567891Z");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->nsec, 123456789);
}

TEST(TimeTest, ArithmeticAndDurations) {
  Time t = FromUnix(100, 900000000);
  Time u = t.Add(std::chrono::milliseconds(200));
  EXPECT_EQ(u.sec, 101);
  EXPECT_EQ(u.nsec, 100000000);
  EXPECT_EQ(u.Sub(t), std::chrono::milliseconds(200));
  EXPECT_TRUE(t.Before(u));
  EXPECT_EQ(FormatDuration(std::chrono::hours(6)), "6h0m0s");
  EXPECT_EQ(FormatDuration(std::chrono::milliseconds(1500)), "1.5s");
  EXPECT_EQ(FormatDuration(std::chrono::milliseconds(250)), "250ms");
  EXPECT_EQ(FormatDuration(Duration(0)), "0s");
  struct {
    Duration d;
    const char* text;
  } spoken[] = {{std::chrono::milliseconds(300), "300 ms"},
                {std::chrono::microseconds(999600), "1 second"},
                {std::chrono::milliseconds(14600), "15 seconds"},
                {std::chrono::seconds(60), "60 seconds"},
                {std::chrono::seconds(90), "90 seconds"},
                {std::chrono::minutes(2), "2 minutes"},
                {std::chrono::minutes(10), "10 minutes"}};
  for (const auto& s : spoken) EXPECT_EQ(Spoken(s.d), s.text) << s.d.count();
  EXPECT_EQ(FromUnixNano(-1).sec, -1);
  EXPECT_EQ(FromUnixNano(-1).nsec, 999999999);
}

}  // namespace
}  // namespace timeutil
