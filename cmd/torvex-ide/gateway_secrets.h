#pragma once
// The gateway's URL and token, taken out of the environment at start.

#include <string>

namespace ide {

// The gateway's URL and token as the environment gave them.
struct GatewaySecrets {
  std::string url;
  std::string token;
};

// takeGatewaySecrets reads TORVEX_QARVO_URL and TORVEX_QARVO_TOKEN and
// removes the token from the environment, its value blanked also where the
// kernel keeps the initial environment (/proc/<pid>/environ shows that
// block to every process of the operator, the agent's commands included).
// Call before any thread exists: changing the environment later would race
// with threads that read it.
GatewaySecrets takeGatewaySecrets();

}  // namespace ide
