#pragma once
// The OAuth client of remote MCP servers: find a server's authorization
// server (protected-resource metadata, then authorization-server metadata
// with the OpenID Connect locations as fall-backs), register the program
// dynamically, build the authorization URL with PKCE (S256) and a resource
// indicator, exchange the code, refresh and revoke tokens.
//
// Stateless: every function is safe to call from any thread at once. Those
// that talk to a server take the caller's ctx (it ends every wait) and an
// HTTP client, as a rule mcp::SafeHTTPClient (no proxy, no redirect
// followed, every address checked at connect). Nothing is retried.
//
// Secrets (access and refresh tokens, the client secret, codes and
// verifiers) never appear in an error text and are never logged. URLs in
// error texts have their query removed.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/core/json.h"
#include "pkg/core/result.h"
#include "pkg/core/time.h"
#include "pkg/platform/http_client.h"

namespace mcpauth {

// Sentinels; callers test them with core::Is, through any wrapping.
inline const core::Error ErrInvalidMetadata = core::NewSentinel("invalid authorization metadata");
inline const core::Error ErrNo401 = core::NewSentinel("server did not ask for authorization (no 401)");
inline const core::Error ErrNoPKCE =
    core::NewSentinel("authorization server does not support PKCE S256; refusing to connect");
inline const core::Error ErrNoRegistration =
    core::NewSentinel("authorization server offers no dynamic client registration");
inline const core::Error ErrNoRevocation = core::NewSentinel("authorization server has no revocation endpoint");

// The records below are kept inside a connection record (store.h); their
// JSON keys, in field order, are also the file format.

struct ProtectedResource {
  std::string resource;
  std::vector<std::string> authorization_servers;
  std::vector<std::string> scopes_supported;  // omitted when empty
  std::string resource_name;                  // omitted when empty; kept, not used
};

struct ServerMeta {
  std::string issuer;
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::string registration_endpoint;                               // omitted when empty
  std::string revocation_endpoint;                                 // omitted when empty
  std::vector<std::string> code_challenge_methods_supported;       // omitted when empty
  std::vector<std::string> token_endpoint_auth_methods_supported;  // omitted when empty
  bool client_id_metadata_document_supported = false;              // omitted when false; kept, not used
};

// Discovery is what Discover accepted.
struct Discovery {
  std::string serverUrl;  // the MCP server URL exactly as passed to Discover
  ProtectedResource resource;
  ServerMeta server;
};

// Client is the registration result.
struct Client {
  std::string client_id;
  std::string client_secret;               // a secret; omitted when empty
  std::string token_endpoint_auth_method;  // "none" or "client_secret_post", or the server's; omitted when empty
  std::string redirect_uri;                // the one the program registered
};

struct Token {
  std::string access_token;   // a secret
  std::string refresh_token;  // a secret; omitted when empty
  std::string token_type;     // omitted when empty
  std::string scope;          // omitted when empty
  // Always written; the zero time means the expiry is unknown.
  core::Time expires_at;

