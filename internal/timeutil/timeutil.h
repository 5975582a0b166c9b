// Points in time as the program's files carry them: unix seconds and
// nanoseconds with the UTC offset they are shown in. The zero value is
// 0001-01-01T00:00:00Z, which std::chrono's clocks cannot represent.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace timeutil {

using Duration = std::chrono::nanoseconds;

struct Time {
  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z

  int64_t sec = kZeroUnix;  // seconds since 1970-01-01 UTC
  int32_t nsec = 0;         // 0..999,999,999
  int32_t offset = 0;       // seconds east of UTC, for display only

  bool IsZero() const { return sec == kZeroUnix && nsec == 0; }
  // Nanoseconds since 1970; a time outside int64's range (before 1678 or
  // after 2262, the zero time included) gives the nearest end of the range.
  int64_t UnixNano() const;

  Time Add(Duration d) const;
  Duration Sub(const Time& earlier) const;
  bool Before(const Time& o) const { return sec < o.sec || (sec == o.sec && nsec < o.nsec); }
  bool Equal(const Time& o) const { return sec == o.sec && nsec == o.nsec; }

  // The same instant shown with the machine's local offset.
  Time Local() const;
};

// The system clock, shown in local time.
Time SystemNow();
Time FromUnix(int64_t sec, int32_t nsec = 0);
Time FromUnixNano(int64_t ns);

// RFC 3339 with up to nine fraction digits, trailing zeros dropped, and the
// offset (or "Z" when it is zero).
std::string FormatRFC3339Nano(const Time& t);
// Parses RFC 3339 with an optional fraction of up to nine digits.
std::optional<Time> ParseRFC3339(std::string_view text);

// A duration as Go prints one: "1h2m3s", "1.5s", "250ms", "0s".
std::string FormatDuration(Duration d);
// A limit as a sentence names it: "300 ms" below a second, whole minutes
// from two minutes on ("10 minutes"), else whole seconds ("1 second",
// "60 seconds"); rounded to the nearest unit shown.
std::string Spoken(Duration d);

}  // namespace timeutil
