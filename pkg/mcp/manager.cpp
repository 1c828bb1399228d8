#include "pkg/mcp/manager.h"

#include <algorithm>

#include "pkg/approvals/ask.h"
#include "pkg/core/crypto.h"
#include "pkg/core/gotext.h"
#include "pkg/core/ids.h"
#include "pkg/core/log.h"
#include "pkg/core/time.h"
#include "pkg/mcp/http_transport.h"
#include "pkg/mcp/stdio_transport.h"
#include "pkg/mcp/url_guard.h"

namespace mcp {

namespace {

using namespace std::chrono_literals;

constexpr auto kPingTimeout = 2s;
constexpr auto kHandshakeTimeout = 30s;
constexpr auto kHTTPTimeout = 30s;

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// launcherName: the command's last path element, in lower case.
std::string launcherName(std::string_view command) {
  size_t slash = command.find_last_of("/\\");
  return core::AsciiLower(slash == std::string_view::npos ? command : command.substr(slash + 1));
}

// Variables that load code into the launched program or change which
// program runs. Their values are what a person must see to judge a launch;
// every other value stays hidden, since it may be a secret.
constexpr std::string_view kShownEnv[] = {
    "NODE_OPTIONS", "LD_PRELOAD", "LD_LIBRARY_PATH", "PYTHONPATH", "PYTHONSTARTUP",     "PYTHONHOME", "BASH_ENV",
    "ENV",          "PERL5OPT",   "PERL5LIB",        "RUBYOPT",    "JAVA_TOOL_OPTIONS", "PATH"};

// Names are compared without regard to case, as Windows compares them.
bool showsValue(std::string_view name) {
  const std::string lower = core::AsciiLower(name);
  return std::any_of(std::begin(kShownEnv), std::end(kShownEnv),
                     [&](std::string_view shown) { return core::AsciiLower(shown) == lower; });
}

}  // namespace

std::string AppFingerprint(const models::ConnectedApp& app) {
  Json doc = Json::object();
  doc["command"] = app.command;
  if (app.args.empty()) {
    doc["args"] = nullptr;
  } else {
    doc["args"] = app.args;
  }
  Json env = Json::array();
  for (const auto& [k, v] : app.env) env.push_back(Json::array({k, v}));  // std::map: sorted by name
  doc["env"] = std::move(env);
  doc["url"] = app.mcpUrl;
  return core::SHA256Hex(core::json::ToWire(doc));
}

Manager::Manager() : allowedCmds_(std::begin(kDefaultAllowedCommands), std::end(kDefaultAllowedCommands)) {
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  baseCtx_ = ctx;
  cancelBase_ = cancel;
}

Manager::~Manager() {
  // Background connects end with the base context; then nothing can add a
  // client any more, and closing them all is final.
  cancelBase_();
  std::vector<Task> tasks;
  {
    core::MutexLock lock(tasksMu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.thread.join();
  CloseAll();
}

void Manager::ConnectInBackground(std::string botId, models::ConnectedApp app, std::string cwd,
                                  std::chrono::milliseconds timeout) {
  std::vector<Task> finished;
  core::MutexLock lock(tasksMu_);
  std::erase_if(tasks_, [&](Task& t) {
    if (!t.done->load()) return false;
    finished.push_back(std::move(t));
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{
      done, std::jthread([this, done, botId = std::move(botId), app = std::move(app), cwd = std::move(cwd), timeout] {
        auto [ctx, cancel] = core::WithTimeout(baseCtx_, timeout);
        (void)GetOrCreateClient(ctx, botId, app, cwd);
        cancel();
        done->store(true);
      })});
  // `finished` joins its threads (already ended) as it goes out of scope.
}

void Manager::SetApprovals(approvals::Broker* broker, store::Store* store, sse::Bus* bus) {
  core::MutexLock lock(mu_);
  approver_ = Approver{broker, store, bus};
}

Manager::Approver Manager::collaborators() const {
  core::MutexLock lock(mu_);
  return approver_;
}

uint64_t Manager::generationLocked(const AppId& app) const {
  auto it = forgotten_.find(app);
  return closedAll_ + (it == forgotten_.end() ? 0 : it->second);
}

void Manager::audit(store::Store* store, const std::string& botId, std::string action, std::string actor,
                    std::string details) const {
  if (store == nullptr) return;
  models::AuditEntry e;
  e.id = core::NewID("aud_");
  e.botId = botId;
  e.action = std::move(action);
  e.actor = std::move(actor);
  e.details = std::move(details);
  e.createdAt = core::Time::Now();
  (void)store->RecordAudit(core::Context::Background(), &e);
}

std::shared_ptr<Client> Manager::GetClient(const std::string& botId, const std::string& appName) const {
  core::MutexLock lock(mu_);
  auto it = clients_.lower_bound(Key{botId, appName, ""});
  if (it == clients_.end() || std::get<0>(it->first) != botId || std::get<1>(it->first) != appName) return nullptr;
  return it->second;
}

core::Result<std::shared_ptr<Client>> Manager::GetOrCreateClient(const core::Context& ctx, const std::string& botId,
                                                                 const models::ConnectedApp& app,
                                                                 const std::string& cwd) {
  const std::string fingerprint = AppFingerprint(app);
  const Key key{botId, app.name, fingerprint};

  // Reuse a client that still answers; a dead one is closed and replaced.
  std::shared_ptr<Client> existing;
  {
    core::MutexLock lock(mu_);
    if (auto it = clients_.find(key); it != clients_.end() && it->second->IsInitialized()) existing = it->second;
  }
  if (existing) {
    auto [pingCtx, cancel] = core::WithTimeout(ctx, kPingTimeout);
    auto alive = existing->Ping(pingCtx);
    cancel();
    if (alive) return existing;
    {
      core::MutexLock lock(mu_);
      if (auto it = clients_.find(key); it != clients_.end() && it->second == existing) clients_.erase(it);
    }
    (void)existing->Close();
  }

  if (!app.command.empty()) {
    if (!allowedCmds_.contains(launcherName(app.command))) {
      return core::Fail(core::Wrapf(ErrCommandNotAllowed, "{}: {} (permitted: npx, node, python, python3, uvx, docker)",
                                    ErrCommandNotAllowed.Text(), core::Quote(app.command)));
    }
    bool approved = false;
    {
      core::MutexLock lock(mu_);
      approved = approvedApps_.contains(key);
    }
    if (!approved) TRY(approveLaunch(ctx, key, botId, app, cwd, fingerprint));
  } else if (app.mcpUrl.empty()) {
    return core::Fail(core::Wrapf(ErrAppUnspecified, "{} for {}", ErrAppUnspecified.Text(), app.name));
  } else {
    TRY(ValidateMCPURL(app.mcpUrl));
  }
  return connect(ctx, key, botId, app, cwd);
}

core::Result<void> Manager::approveLaunch(const core::Context& ctx, const Key& key, const std::string& botId,
                                          const models::ConnectedApp& app, const std::string& cwd,
                                          const std::string& fingerprint) {
  const Approver with = collaborators();
  if (with.broker == nullptr) {
    return core::Fail(core::Wrapf(ErrLaunchApprovalRequired, "{} for {}", ErrLaunchApprovalRequired.Text(), app.name));
  }
  uint64_t generation = 0;
  {
    core::MutexLock lock(mu_);
    generation = generationLocked({botId, app.name});
  }
  std::vector<std::string> envShown;  // sorted by name (std::map)
  std::string assignments;            // what the command text runs with
  for (const auto& [name, value] : app.env) {
    if (!showsValue(name)) {
      envShown.push_back(name);
      continue;
    }
    envShown.push_back(name + "=" + core::Quote(value));
    assignments += envShown.back() + " ";
  }
  const std::string args = join(app.args, " ");
  const std::string config = fingerprint.substr(0, 12);

  models::ApprovalRequest req;
  req.requestId = core::NewID("req_mcp_launch_");
  req.botId = botId;
  req.requestType = "permission";
  req.tool = "mcp_app_launch";
  req.createdAt = core::Time::Now();
  req.summary = fmt::format("Authorize launch of MCP stdio app {} ({} {}; env: {}; config {})", core::Quote(app.name),
                            app.command, args, join(envShown, ","), config);
  req.command = models::ShellCommand{fmt::format("{}{} {}", assignments, app.command, args), cwd};

  // The launch waits 300 s whatever the bot's own approval time-out: no
  // bot is named. The request is announced even when the auto policy
  // approved it at once.
  approvals::AskOptions opts;
  opts.bus = with.bus;
  auto answer = approvals::Ask(ctx, *with.broker, req, opts);
  if (!answer) return core::Fail(core::WithPrefix(answer.error(), "failed to register approval for stdio app launch"));
  const std::string source = answer->resolution.source;
  if (!answer->Approved()) {
    // A time-out or an ended ctx is nobody's decision.
    std::string actor = answer->cause || source.empty() ? "system (timeout/cancel)" : source;
    audit(with.store, botId, "approval.deny", std::move(actor),
          fmt::format("Launch of MCP stdio app {} denied: {}", core::Quote(app.name),
                      answer->cause ? answer->cause->Text() : "<nil>"));
    return core::Failf("launch of stdio app {} was denied by operator", core::Quote(app.name));
  }
  bool alreadyLive = false;
  {
    core::MutexLock lock(mu_);
    // An approval that arrives after the app was removed approves nothing.
    if (generationLocked({botId, app.name}) != generation) {
      return core::Failf("mcp app {} was removed while it was connecting", app.name);
    }
    approvedApps_.insert(key);
    auto it = clients_.find(key);
    alreadyLive = it != clients_.end() && it->second->IsInitialized();
  }
  if (!alreadyLive) {
    std::string actor = source.empty() ? "user" : source;
    std::string details =
        fmt::format("Launch of MCP stdio app {} (config {}) approved by {}", core::Quote(app.name), config, actor);
    audit(with.store, botId, "approval.allow", std::move(actor), std::move(details));
  }
  return {};
}

core::Result<std::shared_ptr<Client>> Manager::connect(const core::Context& ctx, const Key& key,
                                                       const std::string& botId, const models::ConnectedApp& app,
                                                       const std::string& cwd) {
  uint64_t generation = 0;
  {
    core::UniqueLock lock(mu_);
    while (connecting_.contains(key)) {
      auto waited = core::Wait(ctx, connected_, lock);
      if (!waited && connecting_.contains(key)) return core::Fail(waited.error());
    }
    // Another call may have connected this very key meanwhile.
    if (auto it = clients_.find(key); it != clients_.end() && it->second->IsInitialized()) return it->second;
    connecting_.insert(key);
    generation = generationLocked({botId, app.name});
  }
  auto done = [&] {
    core::MutexLock lock(mu_);
    connecting_.erase(key);
    connected_.NotifyAll();
  };

  std::unique_ptr<Transport> transport;
  if (!app.command.empty()) {
    auto t = NewStdioTransport(baseCtx_, app.command, app.args, app.env, cwd.empty() ? "." : cwd);
    if (!t) {
      done();
      return core::Fail(core::Wrapf(t.error(), "failed to spawn stdio mcp app {}: {}", app.name, t.error().Text()));
    }
    transport = std::move(*t);
  } else {
    transport = NewHTTPTransport(app.mcpUrl, SafeHTTPClient(kHTTPTimeout));
  }
  auto client = std::make_shared<Client>(std::move(transport), app.name);
  auto [initCtx, cancel] = core::WithTimeout(ctx, kHandshakeTimeout);
  auto init = client->Initialize(initCtx);
  cancel();
  if (!init) {
    (void)client->Close();
    done();
    return core::Fail(core::Wrapf(init.error(), "failed to initialize mcp app {}: {}", app.name, init.error().Text()));
  }

  std::shared_ptr<Client> replaced;
  bool removed = false;
  {
    core::MutexLock lock(mu_);
    removed = generationLocked({botId, app.name}) != generation;
    if (!removed) {
      auto& slot = clients_[key];
      replaced = std::exchange(slot, client);
    }
    connecting_.erase(key);
    connected_.NotifyAll();
  }
  if (replaced) (void)replaced->Close();
  if (removed) {
    (void)client->Close();
    return core::Failf("mcp app {} was removed while it was connecting", app.name);
  }
  Implementation info = client->ServerInfo();
  core::Logf("[mcp] Initialized MCP app {} for bot {} (server: {} {})", app.name, botId, info.name, info.version);
  return client;
}

core::Result<std::map<std::string, std::vector<Tool>>> Manager::ListToolsForBot(const core::Context& ctx,
                                                                                const models::Bot* bot) {
  if (bot == nullptr) return core::Failf("bot is nil");
  std::map<std::string, std::vector<Tool>> out;
  for (const auto& app : bot->apps) {
    auto client = GetOrCreateClient(ctx, bot->id, app, bot->cwd);
    if (!client) {
      core::Logf("[mcp] Warning: failed to connect to app {} for bot {}: {}", app.name, bot->id, client.error().Text());
      continue;
    }
    auto tools = (*client)->ListTools(ctx);
    if (!tools) {
      core::Logf("[mcp] Warning: failed to list tools for app {}: {}", app.name, tools.error().Text());
      continue;
    }
    out[app.name] = std::move(*tools);
  }
  return out;
}

core::Result<CallToolResult> Manager::CallTool(const core::Context& ctx, const models::Bot* bot,
                                               const std::string& appName, const std::string& toolName,
                                               const RawMessage& arguments) {
  if (bot == nullptr) return core::Failf("bot is nil");
  auto app = std::find_if(bot->apps.begin(), bot->apps.end(), [&](const auto& a) { return a.name == appName; });
  if (app == bot->apps.end()) {
    return core::Fail(core::Wrapf(ErrAppNotFound, "{}: {} on bot {}", ErrAppNotFound.Text(), appName, bot->id));
  }
  auto client = TRY(GetOrCreateClient(ctx, bot->id, *app, bot->cwd));
  return client->CallTool(ctx, toolName, arguments);
}

void Manager::ForgetApp(const std::string& botId, const std::string& appName) {
  std::vector<std::shared_ptr<Client>> closing;
  {
    core::MutexLock lock(mu_);
    forgotten_[{botId, appName}]++;
    std::erase_if(approvedApps_, [&](const Key& k) { return std::get<0>(k) == botId && std::get<1>(k) == appName; });
    for (auto it = clients_.begin(); it != clients_.end();) {
      if (std::get<0>(it->first) == botId && std::get<1>(it->first) == appName) {
        closing.push_back(std::move(it->second));
        it = clients_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : closing) (void)c->Close();
}

void Manager::CloseAll() {
  std::map<Key, std::shared_ptr<Client>> closing;
  {
    core::MutexLock lock(mu_);
    closedAll_++;
    closing.swap(clients_);
  }
  for (auto& [key, c] : closing) (void)c->Close();
}

}  // namespace mcp
