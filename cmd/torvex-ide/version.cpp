#include "cmd/torvex-ide/version.h"

#ifndef TORVEX_VERSION
#define TORVEX_VERSION "0.3.0-code-torvex"
#endif
#ifndef TORVEX_COMMIT
#define TORVEX_COMMIT "unknown"
#endif
#ifndef TORVEX_BUILD_TIME
#define TORVEX_BUILD_TIME "unknown"
#endif

namespace ide {

BuildInfo StampedBuild() { return {TORVEX_VERSION, TORVEX_COMMIT, TORVEX_BUILD_TIME}; }

std::string versionLine(const BuildInfo& b) {
  std::string line = "code-torvex " + b.version;
  if (!b.commit.empty() && b.commit != "unknown") line += " (" + b.commit + ")";
  if (!b.buildTime.empty() && b.buildTime != "unknown") line += " " + b.buildTime;
  return line;
}

}  // namespace ide
