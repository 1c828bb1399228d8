// torvex-ide: start-up, serving and shutdown of the daemon.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>

#include "cmd/torvex-ide/app.h"
#include "cmd/torvex-ide/desktop_entry.h"
#include "cmd/torvex-ide/flags.h"
#include "cmd/torvex-ide/gateway_secrets.h"
#include "cmd/torvex-ide/leftovers.h"
#include "cmd/torvex-ide/resolve.h"
#include "cmd/torvex-ide/stop_signals.h"
#include "cmd/torvex-ide/version.h"
#include "pkg/core/allocator.h"
#include "pkg/core/log.h"
#include "pkg/platform/http_client.h"

namespace {

[[noreturn]] void fatal(const std::string& line) {
  core::Log(line);
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace ide;
  // Before any thread exists: the test build's knobs are read, the
  // allocator is told how to hold freed memory, the secrets leave the
  // environment, libcurl sets itself up, and the stop signals are blocked
  // for every thread.
  TestKnobs knobs = ReadTestKnobs();
  const bool returnFreed = core::TuneAllocator(knobs.mallocSetting);
  GatewaySecrets gateway = takeGatewaySecrets();
  platform::http::InitClientLibrary();
  StopSignals signals;

  Options opts;
  std::string diag;
  const std::string program = argc > 0 ? std::filesystem::path(argv[0]).filename().string() : "torvex-ide";
  switch (ParseCommandLine(program, std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc), opts, diag)) {
    case FlagSet::Outcome::kOk:
      break;
    case FlagSet::Outcome::kHelp:
      std::fputs(diag.c_str(), stderr);
      return 0;
    case FlagSet::Outcome::kError:
      std::fputs(diag.c_str(), stderr);
      return 2;
  }
  opts.version = versionLine(StampedBuild());
  if (opts.printVersion) {
    std::cout << opts.version << "\n";
    return 0;
  }
  if (opts.installDesktop) {
    if (auto r = writeDesktopEntry(); !r) fatal("[ide] failed to install .desktop entry: " + r.error().Text());
    return 0;
  }
  auto workspace = resolveWorkspace(opts.workspace, opts.positional);
  if (!workspace) fatal("[ide] invalid workspace path: " + workspace.error().Text());
  // A workspace that is missing or that the program may not list ends
  // start-up before a line of it suggests that the program runs.
  if (auto usable = checkWorkspace(*workspace); !usable) {
    fatal("[ide] failed to open workspace: " + usable.error().Text());
  }
  opts.workspace = std::move(*workspace);
  opts.qarvoURL = std::move(gateway.url);
  opts.qarvoToken = std::move(gateway.token);
  opts.testKnobs = std::move(knobs);
  // Before anything of this run writes: a crash's temporaries go first.
  removeLeftovers(opts);

  // What a burst of answers freed goes back to the system once it is over.
  std::optional<core::FreedMemoryReturner> freedMemory;
  if (returnFreed) freedMemory.emplace();
  auto app = App::Create(std::move(opts));
  if (!app) fatal("[ide] " + app.error().Text());
  return (*app)->Run(signals);
}
