#pragma once
// Just enough of URL parsing to judge an Origin header: the scheme (lower
// case), the host with its port, and the host name without port or IPv6
// brackets. Follows Go's net/url rules for what fails to parse.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace auth {

struct URLParts {
  std::string scheme;    // lower case
  std::string host;      // host[:port] as written, brackets kept
  std::string hostname;  // without port and brackets
  // The authority named a user ("user[:password]@"). Browsers never send
  // one in an Origin; a text with one is somebody else's, whatever host
  // follows the "@".
  bool userinfo = false;
};

// ParseURL answers nullopt where Go's url.Parse fails: control characters,
// a missing scheme before ":", a bad port, a bad IPv6 literal, a character
// not allowed in a host name or in the user information (a "\\" among them).

// IsLoopbackOrigin: an http(s) origin of host name exactly 127.0.0.1 or
// localhost, without user information.
bool IsLoopbackOrigin(const URLParts& u);
std::optional<URLParts> ParseURL(std::string_view raw);

// IsOwnHost: host (a Host header, or the authority of an absolute request
// target or an Origin) names the listener on port: "127.0.0.1",
// "localhost" or "[::1]", letters in any case, followed by ":" and the
// port; without a port only when the port is 80, which browsers leave out.
// A page of another site whose name was rebound to 127.0.0.1 (DNS
// rebinding) reaches the port with its own name here.
bool IsOwnHost(std::string_view host, uint16_t port);

}  // namespace auth
