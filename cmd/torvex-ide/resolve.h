#pragma once
// What start-up settles from the command line and the machine before it
// builds anything: the workspace folder and the operator's name.

#include <string>
#include <vector>

#include "pkg/core/result.h"

namespace ide {

// resolveWorkspace: a -workspace other than "." wins; else the first
// positional argument when non-blank; else the working directory, or the
// home directory when the working directory is one a desktop launcher
// leaves behind. The result is absolute; existence is not checked.
core::Result<std::string> resolveWorkspace(const std::string& flagValue, const std::vector<std::string>& positional);
// checkWorkspace opens the workspace folder dir (absolute) and, through
// that descriptor, opens it for listing, which needs the rights to read
// and to search it; start-up refuses anything else before it builds or
// announces a thing. Errors are the system's own: "lstat /ws: no such
// file or directory", "open /ws: not a directory", "open /ws: permission
// denied".
core::Result<void> checkWorkspace(const std::string& dir);
// isGUIDefaultCwd: the path, cleaned with backslashes as slashes, is "/" or
// ends in "/windows" or "/windows/system32" (any case).
bool isGUIDefaultCwd(const std::string& path);

// sessionUser: -user, else $TORVEX_USER, else the account's full name (up to
// the first comma), else "operator". Never empty.
std::string sessionUser(const std::string& flagValue);

}  // namespace ide
