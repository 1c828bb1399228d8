#pragma once
// The version line: what -version prints, the studio shows and the API's
// status answers.

#include <string>

namespace ide {

// Stamped at build time; "unknown" when the build did not know.
struct BuildInfo {
  std::string version;
  std::string commit;
  std::string buildTime;
};
BuildInfo StampedBuild();
// "code-torvex <version>[ (<commit>)][ <build time>]".
std::string versionLine(const BuildInfo& b);

}  // namespace ide
