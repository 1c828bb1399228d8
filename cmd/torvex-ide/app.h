#pragma once
// App is the running program: every component as a member, declared in the
// order it is built, each after the ones it uses, so that members are
// destroyed in the reverse order and nothing outlives what it points to.
// Components that later join take their place in the same order: the MCP
// manager after the broker, routines after the turn manager, the studio
// and the gateway before the API server that mounts their routes.
//
// One owner: main builds it and calls Run. The destructor shuts down what
// Shutdown has not.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "cmd/torvex-ide/exit_deadline.h"
#include "cmd/torvex-ide/flags.h"
#include "cmd/torvex-ide/heap_probe.h"
#include "cmd/torvex-ide/launch.h"
#include "cmd/torvex-ide/stop_signals.h"
#include "pkg/api/server.h"
#include "pkg/approvals/broker.h"
#include "pkg/auth/auth.h"
#include "pkg/core/error.h"
#include "pkg/core/mutex.h"
#include "pkg/core/result.h"
#include "pkg/core/unique_fd.h"
#include "pkg/driver/driver.h"
#include "pkg/driver/gemini.h"
#include "pkg/driver/turns.h"
#include "pkg/hunt/controller.h"
#include "pkg/mcp/manager.h"
#include "pkg/planner/plan_reviewer.h"
#include "pkg/platform/http.h"
#include "pkg/platform/websocket.h"
#include "pkg/qarvo/service.h"
#include "pkg/report/report.h"
#include "pkg/routines/scheduler.h"
#include "pkg/sse/bus.h"
#include "pkg/store/store.h"
#include "pkg/studio/studio.h"
#include "pkg/web/fs.h"

namespace ide {

// DriverName is the driver -driver selects, as the program names it: an
// unknown name is the Chat Completions driver, "llm".
std::string DriverName(const std::string& flag);
// namedModelDriver is the driver -driver selects when the operator names
// its model ("llm" or "claude"), else "".
std::string namedModelDriver(const std::string& flag);

// How long Shutdown lets requests finish before it closes their sockets.
inline constexpr std::chrono::seconds kShutdownGrace{5};

class App {
 public:
  // Create binds the listener, signs the operator in (logged), builds the
  // driver, checks the workspace, builds every component, removes an older
  // build's token file and writes the token file. Errors are the texts
  // start-up logs after "[ide] " before it exits 1: "failed to listen: ...",
  // "failed to generate session token: ...", "unknown -gemini-simulate ...",
  // "failed to open workspace: ...", "cannot write the session token file:
  // ...". Nothing is served yet.
  static core::Result<std::unique_ptr<App>> Create(Options opts);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Run serves until a stop signal or a serving failure, then shuts down:
  // Start, the window unless -no-open, the wait, Shutdown. It answers the
  // exit status: 0 after a signal, 1 after a server error or when no
  // launch code could be minted. Call once, instead of the steps below.
  int Run(StopSignals& signals);

  // Start announces the workspace, the address and where the token is,
  // and serves on a thread of its own. Call once.
  void Start();
  // ServeErrorFd becomes readable when serving fails; ServeError then says why.
  int ServeErrorFd() const { return serveErrFd_.get(); }
  std::optional<core::Error> ServeError() EXCLUDES(serveMu_);

  // OpenWindow opens the desktop window on a launch page that carries a
  // one-time launch code (the page goes with the code). Fails only when no
  // code can be minted; a page that cannot be written (logged) and a window
  // program that is missing or does not start are passed over.
  core::Result<void> OpenWindow();

  // Shutdown ends a running auto-approve batch ("app_closed"), stops the
  // HTTP server (requests get kShutdownGrace to finish), closes the
  // listener, removes the launch pages, closes the studio (its plan waits and checks end), the
  // routines engine (the turns its runs started are
  // told to stop), the gateway service and every MCP app. Later calls do
  // nothing.
  void Shutdown();

  std::string BaseURL() const;

  // What the listener, bound before the API exists, serves with: the API,
  // set before serving starts. Its handler and its test of a caller it
  // serves first are the API's own ServeHTTP and Trust.
  struct Front {
    api::Server* api = nullptr;
  };

