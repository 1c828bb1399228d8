// Discover: the probe, the protected-resource metadata and the
// authorization server's metadata.

#include <algorithm>
#include <optional>

#include <re2/re2.h>

#include "pkg/core/gotext.h"
#include "pkg/mcpauth/internal/fetch.h"
#include "pkg/mcpauth/oauth.h"

namespace mcpauth {

namespace {

namespace http = platform::http;
using internal::CheckURL;
using internal::TrimSlash;
using internal::WithoutQuery;

// 1 MiB, the limit handed to Exchange for each metadata document.
constexpr size_t kMetadataLimit = 1u << 20;
// 64 KiB, the limit for the probe's answer. Discover uses only its status and headers, so the body
// is not parsed.
constexpr size_t kProbeDrain = 64u << 10;

// The probe is the initialize a client without a token would send; the
// server's 401 to it carries the hint to its metadata.
constexpr std::string_view kProbeBody =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"code-torvex","version":"1"}}})";

// fetchMetadata reads one candidate document into a fresh record of type T.
template <class T>
core::Result<T> fetchMetadata(const core::Context& ctx, const HTTPClient& client, const std::string& url) {
  // The location may come from a response header or from a fetched document, so it is checked
  // here, before the request, for each candidate.
  TRY(CheckURL(url));
  http::ClientRequest req;
  req.method = "GET";
  req.url = url;
  req.header.Set("Accept", "application/json");
  auto a = TRY(internal::Exchange(ctx, client, req, kMetadataLimit));
  // Only 200 counts as a document. The query is left out of the message.
  if (a.status != 200) return core::Failf("GET {}: status {}", WithoutQuery(url), a.status);
  return core::json::Unmarshal<T>(a.body);
}

// "<nil>" shows up when the last candidate was fetched and parsed but lacked the fields its caller
// needs, because the loops clear the error after a successful read.
std::string nilOr(const std::optional<core::Error>& e) { return e ? e->Text() : "<nil>"; }

