#include "pkg/mcpauth/oauth.h"

#include <set>

#include <gtest/gtest.h>

#include "pkg/mcp/url_guard.h"
#include "pkg/mcpauth/internal/fetch.h"
#include "pkg/mcpauth/testing/scripted_server.h"

namespace mcpauth {
namespace {

namespace http = platform::http;
using testing::Reply;
using testing::ScriptedServer;
using Json = core::json::Json;
using namespace std::chrono_literals;

std::shared_ptr<const http::Client> guarded() { return mcp::SafeHTTPClient(10s); }
const core::Context& bg() {
  static const core::Context ctx = core::Context::Background();
  return ctx;
}

Reply unauthorized(const std::string& hint) {
  Reply r{401, "{\"error\":\"invalid_token\"}", {}};
  if (!hint.empty()) r.header.push_back({"WWW-Authenticate", "Bearer resource_metadata=\"" + hint + "\""});
  return r;
}

Json asMeta(const std::string& issuer) {
  return Json{{"issuer", issuer},
              {"authorization_endpoint", issuer + "/authorize"},
              {"token_endpoint", issuer + "/token"},
              {"registration_endpoint", issuer + "/register"},
              {"revocation_endpoint", issuer + "/revoke"},
              {"code_challenge_methods_supported", {"S256"}}};
}

// A server at <base>/mcp whose 401 hints at <base>/prm, naming <base> as
// its authorization server with RFC 8414 metadata at the root.
void serveGood(ScriptedServer& s) {
  const std::string base = s.Base();
  s.On("POST /mcp", [base](const http::Request&) { return unauthorized(base + "/prm"); });
  s.OnJSON("GET /prm", 200,
           Json{{"resource", base + "/mcp"}, {"authorization_servers", {base + "/"}}, {"scopes_supported", {"read"}}}
               .dump());
  s.OnJSON("GET /.well-known/oauth-authorization-server", 200, asMeta(base).dump());
}

Discovery discoveryOf(const ScriptedServer& s) {
  Discovery d;
  d.serverUrl = s.Base() + "/mcp";
  d.resource.resource = s.Base() + "/mcp";
  d.resource.authorization_servers = {s.Base()};
  d.server.issuer = s.Base();
  d.server.authorization_endpoint = s.Base() + "/authorize";
  d.server.token_endpoint = s.Base() + "/token";
  d.server.registration_endpoint = s.Base() + "/register";
  d.server.revocation_endpoint = s.Base() + "/revoke";
  d.server.code_challenge_methods_supported = {"S256"};
  return d;
}

TEST(Discover, FollowsTheHintAndChecksEveryDocument) {
  ScriptedServer s;
  serveGood(s);
  auto d = Discover(bg(), *guarded(), s.Base() + "/mcp");
  ASSERT_TRUE(d.has_value()) << d.error().Text();
  EXPECT_EQ(d->serverUrl, s.Base() + "/mcp");
  EXPECT_EQ(d->resource.resource, s.Base() + "/mcp");
  EXPECT_EQ(d->resource.scopes_supported, std::vector<std::string>{"read"});
  EXPECT_EQ(d->server.token_endpoint, s.Base() + "/token");

  auto log = s.Log();
  ASSERT_EQ(log.size(), 3u);
  // The probe: the fixed unauthorised initialize, no Authorization.
  EXPECT_EQ(
      log[0].body,
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"code-torvex","version":"1"}}})");
  EXPECT_EQ(log[0].body.size(), 156u);
  EXPECT_EQ(log[0].header.Get("Accept"), "application/json, text/event-stream");
  EXPECT_EQ(log[0].header.Get("Content-Type"), "application/json");
  EXPECT_FALSE(log[0].header.Has("Authorization"));
  EXPECT_EQ(log[1].header.Get("Accept"), "application/json");
}

