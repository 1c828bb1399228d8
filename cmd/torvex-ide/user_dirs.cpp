#include "cmd/torvex-ide/user_dirs.h"

#include <cstdlib>
#include <filesystem>

namespace ide {

std::string homeDir() {
  const char* h = std::getenv("HOME");
  return h == nullptr ? "" : h;
}

std::string userConfigDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && *xdg != '\0') return xdg;
  std::string home = homeDir();
  if (home.empty()) return "";
  return home + "/.config";
}

std::string programConfigPath(std::string_view name) {
  std::string dir = userConfigDir();
  return dir.empty() ? "" : (std::filesystem::path(dir) / "code-torvex" / name).string();
}

std::string defaultSettingsPath() { return programConfigPath("settings.json"); }

std::string defaultConnectionsDir() { return programConfigPath("connections"); }

}  // namespace ide