 private:
  // What the drivers take from the rest of the program.
  struct DriverNeeds {
    mcp::Manager* mcp;            // whose tools the command-line agent's prompt lists
    driver::HistoryFunc history;  // a thread's stored messages, for the Gemini driver
    driver::NoteFunc notes;       // where the Gemini driver's tool notes go
  };
  // The driver -driver names, and the same driver as the Gemini one when
  // it is that (the studio's model provider), else null.
  struct AgentDriver {
    std::unique_ptr<driver::Driver> driver;
    driver::GeminiDriver* gemini = nullptr;
  };

  App(Options opts, std::shared_ptr<Front> front, std::unique_ptr<platform::http::Server> listener, std::string user,
      std::string token);
  // checkDriver is the one refusal of makeDriver (an unknown simulated
  // scenario), made before anything is built.
  static core::Result<void> checkDriver(const Options& o);
  // makeDriver builds the driver -driver names with what it needs; the
  // studio, once it exists, adds the Gemini driver's workspace context and
  // checks runner, and until then turns see the bot's folder as the
  // workspace and have no run_checks tool.
  static AgentDriver makeDriver(const Options& o, DriverNeeds needs);
  static void logNamedModel(const Options& o);
  // The MCP manager, and the thread history and the note writer over the
  // store and bus.
  static DriverNeeds driverNeeds(store::Store& store, sse::Bus& bus, mcp::Manager& mcp);
  // openStudio builds the studio over the workspace (its failure is start-up's
  // "failed to open workspace"), gives it and the Gemini driver to each other,
  // and mounts every route.
  core::Result<void> openStudio();
  static std::unique_ptr<hunt::Controller> makeHuntMode(const Options& o, const report::Reporter& report,
                                                        sse::Bus& bus);
  // makeGateway builds the gateway service (off when the URL is unset or
  // refused, which it logs) and starts its loop.
  static std::unique_ptr<qarvo::Service> makeGateway(const Options& o, const report::Reporter& report);
  api::Config apiConfig();
  void seedStore();
  core::Result<void> writeTokenFiles();

  // Armed by the stop signal, and the last member to go: the process ends
  // within the grace and its margin even while the members' destructors,
  // or the HTTP server, still wait for a handler.
  std::optional<ExitDeadline> exitDeadline_;
  const Options opts_;
  // The test-only heap route's sampler (TestKnobs::heapRoute), else
  // null; before the listener, so that it outlives every request.
  std::unique_ptr<HeapProbe> heapProbe_;
  // The listener's way into the API: empty until the API exists; set
  // before serving starts.
  std::shared_ptr<Front> front_;
  // Bound first, so that a busy port fails start-up before anything else.
  std::unique_ptr<platform::http::Server> listener_;
  auth::TokenRegistry tokens_;
  const std::string user_;
  const std::string token_;
  store::MemoryStore store_;
  sse::Bus bus_;
  // How the mode and the gateway tell of what they did: an event on the
  // bus and an audit entry, as the studio does.
  const report::Reporter reporter_;
  // The broker's auto policy; built before the broker, so it outlives the
  // broker and every turn and request that may still consult it.
  std::unique_ptr<hunt::Controller> huntMode_;
  approvals::Broker broker_;
  // Connected MCP apps of every bot; asks the broker before a first launch.
  mcp::Manager mcp_;
  // The terminals' websocket sessions, on threads of their own; stopped
  // after the studio closed, before the studio goes.
  platform::http::WebSocketHost sockets_;
  // Set by openStudio before anything is served; the API mounts its routes.
  // Declared before the driver, which holds it as its checks runner and
  // workspace-context source, so it outlives every turn.
  std::unique_ptr<studio::Studio> studio_;
  const AgentDriver agent_;
  driver::TurnManager turns_;
  // Runs routines only when triggered by hand; closed before the turn
  // manager goes, so a run's turn ends with it.
  routines::Scheduler routines_;
  std::unique_ptr<planner::PlanReviewer> plans_;
  std::shared_ptr<const web::FileSystem> files_;
  // The work-package gateway; its routes are mounted by the API server.
  std::unique_ptr<qarvo::Service> qarvo_;
  api::Server api_;
  LaunchCodes codes_;

  const core::UniqueFd serveErrFd_;  // eventfd; written by the serve thread, which Shutdown joins
  core::Mutex serveMu_;
  std::optional<core::Error> serveError_ GUARDED_BY(serveMu_);
  bool shutDown_ = false;  // main's thread only
  // Last: the serve loop runs only while every member above exists.
  std::jthread serving_;
};

}  // namespace ide
