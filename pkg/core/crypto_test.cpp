#include "pkg/core/crypto.h"

#include <regex>

#include <gtest/gtest.h>

namespace core {
namespace {

TEST(Crypto, SHA256KnownDigests) {
  struct Case {
    std::string_view in;
    const char* want;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string_view("a\0b", 3), "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(SHA256Hex(c.in), c.want);
    EXPECT_EQ(SHA256(c.in).size(), 32u);
  }
}

TEST(Crypto, RandomHexShape) {
  auto a = RandomHex(16);
  auto b = RandomHex(16);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_TRUE(std::regex_match(*a, std::regex("[0-9a-f]{32}"))) << *a;
  EXPECT_NE(*a, *b);
  EXPECT_EQ(RandomHex(0).value_or("-"), "");
  EXPECT_EQ(RandomBytes(7).value_or("").size(), 7u);
}

TEST(Crypto, ConstantTimeEqual) {
  struct Case {
    std::string_view a, b;
    bool want;
  } cases[] = {
      {"", "", true},
      {"abc", "abc", true},
      {"abc", "abd", false},
      {"abc", "ab", false},
      {"", "a", false},
      {"xbc", "abc", false},
      {std::string_view("a\0c", 3), std::string_view("a\0d", 3), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + "|" + std::string(c.b));
    EXPECT_EQ(ConstantTimeEqual(c.a, c.b), c.want);
  }
}

}  // namespace
}  // namespace core
