#include "pkg/core/error.h"

#include <gtest/gtest.h>

#include "pkg/core/result.h"

namespace core {
namespace {

const Error ErrTestSentinel = NewSentinel("test sentinel");
const Error ErrOther = NewSentinel("test sentinel");  // same text, different identity

TEST(Error, WrapKeepsTextAndIdentityThroughTheChain) {
  Error e = Wrapf(ErrTestSentinel, "{}: bot {}", ErrTestSentinel.Text(), "bot_1");
  Error outer = WithPrefix(e, "load failed");
  EXPECT_EQ(outer.Text(), "load failed: test sentinel: bot bot_1");
  EXPECT_TRUE(Is(outer, ErrTestSentinel));
  EXPECT_FALSE(Is(outer, ErrOther)) << "identity, not text, decides";
  EXPECT_FALSE(Is(Error("test sentinel"), ErrTestSentinel));
  EXPECT_FALSE(Is(ErrTestSentinel, Error("plain"))) << "a plain error is no target";
}

struct StatusRecord {
  int code = 0;
};

TEST(Error, AsFindsTheNearestRecordThroughWrapping) {
  Error inner = WithDetail("service said 404", StatusRecord{404});
  Error outer = WithPrefix(WithDetail("retry failed", StatusRecord{500}, &inner), "turn");
  ASSERT_NE(As<StatusRecord>(outer), nullptr);
  EXPECT_EQ(As<StatusRecord>(outer)->code, 500) << "the nearest record wins";
  EXPECT_EQ(As<StatusRecord>(*outer.Cause()->Cause())->code, 404);
  EXPECT_EQ(outer.Text(), "turn: retry failed");
  EXPECT_EQ(As<StatusRecord>(Error("plain")), nullptr);
  EXPECT_EQ(As<int>(outer), nullptr) << "only a record of the asked type matches";
}

Result<int> half(int v) {
  if (v % 2 != 0) return Failf("{} is odd", v);
  return v / 2;
}
Result<int> quarter(int v) { return half(TRY(half(v))); }
Result<void> checkEven(int v) {
  (void)TRY(half(v));
  return {};
}

TEST(Result, TryPropagatesAndNests) {
  EXPECT_EQ(*quarter(8), 2);
  EXPECT_EQ(quarter(6).error().Text(), "3 is odd");
  EXPECT_EQ(quarter(5).error().Text(), "5 is odd");
  EXPECT_TRUE(checkEven(4).has_value());
  EXPECT_EQ(checkEven(3).error().Text(), "3 is odd");
  auto lambda = [](int v) -> Result<int> { return TRY(half(v)) + 1; };
  EXPECT_EQ(*lambda(4), 3);
  EXPECT_FALSE(lambda(1).has_value());
}

TEST(ResultDeathTest, MustAbortsWithTheErrorText) { EXPECT_DEATH((void)MUST(half(3)), "3 is odd"); }

}  // namespace
}  // namespace core
