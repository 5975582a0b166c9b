/*
 * Converts Time values (UTC seconds, nanoseconds, display offset) to and from RFC 3339 text, does
 * nanosecond arithmetic on them, and renders durations as text. Calendar work goes through
 * DaysFromCivil and CivilFromDays, which map days since 1970-01-01 to dates in 400-year eras of
 * 146097 days, with FloorDiv keeping negative instants on the right day. Format adds the offset
 * before splitting into days so the wall time shown belongs to that offset, while ParseRFC3339
 * subtracts it so sec stays UTC. Local and SystemNow take offsets from localtime_r.
 */
#include "internal/timeutil/timeutil.h"

#include <climits>
#include <ctime>
#include <cstdio>

namespace timeutil {
namespace {

constexpr int64_t kNano = 1000000000LL;

// Days since 1970-01-01 for a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // The year is counted from March so a leap day falls at its end. For 1970-01-01: y = 1969, era =
  // 4, yoe = 369, doy = 306, doe = 135080, and 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  // Subtracting 399 first makes the division floor for negative years rather than truncate toward
  // zero.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

int32_t LocalOffset(int64_t sec) {
  time_t t = static_cast<time_t>(sec);
  struct tm tm {};
  // If localtime_r fails the offset is 0 and the time is shown as UTC.
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  // C++ division truncates toward zero; this steps the quotient down when signs differ.
  // FloorDiv(-1, 86400) gives -1, so second -1 becomes day -1 at 86399 seconds, 23:59:59.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::string Format(const Time& t) {
  int64_t local = t.sec + t.offset;
  int64_t days = FloorDiv(local, 86400);
  int64_t secs = local - days * 86400;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d", static_cast<long long>(y), m, d,
                static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60),
                static_cast<int>(secs % 60));
  std::string out = buf;
  // The fraction is padded to nine digits, then trailing zeros are cut: 500000000 becomes "5".
  if (t.nsec != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, "%09d", t.nsec);
    std::string f = frac;
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  // Any zero offset prints as Z, so "+00:00" input comes back as Z.
  if (t.offset == 0) {
    out += 'Z';
  } else {
    int off = t.offset;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, off / 3600, off / 60 % 60);
    out += buf;
  }
  return out;
}

bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

int64_t Time::UnixNano() const {
  int64_t ns;
  // An overflow clamps by the sign of sec; the zero time, sec -62135596800, gives INT64_MIN.
  if (__builtin_mul_overflow(sec, int64_t{1000000000}, &ns) || __builtin_add_overflow(ns, int64_t{nsec}, &ns)) {
    return sec < 0 ? INT64_MIN : INT64_MAX;
  }
  return ns;
}

Time Time::Add(Duration d) const {
  int64_t ns = d.count();
  Time r = *this;
  // Both the quotient and the remainder truncate toward zero, so the remainder may be negative;
  // nsec plus it lies between -1e9 and 2e9, so one carry either way normalises it. 100.9 s plus
  // 200 ms gives n = 1.1e9, so 101 s and 1e8 ns.
  r.sec += ns / kNano;
  int64_t n = r.nsec + ns % kNano;
  if (n < 0) {
    n += kNano;
    r.sec -= 1;
  } else if (n >= kNano) {
    n -= kNano;
    r.sec += 1;
  }
  r.nsec = static_cast<int32_t>(n);
  return r;
}

Duration Time::Sub(const Time& earlier) const {
  return Duration((sec - earlier.sec) * kNano + (nsec - earlier.nsec));
}

Time Time::Local() const {
  Time r = *this;
  // The zero time keeps offset 0 so it still prints as 0001-01-01T00:00:00Z.
  r.offset = IsZero() ? 0 : LocalOffset(sec);
  return r;
}

Time SystemNow() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return FromUnix(ts.tv_sec, static_cast<int32_t>(ts.tv_nsec)).Local();
}

Time FromUnix(int64_t sec, int32_t nsec) {
  Time t;
  t.sec = sec;
  t.nsec = nsec;
  t.offset = 0;
  return t;
}

