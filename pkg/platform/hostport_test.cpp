#include "pkg/platform/hostport.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(SplitHostPort, GoCases) {
  struct Case {
    const char* in;
    const char* host;  // nullptr: fails
    const char* portOrWhy;
  } cases[] = {
      {"127.0.0.1:8080", "127.0.0.1", "8080"},
      {"localhost:http", "localhost", "http"},
      {"[::1]:80", "::1", "80"},
      {"[fe80::1%lo0]:80", "fe80::1%lo0", "80"},
      {":80", "", "80"},
      {"host:", "host", ""},
      {"[]:0", "", "0"},
      {"", nullptr, "address : missing port in address"},
      {"localhost", nullptr, "address localhost: missing port in address"},
      {"[::1]", nullptr, "address [::1]: missing port in address"},
      {"[::1]x:80", nullptr, "address [::1]x:80: missing port in address"},
      {"::1:80", nullptr, "address ::1:80: too many colons in address"},
      {"[::1]:80:90", nullptr, "address [::1]:80:90: too many colons in address"},
      {"[::1:80", nullptr, "address [::1:80: missing ']' in address"},
      {"a[b:80", nullptr, "address a[b:80: unexpected '[' in address"},
      {"ab]:80", nullptr, "address ab]:80: unexpected ']' in address"},
      {"[a[b]:80", nullptr, "address [a[b]:80: unexpected '[' in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = SplitHostPort(c.in);
    if (c.host == nullptr) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.portOrWhy);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->port, c.portOrWhy);
  }
}

TEST(ParsePort, OnlyDecimalPortsOneTo65535) {
  struct Case {
    const char* in;
    int want;  // 0: refused
  } cases[] = {{"1", 1},     {"8080", 8080}, {"65535", 65535}, {"00080", 80}, {"0", 0},  {"65536", 0},
               {"99999", 0}, {"000080", 0},  {"", 0},          {"8o", 0},     {"-1", 0}, {" 80", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ParsePort(c.in).value_or(0), c.want);
  }
}

}  // namespace
}  // namespace platform