TEST(Discover, TriesTheWellKnownLocationsInOrder) {
  ScriptedServer s;
  const std::string base = s.Base();
  s.On("POST /p/q", [](const http::Request&) { return unauthorized(""); });
  // The root document stands for the origin, which it names (with a
  // trailing slash). The authorization server lives under /t1 and
  // publishes only OpenID metadata beneath its own URL; its issuer carries
  // a trailing slash.
  s.OnJSON("GET /.well-known/oauth-protected-resource", 200,
           Json{{"resource", base + "/"}, {"authorization_servers", {base + "/t1"}}}.dump());
  Json meta = asMeta(base + "/t1");
  meta["issuer"] = base + "/t1/";
  s.OnJSON("GET /t1/.well-known/openid-configuration", 200, meta.dump());

  auto d = Discover(bg(), *guarded(), base + "/p/q");
  ASSERT_TRUE(d.has_value()) << d.error().Text();
  EXPECT_EQ(s.Targets(), (std::vector<std::string>{
                             "POST /p/q",
                             "GET /.well-known/oauth-protected-resource/p/q",
                             "GET /.well-known/oauth-protected-resource",
                             "GET /.well-known/oauth-authorization-server/t1",
                             "GET /t1/.well-known/oauth-authorization-server",
                             "GET /.well-known/openid-configuration/t1",
                             "GET /t1/.well-known/openid-configuration",
                         }));
}

