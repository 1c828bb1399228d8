#include "pkg/sse/cursor.h"

#include <limits>

#include <gtest/gtest.h>

namespace sse {
namespace {

TEST(CursorTest, Parse) {
  struct Case {
    const char* in;
    std::optional<int64_t> want;
  } cases[] = {
      {"run:0", 0},
      {"run:5", 5},
      {"run:1500", 1500},
      {"run:007", 7},
      {"run:+5", 5},
      {"run:-5", -5},
      {"run:-0", 0},
      {"run:9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"run:-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"run:9223372036854775808", std::nullopt},
      {"run:-9223372036854775809", std::nullopt},
      {"run:99999999999999999999", std::nullopt},
      {"run:", std::nullopt},
      {"run:abc", std::nullopt},
      {"run:+", std::nullopt},
      {"run:-", std::nullopt},
      {"run:+-5", std::nullopt},
      {"run: 5", std::nullopt},
      {"run:5 ", std::nullopt},
      {"run:5x", std::nullopt},
      {"run:5.0", std::nullopt},
      {"run:1_000", std::nullopt},
      {"run:0x10", std::nullopt},
      {"run:\xd9\xa1", std::nullopt},  // ARABIC-INDIC DIGIT ONE is not a decimal digit here
      {"5", std::nullopt},
      {"RUN:5", std::nullopt},
      {" run:5", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ParseCursor(c.in), c.want);
  }
}

TEST(CursorTest, FormatRoundTrips) {
  for (int64_t n : {int64_t{0}, int64_t{1}, int64_t{1000}, std::numeric_limits<int64_t>::max()}) {
    SCOPED_TRACE(n);
    std::string c = FormatCursor(n);
    EXPECT_EQ(c, "run:" + std::to_string(n));
    EXPECT_EQ(ParseCursor(c), n);
  }
}

}  // namespace
}  // namespace sse
