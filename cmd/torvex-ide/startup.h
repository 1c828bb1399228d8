#pragma once
// The pieces of start-up that decide from the command line and the
// machine: the workspace, the operator's name, default paths, the version
// line, the desktop entry and the command that opens the window.

#include <signal.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pkg/core/result.h"
#include "pkg/core/unique_fd.h"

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

// resolveWorkspace: a -workspace other than "." wins; else the first
// positional argument when non-blank; else the working directory, or the
// home directory when the working directory is one a desktop launcher
// leaves behind. The result is absolute; existence is not checked.
core::Result<std::string> resolveWorkspace(const std::string& flagValue, const std::vector<std::string>& positional);
bool isGUIDefaultCwd(const std::string& path);

// sessionUser: -user, else $TORVEX_USER, else the account's full name (up to
// the first comma), else "operator". Never empty.
std::string sessionUser(const std::string& flagValue);

std::string defaultSettingsPath();
std::string defaultConnectionsDir();

// The desktop entry file text for the executable at exePath.
std::string desktopEntryText(const std::string& exePath);
// writeDesktopEntry writes ~/.local/share/applications/torvex-ide.desktop.
core::Result<void> writeDesktopEntry();

struct Command {
  std::string program;
  std::vector<std::string> args;
};
using LookPath = std::function<std::optional<std::string>(const std::string&)>;
// browserCommandFor chooses the window command for an operating system.
std::optional<Command> browserCommandFor(const std::string& os, const std::string& url, const LookPath& lookPath);
// launchDesktopWindow starts the window command (programs found by the
// process runner's PATH lookup) detached, and returns once it is on its
// way; a command that is missing or cannot start is passed over.
void launchDesktopWindow(const std::string& url);

// Absolute path of the running executable.
core::Result<std::string> executablePath();

// raiseDescriptorLimit raises the soft limit of open descriptors to the hard
// one and answers the soft limit then in force.
size_t raiseDescriptorLimit();
// connectionBound is how many connections the HTTP server may hold open
// under that limit: 4096, or fewer so that files, pipes and children keep
// descriptors to spare.
size_t connectionBound(size_t descriptorLimit);
// Lexical clean of a slash path, like Go's path.Clean.
std::string cleanPath(const std::string& p);
// Absolute form of a path, cleaned, like Go's filepath.Abs.
core::Result<std::string> absPath(const std::string& p);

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

// StopSignals takes the interrupt and termination signals through a
// descriptor: made on the main thread before any other thread exists, it
// blocks them there and so in every thread started later. It also ignores
// SIGPIPE, so that a peer gone away is a failed write.
class StopSignals {
 public:
  StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  // Wait blocks until a stop signal arrives (true) or `other` becomes
  // readable (false).
  bool Wait(int other);

 private:
  sigset_t set_;
  core::UniqueFd fd_;
};

}  // namespace ide

