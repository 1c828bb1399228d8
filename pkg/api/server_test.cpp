// The bearer check goes by the verdict the HTTP server reached when it
// judged the request's header, so that a token is looked up once per
// request; a request nobody judged is judged by the check itself. The
// status answer is the status record's wire form.

#include <functional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "pkg/api/testing/api_test_harness.h"

namespace api::testing {
namespace {

TEST(BearerCheck, GoesByTheVerdictTheHTTPServerNotedOnTheRequest) {
  Harness h;
  struct Case {
    const char* what;
    std::function<bool(http::Request&)> trusted;
    std::string_view token;
    int status;
    const char* actor;  // of GET /api/me, when it answers 200
  } cases[] = {
      {"the API's own test, with the token", [&](http::Request& r) { return h.api->Trust(r); }, kToken, 200,
       "operator"},
      {"the API's own test, without it", [&](http::Request& r) { return h.api->Trust(r); }, "", 401, nullptr},
      {"the API's own test, with another token", [&](http::Request& r) { return h.api->Trust(r); },
       "torvex_tok_someone_else", 401, nullptr},
      // The check does not look the token up again: what was noted stands.
      {"somebody the registry does not hold",
       [](http::Request& r) {
         r.caller = "judged";
         return true;
       },
       "", 200, "judged"},
      {"nobody, whatever the token says",
       [](http::Request& r) {
         r.caller = "";
         return false;
       },
       kToken, 401, nullptr},
      // Nothing noted: the check looks the token up itself.
      {"no verdict, with the token", [](http::Request&) { return true; }, kToken, 200, "operator"},
      {"no verdict, without it", [](http::Request&) { return true; }, "", 401, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    http::ServerOptions opts;
    opts.trusted = c.trusted;
    platform::testing::TestServer server([&](http::ResponseWriter& w, http::Request& r) { h.api->ServeHTTP(w, r); },
                                         opts);
    Conn conn(server.Port());
    conn.Send("GET", "/api/me", "", c.token);
    auto reply = conn.Read();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, c.status) << reply->body;
    if (c.status == 200) {
      EXPECT_EQ(reply->json().value("actor", std::string()), c.actor);
    } else {
      EXPECT_EQ(reply->error(), "unauthorized: valid bearer token required");
    }
  }
}

// The status answer is written from a head made once; its bytes are still
// those of the record written whole, at every uptime.
TEST(Status, AnswersTheRecordsWireFormByteForByte) {
  Harness h;
  Reply r = h.Do("GET", "/api/status");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header["content-type"], "application/json");
  models::StatusResponse want;
  want.ok = true;
  want.version = "0.1.0-torvex";
  want.edition = "Project Torvex (MR2 Edition)";
  want.engines = {{"approvals", true}, {"mcp", false}, {"sse", true}, {"store", true}, {"supervisor", true}};
  want.uptimeSec = r.json().value("uptimeSec", int64_t{-1});
  ASSERT_GE(want.uptimeSec, 0) << r.body;
  std::string wire;
  core::json::AppendWire(wire, want);
  EXPECT_EQ(r.body, wire + "\n");
}

}  // namespace
}  // namespace api::testing
