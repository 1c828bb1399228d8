#pragma once
// Request-path helpers shared by the server and the router, with Go's exact
// rules.

#include <string>
#include <string_view>

namespace platform::http::internal {

// CleanRequestPath is net/http's cleanPath: rooted, cleaned as Go's
// path.Clean (core::filepath::Clean), and a trailing slash of the input
// kept.
std::string CleanRequestPath(std::string_view p);

// EscapePathBytes percent-encodes the bytes of an escaped request path that
// may not stand in a URL path as they are (controls, space, non-ASCII and
// the few delimiters), leaving existing %XX escapes alone.
std::string EscapePathBytes(std::string_view p);

}  // namespace platform::http::internal
