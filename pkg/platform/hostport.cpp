#include "pkg/platform/hostport.h"

#include <fmt/format.h>

namespace platform {

core::Result<HostPort> SplitHostPort(std::string_view hostport) {
  auto fail = [&](std::string_view why) { return core::Failf("address {}: {}", hostport, why); };
  // The port starts after the last colon.
  const size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  HostPort out;
  size_t j = 0;  // no '[' may stand at or after j
  size_t k = 0;  // no ']' may stand at or after k
  if (hostport.front() == '[') {
    const size_t end = hostport.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hostport.size()) return fail("missing port in address");
    if (end + 1 != colon) {
      // Either ']' is not followed by a colon, or by one that is not the last.
      return fail(hostport[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    }
    out.host = std::string(hostport.substr(1, end - 1));
    j = 1;
    k = end + 1;
  } else {
    out.host = std::string(hostport.substr(0, colon));
    if (out.host.find(':') != std::string::npos) return fail("too many colons in address");
  }
  if (hostport.find('[', j) != std::string_view::npos) return fail("unexpected '[' in address");
  if (hostport.find(']', k) != std::string_view::npos) return fail("unexpected ']' in address");
  out.port = std::string(hostport.substr(colon + 1));
  return out;
}

std::optional<uint16_t> ParsePort(std::string_view port) {
  if (port.empty() || port.size() > 5) return std::nullopt;
  uint32_t n = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint32_t>(c - '0');
  }
  if (n < 1 || n > 65535) return std::nullopt;
  return static_cast<uint16_t>(n);
}

}  // namespace platform
