/*
 * Tests the destination guard at three depths: the bare address rule, the URL check made before a
 * request, and a real client that must refuse by itself when it connects. The first two are tables
 * run row by row under SCOPED_TRACE, so a failure names its input. The last test never calls
 * ValidateMCPURL, so its refusals have to come from the client's own address check. It then reuses
 * that client against a test server to show that a redirect comes back as the answer.
 */
#include "pkg/mcp/url_guard.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/platform/testing/http_test_client.h"

namespace mcp {
namespace {

TEST(URLGuard, AddressRule) {
  struct Case {
    const char* ip;
    // False for "not an ip" means only that no address was found. SafeDialCheck refuses such text
    // itself.
    bool blocked;
  } cases[] = {
      {"169.254.169.254", true},
      {"169.254.0.1", true},
      {"fe80::1", true},
      {"febf::1", true},
      {"224.0.0.1", true},
      {"239.1.2.3", true},
      {"ff02::1", true},
      {"ff01::1", true},
      {"ff0e::1", true},
      {"0.0.0.0", true},
      {"::", true},
      {"::ffff:169.254.1.1", true},
      {"::ffff:224.0.0.5", true},
      {"127.0.0.1", false},
      {"::1", false},
      {"10.0.0.5", false},
      {"192.168.1.1", false},
      {"172.16.0.1", false},
      {"8.8.8.8", false},
      {"fec0::1", true},
      {"::ffff:127.0.0.1", false},
      {"169.253.255.255", false},
      {"not an ip", false},
      // Site-local, and the forms that carry an IPv4 address, judged by it.
      {"feff::1", true},
      {"::a9fe:a9fe", true},
      {"::169.254.169.254", true},
      {"::e000:1", true},
      {"::7f00:1", false},
      {"::a00:5", false},
      {"::ffff:0:a9fe:a9fe", true},
      {"::ffff:0:7f00:1", false},
      {"64:ff9b::a9fe:a9fe", true},
      {"64:ff9b::169.254.1.1", true},
      {"64:ff9b::0:0", true},
      {"64:ff9b::808:808", false},
      {"2002:a9fe:a9fe::1", true},
      {"2002:e000:1::", true},
      {"2002:808:808::1", false},
      // Teredo: the server is bits 32-63, the client the last 32 inverted.
      {"2001:0:a9fe:a9fe::1", true},
      {"2001:0:808:808::5601:5601", true},
      {"2001:0:808:808:0:0:f7f7:f7f7", false},
      {"2001:0:808:808::ffff:ffff", true},
      {"2001:db8::a9fe:a9fe", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    // EXPECT keeps the loop going, so one wrong row does not hide the others.
    EXPECT_EQ(BlockedIP(c.ip), c.blocked);
  }
}

// The expected host texts are lower-cased and have lost one trailing dot, because the check
// normalizes the host before it compares and reports it.
TEST(URLGuard, ValidateMCPURL) {
  struct Case {
    const char* url;
    // Compared as a prefix, so rows that end in ": " leave the rest of the message open, such as
    // the parser's own words.
    const char* err;  // nullptr: passes
  } cases[] = {
      {"http://127.0.0.1:8080/mcp", nullptr},
      {"https://10.0.0.5/mcp", nullptr},
      {"http://[::1]:9/mcp", nullptr},
      {"https://example.com/mcp", nullptr},
      {"ftp://example.com/x", "mcp http destination is not permitted: scheme \"ftp\""},
      {"FILE:///etc/passwd", "mcp http destination is not permitted: "},
      {"https://metadata/computeMetadata", "mcp http destination is not permitted: host \"metadata\""},
      {"https://METADATA.google.internal/", "mcp http destination is not permitted: host \"metadata.google.internal\""},
      {"https://db.corp.internal/", "mcp http destination is not permitted: host \"db.corp.internal\""},
      {"http://169.254.169.254/latest", "mcp http destination is not permitted: address 169.254.169.254"},
      {"http://[fe80::1]/", "mcp http destination is not permitted: address fe80::1"},
      {"http://0.0.0.0:80/", "mcp http destination is not permitted: address 0.0.0.0"},
      // One trailing dot names the same host.
      {"https://metadata./x", "mcp http destination is not permitted: host \"metadata\""},
      {"https://METADATA.GOOGLE.INTERNAL./",
       "mcp http destination is not permitted: host \"metadata.google.internal\""},
      {"https://db.corp.internal./", "mcp http destination is not permitted: host \"db.corp.internal\""},
      {"https://example.com./mcp", nullptr},
      {"http://[64:ff9b::a9fe:a9fe]/", "mcp http destination is not permitted: address 64:ff9b::a9fe:a9fe"},
      {"http://[::a9fe:a9fe]/", "mcp http destination is not permitted: address ::a9fe:a9fe"},
      {"http://[::ffff:0:a9fe:a9fe]/", "mcp http destination is not permitted: address ::ffff:0:a9fe:a9fe"},
      {"http://[2002:a9fe:a9fe::1]/", "mcp http destination is not permitted: address 2002:a9fe:a9fe::1"},
      {"http://[2001:0:a9fe:a9fe::1]/", "mcp http destination is not permitted: address 2001:0:a9fe:a9fe::1"},
      {"http://[fec0::1]/", "mcp http destination is not permitted: address fec0::1"},
      {"not a url", "mcp http destination is not permitted: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = ValidateMCPURL(c.url);
    if (c.err == nullptr) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a result that holds a success.
      EXPECT_TRUE(r.has_value()) << r.error().Text();
      continue;
    }
    // ASSERT ends the test here, since the next lines read an error that exists only in a failed
    // result.
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Text().starts_with(c.err)) << r.error().Text();
    // Callers can recognize a refusal by the sentinel and need not match its text.
    EXPECT_TRUE(core::Is(r.error(), ErrDestinationNotPermitted));
  }
}

TEST(URLGuard, SafeClientRefusesAtConnectTimeAndFollowsNoRedirect) {
  auto client = SafeHTTPClient(std::chrono::seconds(5));
  platform::http::ClientRequest req;
  for (const char* addr : {"::ffff:169.254.169.254", "64:ff9b::a9fe:a9fe", "::a9fe:a9fe", "::ffff:0:a9fe:a9fe",
                           "2002:a9fe:a9fe::1", "2001:0:808:808::5601:5601", "fec0::1"}) {
    SCOPED_TRACE(addr);
    // An IPv6 literal needs brackets in a URL, or its colons would be confused with the one before
    // the port.
    req.url = fmt::format("http://[{}]:80/", addr);
    auto refused = client->Do(core::Context::Background(), req);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(core::Is(refused.error(), ErrDestinationNotPermitted));
    // The address as the resolver prints it ("::a9fe:a9fe" as "::169.254.169.254").
    EXPECT_NE(refused.error().Text().find("mcp http destination is not permitted: ["), std::string::npos)
        << refused.error().Text();
  }

  int hits = 0;
  platform::testing::TestServer srv([&](platform::http::ResponseWriter& w, platform::http::Request&) {
    hits++;
    w.Header().Set("Location", "/elsewhere");
    w.WriteHeader(307);
  });
  req.url = srv.URL("/mcp");
  auto redirected = client->Do(core::Context::Background(), req);
  ASSERT_TRUE(redirected.has_value()) << redirected.error().Text();
  EXPECT_EQ(redirected->status, 307);
  // A followed redirect would bring a second request to this server and raise the count above one.
  EXPECT_EQ(hits, 1);
}

}  // namespace
}  // namespace mcp