// Yields the quoted value of the first resource_metadata parameter. With no match the hint stays
// empty, and findResource then starts from the well-known locations.
std::string resourceHint(const http::Headers& header) {
  static const RE2 kHint(R"re(resource_metadata="([^"]+)")re");
  std::string hint;
  RE2::PartialMatch(header.Get("WWW-Authenticate"), kHint, &hint);
  return hint;
}

// An accepted protected-resource document and the resource identifier its
// location was derived from, which its `resource` must name: the server
// URL for the hint and the path-based location, the origin for the root.
struct AcceptedResource {
  ProtectedResource doc;
  std::string identifier;
};

// Tries the hint, then the location with the server's path, then the root. For the path /mcp the
// second ends in /.well-known/oauth-protected-resource/mcp. The first document that lists an
// authorization server wins.
core::Result<AcceptedResource> findResource(const core::Context& ctx, const HTTPClient& client,
                                            const std::string& serverURL, const http::URL& server,
                                            const std::string& hint) {
  std::vector<std::pair<std::string, std::string>> candidates;  // location, identifier
  if (!hint.empty()) candidates.emplace_back(hint, serverURL);
  const std::string origin = internal::Origin(server);
  const std::string path(TrimSlash(server.path));
  if (!path.empty()) candidates.emplace_back(origin + "/.well-known/oauth-protected-resource" + path, serverURL);
  candidates.emplace_back(origin + "/.well-known/oauth-protected-resource", origin);

  std::optional<core::Error> last;
  for (const auto& [url, identifier] : candidates) {
    // A fresh record each time: a document that was turned down lends
    // nothing (its resource or scopes) to the next one.
    auto pr = fetchMetadata<ProtectedResource>(ctx, client, url);
    // A failed candidate is not fatal. Its error is kept in case no later one is accepted.
    if (!pr) {
      last = pr.error();
      continue;
    }
    last.reset();
    // Discover calls front() on this list without a check of its own, so a document with an empty
    // list must not be returned.
    if (!pr->authorization_servers.empty()) return AcceptedResource{std::move(*pr), identifier};
  }
  return core::Failf("protected-resource metadata not found: {}", nilOr(last));
}

// For an issuer with path /t the suffix goes first between origin and path, then after the path,
// for the OAuth name and then for the OpenID one. Without a path the second form would repeat the
// first and is skipped.
core::Result<ServerMeta> findServer(const core::Context& ctx, const HTTPClient& client, const std::string& as) {
  auto u = http::ParseURL(as);
  if (!u) return core::Fail(ErrInvalidMetadata);
  const std::string origin = internal::Origin(*u);
  const std::string path(TrimSlash(u->path));
  std::vector<std::string> candidates{origin + "/.well-known/oauth-authorization-server" + path};
  if (!path.empty()) candidates.push_back(as + "/.well-known/oauth-authorization-server");
  candidates.push_back(origin + "/.well-known/openid-configuration" + path);
  candidates.push_back(as + "/.well-known/openid-configuration");

  std::optional<core::Error> last;
  for (const auto& url : candidates) {
    auto meta = fetchMetadata<ServerMeta>(ctx, client, url);
    if (!meta) {
      last = meta.error();
      continue;
    }
    last.reset();
    // Both endpoints are required here. Issuer and PKCE support are judged later by Discover, so a
    // mismatch there ends discovery and no further candidate is tried.
    if (!meta->authorization_endpoint.empty() && !meta->token_endpoint.empty()) return std::move(*meta);
  }
  return core::Failf("authorization-server metadata not found: {}", nilOr(last));
}

}  // namespace

// Each step feeds the next: the 401 gives the hint, the resource document names the authorization
// server, and that server's metadata gives the endpoints. The first failure ends the whole
// discovery.
core::Result<Discovery> Discover(const core::Context& ctx, const HTTPClient& client, std::string_view serverURL) {
  const std::string server(serverURL);
  TRY(CheckURL(server));
  auto parsed = TRY(http::ParseURL(server));

  http::ClientRequest probe;
  probe.method = "POST";
  probe.url = server;
  probe.header.Set("Content-Type", "application/json");
  probe.header.Set("Accept", "application/json, text/event-stream");
  probe.body = std::string(kProbeBody);
  auto answer = internal::Exchange(ctx, client, probe, kProbeDrain);
  if (!answer) {
    return core::Fail(core::Wrapf(answer.error(), "reach {}: {}", WithoutQuery(server), answer.error().Text()));
  }
  // Any other status, 200 included, gives no challenge to start from.
  if (answer->status != 401) return core::Fail(ErrNo401);

  Discovery d;
  d.serverUrl = server;
  auto accepted = TRY(findResource(ctx, client, server, parsed, resourceHint(answer->header)));
  d.resource = std::move(accepted.doc);
  // A document without a resource is accepted, and later requests then use the server URL as their
  // resource. One that names a different resource is refused, since tokens would be requested for
  // that resource.
  if (!d.resource.resource.empty() && TrimSlash(d.resource.resource) != TrimSlash(accepted.identifier)) {
    return core::Fail(core::Wrapf(ErrInvalidMetadata, "{}: resource {} does not match server",
                                  ErrInvalidMetadata.Text(), core::Quote(d.resource.resource)));
  }

  // Only the first listed authorization server is used. The trimmed form serves both to build
  // locations and to compare the issuer below.
  const std::string as(TrimSlash(d.resource.authorization_servers.front()));
  d.server = TRY(findServer(ctx, client, as));
  // The metadata must claim the issuer it was looked up for, or one server's document could stand
  // in for another's.
  if (TrimSlash(d.server.issuer) != as) {
    return core::Fail(core::Wrapf(ErrInvalidMetadata, "{}: issuer mismatch", ErrInvalidMetadata.Text()));
  }
  const auto& methods = d.server.code_challenge_methods_supported;
  // A missing list fails just like one without S256, the only method AuthURL sends.
  if (std::find(methods.begin(), methods.end(), "S256") == methods.end()) return core::Fail(ErrNoPKCE);
  // tokenRequest relies on this check and does not repeat it. The registration and revocation
  // endpoints are optional, so Register and Revoke check them when they are used.
  TRY(CheckURL(d.server.authorization_endpoint));
  TRY(CheckURL(d.server.token_endpoint));
  return d;
}

}  // namespace mcpauth
