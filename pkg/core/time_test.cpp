/*
 * Checks formatting and parsing against fixed instants, so the date arithmetic is tested in both
 * directions. Only the last test reads the clock, and it checks just the shape of that text.
 */
#include "pkg/core/time.h"

#include <gtest/gtest.h>

namespace core {
namespace {

TEST(Time, FormatTable) {
  // The cases cover the zero time, short and leading-zero fractions, a leap day in a century year,
  // an instant before 1970 and the last second of year 9999.
  struct Case {
    Time t;
    const char* want;
  } cases[] = {
      {Time(), "0001-01-01T00:00:00Z"},
      {Time::FromUnix(1767349230, 0), "2026-01-02T10:20:30Z"},
      {Time::FromUnix(1767349230, 500'000'000), "2026-01-02T10:20:30.5Z"},
      {Time::FromUnix(1767349230, 1), "2026-01-02T10:20:30.000000001Z"},
      {Time::FromUnix(1767349230, 120'000), "2026-01-02T10:20:30.00012Z"},
      {Time::FromUnix(0, 0), "1970-01-01T00:00:00Z"},
      {Time::FromUnix(951782400, 0), "2000-02-29T00:00:00Z"},
      {Time::FromUnixNanos(-1), "1969-12-31T23:59:59.999999999Z"},
      {Time::FromUnix(253402300799, 999'000'000), "9999-12-31T23:59:59.999Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.t.Format(), c.want);
    auto back = Time::Parse(c.want);
    // Stops here on a parse failure, since the next line dereferences the result.
    ASSERT_TRUE(back.has_value()) << back.error().Text();
    EXPECT_EQ(*back, c.t);
  }
  EXPECT_TRUE(Time().IsZero());
}

TEST(Time, ParseOffsetsAndErrors) {
  EXPECT_EQ(Time::Parse("2026-01-02T12:20:30+02:00")->Format(), "2026-01-02T10:20:30Z");
  EXPECT_EQ(Time::Parse("2026-01-02T05:20:30.25-05:00")->Format(), "2026-01-02T10:20:30.25Z");
  // Each entry breaks the format in its own way, such as a missing zone, month 13, a point without
  // digits, or a space instead of "T".
  for (const char* bad : {"", "2026-01-02", "2026-01-02T10:20:30", "2026-13-02T10:20:30Z", "2026-02-30T10:20:30Z",
                          "2026-01-02T10:20:30.Z", "2026-01-02T10:20:30Zjunk", "2026-01-02 10:20:30Z"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Time::Parse(bad).has_value());
  }
}

TEST(Time, EventTimeHasWholeSecondsOnly) {
  // One nanosecond short of the next second shows that the fraction is cut, not rounded up.
  EXPECT_EQ(EventTime(Time::FromUnix(1767349230, 999'999'999)), "2026-01-02T10:20:30Z");
  std::string now = EventTimeNow();
  EXPECT_EQ(now.size(), 20u);
  EXPECT_EQ(now.back(), 'Z');
}

}  // namespace
}  // namespace core
