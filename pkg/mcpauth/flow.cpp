// Registration, the authorization request with PKCE, the token grants and
// revocation.

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "pkg/core/crypto.h"
#include "pkg/core/log.h"
#include "pkg/mcpauth/internal/fetch.h"
#include "pkg/mcpauth/internal/seal.h"
#include "pkg/mcpauth/oauth.h"

namespace mcpauth {

namespace {

namespace http = platform::http;
using internal::CheckURL;

// 1 MiB, the limit for token and registration answers.
constexpr size_t kAnswerLimit = 1u << 20;
// Bytes of a refused answer that are parsed. An error object cut off at this length does not
// parse, and the message falls back to the status.
constexpr size_t kErrorLimit = 8192;
// Counted in bytes of the description, which is text chosen by the server.
constexpr size_t kDescriptionShown = 200;

// The resource indicator of every authorization and token request.
std::string resourceOf(const Discovery& d) { return d.resource.resource.empty() ? d.serverUrl : d.resource.resource; }

struct OAuthErrorBody {
  std::string error;
  std::string error_description;
};
// The unnamed pointer only selects the overload for this type and is not read.
constexpr auto JsonFields(const OAuthErrorBody*) {
  using core::json::Field;
  return std::make_tuple(Field("error", &OAuthErrorBody::error),
                         Field("error_description", &OAuthErrorBody::error_description));
}

// oauthError is the text of a refused request: the server's error code and
// the start of its description, else the status.
core::Error oauthError(std::string_view prefix, const internal::Answer& a) {
  std::string_view body = std::string_view(a.body).substr(0, kErrorLimit);
  auto e = core::json::Unmarshal<OAuthErrorBody>(body);
  // With the prefix "token request", error invalid_grant and description expired give "token
  // request: invalid_grant expired". A body that is not such JSON gives, for a 502, "token
  // request: status 502".
  if (e && !e->error.empty()) {
    return core::Errorf("{}: {} {}", prefix, e->error,
                        std::string_view(e->error_description).substr(0, kDescriptionShown));
  }
  return core::Errorf("{}: status {}", prefix, a.status);
}

// clientPost is a form post that authenticates the client: with HTTP Basic
// when its registration named client_secret_basic (id and secret each
// form-encoded before they are joined and encoded, and then not in the
// form: one request uses one method), else with the id and any secret as
// form fields.
http::ClientRequest clientPost(const std::string& url, http::Values form, const Client& c) {
  // The form arrives by value, so the credentials added below do not reach the caller's copy.
  http::ClientRequest req;
  req.method = "POST";
  req.url = url;
  req.header.Set("Content-Type", "application/x-www-form-urlencoded");
  // Basic needs a secret as well as the registered method. A client without one takes the other
  // branch and sends its id alone.
  if (c.token_endpoint_auth_method == "client_secret_basic" && !c.client_secret.empty()) {
    // Encoding each part first keeps a colon inside the id from being taken for the separator: a:b
    // is sent as a%3Ab.
    req.header.Set("Authorization", "Basic " + internal::Base64(http::QueryEscape(c.client_id) + ":" +
                                                                http::QueryEscape(c.client_secret)));
  } else {
    form["client_id"] = {c.client_id};
    if (!c.client_secret.empty()) form["client_secret"] = {c.client_secret};
  }
  req.body = http::EncodeQuery(form);
  return req;
}

// The token endpoint's answer as sent. expires_in is a lifetime in seconds counted from the
// answer, and 0 also covers an answer that omits it.
struct TokenAnswer {
  std::string access_token;
  std::string refresh_token;
  std::string token_type;
  std::string scope;
  int64_t expires_in = 0;
};
constexpr auto JsonFields(const TokenAnswer*) {
  using core::json::Field;
  using T = TokenAnswer;
  return std::make_tuple(Field("access_token", &T::access_token), Field("refresh_token", &T::refresh_token),
                         Field("token_type", &T::token_type), Field("scope", &T::scope),
                         Field("expires_in", &T::expires_in));
}

// The shared end of Exchange and Refresh: they supply the grant's own fields, and this adds the
// client's credentials, sends the form and turns the answer into a Token.
core::Result<Token> tokenRequest(const core::Context& ctx, const HTTPClient& client, const Discovery& d,
                                 const Client& c, http::Values form) {
  // The token endpoint was checked at discovery; the client's connect-time
  // address check still applies.
  auto req = clientPost(d.server.token_endpoint, std::move(form), c);
  req.header.Set("Accept", "application/json");
  auto a = internal::Exchange(ctx, client, req, kAnswerLimit);
  if (!a) return core::Fail(core::WithPrefix(a.error(), "token endpoint"));
  if (a->status != 200) return core::Fail(oauthError("token request", *a));
  auto got = core::json::Unmarshal<TokenAnswer>(a->body);
  // Unreadable JSON and a missing token give the same message, which does not quote the body
  // because it may contain tokens.
  if (!got || got->access_token.empty()) return core::Failf("token request: no access_token in response");
  Token t;
  t.access_token = std::move(got->access_token);
  t.refresh_token = std::move(got->refresh_token);
  t.token_type = std::move(got->token_type);
  t.scope = std::move(got->scope);
  // The lifetime becomes a point in time, so 3600 means one hour from now. Zero or a negative
  // value leaves expires_at at its default.
  if (got->expires_in > 0) t.expires_at = core::Time::Now().Add(std::chrono::seconds(got->expires_in));
  return t;
}

}  // namespace

// The skew makes a token count as expired early: with expiry at 12:00:00 and a skew of 60 s, this
// turns true just after 11:59:00. A token with no known expiry is not reported as expired.
bool Token::Expired(std::chrono::nanoseconds skew) const {
  if (expires_at.IsZero()) return false;
  return core::Time::Now().Add(skew) > expires_at;
}

// n counts random bytes, not characters. 32 bytes carry 256 bits and need at least 43 Base64
// characters, the shortest verifier PKCE allows.
std::string RandomString(size_t n) {
  auto bytes = core::RandomBytes(n);
  if (!bytes) {
    // Without secure random numbers no state or verifier can be made safely.
    core::Log("[mcp] the system's secure random source failed");
    // The return type has no room for an error, so the process stops before a guessable value can
    // be used.
    std::abort();
  }
  return internal::Base64URL(*bytes);
}

// The challenge hashes the verifier's text, not the random bytes behind it, because the server
// repeats the hash on the text it receives. The challenge goes out through AuthURL, and the
// verifier must be kept until Exchange.
std::pair<std::string, std::string> PKCE() {
  std::string verifier = RandomString(32);
  std::string challenge = internal::Base64URL(core::SHA256(verifier));
  return {std::move(verifier), std::move(challenge)};
}

core::Result<Client> Register(const core::Context& ctx, const HTTPClient& client, const Discovery& d,
                              std::string_view redirectURI, std::string_view clientName) {
  const std::string& endpoint = d.server.registration_endpoint;
  if (endpoint.empty()) return core::Fail(ErrNoRegistration);
  TRY(CheckURL(endpoint));
  const auto& methods = d.server.token_endpoint_auth_methods_supported;
  // An empty list or one that offers none registers a public client without a secret. Otherwise a
  // secret sent in the form is requested.
  const std::string method = methods.empty() || std::find(methods.begin(), methods.end(), "none") != methods.end()
                                 ? "none"
                                 : "client_secret_post";
  core::json::Json body = core::json::Json::object();
  body["client_name"] = std::string(clientName);
  body["grant_types"] = {"authorization_code", "refresh_token"};
  body["redirect_uris"] = {std::string(redirectURI)};
  body["response_types"] = {"code"};
  body["token_endpoint_auth_method"] = method;

  http::ClientRequest req;
  req.method = "POST";
  req.url = endpoint;
  req.header.Set("Content-Type", "application/json");
  req.header.Set("Accept", "application/json");
  req.body = core::json::ToWire(body);
  auto a = TRY(internal::Exchange(ctx, client, req, kAnswerLimit));
  // 201 is the usual answer to a registration, and 200 is accepted as well.
  if (a.status != 200 && a.status != 201) return core::Fail(oauthError("client registration", a));
  auto c = core::json::Unmarshal<Client>(a.body);
  if (!c || c->client_id.empty()) return core::Failf("client registration: no client_id");
  // The server may assign another method than the one requested, and its choice stands. clientPost
  // reads this field for each later request.
  if (c->token_endpoint_auth_method.empty()) c->token_endpoint_auth_method = method;
  // Set to the URI that was sent, whatever the answer held, since AuthURL and Exchange both take
  // it from here and the server compares the two.
  c->redirect_uri = std::string(redirectURI);
  return std::move(*c);
}

std::string AuthURL(const Discovery& d, const Client& c, std::string_view state, std::string_view challenge,
                    const std::vector<std::string>& scopes) {
  http::Values q{
      {"client_id", {c.client_id}},        {"code_challenge", {std::string(challenge)}},
      {"code_challenge_method", {"S256"}}, {"redirect_uri", {c.redirect_uri}},
      {"resource", {resourceOf(d)}},       {"response_type", {"code"}},
      {"state", {std::string(state)}},
  };
  // With no scopes the parameter is left out entirely, which leaves the choice to the server.
  if (!scopes.empty()) {
    std::string joined;
    // Scopes form one space-separated value: read and write become "read write".
    for (const auto& s : scopes) joined += (joined.empty() ? "" : " ") + s;
    q["scope"] = {joined};
  }
  const std::string& endpoint = d.server.authorization_endpoint;
  // The endpoint may already carry a query, which is kept by continuing it with "&".
  return endpoint + (endpoint.find('?') == std::string::npos ? "?" : "&") + http::EncodeQuery(q);
}

// Trades the code for tokens. The redirect URI and resource repeat those of the authorization
// request, and the verifier must be the one whose challenge was sent there. internal::Exchange, by
// contrast, only carries out a single HTTP request.
core::Result<Token> Exchange(const core::Context& ctx, const HTTPClient& client, const Discovery& d, const Client& c,
                             std::string_view code, std::string_view verifier) {
  http::Values form{
      {"grant_type", {"authorization_code"}},     {"code", {std::string(code)}}, {"redirect_uri", {c.redirect_uri}},
      {"code_verifier", {std::string(verifier)}}, {"resource", {resourceOf(d)}},
  };
  return tokenRequest(ctx, client, d, c, std::move(form));
}

core::Result<Token> Refresh(const core::Context& ctx, const HTTPClient& client, const Discovery& d, const Client& c,
                            const Token& t) {
  // Fails before anything is sent, as only a new authorization can help.
  if (t.refresh_token.empty()) return core::Failf("no refresh token; reconnect");
  http::Values form{
      {"grant_type", {"refresh_token"}},
      {"refresh_token", {t.refresh_token}},
      {"resource", {resourceOf(d)}},
  };
  Token fresh = TRY(tokenRequest(ctx, client, d, c, std::move(form)));
  // A server that does not rotate refresh tokens may omit it from the answer. Without this line
  // the next refresh would have nothing to send.
  if (fresh.refresh_token.empty()) fresh.refresh_token = t.refresh_token;
  return fresh;
}

// Tries both tokens even when the first attempt fails, and then returns the earliest error, so a
// failure does not mean that nothing was revoked.
core::Result<void> Revoke(const core::Context& ctx, const HTTPClient& client, const Discovery& d, const Client& c,
                          const Token& t) {
  const std::string& endpoint = d.server.revocation_endpoint;
  if (endpoint.empty()) return core::Fail(ErrNoRevocation);
  TRY(CheckURL(endpoint));
  std::optional<core::Error> first;
  // The refresh token goes first, so its error is the one returned if both fail. The pointers
  // refer into t, which outlives the loop.
  const std::pair<const std::string*, const char*> tokens[] = {{&t.refresh_token, "refresh_token"},
                                                               {&t.access_token, "access_token"}};
  for (const auto& [value, hint] : tokens) {
    // With both tokens empty no request is made and the call succeeds.
    if (value->empty()) continue;
    http::Values form{{"token", {*value}}, {"token_type_hint", {hint}}};
    // The answer's body is not read.
    auto a = internal::Exchange(ctx, client, clientPost(endpoint, std::move(form), c), 0);
    if (!a) {
      if (!first) first = a.error();
    } else if (a->status != 200 && !first) {
      first = core::Errorf("revocation: status {}", a->status);
    }
  }
  if (first) return core::Fail(*first);
  return {};
}

}  // namespace mcpauth
