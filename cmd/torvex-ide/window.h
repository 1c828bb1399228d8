#pragma once
// The desktop window: the command that opens the browser client, chosen
// for the operating system, and its start.

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ide {

struct Command {
  std::string program;
  std::vector<std::string> args;
};
// LookPath finds a program on the search path: its full path, or nullopt.
using LookPath = std::function<std::optional<std::string>(const std::string&)>;

// browserCommandFor chooses the window command for an operating system
// ("darwin", "windows", anything else): an app window of the first
// Chromium-like browser found, else xdg-open; nullopt when neither is found.
std::optional<Command> browserCommandFor(const std::string& os, const std::string& url, const LookPath& lookPath);

// launchDesktopWindow starts the window command (programs found by the
// process runner's PATH lookup) detached, and returns once it is on its
// way, after at most a few seconds; a command that is missing or cannot
// start is passed over (logged).
void launchDesktopWindow(const std::string& url);

}  // namespace ide
