// Host headers and the Origin of a launch exchange as the listener judges
// them: the input is "<Host>\n<Origin>". A Host it accepts is a loopback
// name of this machine, with a port of 1 to 65535 or none, whatever bytes
// it holds.
#include <cstdlib>

#include "cmd/torvex-ide/launch.h"
#include "pkg/auth/origin.h"
#include "pkg/core/gotext.h"
#include "tests/fuzz/fuzz.h"

namespace {

bool loopbackName(std::string_view name) {
  std::string lower = core::AsciiLower(name);
  return lower == "127.0.0.1" || lower == "localhost" || lower == "[::1]";
}

bool validPort(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  long n = std::strtol(std::string(port).c_str(), nullptr, 10);
  return n >= 1 && n <= 65535;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parts = fuzz::Split(fuzz::Text(data, size), '\n', 2);
  std::string_view host = parts[0];
  if (auth::IsOwnHost(host)) {
    // Either the whole Host is the name, or the name, ":" and a port.
    auto colon = host.rfind(':');
    bool whole = loopbackName(host);
    bool withPort =
        colon != std::string_view::npos && loopbackName(host.substr(0, colon)) && validPort(host.substr(colon + 1));
    if (!whole && !withPort) std::abort();
  }
  platform::http::Request r;
  r.host = std::string(host);
  r.header.Set("Origin", std::string(parts[1]));
  // An Origin the exchange takes names a loopback host, and the very Host
  // the request was sent to.
  if (ide::sameOrigin(r) && !r.header.Get("Origin").empty() && !auth::IsOwnHost(host)) std::abort();
  return 0;
}
