#include "pkg/auth/auth.h"

#include <regex>

#include <gtest/gtest.h>

namespace auth {
namespace {

TEST(Auth, TokenShape) {
  auto a = GenerateToken("ada");
  auto b = GenerateToken("ada");
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->size(), 59u);
  EXPECT_TRUE(std::regex_match(*a, std::regex("torvex_tok_[0-9a-f]{48}"))) << *a;
  EXPECT_NE(*a, *b);
}

TEST(Auth, RegisterTrimsAndValidates) {
  TokenRegistry reg;
  struct Case {
    const char* user;
    const char* token;
    const char* err;
  } cases[] = {
      {"  ", "  ", "username cannot be empty"},
      {"", "tok", "username cannot be empty"},
      {"ada", " \t", "token cannot be empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    auto r = reg.Register(c.user, c.token);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.err);
  }
  EXPECT_EQ(reg.Count(), 0u);
  ASSERT_TRUE(reg.Register("  Ada Lovelace ", " torvex_tok_abc \n").has_value());
  EXPECT_EQ(reg.Authenticate("torvex_tok_abc").value_or("-"), "Ada Lovelace");
  EXPECT_FALSE(reg.Authenticate(" torvex_tok_abc ").has_value());
  EXPECT_FALSE(reg.Authenticate("torvex_tok_abd").has_value());
  EXPECT_FALSE(reg.Authenticate("").has_value());
  ASSERT_TRUE(reg.Register("bob", "torvex_tok_abc").has_value());
  EXPECT_EQ(reg.Authenticate("torvex_tok_abc").value_or("-"), "bob") << "a later entry replaces";
  EXPECT_EQ(reg.Count(), 1u);
}

TEST(Auth, ActorTravelsInContext) {
  core::Context bg;
  EXPECT_EQ(ActorFrom(bg), "");
  core::Context withActor = WithActor(bg, "ada");
  EXPECT_EQ(ActorFrom(withActor), "ada");
  EXPECT_EQ(*withActor.Value<std::string>("torvex_auth_actor"), "ada");
}

}  // namespace
}  // namespace auth
