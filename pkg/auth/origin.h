#pragma once
// Just enough of URL parsing to judge an Origin header: the scheme (lower
// case), the host with its port, and the host name without port or IPv6
// brackets. Follows Go's net/url rules for what fails to parse.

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
// target or an Origin) names this machine's loopback listener:
// "127.0.0.1", "localhost" or "[::1]", letters in any case, alone or
// followed by ":" and a port of 1 to 65535 in decimal. Any port: a port
// forward or a loopback proxy in front of the listener reaches it from
// another port of its own. A page of another site whose name was rebound
// to 127.0.0.1 (DNS rebinding) reaches the port with its own name here.
bool IsOwnHost(std::string_view host);

}  // namespace auth
