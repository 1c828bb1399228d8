/*
 * Converts between RFC 3339 text and a count of seconds since 1970 plus nanoseconds. Formatting
 * splits the seconds into whole days and a rest, and civilFromDays turns the days into a date;
 * Parse checks the text and goes back through daysFromCivil. FromUnix brings the nanoseconds into
 * 0..999999999, which comparison and formatting depend on.
 */
#include "pkg/core/time.h"

#include <cctype>

#include <fmt/format.h>

namespace core {
namespace {

// Howard Hinnant's civil-from-days and days-from-civil, proleptic Gregorian.
struct Civil {
  int64_t y;
  unsigned m, d;
};
// Takes days since 1970-01-01. The shift makes day 0 the 1st of March of year 0, so a leap day
// falls at the end of a counted year. For z = 0: era 4, doe 135080, yoe 369, doy 306, mp 10, which
// gives 1 January, and the year 1969 + 1.
Civil civilFromDays(int64_t z) {
  z += 719468;
  // Rounds down for negative days too, which keeps doe within 0..146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}
// The inverse of civilFromDays. For 2000-02-29 the year becomes 1999, doy 365 and doe 146096, and
// the result is day 11016.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}
// C++ division rounds toward zero; this rounds down. floorDiv(-1, 86400) is -1, so one second
// before 1970 is 86399 seconds into the previous day.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

std::string formatSeconds(int64_t sec) {
  int64_t days = floorDiv(sec, 86400);
  int64_t rem = sec - days * 86400;
  Civil c = civilFromDays(days);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.y, c.m, c.d, rem / 3600, (rem / 60) % 60, rem % 60);
}

// Reads exactly n digits, with no sign or space accepted; out is left alone on failure.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; i++) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

Time Time::Now() { return FromUnixNanos(UnixNanosNow()); }

Time Time::FromUnixNanos(int64_t ns) {
  return FromUnix(floorDiv(ns, 1'000'000'000), static_cast<int32_t>(ns - floorDiv(ns, 1'000'000'000) * 1'000'000'000));
}

// Carries whole seconds out of nsec in either direction: (5, -1) becomes second 4 with 999999999
// nanoseconds.
Time Time::FromUnix(int64_t sec, int32_t nsec) {
  Time t;
  t.sec_ = sec + floorDiv(nsec, 1'000'000'000);
  t.nsec_ = static_cast<int32_t>(nsec - floorDiv(nsec, 1'000'000'000) * 1'000'000'000);
  return t;
}

std::string Time::Format() const {
  std::string out;
  AppendFormat(out);
  return out;
}

void Time::AppendFormat(std::string& out) const {
  int64_t days = floorDiv(sec_, 86400);
  int64_t rem = sec_ - days * 86400;
  Civil c = civilFromDays(days);
  // Such years do not fit the fixed four-digit layout below.
  if (c.y < 0 || c.y > 9999) {
    out += formatSeconds(sec_);
  } else {
    // The common case without the formatting library: records are listed
    // by the thousand.
    char buf[19];
    auto two = [&](size_t at, int64_t v) {
      buf[at] = static_cast<char>('0' + v / 10);
      buf[at + 1] = static_cast<char>('0' + v % 10);
    };
    two(0, c.y / 100);
    two(2, c.y % 100);
    buf[4] = '-';
    two(5, c.m);
    buf[7] = '-';
    two(8, c.d);
    buf[10] = 'T';
    two(11, rem / 3600);
    buf[13] = ':';
    two(14, (rem / 60) % 60);
    buf[16] = ':';
    two(17, rem % 60);
    out.append(buf, sizeof buf);
  }
  if (nsec_ != 0) {
    char frac[10] = {'.'};
    int64_t n = nsec_;
    // Filling from the right keeps leading zeros: 120000 becomes ".000120000", then ".00012" once
    // the trailing zeros go.
    for (int k = 9; k >= 1; --k, n /= 10) frac[k] = static_cast<char>('0' + n % 10);
    size_t len = 10;
    while (frac[len - 1] == '0') --len;
    out.append(frac, len);
  }
  out += 'Z';
}

Result<Time> Time::Parse(std::string_view s) {
  auto bad = [&] { return Failf("parsing time \"{}\" as RFC 3339: invalid syntax", s); };
  int y, mo, d, h, mi, se;
  // The length test must come before the indexed characters: 19 for date and time, plus at least
  // one for the zone.
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se)) {
    return bad();
  }
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // The month is checked before it indexes kDays, whose February entry of 29 needs the separate
  // leap test.
  if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] || (mo == 2 && d == 29 && !leap) || h > 23 || mi > 59 ||
      se > 59) {
    return Failf("parsing time \"{}\": value out of range", s);
  }
  size_t pos = 19;
  int32_t nsec = 0;
  if (pos < s.size() && s[pos] == '.') {
    pos++;
    size_t start = pos;
    int64_t frac = 0;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
      // Digits past the ninth are read but dropped, so the fraction is cut, not rounded, and frac
      // cannot overflow.
      if (pos - start < 9) frac = frac * 10 + (s[pos] - '0');
      pos++;
    }
    size_t n = pos - start;
    if (n == 0) return bad();
    // Scales a short fraction to nanoseconds: ".5" gives 5, then 500000000.
    for (size_t i = n; i < 9; i++) frac *= 10;
    nsec = static_cast<int32_t>(frac);
  }
  int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    pos++;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      return bad();
    }
    // The offset is subtracted below, so 12:20:30+02:00 becomes 10:20:30 in UTC.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  // Text after the zone makes the whole input invalid.
  if (pos != s.size()) return bad();
  int64_t sec =
      daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 + se - offset;
  return FromUnix(sec, nsec);
}

// Flooring leaves a remainder of 0..999999999 even for a negative d, so the nanosecond sum stays
// below 2000000000 and fits int32_t before FromUnix carries it.
Time Time::Add(std::chrono::nanoseconds d) const {
  int64_t ns = d.count();
  return FromUnix(sec_ + floorDiv(ns, 1'000'000'000),
                  static_cast<int32_t>(nsec_ + (ns - floorDiv(ns, 1'000'000'000) * 1'000'000'000)));
}

// The nanosecond part may be negative: 2.1 s minus 1.9 s is 1000000000 - 800000000. The difference
// must fit 64-bit nanoseconds, about 292 years.
std::chrono::nanoseconds Time::Sub(const Time& o) const {
  return std::chrono::nanoseconds((sec_ - o.sec_) * 1'000'000'000 + (nsec_ - o.nsec_));
}

// Seconds are stored rounded down, so dropping the fraction moves to the earlier second, before
// 1970 as well.
std::string EventTime(const Time& t) { return formatSeconds(t.UnixSeconds()) + "Z"; }
std::string EventTimeNow() { return EventTime(Time::Now()); }

int64_t UnixNanosNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace core
