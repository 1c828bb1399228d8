// torvex-ide: start-up, serving and shutdown of the daemon.

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>

#include "cmd/torvex-ide/flags.h"
#include "cmd/torvex-ide/launch.h"
#include "cmd/torvex-ide/startup.h"
#include "pkg/api/server.h"
#include "pkg/approvals/broker.h"
#include "pkg/driver/llm_driver.h"
#include "pkg/driver/turns.h"
#include "pkg/hunt/controller.h"
#include "pkg/mcp/manager.h"
#include "pkg/auth/auth.h"
#include "pkg/core/filepath.h"
#include "pkg/core/gotext.h"
#include "pkg/core/log.h"
#include "pkg/platform/http.h"
#include "pkg/platform/http_client.h"
#include "pkg/sse/bus.h"
#include "pkg/store/store.h"
#include "pkg/web/file_server.h"
#include "pkg/web/fs.h"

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
GatewayEnv takeGatewayEnv() {
  GatewayEnv g{envOr("TORVEX_QARVO_URL", ""), envOr("TORVEX_QARVO_TOKEN", "")};
  ::unsetenv("TORVEX_QARVO_TOKEN");
  return g;
}

}  // namespace

int main(int argc, char** argv) {
  [[maybe_unused]] GatewayEnv gateway = takeGatewayEnv();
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

  // 1. Flags, with their environment defaults read once before parsing.
  FlagSet fs(argc > 0 ? std::filesystem::path(argv[0]).filename().string() : "torvex-ide");
  std::string* workspaceFlag = fs.String("workspace", ".", "Workspace directory to open in Torvex IDE");
  std::string* driverFlag = fs.String("driver", "llm", "Agent driver (gemini, llm, acp, claude, echo)");
  [[maybe_unused]] std::string* geminiProject =
      fs.String("gemini-project", envOr("TORVEX_GEMINI_PROJECT", envOr("GOOGLE_CLOUD_PROJECT", "")),
                "Google Cloud project for Gemini on Vertex AI (gemini driver; credentials come from ADC)");
  [[maybe_unused]] std::string* geminiLocation = fs.String(
      "gemini-location", envOr("TORVEX_GEMINI_LOCATION", "global"), "Vertex AI location for the gemini driver");
  [[maybe_unused]] std::string* geminiSimulate =
      fs.String("gemini-simulate", "",
                "Demo/UI checks only: scripted Gemini with no network or credentials (quota | notfound | slow | "
                "signin | code)");
  [[maybe_unused]] std::string* geminiSA =
      fs.String("gemini-service-account", envOr("TORVEX_GEMINI_SA", ""),
                "Service account ADC impersonates (only used to word the sign-in action)");
  [[maybe_unused]] std::string* cliPath =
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
  [[maybe_unused]] std::string* gitEmail =
      fs.String("git-email", envOr("TORVEX_GIT_EMAIL", ""),
                "Email for commits made from the UI when the workspace repo has no user.email");
  [[maybe_unused]] std::string* settings =
      fs.String("settings", defaultSettingsPath(), "Where UI preferences (torvex presence) persist");
  [[maybe_unused]] std::string* jiraURL =
      fs.String("jira-mcp-url", "https://mcp.atlassian.com/v2/mcp",
                "Remote MCP server for the Issues rail (OAuth endpoints are discovered from it)");
  [[maybe_unused]] std::string* connectionsDir =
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

  // 2. One-shot modes.
  const std::string versionText = versionLine(StampedBuild());
  if (*version) {
    std::cout << versionText << "\n";
    return 0;
  }
  if (*installDesktop) {
    if (auto r = writeDesktopEntry(); !r) fatal("[ide] failed to install .desktop entry: " + r.error().Text());
    return 0;
  }

  // 3. Workspace.
  auto workspace = resolveWorkspace(*workspaceFlag, fs.Args());
  if (!workspace) fatal("[ide] invalid workspace path: " + workspace.error().Text());

  // 4. Listener. The handler is installed once the API exists (step 22).
  std::shared_ptr<platform::http::Handler> handler = std::make_shared<platform::http::Handler>();
  if (*port < 0 || *port > 65535) fatal(fmt::format("[ide] failed to listen: listen tcp: address {}: invalid port", *port));
  auto server = platform::http::Server::Listen(
      "127.0.0.1", static_cast<uint16_t>(*port),
      [handler](platform::http::ResponseWriter& w, platform::http::Request& r) { (*handler)(w, r); });
  if (!server) fatal("[ide] failed to listen: " + server.error().Text());

  // 5. Sign-in.
  auth::TokenRegistry tokens;
  std::string user = sessionUser(*userFlag);
  auto token = auth::GenerateToken(user);
  if (!token) fatal("[ide] failed to generate session token: " + token.error().Text());
  (void)tokens.Register(user, *token);
  core::Logf("[torvex-ide] Signed in as {}", user);

  // 6. Store with the default bot and thread.
  store::MemoryStore store;
  core::Context bg;
  {
    models::Bot bot;
    bot.id = models::kDefaultBotID;
    bot.name = "Torvex IDE";
    bot.color = "#6366f1";
    bot.description = "Local Desktop IDE Workspace Agent";
    bot.systemPrompt = "You are Torvex, an agentic coding assistant inside Code Torvex.";
    bot.cwd = *workspace;
    bot.model.model = "grok-code-fast-1";
    bot.approvalMode = "manual";
    bot.createdAt = core::Time::Now();
    (void)store.SaveBot(bg, &bot);
    models::Thread th;
    th.id = models::kDefaultThreadID;
    th.botId = models::kDefaultBotID;
    th.title = std::filesystem::path(*workspace).filename().string();
    th.createdAt = core::Time::Now();
    (void)store.SaveThread(bg, &th);
  }

  // 7. Event bus.
  sse::Bus bus(1000);

  // 8. Approval broker.
  approvals::Broker broker;
  // The auto-approve controller, made at step 15, is declared here so that
  // it outlives everything that may still consult it at exit.
  std::unique_ptr<hunt::Controller> huntMode;

  // 9. MCP manager over the broker, store and bus.
  mcp::Manager mcpManager;
  mcpManager.SetApprovals(&broker, &store, &bus);

  // 10. Driver: "llm" and any name the program does not know is the Chat
  // Completions driver (its key comes from the environment only); "echo" the
  // echo driver. The other named drivers answer with the echo driver until
  // they exist.
  std::unique_ptr<driver::Driver> agentDriver;
  if (*driverFlag == "echo" || *driverFlag == "gemini" || *driverFlag == "acp" || *driverFlag == "claude") {
    agentDriver = std::make_unique<driver::EchoDriver>();
  } else {
    agentDriver = driver::NewLLMDriver(*llmURL, "");
  }

  // 11. Turn manager.
  driver::TurnManager turns(&store, &bus, &broker, agentDriver.get());

  // 12. Routines: wired here when the routines engine exists.

  // 13. Plan reviewer over the broker and the bus.
  std::unique_ptr<planner::PlanReviewer> plans = api::PlannerOver(&broker, &bus);

  // 14. Studio: wired here when it exists. Until then this step holds the
  // studio's own first check, that the workspace is a real folder.
  {
    auto resolved = core::filepath::EvalSymlinks(*workspace);
    if (!resolved) fatal("[ide] failed to open workspace: " + resolved.error().Text());
    std::error_code ec;
    if (!std::filesystem::is_directory(*resolved, ec)) {
      fatal(fmt::format("[ide] failed to open workspace: {} is not a directory", *workspace));
    }
  }

  // 15. Auto-approve mode, installed as the broker's auto policy.
  {
    hunt::Config hc;
    hc.Root = *workspace;
    hc.Project = core::filepath::Base(*workspace);
    hc.StatePath = hunt::StatePathFor(*settings, *workspace);
    hc.Bus = &bus;
    hc.Audit = [&store](const models::AuditEntry& e) { return store.RecordAudit(core::Context::Background(), &e); };
    hc.Clients = [&bus] { return bus.SubscriberCount(); };
    huntMode = hunt::Controller::New(std::move(hc));
    broker.SetAutoPolicy(huntMode.get());
  }

  // 16-17. The gateway is wired here when it exists.

  // 18. API server.
  std::shared_ptr<const web::FileSystem> files = web::FS();
  api::Config apiCfg;
  apiCfg.store = &store;
  apiCfg.bus = &bus;
  apiCfg.approvals = &broker;
  apiCfg.turns = &turns;
  apiCfg.planner = plans.get();
  apiCfg.mcp = &mcpManager;
  apiCfg.version = versionText;
  apiCfg.tokens = &tokens;
  // Route extensions: the studio's (when it exists), then the auto-approve mode's.
  apiCfg.extensions.push_back([&huntMode](platform::http::ServeMux& mux) { huntMode->Register(mux); });
  apiCfg.files = [fsPtr = files](platform::http::ResponseWriter& w, platform::http::Request& r) {
    web::ServeFiles(*fsPtr, w, r);
  };
  api::Server apiServer(std::move(apiCfg));

  // 19. Launch codes.
  LaunchCodes codes(*token, [] { return std::chrono::system_clock::now(); });

  // 20. Stale token file of older builds.
  if (std::string legacy = legacyTokenPath(); !legacy.empty() && legacy != *tokenFile) {
    if (::unlink(legacy.c_str()) == 0) core::Logf("[ide] removed a stale session-token file from an older build: {}", legacy);
  }

  // 21. Token file.
  if (!tokenFile->empty()) {
    if (auto r = writeTokenFile(*tokenFile, *token); !r) {
      fatal("[ide] cannot write the session token file: " + r.error().Text());
    }
  }

  // 22. The exchange runs before all other middleware.
  *handler = withLaunch(codes, apiServer.Routes());

  // 23. Announce.
  std::string baseURL = fmt::format("http://127.0.0.1:{}", (*server)->Port());
  core::Logf("[torvex-ide] Workspace: {}", *workspace);
  core::Logf("[torvex-ide] Listening: {}", baseURL);
  if (!tokenFile->empty()) {
    core::Logf("[torvex-ide] Session token: saved to {} (0600, never logged)", *tokenFile);
  } else {
    core::Log(
        "[torvex-ide] Session token: in memory only; the window signs in with a one-time launch code (-token-file to "
        "save it for scripts)");
  }

  // 24. Serve on a task of its own; its only way back is serverErr.
  int serverErr = ::eventfd(0, EFD_CLOEXEC);
  std::optional<core::Error> serveError;
  std::jthread serving([&] {
    auto r = (*server)->Serve();
    if (!r) {
      serveError = r.error();
      uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(serverErr, &one, sizeof one);
    }
  });

  // 25. The window.
  if (!*noOpen) {
    auto code = codes.issue();
    if (!code) fatal("[ide] cannot mint a launch code: " + code.error().Text());
    launchDesktopWindow(baseURL + "/#c=" + *code);
  }

  // 26. Wait for a signal or a server error.
  int sigfd = ::signalfd(-1, &stopSignals, SFD_CLOEXEC);
  pollfd fds[2] = {{sigfd, POLLIN, 0}, {serverErr, POLLIN, 0}};
  while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
  }
  if (fds[1].revents & POLLIN) {
    core::Logf("[torvex-ide] Server error: {}", serveError ? serveError->Text() : "unknown");
    std::_Exit(1);
  }

  core::Log("[torvex-ide] Shutting down...");
  huntMode->End("app_closed");
  (void)(*server)->Shutdown(std::chrono::seconds(5));
  serving.join();
  mcpManager.CloseAll();
  return 0;
}
