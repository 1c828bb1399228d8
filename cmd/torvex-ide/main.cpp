// torvex-ide: start-up, serving and shutdown of the daemon.

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "cmd/torvex-ide/app.h"
#include "cmd/torvex-ide/flags.h"
#include "cmd/torvex-ide/startup.h"
#include "pkg/core/log.h"
#include "pkg/platform/http_client.h"

namespace {

using namespace ide;

std::string envOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : fallback;
}

[[noreturn]] void fatal(const std::string& line) {
  core::Log(line);
  std::exit(1);
}

// The gateway's secrets are read before any thread exists: changing the
// environment later would race with threads that read it.
struct GatewayEnv {
  std::string url;
  std::string token;
};
// wipeInitialValue blanks the variable's value where the kernel put the
// initial environment: /proc/<pid>/environ shows that block to every
// process of the operator (the agent's commands included), and unsetenv
// only drops the pointer to it.
void wipeInitialValue(std::string_view name) {
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
      std::memset(*e + name.size() + 1, 0, entry.size() - name.size() - 1);
    }
  }
}

GatewayEnv takeGatewayEnv() {
  GatewayEnv g{envOr("TORVEX_QARVO_URL", ""), envOr("TORVEX_QARVO_TOKEN", "")};
  wipeInitialValue("TORVEX_QARVO_TOKEN");
  ::unsetenv("TORVEX_QARVO_TOKEN");
  return g;
}

}  // namespace

int main(int argc, char** argv) {
  GatewayEnv gateway = takeGatewayEnv();
  // libcurl's global set-up must come before any thread exists.
  platform::http::InitClientLibrary();

  // Signals are taken through a signalfd by the main thread only; every
  // thread started later inherits the block.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  // Flags, with their environment defaults read once before parsing.
  FlagSet fs(argc > 0 ? std::filesystem::path(argv[0]).filename().string() : "torvex-ide");
  std::string* workspaceFlag = fs.String("workspace", ".", "Workspace directory to open in Torvex IDE");
  std::string* driverFlag = fs.String("driver", "llm", "Agent driver (gemini, llm, acp, claude, echo)");
  std::string* geminiProject =
      fs.String("gemini-project", envOr("TORVEX_GEMINI_PROJECT", envOr("GOOGLE_CLOUD_PROJECT", "")),
                "Google Cloud project for Gemini on Vertex AI (gemini driver; credentials come from ADC)");
  std::string* geminiLocation = fs.String(
      "gemini-location", envOr("TORVEX_GEMINI_LOCATION", "global"), "Vertex AI location for the gemini driver");
  std::string* geminiSimulate =
      fs.String("gemini-simulate", "",
                "Demo/UI checks only: scripted Gemini with no network or credentials (quota | notfound | slow | "
                "signin | code)");
  std::string* geminiSA =
      fs.String("gemini-service-account", envOr("TORVEX_GEMINI_SA", ""),
                "Service account ADC impersonates (only used to word the sign-in action)");
  std::string* cliPath =
      fs.String("cli-path", "claude", "Path to agent CLI/ACP binary if using claude or acp driver");
  std::string* llmURL = fs.String("llm-url", "", "Chat Completions endpoint URL for llm driver");
  int64_t* port = fs.Int("port", 0, "HTTP port (0 picks an available port automatically)");
  bool* noOpen = fs.Bool("no-open", false, "Do not auto-launch the desktop window");
  std::string* tokenFile = fs.String(
      "token-file", "",
      "Write the session token here (0600) for scripts; off by default. Warning: an approved test or build runs as "
      "you and can read this file, then call the approvals API as you. Only use it for scripts and test rigs (the "
      "window signs in with a one-time launch code and needs no file)");
  std::string* userFlag =
      fs.String("user", "", "Display name for the signed-in operator (default: $TORVEX_USER, then the OS account's full name)");
  std::string* gitEmail =
      fs.String("git-email", envOr("TORVEX_GIT_EMAIL", ""),
                "Email for commits made from the UI when the workspace repo has no user.email");
  std::string* settings =
      fs.String("settings", defaultSettingsPath(), "Where UI preferences (torvex presence) persist");
  std::string* jiraURL =
      fs.String("jira-mcp-url", "https://mcp.atlassian.com/v2/mcp",
                "Remote MCP server for the Issues rail (OAuth endpoints are discovered from it)");
  std::string* connectionsDir =
      fs.String("connections-dir", defaultConnectionsDir(),
                "Where OAuth connections (Connect Jira) are kept: 0700 dir, 0600 files");
  bool* installDesktop =
      fs.Bool("install-desktop", false, "Install a Linux .desktop entry under ~/.local/share/applications and exit");
  bool* version = fs.Bool("version", false, "Print the version (including the git SHA when stamped) and exit");

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string diag;
  switch (fs.Parse(args, diag)) {
    case FlagSet::Outcome::kOk: break;
    case FlagSet::Outcome::kHelp: std::fputs(diag.c_str(), stderr); return 0;
    case FlagSet::Outcome::kError: std::fputs(diag.c_str(), stderr); return 2;
  }

  // One-shot modes.
  const std::string versionText = versionLine(StampedBuild());
  if (*version) {
    std::cout << versionText << "\n";
    return 0;
  }
  if (*installDesktop) {
    if (auto r = writeDesktopEntry(); !r) fatal("[ide] failed to install .desktop entry: " + r.error().Text());
    return 0;
  }

  auto workspace = resolveWorkspace(*workspaceFlag, fs.Args());
  if (!workspace) fatal("[ide] invalid workspace path: " + workspace.error().Text());

  Options opts;
  opts.workspace = *workspace;
  opts.driver = *driverFlag;
  opts.llmURL = *llmURL;
  opts.cliPath = *cliPath;
  opts.geminiProject = *geminiProject;
  opts.geminiLocation = *geminiLocation;
  opts.geminiSimulate = *geminiSimulate;
  opts.geminiServiceAccount = *geminiSA;
  opts.port = *port;
  opts.tokenFile = *tokenFile;
  opts.user = *userFlag;
  opts.settings = *settings;
  opts.gitEmail = *gitEmail;
  opts.jiraURL = *jiraURL;
  opts.connectionsDir = *connectionsDir;
  opts.version = versionText;
  opts.qarvoURL = std::move(gateway.url);
  opts.qarvoToken = std::move(gateway.token);
  auto app = App::Create(std::move(opts));
  if (!app) fatal("[ide] " + app.error().Text());

  (*app)->Start();
  if (!*noOpen) {
    if (auto opened = (*app)->OpenWindow(); !opened) {
      core::Log("[ide] " + opened.error().Text());
      (*app)->Shutdown();
      return 1;
    }
  }

  int sigfd = ::signalfd(-1, &stopSignals, SFD_CLOEXEC);
  pollfd fds[2] = {{sigfd, POLLIN, 0}, {(*app)->ServeErrorFd(), POLLIN, 0}};
  while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
  }
  int code = 0;
  if (fds[1].revents & POLLIN) {
    auto err = (*app)->ServeError();
    core::Logf("[torvex-ide] Server error: {}", err ? err->Text() : "unknown");
    code = 1;
  } else {
    core::Log("[torvex-ide] Shutting down...");
  }
  (*app)->Shutdown();
  return code;
}