Time FromUnixNano(int64_t ns) {
  // Floor division keeps nsec non-negative: -1 ns gives sec -1 and nsec 999999999.
  return FromUnix(FloorDiv(ns, kNano), static_cast<int32_t>(ns - FloorDiv(ns, kNano) * kNano));
}

std::string FormatRFC3339Nano(const Time& t) { return Format(t); }

std::optional<Time> ParseRFC3339(std::string_view s) {
  int y, mo, d, h, mi, se;
  // Once the first Digits call has passed, the size check of 20 covers every fixed index up to 19.
  if (!Digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, h) ||
      s[13] != ':' || !Digits(s, 14, 2, mi) || s[16] != ':' || !Digits(s, 17, 2, se)) {
    return std::nullopt;
  }
  // February is allowed 29 days here; the leap-year test below narrows that.
  static const int kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (mo < 1 || mo > 12 || d < 1 || d > kMonthDays[mo - 1] || h > 23 || mi > 59 || se > 59) {
    return std::nullopt;
  }
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (mo == 2 && d == 29 && !leap) return std::nullopt;
  size_t pos = 19;
  int32_t nsec = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t frac = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Only the first nine digits count and the rest are read and dropped, so extra precision is
      // cut, not rounded; fewer digits are scaled up, ".5" to 500000000.
      if (pos - start < 9) frac = frac * 10 + (s[pos] - '0');
      ++pos;
    }
    size_t n = pos - start;
    if (n == 0) return std::nullopt;
    for (size_t k = n; k < 9; ++k) frac *= 10;
    nsec = static_cast<int32_t>(frac);
  }
  int32_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    // The offset needs two hour digits, a colon and two minute digits; "+1:00" fails because "1:"
    // is not two digits.
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  int64_t days = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  Time t;
  // The offset is taken away so sec is UTC: "01:00:00+01:00" gives midnight UTC.
  t.sec = days * 86400 + h * 3600 + mi * 60 + se - offset;
  t.nsec = nsec;
  t.offset = offset;
  return t;
}

std::string FormatDuration(Duration dur) {
  int64_t ns = dur.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  // Negating ns + 1 and adding 1 as unsigned avoids overflow for INT64_MIN.
  uint64_t u = ns < 0 ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  // Adding unit before to_string and dropping the leading digit pads the remainder to fixed width:
  // v = 1500, unit = 1000 gives "1" plus "500", trimmed to "1.5".
  auto frac = [](uint64_t v, uint64_t unit) {
    std::string s = std::to_string(v / unit);
    uint64_t rest = v % unit;
    if (rest) {
      std::string f = std::to_string(rest + unit).substr(1);
      while (!f.empty() && f.back() == '0') f.pop_back();
      s += "." + f;
    }
    return s;
  };
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + frac(u, 1000) + "\xC2\xB5s";
  if (u < 1000000000ULL) return sign + frac(u, 1000000) + "ms";
  uint64_t secs = u / 1000000000ULL;
  uint64_t sub = u % 1000000000ULL;
  std::string out = sign;
  // Once a larger unit appears the smaller ones are always printed, so six hours is "6h0m0s".
  if (secs >= 3600) out += std::to_string(secs / 3600) + "h";
  if (secs >= 60) out += std::to_string(secs / 60 % 60) + "m";
  out += frac((secs % 60) * 1000000000ULL + sub, 1000000000ULL) + "s";
  return out;
}

std::string Spoken(Duration d) {
  using namespace std::chrono;
  // Adding half a unit before the truncating cast rounds to the nearest: 999.6 ms gives 1000 ms,
  // so it falls through to seconds, where 1499.6 ms gives "1 second".
  const int64_t ms = duration_cast<milliseconds>(d + microseconds(500)).count();
  if (ms < 1000) return std::to_string(ms) + " ms";
  const int64_t s = duration_cast<seconds>(d + milliseconds(500)).count();
  // Minutes are used only from 120 seconds on and only when whole, so 60 and 90 stay in seconds.
  if (s >= 120 && s % 60 == 0) return std::to_string(s / 60) + " minutes";
  return std::to_string(s) + (s == 1 ? " second" : " seconds");
}

}  // namespace timeutil
