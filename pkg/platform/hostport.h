#pragma once
// Splitting "host:port" texts (Host headers, listen addresses) the way Go's
// net package does. Pure functions: no state, no lookups, any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/core/result.h"

namespace platform {

struct HostPort {
  std::string host;  // IPv6 without its brackets
  std::string port;  // the text after the last colon, as written (may be empty)
};

// SplitHostPort is Go's net.SplitHostPort: "host:port", "[host]:port" or
// "[host%zone]:port" into host and port, the port not checked beyond its
// place. Fails with "address <text>: <why>", why being "missing port in
// address", "too many colons in address", "missing ']' in address",
// "unexpected '[' in address" or "unexpected ']' in address".
core::Result<HostPort> SplitHostPort(std::string_view hostport);

// ParsePort reads a port number to connect to: one to five decimal digits
// worth 1 to 65535; nullopt otherwise.
std::optional<uint16_t> ParsePort(std::string_view port);

}  // namespace platform
