#include "cmd/torvex-ide/window.h"

#include <chrono>

#include "pkg/core/context.h"
#include "pkg/core/log.h"
#include "pkg/platform/process.h"

namespace ide {

namespace {
// How long opening the window may hold start-up.
constexpr std::chrono::seconds kWindowSpawnLimit{5};
}  // namespace

std::optional<Command> browserCommandFor(const std::string& os, const std::string& url, const LookPath& look) {
  if (os == "darwin") return Command{"open", {url}};
  if (os == "windows") return Command{"rundll32", {"url.dll,FileProtocolHandler", url}};
  for (const char* browser : {"google-chrome", "chromium", "chromium-browser", "brave-browser"}) {
    if (auto p = look(browser)) return Command{*p, {"--app=" + url, "--new-window"}};
  }
  if (auto p = look("xdg-open")) return Command{*p, {url}};
  return std::nullopt;
}

void launchDesktopWindow(const std::string& url) {
  auto cmd = browserCommandFor("linux", url, [](const std::string& name) -> std::optional<std::string> {
    auto found = platform::LookPath(name);
    return found ? std::optional(*found) : std::nullopt;
  });
  if (!cmd) return;
  // A short-lived sh puts the window program in the background and exits at
  // once; Run reaps the sh, and the window, its output on /dev/null, lives
  // on by itself. Arguments travel as positional parameters, never through
  // the shell's parser.
  platform::ProcessOptions o;
  o.argv = {"/bin/sh", "-c", "\"$0\" \"$@\" </dev/null >/dev/null 2>&1 &", cmd->program};
  o.argv.insert(o.argv.end(), cmd->args.begin(), cmd->args.end());
  o.mergeStderr = true;
  // The sh only forks; should it hang, start-up goes on without a window.
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), kWindowSpawnLimit);
  if (auto ran = platform::Run(ctx, o, nullptr, nullptr); !ran) {
    core::Logf("[ide] cannot open the window: {}", ran.error().Text());
  }
  cancel();
}

}  // namespace ide
