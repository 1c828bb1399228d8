// The OAuth client and its token source against real peers, started by
// peers.mjs: the MCP SDK's authorization router with its bearer middleware,
// and oidc-provider. Their MCP URLs come in OAUTHPEER_SDK_MCP and
// OAUTHPEER_OIDC_MCP.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "pkg/core/testing/temp_dir.h"
#include "pkg/mcp/client.h"
#include "pkg/mcp/http_transport.h"
#include "pkg/mcp/url_guard.h"
#include "pkg/mcpauth/oauth.h"
#include "pkg/mcpauth/store.h"

namespace {

namespace http = platform::http;
using namespace std::chrono_literals;

std::string origin(const std::string& url) {
  auto u = http::ParseURL(url);
  return u ? u->scheme + "://" + u->host + (u->port.empty() ? "" : ":" + u->port) : "";
}

std::string queryValue(const std::string& url, std::string_view key) {
  size_t q = url.find('?');
  if (q == std::string::npos) return "";
  auto [values, err] = http::ParseQuery(url.substr(q + 1));
  return http::FirstValue(values, key);
}

// browse is the operator's browser: it opens the authorization URL and
// follows the redirects, keeping cookies, until one leads to the redirect
// URI, which it returns instead of loading.
std::string browse(std::string url, const std::string& redirectURI) {
  http::Client browser;
  std::map<std::string, std::string> jar;
  for (int hop = 0; hop < 10; hop++) {
    http::ClientRequest req;
    req.url = url;
    std::string cookies;
    for (const auto& [name, value] : jar) cookies += (cookies.empty() ? "" : "; ") + name + "=" + value;
    if (!cookies.empty()) req.header.Set("Cookie", cookies);
    auto res = browser.Do(core::Context::Background(), req);
    if (!res) {
      ADD_FAILURE() << res.error().Text();
      return "";
    }
    for (const auto& line : res->header.Values("Set-Cookie")) {
      std::string pair = line.substr(0, line.find(';'));
      size_t eq = pair.find('=');
      if (eq == std::string::npos) continue;
      std::string name = pair.substr(0, eq);
      std::string value = pair.substr(eq + 1);
      if (value.empty()) {
        jar.erase(name);
      } else {
        jar[name] = value;
      }
    }
    std::string location = res->header.Get("Location");
    if (res->status < 300 || res->status > 399 || location.empty()) {
      ADD_FAILURE() << "the sign-in stopped at " << res->status << ": " << res->body.substr(0, 500);
      return "";
    }
    if (location.starts_with("/")) location = origin(url) + location;
    if (location.starts_with(redirectURI)) return location;
    url = location;
  }
  ADD_FAILURE() << "too many redirects";
  return "";
}

struct Peer {
  const char* name;
  const char* env;
  bool rootMetadata;       // its metadata only at the origin's root, naming the origin; no hint in the 401
  const char* authMethod;  // what its registration answer names
};

class OAuthPeer : public ::testing::TestWithParam<Peer> {
 protected:
  void SetUp() override {
    const char* url = std::getenv(GetParam().env);
    if (url == nullptr || *url == '\0') GTEST_FAIL() << GetParam().env << " is not set; run through peers.mjs";
    mcpURL_ = url;
  }

  // initialize opens an MCP session through transport and lists its tools.
  core::Result<std::vector<mcp::Tool>> initialize(std::unique_ptr<mcp::Transport> transport) {
    mcp::Client client(std::move(transport), "jira");
    client.RequestProtocolVersion("2025-06-18");
    TRY(client.Initialize(ctx_));
    return client.ListTools(ctx_);
  }

