#pragma once
// What the OAuth operations share: the URL check every fetched URL passes,
// the forms of a URL that error texts may show, and one bounded exchange.
// No state; safe from any thread.

#include <cstddef>
#include <string>
#include <string_view>

#include "pkg/core/context.h"
#include "pkg/core/result.h"
#include "pkg/platform/http_client.h"

namespace mcpauth::internal {

// CheckURL: the URL parses with a host ("invalid authorization metadata:
// bad url"), passes mcp::ValidateMCPURL (its error unchanged), and is https,
// or http to a loopback address or exactly "localhost" ("invalid
// authorization metadata: <host[:port]> must use https").
core::Result<void> CheckURL(std::string_view rawURL);

// WithoutQuery is the URL with its query removed (the fragment kept), or
// "url" when it does not parse: the only form of a URL an error shows.
std::string WithoutQuery(std::string_view rawURL);

// Origin is "<scheme>://<host[:port]>" of a parsed URL (IPv6 in brackets).
std::string Origin(const platform::http::URL& u);

// TrimSlash removes one trailing "/".
std::string_view TrimSlash(std::string_view s);

struct Answer {
  int status = 0;
  platform::http::Headers header;
  std::string body;  // at most the limit's first bytes
};

// Exchange sends req and keeps at most `limit` bytes of the body: a longer
// body is cut there and the transfer ended, without an error (as reading
// through a limit does). The client's send failure is returned unchanged.
core::Result<Answer> Exchange(const core::Context& ctx, const platform::http::Client& http,
                              const platform::http::ClientRequest& req, size_t limit);

}  // namespace mcpauth::internal
