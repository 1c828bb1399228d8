#pragma once
// Manager owns the live MCP clients of every bot's connected apps for the
// life of the process: it connects an app on first use, reuses its client
// while it answers a ping, refuses stdio launchers that are not on its
// allow-list, asks a person before a stdio app is launched for the first
// time in this run, and closes clients when an app is removed or the
// program stops.
//
// A client lives under a key of the bot id, the app name and the app's
// fingerprint (AppFingerprint); any change of command, arguments,
// environment or URL is another key, with its own launch approval and
// client. Keys are matched exactly: forgetting app "a" of a bot never
// touches app "a:b" or another bot's apps.
//
// Thread-safe. The manager's lock guards only its tables and is never held
// while it talks to a server, waits for the operator, records audit
// entries or broadcasts. Connecting is serialised per key only, and a
// handshake is bounded by 30 s, so a slow or silent server never holds up
// other apps. Every call that connects blocks its caller until the
// connection, the approval wait (at most 300 s) or ctx ends.

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "pkg/approvals/broker.h"
#include "pkg/core/context.h"
#include "pkg/core/mutex.h"
#include "pkg/core/result.h"
#include "pkg/mcp/client.h"
#include "pkg/models/models.h"
#include "pkg/sse/bus.h"
#include "pkg/store/store.h"

namespace mcp {

inline const core::Error ErrCommandNotAllowed =
    core::NewSentinel("command is not in permitted MCP server commands allowlist");
inline const core::Error ErrLaunchApprovalRequired =
    core::NewSentinel("stdio app requires human approval before first start");
inline const core::Error ErrAppUnspecified =
    core::NewSentinel("app must specify either command (stdio) or mcpUrl (http)");
inline const core::Error ErrAppNotFound = core::NewSentinel("connected app not found");

// The stdio launchers a connected app may name, by their last path element.
inline constexpr const char* kDefaultAllowedCommands[] = {"npx", "node", "python", "python3", "uvx", "docker"};

// AppFingerprint is the SHA-256, as 64 lower-case hex digits, of the
// compact JSON {"command","args" (null when none),"env" ([[name,value]...]
// sorted by name, [] when none),"url"}. The app's name is not part of it.
std::string AppFingerprint(const models::ConnectedApp& app);

class Manager {
 public:
  Manager();
  // Closes every client.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // SetApprovals sets the broker (launch approvals), store (their audit
  // entries) and bus ("request.opened"); each may be null.
  void SetApprovals(approvals::Broker* broker, store::Store* store, sse::Bus* bus) EXCLUDES(mu_);

  // GetOrCreateClient returns a live, initialized client for the app of
  // botId, connecting it when needed; a stdio app starts in cwd ("." when
  // empty). A stdio app's first launch asks a person: the request names
  // the command, its arguments and the app's environment, with the value
  // (quoted) of each variable that loads code or picks what runs
  // (NODE_OPTIONS, LD_PRELOAD, PATH and the like), in its summary and
  // ahead of its command text; other variables by name only. Errors:
  //   ErrCommandNotAllowed: "%w: %q (permitted: npx, node, python, python3, uvx, docker)"
  //   ErrLaunchApprovalRequired: "%w for <app>" (no broker)
  //   "failed to register approval for stdio app launch: %w"
  //   "launch of stdio app %q was denied by operator" (denied, timed out, ctx ended)
  //   ErrAppUnspecified: "%w for <app>"; the URL guard's error unchanged
  //   "failed to spawn stdio mcp app <app>: %w"
  //   "failed to initialize mcp app <app>: %w"
  //   "mcp app <app> was removed while it was connecting"
  core::Result<std::shared_ptr<Client>> GetOrCreateClient(const core::Context& ctx, const std::string& botId,
                                                          const models::ConnectedApp& app, const std::string& cwd)
      EXCLUDES(mu_);