  core::Context ctx_ = core::Context::Background();
  std::string mcpURL_;
  core::testing::TempDir tmp_{"oauthpeer"};
  std::string root_ = tmp_.path();
};

TEST_P(OAuthPeer, ConnectsRefreshesAndRevokes) {
  auto guarded = mcp::SafeHTTPClient(20s);

  // Without a token the server answers 401 with the way to its metadata.
  auto bare = initialize(mcp::NewHTTPTransport(mcpURL_, mcp::SafeHTTPClient(30s)));
  ASSERT_FALSE(bare.has_value());
  auto unauthorized = mcp::AsUnauthorized(bare.error());
  ASSERT_TRUE(unauthorized.has_value()) << bare.error().Text();
  const std::string hint = "resource_metadata=\"" + origin(mcpURL_) + "/.well-known/oauth-protected-resource/mcp\"";
  EXPECT_EQ(unauthorized->WWWAuthenticate.find(hint) != std::string::npos, !GetParam().rootMetadata)
      << unauthorized->WWWAuthenticate;
  EXPECT_EQ(bare.error().Text(), "initialize handshake failed: mcp server requires authorization (401)");

  // The root document stands for the origin, and names it as its resource.
  auto d = mcpauth::Discover(ctx_, *guarded, mcpURL_);
  ASSERT_TRUE(d.has_value()) << d.error().Text();
  EXPECT_EQ(d->resource.resource, GetParam().rootMetadata ? origin(mcpURL_) : mcpURL_);
  EXPECT_EQ(d->resource.scopes_supported, std::vector<std::string>{"mcp:tools"});
  EXPECT_FALSE(d->server.revocation_endpoint.empty());

  const std::string redirectURI = "http://127.0.0.1:9/oauth/jira/callback";
  auto client = mcpauth::Register(ctx_, *guarded, *d, redirectURI, "Code Torvex");
  ASSERT_TRUE(client.has_value()) << client.error().Text();
  EXPECT_FALSE(client->client_id.empty());
  EXPECT_EQ(client->redirect_uri, redirectURI);
  // From here on every token and revocation request authenticates the way
  // the registration answer named; the server refuses any other.
  EXPECT_EQ(client->token_endpoint_auth_method, GetParam().authMethod);

  // First sign-in: its code is tried with a verifier that does not match.
  const std::string challenge = mcpauth::PKCE().second;
  const std::string state = mcpauth::RandomString(24);
  std::string callback =
      browse(mcpauth::AuthURL(*d, *client, state, challenge, d->resource.scopes_supported), redirectURI);
  ASSERT_FALSE(callback.empty());
  EXPECT_EQ(queryValue(callback, "state"), state);
  const std::string code = queryValue(callback, "code");
  ASSERT_FALSE(code.empty()) << callback;

  // A wrong verifier is refused: the server checks PKCE.
  auto wrong = mcpauth::Exchange(ctx_, *guarded, *d, *client, code, mcpauth::PKCE().first);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_TRUE(wrong.error().Text().starts_with("token request: invalid_grant")) << wrong.error().Text();
  // The code was spent by the refused try on some servers; sign in again.
  auto [verifier, challenge2] = mcpauth::PKCE();
  callback = browse(mcpauth::AuthURL(*d, *client, state, challenge2, d->resource.scopes_supported), redirectURI);
  auto token = mcpauth::Exchange(ctx_, *guarded, *d, *client, queryValue(callback, "code"), verifier);
  ASSERT_TRUE(token.has_value()) << token.error().Text();
  EXPECT_FALSE(token->access_token.empty());
  EXPECT_FALSE(token->refresh_token.empty());
  EXPECT_FALSE(token->expires_at.IsZero());

  mcpauth::Store store(root_ + "/connections", root_ + "/seal.key");
  mcpauth::Record rec;
  rec.app = "jira";
  rec.discovery = *d;
  rec.client = *client;
  rec.token = *token;
  rec.connectedAt = core::Time::Now();
  ASSERT_TRUE(store.Save("bot_torvex_ide", rec).has_value());
  auto source = std::make_shared<mcpauth::Source>(store, "bot_torvex_ide", "jira", guarded);

  auto tools = initialize(mcp::NewAuthHTTPTransport(mcpURL_, mcp::SafeHTTPClient(30s), source));
  ASSERT_TRUE(tools.has_value()) << tools.error().Text();
  ASSERT_EQ(tools->size(), 1u);
  EXPECT_EQ((*tools)[0].name, "whoami");

  auto refreshed = mcpauth::Refresh(ctx_, *guarded, *d, *client, *token);
  ASSERT_TRUE(refreshed.has_value()) << refreshed.error().Text();
  EXPECT_NE(refreshed->access_token, token->access_token);
  EXPECT_FALSE(refreshed->refresh_token.empty());

  // The token source refreshes a token about to expire and saves it.
  ASSERT_TRUE(store
                  .Update("bot_torvex_ide", "jira",
                          [&](mcpauth::Record& r) -> core::Result<void> {
                            r.token = *refreshed;
                            r.token->expires_at = core::Time::Now().Add(30s);
                            return {};
                          })
                  .has_value());
  auto viaSource = initialize(mcp::NewAuthHTTPTransport(mcpURL_, mcp::SafeHTTPClient(30s), source));
  ASSERT_TRUE(viaSource.has_value()) << viaSource.error().Text();
  auto stored = store.Load("bot_torvex_ide", "jira");
  ASSERT_TRUE(stored.has_value()) << stored.error().Text();
  EXPECT_NE(stored->token->access_token, refreshed->access_token);
  EXPECT_FALSE(stored->token->Expired(60s));

  auto revoked = mcpauth::Revoke(ctx_, *guarded, *d, *client, *stored->token);
  ASSERT_TRUE(revoked.has_value()) << revoked.error().Text();
  auto after = initialize(mcp::NewAuthHTTPTransport(mcpURL_, mcp::SafeHTTPClient(30s), source));
  ASSERT_FALSE(after.has_value());
  EXPECT_TRUE(mcp::AsUnauthorized(after.error()).has_value()) << after.error().Text();
  auto dead = mcpauth::Refresh(ctx_, *guarded, *d, *client, *stored->token);
  ASSERT_FALSE(dead.has_value());
  EXPECT_TRUE(dead.error().Text().starts_with("token request: invalid_grant")) << dead.error().Text();
}

INSTANTIATE_TEST_SUITE_P(Peers, OAuthPeer,
                         ::testing::Values(Peer{"sdk", "OAUTHPEER_SDK_MCP", false, "none"},
                                           Peer{"oidc", "OAUTHPEER_OIDC_MCP", false, "none"},
                                           Peer{"oidc_root", "OAUTHPEER_OIDC_ROOT_MCP", true, "client_secret_basic"}),
                         [](const ::testing::TestParamInfo<Peer>& p) { return std::string(p.param.name); });

}  // namespace