  // Expired is false for an unknown expiry; otherwise true when now + skew
  // is after expires_at.
  bool Expired(std::chrono::nanoseconds skew) const;
};

constexpr auto JsonFields(const ProtectedResource*) {
  using core::json::Field;
  using core::json::OmitEmpty;
  using R = ProtectedResource;
  return std::make_tuple(Field("resource", &R::resource), Field("authorization_servers", &R::authorization_servers),
                         OmitEmpty("scopes_supported", &R::scopes_supported),
                         OmitEmpty("resource_name", &R::resource_name));
}
constexpr auto JsonFields(const ServerMeta*) {
  using core::json::Field;
  using core::json::OmitEmpty;
  using S = ServerMeta;
  return std::make_tuple(Field("issuer", &S::issuer), Field("authorization_endpoint", &S::authorization_endpoint),
                         Field("token_endpoint", &S::token_endpoint),
                         OmitEmpty("registration_endpoint", &S::registration_endpoint),
                         OmitEmpty("revocation_endpoint", &S::revocation_endpoint),
                         OmitEmpty("code_challenge_methods_supported", &S::code_challenge_methods_supported),
                         OmitEmpty("token_endpoint_auth_methods_supported", &S::token_endpoint_auth_methods_supported),
                         OmitEmpty("client_id_metadata_document_supported", &S::client_id_metadata_document_supported));
}
constexpr auto JsonFields(const Discovery*) {
  using core::json::Field;
  return std::make_tuple(Field("serverUrl", &Discovery::serverUrl), Field("resource", &Discovery::resource),
                         Field("server", &Discovery::server));
}
constexpr auto JsonFields(const Client*) {
  using core::json::Field;
  using core::json::OmitEmpty;
  return std::make_tuple(Field("client_id", &Client::client_id), OmitEmpty("client_secret", &Client::client_secret),
                         OmitEmpty("token_endpoint_auth_method", &Client::token_endpoint_auth_method),
                         Field("redirect_uri", &Client::redirect_uri));
}
constexpr auto JsonFields(const Token*) {
  using core::json::Field;
  using core::json::OmitEmpty;
  return std::make_tuple(Field("access_token", &Token::access_token), OmitEmpty("refresh_token", &Token::refresh_token),
                         OmitEmpty("token_type", &Token::token_type), OmitEmpty("scope", &Token::scope),
                         Field("expires_at", &Token::expires_at));
}

using HTTPClient = platform::http::Client;

// Discover probes serverURL with an unauthorised initialize, which must be
// answered 401, then reads the protected-resource metadata (the
// WWW-Authenticate hint first, then the well-known locations) and the
// authorization server's metadata. Every URL fetched passes the OAuth URL
// check: it must parse with a host ("invalid authorization metadata: bad
// url"), pass mcp::ValidateMCPURL (its error unchanged), and be https
// unless its host is a loopback address or exactly "localhost"
// ("invalid authorization metadata: <host:port> must use https").
// The accepted document's resource, when set, must name the identifier its
// location stands for: serverURL for the hint and the path-based location,
// the server's origin for the root location.
// Errors besides those: "reach <url>: %w"; ErrNo401; "protected-resource
// metadata not found: %v"; "invalid authorization metadata: resource %q
// does not match server"; bare ErrInvalidMetadata for an authorization
// server URL that does not parse; "authorization-server metadata not
// found: %v"; "invalid authorization metadata: issuer mismatch"; ErrNoPKCE.
core::Result<Discovery> Discover(const core::Context& ctx, const HTTPClient& http, std::string_view serverURL);

// Register registers the program with the authorization server: auth
// method "none" when the server lists none or lists "none", else
// "client_secret_post". The returned client's redirect_uri is the one
// passed in. Errors: ErrNoRegistration; the URL check's; the send failure
// unchanged; "client registration: <error> <description>" or
// "client registration: status %d"; "client registration: no client_id".
core::Result<Client> Register(const core::Context& ctx, const HTTPClient& http, const Discovery& d,
                              std::string_view redirectURI, std::string_view clientName);

// RandomString returns n secure random bytes as unpadded base64url text
// (24 bytes: 32 characters). It aborts the process if the system's random
// source fails, which it does not.
std::string RandomString(size_t n);

// PKCE returns a fresh verifier (43 characters) and its S256 challenge.
std::pair<std::string, std::string> PKCE();

// AuthURL is the authorization endpoint with the request's query (keys in
// byte order; the resource indicator is the accepted resource, else the
// server URL; scope only when scopes is not empty).
std::string AuthURL(const Discovery& d, const Client& c, std::string_view state, std::string_view challenge,
                    const std::vector<std::string>& scopes);

// The token and revocation requests authenticate the client with HTTP
// Basic when its token_endpoint_auth_method is "client_secret_basic" and it
// has a secret; otherwise client_id (and client_secret, when there is one)
// go in the form.
//
// Exchange trades an authorization code for tokens. Errors: "token
// endpoint: %w" for a send failure; "token request: <error> <description>"
// or "token request: status %d" for a status other than 200; "token
// request: no access_token in response".
core::Result<Token> Exchange(const core::Context& ctx, const HTTPClient& http, const Discovery& d, const Client& c,
                             std::string_view code, std::string_view verifier);

// Refresh trades the refresh token for a new token, which keeps the old
// refresh token when the answer has none. Errors: "no refresh token;
// reconnect" (nothing is sent), then those of Exchange.
core::Result<Token> Refresh(const core::Context& ctx, const HTTPClient& http, const Discovery& d, const Client& c,
                            const Token& t);

// Revoke revokes the refresh token, then the access token (each when set),
// the second whatever happened to the first, and returns the first
// failure: ErrNoRevocation, the URL check's, a send failure unchanged, or
// "revocation: status %d". A token with neither sends nothing.
core::Result<void> Revoke(const core::Context& ctx, const HTTPClient& http, const Discovery& d, const Client& c,
                          const Token& t);

}  // namespace mcpauth
