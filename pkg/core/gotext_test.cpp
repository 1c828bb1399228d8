/*
 * Checks the text helpers against literal expected results. Where a test is a table, each row runs
 * under a SCOPED_TRACE inside the loop, so a failure names the row that caused it and the other
 * rows still run. Non-ASCII text is spelled as UTF-8 bytes in hex escapes, which keeps the
 * expectations independent of the source encoding.
 */
#include "pkg/core/gotext.h"

#include <gtest/gtest.h>

#include "pkg/core/testing/env_var.h"

namespace core {
namespace {

using namespace std::chrono_literals;

TEST(GoText, QuoteTable) {
  struct Case {
    // A std::string rather than a C string, so that the row with an embedded NUL keeps all five
    // bytes instead of ending after "nul".
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"a\nb\tc\r\a\b\f\v", R"("a\nb\tc\r\a\b\f\v")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f", R"("\x7f")"},
      {"caf\xC3\xA9 \xE2\x9C\x93", "\"caf\xC3\xA9 \xE2\x9C\x93\""},
      {"bad\xff", R"("bad\xff")"},
      {"\xE2\x80\xAE", R"("\u202e")"},
      {"\xEF\xBB\xBF", R"("\ufeff")"},
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

// Once a larger unit appears the smaller ones stay, even at zero: 2h gives "2h0m0s". 3723500ms is
// 3600s + 120s + 3.5s, hence "1h2m3.5s".
TEST(GoText, DurationTable) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},      {1ns, "1ns"},       {1500ns, "1.5\xC2\xB5s"}, {1500us, "1.5ms"},
      {300ms, "300ms"}, {1s, "1s"},         {90s, "1m30s"},           {3723500ms, "1h2m3.5s"},
      {2h, "2h0m0s"},   {-1500ms, "-1.5s"}, {120s, "2m0s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.d), c.want);
  }
}

TEST(GoText, Utf8Repair) {
  EXPECT_EQ(ToValidUTF8("ok"), "ok");
  // The literal is split because a hex escape takes every hex digit after it: unsplit, the b would
  // become part of the escape.
  EXPECT_EQ(ToValidUTF8("a\xff"
                        "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(ToValidUTF8("\xE2\x82"), "\xEF\xBF\xBD\xEF\xBF\xBD") << "a truncated sequence is replaced byte by byte";
  EXPECT_EQ(ToValidUTF8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD") << "surrogates are invalid";
  // These two bytes would decode to 0x2F, a slash, which must be encoded in one byte.
  EXPECT_FALSE(IsValidUTF8("\xC0\xAF")) << "overlong";
}

TEST(GoText, TrimSpaceAndFold) {
  EXPECT_EQ(TrimSpace("  \t a b \n"), "a b");
  // U+00A0 in front takes two bytes and U+3000 behind takes three; trimming must remove whole
  // sequences at both ends.
  EXPECT_EQ(TrimSpace("\xC2\xA0x\xE3\x80\x80"), "x");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_TRUE(EqualFoldAscii("ThreadID", "threadid"));
  EXPECT_FALSE(EqualFoldAscii("threadId", "thread_id"));
}

TEST(GoText, FieldsSplitAtRunsOfWhiteSpace) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(Fields(""), V{});
  EXPECT_EQ(Fields(" \t\n "), V{});
  EXPECT_EQ(Fields("*/15  9-17\t*\n* 1-5"), (V{"*/15", "9-17", "*", "*", "1-5"}));
  EXPECT_EQ(Fields("\xC2\xA0"
                   "a\xE3\x80\x80"
                   "b "),
            (V{"a", "b"}));
  // An invalid byte is part of a field, never a separator.
  EXPECT_EQ(Fields("a\xFF b"), (V{"a\xFF", "b"}));
}

TEST(GoText, AtoiTakesASignAndDigitsOnly) {
  struct Case {
    const char* in;
    std::optional<int64_t> want;
  } cases[] = {
      {"0", 0},
      {"250", 250},
      {"+7", 7},
      {"-7", -7},
      {"9223372036854775807", INT64_MAX},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"+-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
      {"9223372036854775808", std::nullopt},
  };
  for (const auto& c : cases) {
    // The trace shows the input here, since many rows share the same wanted value.
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Atoi(c.in), c.want);
  }
}

// Both bounds belong to the range: 100 and 29999 are accepted, while their neighbours 99 and 30000
// give nothing.
TEST(GoText, EnvInRangeKeepsOnlyNumbersInRange) {
  const char* name = "TORVEX_GOTEXT_TEST_MS";
  struct Case {
    const char* value;  // nullptr: unset
    std::optional<int64_t> want;
  } cases[] = {
      {nullptr, std::nullopt}, {"100", 100},           {"29999", 29999},   {"99", std::nullopt},
      {"30000", std::nullopt}, {"fast", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "<unset>");
    core::testing::EnvVar env(name, c.value);
    EXPECT_EQ(EnvInRange(name, 100, 29'999), c.want);
  }
}

}  // namespace
}  // namespace core
