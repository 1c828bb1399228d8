#include "pkg/mcp/url_guard.h"

#include <arpa/inet.h>

#include "pkg/core/gotext.h"

namespace mcp {

namespace {

bool blockedV4(uint32_t a) {
  if ((a >> 16) == 0xA9FE) return true;  // 169.254.0.0/16 link-local
  if ((a >> 28) == 0xE) return true;     // 224.0.0.0/4 multicast (224.0.0.0/24 within)
  if (a == 0) return true;               // 0.0.0.0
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
  auto v4At = [b](size_t i) {
    return (uint32_t{b[i]} << 24) | (uint32_t{b[i + 1]} << 16) | (uint32_t{b[i + 2]} << 8) | b[i + 3];
  };
  auto zeros = [b](size_t from, size_t to) {
    for (size_t i = from; i < to; i++) {
      if (b[i] != 0) return false;
    }
    return true;
  };
  // Forms that carry an IPv4 address reach that address through a
  // translator or tunnel (or the kernel itself), so they are judged by it:
  // mapped ::ffff:0:0/96, compatible ::/96 (:: and ::1 included, which come
  // out as 0.0.0.0 and a harmless 0.0.0.1), translated ::ffff:0:0:0/96,
  // NAT64 64:ff9b::/96, 6to4 2002::/16, and Teredo 2001::/32 with its
  // server and its (inverted) client address.
  if (zeros(0, 10) && b[10] == 0xff && b[11] == 0xff) return blockedV4(v4At(12));
  if (zeros(0, 12)) return blockedV4(v4At(12));
  if (zeros(0, 8) && b[8] == 0xff && b[9] == 0xff && b[10] == 0 && b[11] == 0) return blockedV4(v4At(12));
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b && zeros(4, 12)) return blockedV4(v4At(12));
  if (b[0] == 0x20 && b[1] == 0x02) return blockedV4(v4At(2));
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0 && b[3] == 0) return blockedV4(v4At(4)) || blockedV4(~v4At(12));
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;  // fe80::/10 link-local
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return true;  // fec0::/10 site-local
  if (b[0] == 0xff) return true;                           // ff00::/8 multicast (ff01::/16, ff02::/16 within)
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
  // A name with one trailing dot is the same name, fully qualified.
  if (host.ends_with('.')) host.pop_back();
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
