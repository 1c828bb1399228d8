#include "cmd/torvex-ide/app.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "cmd/torvex-ide/descriptors.h"
#include "cmd/torvex-ide/launch_page.h"
#include "cmd/torvex-ide/resolve.h"
#include "cmd/torvex-ide/window.h"
#include "pkg/acp/driver.h"
#include "pkg/core/allocator.h"
#include "pkg/core/filepath.h"
#include "pkg/core/log.h"
#include "pkg/driver/cli_driver.h"
#include "pkg/driver/llm_driver.h"
#include "pkg/sse/fanout.h"
#include "pkg/tools/agent_env.h"
#include "pkg/web/file_server.h"

namespace ide {

namespace http = platform::http;

namespace {

// How long a client that reads nothing keeps its connection or websocket,
// how long an event stream whose reader takes nothing keeps its
// connection, and the most bytes the event bus's ring keeps: the defaults,
// unless the test build's knobs say otherwise (test_knobs.h).
http::WebSocketHost::Options socketOptions(const TestKnobs& knobs) {
  http::WebSocketHost::Options o;
  o.writeTimeout = knobs.writeTimeout.value_or(o.writeTimeout);
  return o;
}

std::chrono::milliseconds streamStallTimeout(const TestKnobs& knobs) {
  return knobs.streamStall.value_or(sse::Fanout::kStallTimeout);
}

size_t ringBytes(const TestKnobs& knobs) { return knobs.ringBytes.value_or(sse::Bus::kDefaultRingBytes); }

core::Result<std::unique_ptr<http::Server>> listen(int64_t port, const TestKnobs& knobs,
                                                   std::shared_ptr<App::Front> front) {
  if (port < 0 || port > 65535) return core::Failf("listen tcp: address {}: invalid port", port);
  http::ServerOptions o;
  // Event streams and the window's keep-alive connections stay open; a
  // connection with nothing to say for two minutes is let go.
  o.idleTimeout = std::chrono::minutes(2);
  o.maxConnections = connectionBound(raiseDescriptorLimit());
  o.writeTimeout = knobs.writeTimeout.value_or(o.writeTimeout);
  o.trusted = [front](http::Request& r) { return front->api->Trust(r); };
  // What a request may send, told from its header: the launch exchange
  // reads its first bytes; a caller without the token is refused on every
  // /api/ route before a byte of its body is read; anything longer than the
  // server's cap is refused at once.
  o.bodyLimit = [](const http::Request& r, bool trusted) {
    http::BodyLimit l;
    if (r.path == kLaunchPath) {
      l.bytes = kLaunchBodyLimit;
      l.past = http::BodyLimit::Past::kPrefix;
    } else if (!trusted && r.path.starts_with("/api/")) {
      l.bytes = 0;
      l.past = http::BodyLimit::Past::kUnread;
    } else {
      l.past = http::BodyLimit::Past::kRefuse;
    }
    return l;
  };
  return http::Server::Listen(
      "127.0.0.1", static_cast<uint16_t>(port),
      [front](http::ResponseWriter& w, http::Request& r) { front->api->ServeHTTP(w, r); }, std::move(o));
}

}  // namespace

core::Result<std::unique_ptr<App>> App::Create(Options opts) {
  auto front = std::make_shared<Front>();
  auto listener = listen(opts.port, opts.testKnobs, front);
  if (!listener) return core::Fail(core::WithPrefix(listener.error(), "failed to listen"));

  std::string user = sessionUser(opts.user);
  auto token = auth::GenerateToken(user);
  if (!token) return core::Fail(core::WithPrefix(token.error(), "failed to generate session token"));
  core::Logf("[torvex-ide] Signed in as {}", user);

  TRY(checkDriver(opts));
  // The flag names the model until the window chooses one; that choice is
  // kept in the settings file for this driver and wins at every start.
  if (std::string named = namedModelDriver(opts.driver); !named.empty()) {
    studio::Settings saved = studio::LoadSettings(opts.settings);
    if (const std::string* chosen = studio::NamedModelOf(saved, named); chosen != nullptr && !chosen->empty()) {
      opts.llmModel = *chosen;
      opts.llmModelChosen = true;
    }
  }

  std::unique_ptr<App> app(
      new App(std::move(opts), std::move(front), std::move(*listener), std::move(user), std::move(*token)));
  if (auto ok = app->openStudio(); !ok) return core::Fail(core::WithPrefix(ok.error(), "failed to open workspace"));
  TRY(app->writeTokenFiles());
  return app;
}

App::App(Options opts, std::shared_ptr<Front> front, std::unique_ptr<http::Server> listener, std::string user,
         std::string token)
    : opts_(std::move(opts)),
      front_(std::move(front)),
      listener_(std::move(listener)),
      user_(std::move(user)),
      token_(std::move(token)),
      bus_(1000, ringBytes(opts_.testKnobs)),
      reporter_(&bus_, &store_),
      huntMode_(makeHuntMode(opts_, reporter_, bus_)),
      sockets_(socketOptions(opts_.testKnobs)),
      agent_(makeDriver(opts_, driverNeeds(store_, bus_, mcp_))),
      turns_(&store_, &bus_, &broker_, agent_.driver.get()),
      routines_(&store_, &turns_, &bus_),
      plans_(api::PlannerOver(&broker_, &bus_)),
      files_(web::FS()),
      qarvo_(makeGateway(opts_, reporter_)),
      api_(apiConfig()),
      codes_(token_, [] { return std::chrono::system_clock::now(); }),
      serveErrFd_(::eventfd(0, EFD_CLOEXEC)) {
  MUST(tokens_.Register(user_, token_));
  turns_.ConfineTo(opts_.workspace);
  bus_.Streams().SetStallTimeout(streamStallTimeout(opts_.testKnobs));
  seedStore();
  broker_.SetAutoPolicy(huntMode_.get());
  broker_.SetReporter(&reporter_);
  mcp_.SetApprovals(&broker_, &store_, &bus_);
}

core::Result<void> App::openStudio() {
  studio::Config sc;
  sc.Workspace = opts_.workspace;
  sc.Planner = plans_.get();
  sc.Approvals = &broker_;
  sc.Bus = &bus_;
  sc.Store = &store_;
  sc.Version = opts_.version;
  // The -driver text as given: an unknown name runs the Chat Completions
  // driver, but the window shows what the operator asked for.
  sc.Driver = opts_.driver;
  sc.GitName = user_;
  sc.GitEmail = opts_.gitEmail;
  sc.SettingsPath = opts_.settings;
  sc.Model = agent_.gemini;
  sc.Named = {namedModelDriver(opts_.driver), opts_.llmModel};
  sc.JiraMCPURL = opts_.jiraURL;
  sc.ConnectionsDir = opts_.connectionsDir;
  sc.ListenAddr = fmt::format("127.0.0.1:{}", listener_->Port());
  sc.Sockets = &sockets_;
  sc.TerminalTicket = opts_.testKnobs.termTicket.value_or(std::chrono::milliseconds::zero());
  studio_ = TRY(studio::Studio::New(std::move(sc)));
  if (agent_.gemini != nullptr) {
    agent_.gemini->SetWorkspaceContext([s = studio_.get()](const core::Context& ctx) { return s->AgentContext(ctx); });
    agent_.gemini->SetChecks(&studio_->AcceptanceChecks());
  }
  api_.Mount();
  front_->api = &api_;
  return {};
}

App::~App() {
  Shutdown();
  broker_.SetAutoPolicy(nullptr);
  broker_.SetReporter(nullptr);
}

std::string DriverName(const std::string& flag) {
  if (flag == "gemini" || flag == "acp" || flag == "claude" || flag == "echo") return flag;
  return "llm";
}

std::string namedModelDriver(const std::string& flag) {
  std::string name = DriverName(flag);
  return name == "llm" || name == "claude" ? name : std::string();
}

core::Result<void> App::checkDriver(const Options& o) {
  if (DriverName(o.driver) == "gemini" && !o.geminiSimulate.empty()) return driver::CheckSimScenario(o.geminiSimulate);
  return {};
}

App::AgentDriver App::makeDriver(const Options& o, DriverNeeds needs) {
  // "gemini" is Gemini on Vertex AI, or its scripted model when a scenario
  // is named; "acp" an Agent Client Protocol agent and "claude" the agent
  // command-line program, both of -cli-path; "echo" the echo driver; "llm"
  // the Chat Completions driver, whose key comes from the environment only
  // (the command line refused any other name). The log names the driver,
  // and for Chat Completions where it posts and whose key (never the key).
  const std::string name = DriverName(o.driver);
  if (name == "llm") {
    driver::LLMTarget target = driver::ChooseLLMTarget(o.llmURL);
    core::Logf("[torvex-ide] Driver: llm, {}", driver::DescribeLLMTarget(target));
    logNamedModel(o);
    auto llm = driver::NewLLMDriver(std::move(target));
    llm->DefaultModel = o.llmModel;
    llm->Notes = std::move(needs.notes);
    return {std::move(llm)};
  }
  core::Logf("[torvex-ide] Driver: {}", name);
  if (name == "claude") logNamedModel(o);
  if (name == "gemini") {
    driver::GeminiConfig cfg;
    cfg.Project = o.geminiProject;
    cfg.Location = o.geminiLocation;
    cfg.ServiceAccount = o.geminiServiceAccount;
    cfg.Recheck = o.testKnobs.geminiRecheck.value_or(std::chrono::milliseconds::zero());
    cfg.BaseURL = o.testKnobs.vertexBaseURL;
    std::unique_ptr<driver::GeminiDriver> gemini;
    if (o.geminiSimulate.empty()) {
      gemini = driver::NewGeminiDriver(std::move(cfg));
    } else {
      // checkDriver refused an unknown scenario before anything was built.
      gemini = MUST(driver::NewSimulatedGeminiDriver(o.geminiSimulate, std::move(cfg)));
      core::Logf("[ide] Gemini is SIMULATED ({}): no network, no credentials, no tokens", o.geminiSimulate);
    }
    gemini->SetHistory(std::move(needs.history));
    gemini->SetNotes(std::move(needs.notes));
    driver::GeminiDriver* typed = gemini.get();
    return {std::move(gemini), typed};
  }
  if (name == "acp") return {acp::NewACPDriver(o.cliPath)};
  if (name == "claude") {
    auto cli = std::make_unique<driver::CLIDriver>();
    cli->BinaryPath = o.cliPath;
    cli->Args = {"--print"};
    cli->MCP = needs.mcp;
    return {std::move(cli)};
  }
  return {std::make_unique<driver::EchoDriver>()};
}

// logNamedModel says which model the Chat Completions or command-line
// driver's requests name when the command line does not tell: the one the
// window chose and the settings file kept.
void App::logNamedModel(const Options& o) {
  if (o.llmModelChosen) {
    core::Logf("[torvex-ide] Model: {}, chosen in the window (kept in {})", o.llmModel, o.settings);
  }
}

App::DriverNeeds App::driverNeeds(store::Store& store, sse::Bus& bus, mcp::Manager& mcp) {
  DriverNeeds needs;
  // The manager is a member declared before the driver, so it outlives it.
  needs.mcp = &mcp;
  needs.history = [&store](const core::Context& ctx, const std::string& threadId) {
    return store.GetMessages(ctx, threadId, 0);
  };
  // A note of a turn being stopped is still stored: the store call does not
  // end with the turn.
  needs.notes = [&store, &bus](const core::Context& ctx, const models::Message& note) {
    if (!store.AppendMessage(core::WithoutCancel(ctx), &note)) return;
    models::ServerFrame frame;
    frame.kind = "message";
    frame.message = note;
    frame.threadId = note.threadId;
    bus.Broadcast(std::move(frame));
  };
  return needs;
}

std::unique_ptr<hunt::Controller> App::makeHuntMode(const Options& o, const report::Reporter& report, sse::Bus& bus) {
  hunt::Config hc;
  hc.Root = o.workspace;
  hc.Project = core::filepath::Base(o.workspace);
  hc.StatePath = hunt::StatePathFor(o.settings, o.workspace);
  hc.Bus = &bus;
  hc.Audit = [&report](const models::AuditEntry& e) { return report.Audit(core::Context::Background(), e); };
  hc.Clients = [&bus] { return bus.SubscriberCount(); };
  hc.Unit = o.testKnobs.huntMinute.value_or(std::chrono::milliseconds::zero());
  hc.Grace = o.testKnobs.huntGrace.value_or(std::chrono::milliseconds::zero());
  hc.UndoCap = o.testKnobs.huntUndoCap.value_or(0);
  return hunt::Controller::New(std::move(hc));
}

std::unique_ptr<qarvo::Service> App::makeGateway(const Options& o, const report::Reporter& report) {
  qarvo::ServiceConfig qc;
  if (auto client = qarvo::Client::FromEnv(o.qarvoURL, o.qarvoToken)) {
    core::Logf("[ide] QARVO on: {} (token {})", (*client)->Base(), (*client)->HasToken());
    qc.Client = std::move(*client);
  } else if (!core::Is(client.error(), qarvo::ErrOff)) {
    core::Logf("[ide] QARVO stays off: {}", client.error().Text());
  }
  qc.Root = o.workspace;
  qc.StatePath = qarvo::StatePathFor(o.settings, o.workspace);
  qc.Broadcast = [&report](const std::string& type, const core::json::Json& payload) {
    models::RuntimeEvent ev;
    ev.eventId = fmt::format("evt_qarvo_{}", core::UnixNanosNow());
    ev.type = type;
    ev.message = core::json::ToWire(payload);
    report.Event(std::move(ev));
  };
  qc.Audit = [&report](const std::string& action, const std::string& actor, const std::string& details) {
    report.Audit(core::Context::Background(), "aud_qarvo", actor, action, details);
  };
  auto service = qarvo::Service::New(std::move(qc));
  service->Start();
  return service;
}

api::Config App::apiConfig() {
  api::Config c;
  c.store = &store_;
  c.bus = &bus_;
  c.approvals = &broker_;
  c.turns = &turns_;
  c.routines = &routines_;
  c.planner = plans_.get();
  c.mcp = &mcp_;
  c.version = opts_.version;
  c.workspace = opts_.workspace;
  c.tokens = &tokens_;
  // The studio's routes first; it exists by the time Routes() mounts them.
  c.extensions.push_back([this](http::ServeMux& mux) { studio_->Register(mux); });
  c.extensions.push_back([hunt = huntMode_.get()](http::ServeMux& mux) { hunt->Register(mux); });
  c.extensions.push_back([gateway = qarvo_.get()](http::ServeMux& mux) { gateway->Register(mux); });
  // Tests only (TORVEX_TEST_HEAP_ROUTE=1 in the test build): the
  // allocator's bytes in use and their peak since the last reset, so that a
  // memory test bounds the blocks the program holds, whether or not their
  // pages are resident, and not a sanitizer's shadow or stacks.
  if (opts_.testKnobs.heapRoute) {
    heapProbe_ = std::make_unique<HeapProbe>();
    c.extensions.push_back([probe = heapProbe_.get()](http::ServeMux& mux) {
      mux.Handle("GET /api/test/heap", [probe](http::ResponseWriter& w, http::Request&) {
        core::json::Json out = core::json::Json::object();
        out["inUse"] = static_cast<uint64_t>(probe->InUse());
        out["peak"] = static_cast<uint64_t>(probe->Peak());
        http::WriteJSON(w, 200, out, http::Caching::kNoStore);
      });
      mux.Handle("POST /api/test/heap/peak", [probe](http::ResponseWriter& w, http::Request&) {
        core::json::Json out = core::json::Json::object();
        out["inUse"] = static_cast<uint64_t>(probe->ResetPeak());
        http::WriteJSON(w, 200, out, http::Caching::kNoStore);
      });
    });
  }
  c.files = [files = files_](http::ResponseWriter& w, http::Request& r) { web::ServeFiles(*files, w, r); };
  // Only requests addressed to a loopback name are served; of those, the
  // launch-code exchange is answered before the API's own rules.
  c.port = listener_->Port();
  c.launchPath = std::string(kLaunchPath);
  c.launch = [this](http::ResponseWriter& w, http::Request& r) { serveLaunch(codes_, w, r); };
  return c;
}

// seedStore makes the default bot, working in the workspace, and its thread.
void App::seedStore() {
  core::Context bg;
  models::Bot bot;
  bot.id = models::kDefaultBotID;
  bot.name = "Torvex IDE";
  bot.color = "#6366f1";
  bot.description = "Local Desktop IDE Workspace Agent";
  bot.systemPrompt = "You are Torvex, an agentic coding assistant inside Code Torvex.";
  bot.cwd = opts_.workspace;
  bot.model.model = opts_.llmModel;
  bot.approvalMode = "manual";
  bot.createdAt = core::Time::Now();
  MUST(store_.SaveBot(bg, &bot));
  models::Thread th;
  th.id = models::kDefaultThreadID;
  th.botId = models::kDefaultBotID;
  th.title = std::filesystem::path(opts_.workspace).filename().string();
  th.createdAt = core::Time::Now();
  MUST(store_.SaveThread(bg, &th));
}

core::Result<void> App::writeTokenFiles() {
  if (std::string legacy = legacyTokenPath(); !legacy.empty() && legacy != opts_.tokenFile) {
    if (::unlink(legacy.c_str()) == 0) {
      core::Logf("[ide] removed a stale session-token file from an older build: {}", legacy);
    }
  }
  if (opts_.tokenFile.empty()) return {};
  if (auto r = writeTokenFile(opts_.tokenFile, token_); !r) {
    return core::Fail(core::WithPrefix(r.error(), "cannot write the session token file"));
  }
  return {};
}

std::string App::BaseURL() const { return fmt::format("http://127.0.0.1:{}", listener_->Port()); }

int App::Run(StopSignals& signals) {
  Start();
  if (!opts_.noOpen) {
    if (auto opened = OpenWindow(); !opened) {
      core::Log("[ide] " + opened.error().Text());
      Shutdown();
      return 1;
    }
  }
  int code = 0;
  if (signals.Wait(ServeErrorFd())) {
    core::Log("[torvex-ide] Shutting down...");
    exitDeadline_.emplace(kShutdownGrace + kShutdownMargin, ExitNow);
  } else {
    auto err = ServeError();
    core::Logf("[torvex-ide] Server error: {}", err ? err->Text() : "unknown");
    code = 1;
  }
  Shutdown();
  return code;
}

void App::Start() {
  core::Logf("[torvex-ide] Workspace: {}", opts_.workspace);
  core::Logf("[torvex-ide] Listening: {}", BaseURL());
  if (!opts_.tokenFile.empty()) {
    core::Logf("[torvex-ide] Session token: saved to {} (0600, never logged)", opts_.tokenFile);
  } else {
    core::Log(
        "[torvex-ide] Session token: in memory only; the window signs in with a one-time launch code (-token-file to "
        "save it for scripts)");
  }
  serving_ = std::jthread([this] {
    auto r = listener_->Serve();
    if (r) return;
    {
      core::MutexLock lock(serveMu_);
      serveError_ = r.error();
    }
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(serveErrFd_.get(), &one, sizeof one);
  });
}

std::optional<core::Error> App::ServeError() {
  core::MutexLock lock(serveMu_);
  return serveError_;
}

core::Result<void> App::OpenWindow() {
  auto code = codes_.issue();
  if (!code) return core::Fail(core::WithPrefix(code.error(), "cannot mint a launch code"));
  // The window is given the page, which only the operator can read; the
  // code itself never appears among a process's arguments.
  auto page = LaunchPage::Write(launchPageDir(), BaseURL() + "/#c=" + *code);
  if (!page) {
    core::Logf("[ide] cannot open the window: {}", page.error().Text());
    return {};
  }
  const std::string url = page->FileURL();
  codes_.keepPage(*code, std::move(*page));
  launchDesktopWindow(url);
  return {};
}

void App::Shutdown() {
  if (shutDown_) return;
  shutDown_ = true;
  huntMode_->End("app_closed");
  // Shutdown makes Serve return, waits for the handlers and joins the
  // server's I/O and handler threads; the listening socket closes with it.
  if (auto down = listener_->Shutdown(kShutdownGrace); !down) {
    core::Logf("[ide] shutdown: {}", down.error().Text());
  }
  if (serving_.joinable()) serving_.join();
  // No code can be redeemed any more: the pages that carry one go.
  codes_.dropPages();
  // No request can reach the studio any more: end its waits and checks
  // while the plan store, broker and driver they use still exist.
  if (studio_) studio_->Close();
  // The terminals closed with it; their last close handshakes end here.
  sockets_.Stop();
  // No request can trigger a run any more.
  routines_.Close();
  qarvo_->Close();
  // No request can reach an app any more: end every server and its children.
  mcp_.CloseAll();
  // The program ends: the private home its agent's commands ran with goes
  // with it (a killed run's is swept at the next start).
  tools::RemoveAgentHome();
}

}  // namespace ide
