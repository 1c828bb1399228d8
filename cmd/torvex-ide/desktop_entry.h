#pragma once
// -install-desktop: the Linux desktop entry that starts this executable.

#include <string>

#include "pkg/core/result.h"

namespace ide {

// The desktop entry file text for the executable at exePath (quoted with
// the entry format's rules when it holds anything but plain characters).
std::string desktopEntryText(const std::string& exePath);

// writeDesktopEntry writes ~/.local/share/applications/torvex-ide.desktop,
// replacing an older one whole, and logs where. Errors: the executable's
// path unreadable, "$HOME is not defined", the folder or file not written.
core::Result<void> writeDesktopEntry();

// Absolute path of the running executable.
core::Result<std::string> executablePath();

}  // namespace ide
