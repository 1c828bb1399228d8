#include "pkg/auth/origin.h"

#include <string>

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

TEST(OwnHost, TheLoopbackNamesOnAnyPort) {
  struct Case {
    const char* host;
    bool want;
  } cases[] = {
      {"127.0.0.1:4000", true},
      {"localhost:4000", true},
      {"LocalHost:4000", true},
      {"LOCALHOST:9000", true},
      {"[::1]:4000", true},
      // Through a forward or a proxy: another port of this machine.
      {"127.0.0.1:9000", true},
      {"[::1]:1", true},
      {"localhost:65535", true},
      {"127.0.0.1:04000", true},
      // Browsers leave port 80 out.
      {"127.0.0.1", true},
      {"localhost", true},
      {"[::1]", true},
      {"", false},
      {"127.0.0.1:", false},
      {"[::1]:", false},
      {"127.0.0.1:0", false},
      {"127.0.0.1:65536", false},
      {"127.0.0.1:100000", false},
      {"127.0.0.1:+80", false},
      {"127.0.0.1:8 0", false},
      {"127.0.0.2:4000", false},
      {"evil.example:4000", false},
      {"evil.example", false},
      {"localhost.:4000", false},
      {"localhost.evil.example:4000", false},
      {"127.0.0.1.evil.example:4000", false},
      {"[::2]:4000", false},
      {"::1:4000", false},
      {"::1", false},
      {"[::1]4000", false},
      {"127.0.0.1:4000:4000", false},
      {"user@127.0.0.1:4000", false},
      {"0.0.0.0:4000", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(IsOwnHost(c.host), c.want);
  }
}

}  // namespace
}  // namespace auth