TEST(Discover, RefusesWhatItCannotTrust) {
  struct Case {
    const char* name;
    std::function<void(ScriptedServer&)> change;
    std::string want;  // exact text; {base} stands for the server's base URL
    const core::Error* sentinel;
  };
  const Case cases[] = {
      {"probe answered 200", [](ScriptedServer& s) { s.OnJSON("POST /mcp", 200, "{}"); },
       "server did not ask for authorization (no 401)", &ErrNo401},
      {"probe redirected, not followed",
       [](ScriptedServer& s) {
         s.On("POST /mcp", [&s](const http::Request&) { return Reply{307, "", {{"Location", s.Base() + "/other"}}}; });
       },
       "server did not ask for authorization (no 401)", &ErrNo401},
      {"no metadata anywhere",
       [](ScriptedServer& s) { s.On("POST /mcp", [](const http::Request&) { return unauthorized(""); }); },
       "protected-resource metadata not found: GET {base}/.well-known/oauth-protected-resource: status 404", nullptr},
      {"last document lists no server",
       [](ScriptedServer& s) {
         s.On("POST /mcp", [](const http::Request&) { return unauthorized(""); });
         s.OnJSON("GET /.well-known/oauth-protected-resource", 200, R"({"resource":"x"})");
       },
       "protected-resource metadata not found: <nil>", nullptr},
      {"resource of another server",
       [](ScriptedServer& s) {
         s.OnJSON("GET /prm", 200,
                  Json{{"resource", "https://evil.example/mcp"}, {"authorization_servers", {s.Base()}}}.dump());
       },
       "invalid authorization metadata: resource \"https://evil.example/mcp\" does not match server",
       &ErrInvalidMetadata},
      {"root document naming the server instead of the origin",
       [](ScriptedServer& s) {
         s.On("POST /mcp", [](const http::Request&) { return unauthorized(""); });
         s.OnJSON("GET /.well-known/oauth-protected-resource", 200,
                  Json{{"resource", s.Base() + "/mcp"}, {"authorization_servers", {s.Base()}}}.dump());
       },
       "invalid authorization metadata: resource \"{base}/mcp\" does not match server", &ErrInvalidMetadata},
      {"issuer mismatch",
       [](ScriptedServer& s) {
         Json m = asMeta(s.Base());
         m["issuer"] = "https://other.example";
         s.OnJSON("GET /.well-known/oauth-authorization-server", 200, m.dump());
       },
       "invalid authorization metadata: issuer mismatch", &ErrInvalidMetadata},
      {"plain PKCE only",
       [](ScriptedServer& s) {
         Json m = asMeta(s.Base());
         m["code_challenge_methods_supported"] = {"plain"};
         s.OnJSON("GET /.well-known/oauth-authorization-server", 200, m.dump());
       },
       "authorization server does not support PKCE S256; refusing to connect", &ErrNoPKCE},
      {"no PKCE methods listed",
       [](ScriptedServer& s) {
         Json m = asMeta(s.Base());
         m.erase("code_challenge_methods_supported");
         s.OnJSON("GET /.well-known/oauth-authorization-server", 200, m.dump());
       },
       "authorization server does not support PKCE S256; refusing to connect", &ErrNoPKCE},
      {"plain-http endpoint elsewhere",
       [](ScriptedServer& s) {
         Json m = asMeta(s.Base());
         m["authorization_endpoint"] = "http://auth.example:8080/authorize";
         s.OnJSON("GET /.well-known/oauth-authorization-server", 200, m.dump());
       },
       "invalid authorization metadata: auth.example:8080 must use https", &ErrInvalidMetadata},
      {"token endpoint at a link-local address",
       [](ScriptedServer& s) {
         Json m = asMeta(s.Base());
         m["token_endpoint"] = "https://169.254.169.254/token";
         s.OnJSON("GET /.well-known/oauth-authorization-server", 200, m.dump());
       },
       "mcp http destination is not permitted: address 169.254.169.254", &mcp::ErrDestinationNotPermitted},
      {"authorization server metadata lacks an endpoint",
       [](ScriptedServer& s) {
         Json m = asMeta(s.Base());
         m.erase("token_endpoint");
         for (const char* p : {"GET /.well-known/oauth-authorization-server", "GET /.well-known/openid-configuration"})
           s.OnJSON(p, 200, m.dump());
       },
       "authorization-server metadata not found: <nil>", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer s;
    serveGood(s);
    c.change(s);
    auto d = Discover(bg(), *guarded(), s.Base() + "/mcp");
    ASSERT_FALSE(d.has_value());
    std::string want = c.want;
    if (auto at = want.find("{base}"); at != std::string::npos) want.replace(at, 6, s.Base());
    EXPECT_EQ(d.error().Text(), want);
    if (c.sentinel != nullptr) {
      EXPECT_TRUE(core::Is(d.error(), *c.sentinel));
    }
  }
}

TEST(Discover, ARejectedDocumentLendsNothingToTheNext) {
  ScriptedServer s;
  serveGood(s);
  const std::string base = s.Base();
  // The hinted document names a resource and scopes but no server; the
  // next one names the server only.
  s.OnJSON("GET /prm", 200, Json{{"resource", "https://elsewhere.example/"}, {"scopes_supported", {"admin"}}}.dump());
  s.OnJSON("GET /.well-known/oauth-protected-resource/mcp", 200, Json{{"authorization_servers", {base}}}.dump());
  auto d = Discover(bg(), *guarded(), base + "/mcp");
  ASSERT_TRUE(d.has_value()) << d.error().Text();
  EXPECT_EQ(d->resource.resource, "");
  EXPECT_TRUE(d->resource.scopes_supported.empty());
}

TEST(Discover, UnreachableServerNamesTheURLWithoutItsQuery) {
  uint16_t port = platform::testing::ClosedPort();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
  auto d = Discover(bg(), *guarded(), url + "?code=secret");
  ASSERT_FALSE(d.has_value());
  EXPECT_TRUE(d.error().Text().starts_with("reach " + url + ": ")) << d.error().Text();
  EXPECT_NE(d.error().Text().find("connection refused"), std::string::npos) << d.error().Text();
}

TEST(CheckURL, HttpsOrLoopback) {
  struct Case {
    const char* url;
    const char* want;  // "" passes
  };
  const Case cases[] = {
      {"https://auth.example/x", ""},
      {"http://127.0.0.1:9/x", ""},
      {"http://127.9.9.9/x", ""},
      {"http://[::1]:8/x", ""},
      {"http://localhost:3000/x", ""},
      {"http://LOCALHOST:3000/x", "invalid authorization metadata: LOCALHOST:3000 must use https"},
      {"http://10.0.0.5/x", "invalid authorization metadata: 10.0.0.5 must use https"},
      {"http://[fd00::1]:80/x", "invalid authorization metadata: [fd00::1]:80 must use https"},
      {"ftp://auth.example/x", "mcp http destination is not permitted: scheme \"ftp\""},
      {"https://metadata.google.internal/", "mcp http destination is not permitted: host \"metadata.google.internal\""},
      {"not a url", "invalid authorization metadata: bad url"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = internal::CheckURL(c.url);
    if (*c.want == '\0') {
      EXPECT_TRUE(r.has_value()) << r.error().Text();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), c.want);
    }
  }
}

