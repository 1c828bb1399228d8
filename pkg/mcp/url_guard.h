#pragma once
// The guard of every outbound MCP and OAuth request: ValidateMCPURL refuses
// URLs by scheme, host name and address before anything is sent, and
// SafeHTTPClient refuses, at connect time, each resolved address that the
// same address rule forbids (so a host name that resolves to a refused
// address is refused too, DNS rebinding included). Pure functions and an
// immutable client: thread-safe.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/core/result.h"
#include "pkg/platform/http_client.h"

namespace mcp {

inline const core::Error ErrDestinationNotPermitted = core::NewSentinel("mcp http destination is not permitted");

// ValidateMCPURL passes http and https URLs whose host is not empty,
// "metadata", "metadata.google.internal" or a name ending in ".internal",
// and is not an address that BlockedIP refuses. A host name is not
// resolved here. Errors (all wrapping ErrDestinationNotPermitted):
//   "mcp http destination is not permitted: <parser's message>"
//   "...: scheme \"ftp\""   "...: host \"metadata\""   "...: address 169.254.169.254"
core::Result<void> ValidateMCPURL(std::string_view rawURL);

// BlockedIP refuses link-local unicast (169.254.0.0/16, fe80::/10) and
// multicast (224.0.0.0/24, ff02::/16), interface-local multicast
// (ff01::/16), the unspecified address and all multicast (224.0.0.0/4,
// ff00::/8); an IPv4-mapped IPv6 address is judged as its IPv4 address.
// Loopback and private addresses pass. Text that is not an address: false.
bool BlockedIP(std::string_view ip);

// SafeDialCheck refuses an address that is not an IP address or that
// BlockedIP refuses, with "mcp http destination is not permitted:
// <ip>:<port>" (IPv6 in brackets).
std::optional<core::Error> SafeDialCheck(const std::string& ip, uint16_t port);

// SafeHTTPClient: the whole exchange bounded by timeout, connecting (TLS
// included) by 10 s, every address checked with SafeDialCheck before its
// socket connects and again before the request is sent, no proxy, and no
// redirect followed (a 3xx is the answer).
std::shared_ptr<const platform::http::Client> SafeHTTPClient(std::chrono::milliseconds timeout);

}  // namespace mcp
