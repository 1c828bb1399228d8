#include "pkg/auth/origin.h"

#include <gtest/gtest.h>

namespace auth {
namespace {

TEST(Origin, ParseTable) {
  struct Case {
    const char* in;
    bool ok;
    const char* scheme;
    const char* host;
    const char* hostname;
  } cases[] = {
      {"http://127.0.0.1:8080", true, "http", "127.0.0.1:8080", "127.0.0.1"},
      {"HTTPS://localhost", true, "https", "localhost", "localhost"},
      {"http://[::1]:3000", true, "http", "[::1]:3000", "::1"},
      {"http://user@localhost:1/path?q#f", true, "http", "localhost:1", "localhost"},
      {"null", true, "", "", ""},
      {"localhost:8080", true, "localhost", "", ""},
      {"http://127.0.0.1:80a", false, "", "", ""},
      {"http://[::1", false, "", "", ""},
      {"http://a b", false, "", "", ""},
      {":8080", false, "", "", ""},
      {"http://x\x01", false, "", "", ""},
      {"http://127.0.0.1.evil.com", true, "http", "127.0.0.1.evil.com", "127.0.0.1.evil.com"},
      {"http://a:80@127.0.0.1", true, "http", "127.0.0.1", "127.0.0.1"},
      {"http://evil.example\\@127.0.0.1", false, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = ParseURL(c.in);
    ASSERT_EQ(u.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->hostname, c.hostname);
  }
}

// A browser reads "http://evil.example\@127.0.0.1" as host evil.example;
// whatever follows an "@" must not make an origin ours.
TEST(Origin, OnlyPlainLoopbackOriginsAreOurs) {
  struct Case {
    const char* in;
    bool ours;
  } cases[] = {
      {"http://127.0.0.1:8080", true},    {"https://localhost", true},          {"http://a:80@127.0.0.1", false},
      {"http://user@localhost:1", false}, {"http://127.0.0.1.evil.com", false}, {"ftp://127.0.0.1", false},
      {"http://[::1]:3000", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = ParseURL(c.in);
    ASSERT_TRUE(u);
    EXPECT_EQ(IsLoopbackOrigin(*u), c.ours);
  }
}

}  // namespace
}  // namespace auth