TEST(Register, AsksForTheAuthMethodTheServerTakes) {
  struct Case {
    std::vector<std::string> listed;
    const char* want;
  };
  const Case cases[] = {
      {{}, "none"},
      {{"client_secret_basic", "none"}, "none"},
      {{"client_secret_basic"}, "client_secret_post"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    ScriptedServer s;
    s.OnJSON("POST /register", 201, R"({"client_id":"abc","redirect_uri":"http://ignored/"})");
    Discovery d = discoveryOf(s);
    d.server.token_endpoint_auth_methods_supported = c.listed;
    auto got = Register(bg(), *guarded(), d, "http://127.0.0.1:7/cb", "Code <Torvex>");
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->client_id, "abc");
    EXPECT_EQ(got->token_endpoint_auth_method, c.want);
    EXPECT_EQ(got->redirect_uri, "http://127.0.0.1:7/cb");
    auto log = s.Log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(
        log[0].body,
        std::string(
            R"({"client_name":"Code \u003cTorvex\u003e","grant_types":["authorization_code","refresh_token"],"redirect_uris":["http://127.0.0.1:7/cb"],"response_types":["code"],"token_endpoint_auth_method":")") +
            c.want + "\"}");
    EXPECT_EQ(log[0].header.Get("Content-Type"), "application/json");
    EXPECT_EQ(log[0].header.Get("Accept"), "application/json");
  }
}

TEST(Register, ReportsRefusals) {
  struct Case {
    int status;
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {400, R"({"error":"invalid_redirect_uri","error_description":"not allowed"})",
       "client registration: invalid_redirect_uri not allowed"},
      {400, R"({"error":"invalid_client_metadata"})", "client registration: invalid_client_metadata "},
      {500, "oops", "client registration: status 500"},
      {400, R"({"error":"x","error_description":")" + std::string(300, 'd') + "\"}",
       "client registration: x " + std::string(200, 'd')},
      {200, R"({"client_secret":"s"})", "client registration: no client_id"},
      {201, "not json", "client registration: no client_id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    ScriptedServer s;
    s.OnJSON("POST /register", c.status, c.body);
    auto got = Register(bg(), *guarded(), discoveryOf(s), "http://127.0.0.1:7/cb", "Code Torvex");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.want);
  }
  ScriptedServer s;
  Discovery d = discoveryOf(s);
  d.server.registration_endpoint.clear();
  auto none = Register(bg(), *guarded(), d, "http://127.0.0.1:7/cb", "Code Torvex");
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(core::Is(none.error(), ErrNoRegistration));
  EXPECT_TRUE(s.Log().empty());
}

TEST(AuthURL, QueryInByteOrderWithTheResource) {
  Discovery d;
  d.serverUrl = "https://mcp.example/v1";
  d.server.authorization_endpoint = "https://auth.example/authorize";
  Client c{"cid", "", "none", "http://127.0.0.1:5/callback"};
  EXPECT_EQ(AuthURL(d, c, "st", "ch", {"read:jira-work", "offline_access"}),
            "https://auth.example/authorize?client_id=cid&code_challenge=ch&code_challenge_method=S256"
            "&redirect_uri=http%3A%2F%2F127.0.0.1%3A5%2Fcallback&resource=https%3A%2F%2Fmcp.example%2Fv1"
            "&response_type=code&scope=read%3Ajira-work+offline_access&state=st");
  d.server.authorization_endpoint = "https://auth.example/authorize?audience=x";
  d.resource.resource = "https://mcp.example/";
  EXPECT_EQ(AuthURL(d, c, "st", "ch", {}),
            "https://auth.example/authorize?audience=x&client_id=cid&code_challenge=ch&code_challenge_method=S256"
            "&redirect_uri=http%3A%2F%2F127.0.0.1%3A5%2Fcallback&resource=https%3A%2F%2Fmcp.example%2F"
            "&response_type=code&state=st");
}

TEST(PKCE, VerifierAndChallengeAreFreshBase64URL) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; i++) {
    auto [verifier, challenge] = PKCE();
    EXPECT_EQ(verifier.size(), 43u);
    EXPECT_EQ(challenge.size(), 43u);
    EXPECT_EQ(verifier.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    EXPECT_NE(verifier, challenge);
    EXPECT_TRUE(seen.insert(verifier).second);
  }
  EXPECT_EQ(RandomString(24).size(), 32u);
}

