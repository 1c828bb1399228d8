/*
 * Two tables drive ParseCron: one of texts it accepts with the form it returns, one of texts it
 * refuses with the exact error text. Together they pin the borders of each rule, such as which
 * message wins when a field could fail in more than one way.
 */
#include "pkg/routines/cron.h"

#include <gtest/gtest.h>

namespace routines {
namespace {

TEST(ParseCron, AcceptsShorthandsAndFiveFields) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"@DAILY", "0 0 * * *"},
      {" @daily ", "0 0 * * *"},
      {"@Midnight", "0 0 * * *"},
      {"@hourly", "0 * * * *"},
      {"@weekly", "0 0 * * 0"},
      {"@monthly", "0 0 1 * *"},
      {"*/15 9-17 * * 1-5", "*/15 9-17 * * 1-5"},
      {"  0\t0  1 12 6 ", "0\t0  1 12 6"},
      {"+5 * * * *", "+5 * * * *"},
      {"007 00 01 1,6,12 0-6", "007 00 01 1,6,12 0-6"},
      {"59 23 31 12 6", "59 23 31 12 6"},
      {"*/1000 * * * *", "*/1000 * * * *"},
      {"5-5 * * * *", "5-5 * * * *"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParseCron(c.in);
    // Must stop the case on failure, since the next line reads the result.
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->expr, c.want);
  }
}

TEST(ParseCron, RefusesWithTheFieldAndReason) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"", "invalid cron expression: expected 5 fields or @shorthand"},
      {"   ", "invalid cron expression: expected 5 fields or @shorthand"},
      {"@yearly", "invalid cron expression: expected 5 fields or @shorthand (got 1 fields)"},
      {"* * * *", "invalid cron expression: expected 5 fields or @shorthand (got 4 fields)"},
      {"* * * * * *", "invalid cron expression: expected 5 fields or @shorthand (got 6 fields)"},
      {"*/0 * * * *", "minute field error: invalid step value"},
      {"*/ * * * *", "minute field error: invalid step value"},
      {"*/5,10 * * * *", "minute field error: invalid step value"},
      {"60 * * * *", "minute field error: value out of bounds"},
      {"1,*/5 * * * *", "minute field error: value out of bounds"},
      {"0 0 * * 7", "day-of-week field error: value out of bounds"},
      {"0 5-1 * * *", "hour field error: range out of bounds"},
      {"0 -1 * * *", "hour field error: range out of bounds"},
      {"0 1-2-3 * * *", "hour field error: invalid range format"},
      {"0 0 0 * *", "day-of-month field error: value out of bounds"},
      {"0 0 1,,2 * *", "day-of-month field error: value out of bounds"},
      {"0 0 * 1-10/2 *", "month field error: range out of bounds"},
      {"0 0 * JAN *", "month field error: value out of bounds"},
      {"0 0 * * MON", "day-of-week field error: value out of bounds"},
      {"0 0 ? * *", "day-of-month field error: value out of bounds"},
      {"0 0 L * *", "day-of-month field error: value out of bounds"},
      // The first bad field is named, even when a later one is bad too.
      {"99 99 * * *", "minute field error: value out of bounds"},
      // Beyond 64 bits a number does not read.
      {"*/99999999999999999999 * * * *", "minute field error: invalid step value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParseCron(c.in);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.want);
  }
  // Equal text does not prove identity: the error wrapped with the field count must still match
  // the sentinel.
  EXPECT_TRUE(core::Is(ParseCron("@yearly").error(), ErrInvalidCron));
}

}  // namespace
}  // namespace routines
