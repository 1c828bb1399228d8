#include "pkg/mcp/url_guard.h"

#include <arpa/inet.h>

#include "pkg/core/gotext.h"

namespace mcp {

namespace {

bool blockedV4(uint32_t a) {
  if ((a >> 16) == 0xA9FE) return true;        // 169.254.0.0/16 link-local
  if ((a >> 28) == 0xE) return true;           // 224.0.0.0/4 multicast (224.0.0.0/24 within)
  if (a == 0) return true;                     // 0.0.0.0
  return false;
}

}  // namespace

bool BlockedIP(std::string_view ip) {
  std::string text(ip);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return blockedV4(ntohl(v4.s_addr));
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  const uint8_t* b = v6.s6_addr;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    uint32_t a = (uint32_t{b[12]} << 24) | (uint32_t{b[13]} << 16) | (uint32_t{b[14]} << 8) | b[15];
    return blockedV4(a);
  }
  if (IN6_IS_ADDR_UNSPECIFIED(&v6)) return true;
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;  // fe80::/10 link-local
  if (b[0] == 0xff) return true;                          // ff00::/8 multicast (ff01::/16, ff02::/16 within)
  return false;
}

std::optional<core::Error> SafeDialCheck(const std::string& ip, uint16_t port) {
  in_addr v4{};
  in6_addr v6{};
  const bool isV4 = inet_pton(AF_INET, ip.c_str(), &v4) == 1;
  const bool isV6 = !isV4 && inet_pton(AF_INET6, ip.c_str(), &v6) == 1;
  if ((isV4 || isV6) && !BlockedIP(ip)) return std::nullopt;
  std::string addr = isV6 ? "[" + ip + "]:" + std::to_string(port) : ip + ":" + std::to_string(port);
  return core::Wrapf(ErrDestinationNotPermitted, "{}: {}", ErrDestinationNotPermitted.Text(), addr);
}

core::Result<void> ValidateMCPURL(std::string_view rawURL) {
  const std::string& sentinel = ErrDestinationNotPermitted.Text();
  auto u = platform::http::ParseURL(rawURL);
  if (!u) return core::Fail(core::Wrapf(ErrDestinationNotPermitted, "{}: {}", sentinel, u.error().Text()));
  if (u->scheme != "http" && u->scheme != "https") {
    return core::Fail(core::Wrapf(ErrDestinationNotPermitted, "{}: scheme {}", sentinel, core::Quote(u->scheme)));
  }
  std::string host = core::AsciiLower(u->host);
  if (host.empty() || host == "metadata" || host == "metadata.google.internal" || host.ends_with(".internal")) {
    return core::Fail(core::Wrapf(ErrDestinationNotPermitted, "{}: host {}", sentinel, core::Quote(host)));
  }
  if (BlockedIP(host)) {
    return core::Fail(core::Wrapf(ErrDestinationNotPermitted, "{}: address {}", sentinel, host));
  }
  return {};
}

std::shared_ptr<const platform::http::Client> SafeHTTPClient(std::chrono::milliseconds timeout) {
  platform::http::ClientOptions opts;
  opts.timeout = timeout;
  opts.connectTimeout = std::chrono::seconds(10);
  // With a check set the client never uses a proxy: the check must see the
  // real destination.
  opts.dialCheck = SafeDialCheck;
  return std::make_shared<const platform::http::Client>(std::move(opts));
}

}  // namespace mcp

