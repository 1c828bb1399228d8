#include "cmd/torvex-ide/gateway_secrets.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace ide {

namespace {

// wipeInitialValue blanks the variable's value in the initial environment
// block; unsetenv only drops the pointer to it.
void wipeInitialValue(std::string_view name) {
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
      std::memset(*e + name.size() + 1, 0, entry.size() - name.size() - 1);
    }
  }
}

std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

}  // namespace

GatewaySecrets takeGatewaySecrets() {
  GatewaySecrets g{envValue("TORVEX_QARVO_URL"), envValue("TORVEX_QARVO_TOKEN")};
  wipeInitialValue("TORVEX_QARVO_TOKEN");
  ::unsetenv("TORVEX_QARVO_TOKEN");
  return g;
}

}  // namespace ide
