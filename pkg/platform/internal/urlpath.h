#pragma once
// Path helpers shared by the server and the router, with Go's exact rules.

#include <string>
#include <string_view>

namespace platform::http::internal {

// Clean is Go's path.Clean: "." for an empty path, repeated slashes
// collapsed, "." and ".." elements resolved lexically, no trailing slash.
std::string Clean(std::string_view p);

// CleanRequestPath is net/http's cleanPath: rooted, cleaned, and a trailing
// slash of the input kept.
std::string CleanRequestPath(std::string_view p);

// EscapePathBytes percent-encodes the bytes of an escaped request path that
// may not stand in a URL path as they are (controls, space, non-ASCII and
// the few delimiters), leaving existing %XX escapes alone.
std::string EscapePathBytes(std::string_view p);

}  // namespace platform::http::internal
