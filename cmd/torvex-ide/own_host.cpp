#include "cmd/torvex-ide/own_host.h"

#include <string>

#include <fmt/format.h>

#include "pkg/core/gotext.h"

namespace ide {

namespace http = platform::http;

bool isOwnHost(std::string_view host, uint16_t port) {
  std::string_view name = host;
  if (auto colon = host.rfind(':'); colon != std::string_view::npos && host.substr(colon).find(']') == host.npos) {
    if (host.substr(colon + 1) != std::to_string(port)) return false;
    name = host.substr(0, colon);
  } else if (port != 80) {
    return false;
  }
  for (std::string_view own : {"127.0.0.1", "localhost", "[::1]"}) {
    if (core::EqualFoldAscii(name, own)) return true;
  }
  return false;
}

http::Handler withOwnHost(uint16_t port, http::Handler next) {
  const std::string refusal =
      fmt::format("misdirected request: this server answers only for 127.0.0.1:{0}, localhost:{0} and [::1]:{0}", port);
  return [port, refusal, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    if (r.host.empty()) return http::WriteTextError(w, 400, "missing required Host header");
    if (!isOwnHost(r.host, port)) return http::WriteTextError(w, 421, refusal);
    next(w, r);
  };
}

}  // namespace ide
