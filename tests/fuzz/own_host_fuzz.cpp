// Host headers and the Origin of a launch exchange as the listener judges
// them: the input is "<Host>\n<Origin>". A Host it accepts names the
// listener's own address, whatever bytes it holds.
#include <cstdlib>

#include "cmd/torvex-ide/launch.h"
#include "pkg/auth/origin.h"
#include "pkg/core/gotext.h"
#include "tests/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parts = fuzz::Split(fuzz::Text(data, size), '\n', 2);
  constexpr uint16_t kPort = 4000;
  if (auth::IsOwnHost(parts[0], kPort)) {
    std::string host = core::AsciiLower(parts[0]);
    if (host != "127.0.0.1:4000" && host != "localhost:4000" && host != "[::1]:4000") std::abort();
  }
  (void)auth::IsOwnHost(parts[0], 80);
  platform::http::Request r;
  r.host = std::string(parts[0]);
  r.header.Set("Origin", std::string(parts[1]));
  if (ide::sameOrigin(r, kPort) && !r.header.Get("Origin").empty() && !auth::IsOwnHost(parts[0], kPort)) std::abort();
  return 0;
}