TEST(Exchange, PostsTheFormAndReadsTheToken) {
  ScriptedServer s;
  s.OnJSON("POST /token", 200,
           R"({"access_token":"at1","refresh_token":"rt1","token_type":"Bearer","scope":"read","expires_in":3600})");
  Client c{"cid", "sec ret", "client_secret_post", "http://127.0.0.1:5/cb"};
  auto before = core::Time::Now();
  auto t = Exchange(bg(), *guarded(), discoveryOf(s), c, "the-code", "the-verifier");
  ASSERT_TRUE(t.has_value()) << t.error().Text();
  EXPECT_EQ(t->access_token, "at1");
  EXPECT_EQ(t->refresh_token, "rt1");
  EXPECT_EQ(t->token_type, "Bearer");
  EXPECT_EQ(t->scope, "read");
  EXPECT_GE(t->expires_at, before.Add(3600s));
  EXPECT_LE(t->expires_at, core::Time::Now().Add(3600s));
  // Expired 60 s before the hour is up, not at an hour and a minute less.
  EXPECT_FALSE(t->Expired(60s));
  EXPECT_FALSE(t->Expired(3540s - 1s));
  EXPECT_TRUE(t->Expired(3600s + 1s));
  auto log = s.Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].body,
            "client_id=cid&client_secret=sec+ret&code=the-code&code_verifier=the-verifier&grant_type=authorization_code"
            "&redirect_uri=http%3A%2F%2F127.0.0.1%3A5%2Fcb&resource=" +
                http::QueryEscape(s.Base() + "/mcp"));
  EXPECT_EQ(log[0].header.Get("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(log[0].header.Get("Accept"), "application/json");
}

// A client registered for HTTP Basic sends its id and secret, each
// form-encoded first, in the Authorization header of every token and
// revocation request, and not in the form.
TEST(Exchange, AClientRegisteredForBasicAuthenticatesInTheHeader) {
  ScriptedServer s;
  s.OnJSON("POST /token", 200, R"({"access_token":"at2","refresh_token":"rt2"})");
  s.OnJSON("POST /revoke", 200, "{}");
  Client c{"c id", "s:\xc3\xa9+", "client_secret_basic", "x"};
  const Discovery d = discoveryOf(s);
  ASSERT_TRUE(Exchange(bg(), *guarded(), d, c, "code", "verifier").has_value());
  ASSERT_TRUE(Refresh(bg(), *guarded(), d, c, Token{"at", "rt", "", "", {}}).has_value());
  ASSERT_TRUE(Revoke(bg(), *guarded(), d, c, Token{"at", "", "", "", {}}).has_value());
  auto log = s.Log();
  ASSERT_EQ(log.size(), 3u);
  for (const auto& req : log) {
    SCOPED_TRACE(req.body);
    // base64 of "c+id:s%3A%C3%A9%2B"
    EXPECT_EQ(req.header.Get("Authorization"), "Basic YytpZDpzJTNBJUMzJUE5JTJC");
    EXPECT_EQ(req.body.find("client_"), std::string::npos);
  }
}

TEST(Exchange, AnswersThatGiveNoUsableToken) {
  struct Case {
    int status;
    const char* body;
    const char* want;
  };
  const Case cases[] = {
      {400, R"({"error":"invalid_grant","error_description":"code used"})", "token request: invalid_grant code used"},
      {401, "", "token request: status 401"},
      {201, R"({"access_token":"a"})", "token request: status 201"},
      {200, R"({"access_token":"a","expires_in":"3600"})", "token request: no access_token in response"},
      {200, R"({"token_type":"Bearer"})", "token request: no access_token in response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    ScriptedServer s;
    s.OnJSON("POST /token", c.status, c.body);
    auto t = Exchange(bg(), *guarded(), discoveryOf(s), Client{"cid", "", "none", "http://127.0.0.1:5/cb"},
                      "secret-code", "secret-verifier");
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().Text(), c.want);
  }
  Discovery closed;
  closed.server.token_endpoint = "http://127.0.0.1:" + std::to_string(platform::testing::ClosedPort()) + "/token";
  auto refused = Exchange(bg(), *guarded(), closed, Client{"cid", "", "none", ""}, "c", "v");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Text().starts_with("token endpoint: ")) << refused.error().Text();
}

