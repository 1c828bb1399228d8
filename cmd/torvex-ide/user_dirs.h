#pragma once
// The operator's folders as the environment names them, and the default
// places of the files start-up keeps there. Each reads the environment on
// every call; "" when the environment does not say.

#include <string>
#include <string_view>

namespace ide {

// homeDir is $HOME, or "" when it is unset.
std::string homeDir();

// userConfigDir is $XDG_CONFIG_HOME, else $HOME/.config; "" when neither is set.
std::string userConfigDir();

// programConfigPath is <config dir>/code-torvex/<name>: where this
// program's own files live.
std::string programConfigPath(std::string_view name);

// programConfigPath of "settings.json" and of "connections".
std::string defaultSettingsPath();
std::string defaultConnectionsDir();

}  // namespace ide