  // ConnectInBackground runs GetOrCreateClient on a thread the manager
  // owns, under `timeout`, and drops the outcome (a failure shows only in
  // the manager's audit entries and the app's "not connected" state).
  // Returns at once. The manager's destructor ends and joins these threads.
  void ConnectInBackground(std::string botId, models::ConnectedApp app, std::string cwd,
                           std::chrono::milliseconds timeout) EXCLUDES(tasksMu_);

  // GetClient: some client of this bot's app (any fingerprint), untested;
  // null when there is none.
  std::shared_ptr<Client> GetClient(const std::string& botId, const std::string& appName) const EXCLUDES(mu_);

  // ListToolsForBot connects each of the bot's apps in order and lists its
  // tools; an app that cannot be connected or listed is logged and left
  // out. The only error is "bot is nil".
  core::Result<std::map<std::string, std::vector<Tool>>> ListToolsForBot(const core::Context& ctx,
                                                                         const models::Bot* bot) EXCLUDES(mu_);

  // CallTool calls a tool of the bot's first app with that exact name; it
  // asks no approval of its own (the caller has). Errors: "bot is nil";
  // ErrAppNotFound as "%w: <app> on bot <id>"; GetOrCreateClient's and the
  // client's CallTool errors unchanged.
  core::Result<CallToolResult> CallTool(const core::Context& ctx, const models::Bot* bot, const std::string& appName,
                                        const std::string& toolName, const RawMessage& arguments) EXCLUDES(mu_);

  // ForgetApp drops the launch approvals and closes the clients of exactly
  // this bot's app; a connection under way for it is not kept.
  void ForgetApp(const std::string& botId, const std::string& appName) EXCLUDES(mu_);

  // CloseAll closes every client (stdio servers and their process groups
  // end, HTTP sessions are deleted). Launch approvals stay. Usable after.
  void CloseAll() EXCLUDES(mu_);

 private:
  using Key = std::tuple<std::string, std::string, std::string>;  // bot id, app name, fingerprint
  using AppId = std::pair<std::string, std::string>;              // bot id, app name

  struct Approver {
    approvals::Broker* broker = nullptr;
    store::Store* store = nullptr;
    sse::Bus* bus = nullptr;
  };
  Approver collaborators() const EXCLUDES(mu_);
  uint64_t generationLocked(const AppId& app) const REQUIRES(mu_);
  core::Result<void> approveLaunch(const core::Context& ctx, const Key& key, const std::string& botId,
                                   const models::ConnectedApp& app, const std::string& cwd,
                                   const std::string& fingerprint) EXCLUDES(mu_);
  core::Result<std::shared_ptr<Client>> connect(const core::Context& ctx, const Key& key, const std::string& botId,
                                                const models::ConnectedApp& app, const std::string& cwd) EXCLUDES(mu_);
  void audit(store::Store* store, const std::string& botId, std::string action, std::string actor,
             std::string details) const;

  // Constant after construction.
  const std::set<std::string> allowedCmds_;
  core::Context baseCtx_;  // stdio children are bound to it; ended only by the destructor
  core::CancelFunc cancelBase_;

  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  core::Mutex tasksMu_;
  std::vector<Task> tasks_ GUARDED_BY(tasksMu_);  // finished ones are joined by the next launch

  mutable core::Mutex mu_;
  core::CondVar connected_;  // a key left connecting_
  std::map<Key, std::shared_ptr<Client>> clients_ GUARDED_BY(mu_);
  std::set<Key> approvedApps_ GUARDED_BY(mu_);
  std::set<Key> connecting_ GUARDED_BY(mu_);             // keys being connected now
  std::map<AppId, uint64_t> forgotten_ GUARDED_BY(mu_);  // ForgetApp count per app
  uint64_t closedAll_ GUARDED_BY(mu_) = 0;               // CloseAll count
  Approver approver_ GUARDED_BY(mu_);
};

}  // namespace mcp