TEST(Exchange, WithoutExpiryTheTokenNeverExpires) {
  ScriptedServer s;
  s.OnJSON("POST /token", 200, R"({"access_token":"at","expires_in":0})");
  auto t = Exchange(bg(), *guarded(), discoveryOf(s), Client{"cid", "", "none", "x"}, "c", "v");
  ASSERT_TRUE(t.has_value()) << t.error().Text();
  EXPECT_TRUE(t->expires_at.IsZero());
  EXPECT_FALSE(t->Expired(24h * 365 * 100));
}

TEST(Refresh, KeepsTheOldRefreshTokenWhenNoneComesBack) {
  ScriptedServer s;
  s.OnJSON("POST /token", 200, R"({"access_token":"at2","expires_in":60})");
  Token old{"at1", "rt1", "Bearer", "", core::Time::Now()};
  auto t = Refresh(bg(), *guarded(), discoveryOf(s), Client{"cid", "", "none", "x"}, old);
  ASSERT_TRUE(t.has_value()) << t.error().Text();
  EXPECT_EQ(t->access_token, "at2");
  EXPECT_EQ(t->refresh_token, "rt1");
  ASSERT_EQ(s.Log().size(), 1u);
  EXPECT_EQ(s.Log()[0].body, "client_id=cid&grant_type=refresh_token&refresh_token=rt1&resource=" +
                                 http::QueryEscape(s.Base() + "/mcp"));

  auto none = Refresh(bg(), *guarded(), discoveryOf(s), Client{"cid", "", "none", "x"}, Token{"at1", "", "", "", {}});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "no refresh token; reconnect");
  EXPECT_EQ(s.Log().size(), 1u);
}

TEST(Revoke, SendsBothAndKeepsTheFirstFailure) {
  ScriptedServer s;
  s.On("POST /revoke", [](const http::Request& r) {
    return Reply{r.body.find("token_type_hint=refresh_token") != std::string::npos ? 400 : 200, "{}", {}};
  });
  Client c{"cid", "sec", "client_secret_post", "x"};
  auto r = Revoke(bg(), *guarded(), discoveryOf(s), c, Token{"at", "rt", "", "", {}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "revocation: status 400");
  auto log = s.Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].body, "client_id=cid&client_secret=sec&token=rt&token_type_hint=refresh_token");
  EXPECT_EQ(log[1].body, "client_id=cid&client_secret=sec&token=at&token_type_hint=access_token");
  EXPECT_EQ(log[1].header.Get("Content-Type"), "application/x-www-form-urlencoded");

  ScriptedServer quiet;
  EXPECT_TRUE(Revoke(bg(), *guarded(), discoveryOf(quiet), c, Token{}).has_value());
  EXPECT_TRUE(quiet.Log().empty());

  Discovery noEndpoint = discoveryOf(quiet);
  noEndpoint.server.revocation_endpoint.clear();
  auto missing = Revoke(bg(), *guarded(), noEndpoint, c, Token{"at", "", "", "", {}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(core::Is(missing.error(), ErrNoRevocation));
}

}  // namespace
}  // namespace mcpauth
