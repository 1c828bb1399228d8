#pragma once
// The program's HTTP API on the loopback interface: one Server value that
// holds the components, mounts every route once, and answers each request
// in ServeHTTP, which reads top to bottom: the Host check, the launch-code
// exchange, the security headers, the cross-origin headers, the route, the
// bearer check, the route's handler. Handlers answer with
// jsonResponse/jsonError and record audit entries with recordAudit.
//
// The Server's fields are fixed at construction and its routes once Mount
// has run; it holds no lock of its own. Each request runs on a handler
// thread of the HTTP server.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "pkg/api/wire_memo.h"
#include "pkg/approvals/broker.h"
#include "pkg/auth/auth.h"
#include "pkg/core/json.h"
#include "pkg/driver/turns.h"
#include "pkg/mcp/manager.h"
#include "pkg/models/models.h"
#include "pkg/planner/line_diff.h"
#include "pkg/planner/plan_reviewer.h"
#include "pkg/platform/http.h"
#include "pkg/platform/router.h"
#include "pkg/routines/scheduler.h"
#include "pkg/sse/bus.h"
#include "pkg/store/store.h"
#include "pkg/workspace/safe_path.h"

namespace api {

namespace http = platform::http;

// A route extension mounts another component's routes on the multiplexer.
using RouteExtension = std::function<void(http::ServeMux&)>;

struct Config {
  store::Store* store = nullptr;  // required
  sse::Bus* bus = nullptr;
  approvals::Broker* approvals = nullptr;
  driver::TurnManager* turns = nullptr;      // may be absent: messages then start no turn
  routines::Scheduler* routines = nullptr;   // may be absent: the routine routes then answer without an engine
  planner::PlanReviewer* planner = nullptr;  // none: an empty reviewer of the server's own over the broker and bus
  mcp::Manager* mcp = nullptr;               // none: apps are never connected, tool calls answer 500
  std::string version;                       // "" gives "0.1.0-torvex"
  // The workspace: every bot works in it or in a folder inside it. None:
  // no bot may be given a folder.
  std::string workspace;
  auth::TokenRegistry* tokens = nullptr;  // none: an empty registry of the server's own
  std::vector<RouteExtension> extensions;
  std::string operatorToken;  // registered for "operator" when the server makes its own registry
  // Serves the client's files (the catch-all GET /); none answers 404.
  http::Handler files;
  // The listener's port. Set, only requests addressed to a loopback name
  // of this machine are served (auth::IsOwnHost), on any port, since a
  // port forward or a proxy in front of the listener has a port of its
  // own: before anything else reads it, a request without a Host is
  // answered 400 "missing required Host header" and one for another host
  // 421 "misdirected request: ...", as plain text. 0 checks no Host.
  uint16_t port = 0;
  // The launch-code exchange, which answers launchPath itself, whatever
  // the method, before the API's own rules, so that its answers carry none
  // of the API's headers. None: that path is an API path like any other.
  std::string launchPath;
  http::Handler launch;
};

class Server {
 public:
  explicit Server(Config cfg);

  // Routes mounts every route (Mount) and answers ServeHTTP as a Handler.
  // Call once.
  http::Handler Routes();
  // Mount mounts every route on the server's multiplexer. Call once,
  // before the first request.
  void Mount();
  // ServeHTTP answers one request, the rules in the order they apply:
  //   1. the Host check (Config::port): 400 or 421, plain text;
  //   2. the launch-code exchange answers its own path (Config::launch);
  //   3. the security headers, on every answer from here on;
  //   4. the cross-origin headers for loopback origins; a preflight
  //      (OPTIONS) is answered 204 here, without a token;
  //   5. the route is found, once for the next two steps: the
  //      multiplexer's redirect of an unclean path goes out before the
  //      bearer check, so that the check sees the path that is served;
  //   6. the bearer check for /api/ paths (authorize): 401;
  //   7. the route's handler, or the multiplexer's own 404 or 405.
  void ServeHTTP(http::ResponseWriter& w, http::Request& r);

  // Trust is the HTTP server's test of a caller it serves first
  // (ServerOptions::trusted): whether the request's bearer token is a
  // session's. It notes the user, or "" for none, in r.caller, where
  // authorize takes it: the token is checked once per request.
  bool Trust(http::Request& r) const;

  // extractVerifiedActor: the signed-in actor of the request, else
  // "unknown [unauthenticated]" while tokens are registered, else a
  // fallback-derived "... [unauthenticated]" name.
  std::string extractVerifiedActor(const http::Request& r, std::string_view fallback) const;

  // recordAudit fills id ("aud_" + time), creation time and actor when the
  // entry lacks them and stores it; the store's answer is ignored.
  void recordAudit(const http::Request& r, models::AuditEntry entry) const;

  auth::TokenRegistry& tokens() { return *tokens_; }

 private:
  void handleStatus(http::ResponseWriter& w, http::Request& r);
  // The status record after uptimeSec seconds.
  models::StatusResponse statusAt(int64_t uptimeSec) const;
  void handleGetMe(http::ResponseWriter& w, http::Request& r);
  void handleEvents(http::ResponseWriter& w, http::Request& r);
  void handleFiles(http::ResponseWriter& w, http::Request& r);

  // Core routes: bots, threads, messages, approvals and audit.
  void handleListBots(http::ResponseWriter& w, http::Request& r);
  void handleCreateBot(http::ResponseWriter& w, http::Request& r);
  void handleGetBot(http::ResponseWriter& w, http::Request& r);
  void handlePatchBot(http::ResponseWriter& w, http::Request& r);
  void handleDeleteBot(http::ResponseWriter& w, http::Request& r);
  void handleListThreads(http::ResponseWriter& w, http::Request& r);
  void handleCreateThread(http::ResponseWriter& w, http::Request& r);
  void handleGetMessages(http::ResponseWriter& w, http::Request& r);
  void handlePostMessage(http::ResponseWriter& w, http::Request& r);
  void handleStopThread(http::ResponseWriter& w, http::Request& r);
  void handleListTurns(http::ResponseWriter& w, http::Request& r);
  void handleListWaits(http::ResponseWriter& w, http::Request& r);
  void handleResolveWait(http::ResponseWriter& w, http::Request& r);
  void handleListAudit(http::ResponseWriter& w, http::Request& r);

  void broadcastBot(const models::Bot& bot);
  // botFolder is the folder a bot given `cwd` works in: the workspace for
  // an empty cwd, else cwd (relative to the workspace, or absolute) when it
  // names the workspace or an existing folder inside it, with every link on
  // the way resolved by the workspace's own confinement. Refusals read
  // "cwd must be the workspace or a folder inside it: ..." and are the
  // client's (400).
  core::Result<std::string> botFolder(std::string_view cwd) const;
  // A change's refusal: the status and text answered; status 0 (or an
  // empty text given alone) is no refusal, a text alone is a 400.
  struct BotRefusal {
    int status = 0;
    std::string text;
    BotRefusal() = default;
    BotRefusal(std::string t) : status(t.empty() ? 0 : 400), text(std::move(t)) {}  // NOLINT: implicit
    BotRefusal(const char* t) : BotRefusal(std::string(t)) {}                       // NOLINT: implicit
    BotRefusal(int s, std::string t) : status(s), text(std::move(t)) {}
  };
  // changeBot is the read-change-save of the bot {id} by the store's
  // UpdateBot, which the routines engine and every other writer of bots
  // share, so concurrent changes of one bot never lose an update: `change`
  // edits the copy (plain code only: it runs under the store's lock) and
  // gives a refusal, or none. Once saved, and outside the lock, `audit`
  // (when given) sees the bot as saved and then the bot is broadcast.
  // Answers the saved bot; nullopt once a refusal (404 "bot not found", the
  // change's, or 500 with the store's text) has been written to w.
  std::optional<models::Bot> changeBot(http::ResponseWriter& w, http::Request& r,
                                       const std::function<BotRefusal(models::Bot&)>& change,
                                       const std::function<void(const models::Bot&)>& audit = {});

  // Plan and diff routes.
  void handleListPlans(http::ResponseWriter& w, http::Request& r);
  void handleCreatePlan(http::ResponseWriter& w, http::Request& r);
  void handleGetPlan(http::ResponseWriter& w, http::Request& r);
  void handleGetPlanDiffs(http::ResponseWriter& w, http::Request& r);
  void handleAttachPlanDiff(http::ResponseWriter& w, http::Request& r);
  void handleReviewPlan(http::ResponseWriter& w, http::Request& r);
  void handleComputeDiff(http::ResponseWriter& w, http::Request& r);
  bool diffBodyTooLarge(http::ResponseWriter& w, http::Request& r, size_t limit = kPlanBodyLimit);
  static constexpr size_t kPlanBodyLimit = 4u << 20;
  // Two texts as large as the workspace file routes read (2 MiB each),
  // each with as much again for JSON escapes (quotes, backslashes, tabs and
  // line breaks take two bytes), and 64 KiB for the path and the rest.
  static constexpr size_t kDiffBodyLimit = 2 * 2 * (size_t{2} << 20) + (size_t{64} << 10);

  // Workspace file routes.
  void handleWorkspaceTree(http::ResponseWriter& w, http::Request& r);
  void handleWorkspaceReadFile(http::ResponseWriter& w, http::Request& r);
  void handleWorkspaceWriteFile(http::ResponseWriter& w, http::Request& r);
  // resolveWorkspaceRoot: the working directory of the bot botId (else of
  // the query's botId), confined to the workspace again and held open for
  // the request (workspace::ConfineFolder): every name the request uses is
  // resolved and opened beneath it. Errors: "botId is required", "bot %q
  // has no absolute workspace directory" and "bot %q works outside the
  // workspace: ..." (answered 400), "bot %q not found" (404), "cannot read
  // the workspace: ..." when the program may not read or search it (500).
  core::Result<workspace::Folder> resolveWorkspaceRoot(const http::Request& r, std::string botId);
  // The change of one file as the operator was shown it.
  struct WorkspaceChange {
    std::string original;
    bool isNew = false;
    std::vector<planner::DiffHunk> hunks;
  };
  // approveWorkspaceWrite asks the operator for the write of content to
  // `resolved` (`path` as the client gave it), showing the change, and
  // waits under r.ctx for the bot's approval time-out. `then` gets the
  // outcome with the change as shown, once: success only on "allow", and
  // every refusal after the request was registered is audited. It runs on
  // the caller's thread with w and r when the outcome is known at once (or
  // the answer cannot be parked), else the answer is parked, holding no
  // thread, and `then` answers on a pool thread once the decision comes.
  using WriteDecided = std::function<void(http::ResponseWriter&, http::Request&, core::Result<void>, WorkspaceChange)>;
  void approveWorkspaceWrite(http::ResponseWriter& w, http::Request& r, const std::string& botId, std::string_view path,
                             std::string_view content, const workspace::SafePath& resolved, WriteDecided then);
  // writeApproved writes a file the operator approved, as shown, and answers.
  void writeApproved(http::ResponseWriter& w, http::Request& r, const workspace::Folder& root, const std::string& botId,
                     const std::string& path, const std::string& content, const workspace::SafePath& sp,
                     WorkspaceChange shown);

  // Bot extension routes: skills, memory and routines.
  void handleAddSkill(http::ResponseWriter& w, http::Request& r);
  void handleAppendMemory(http::ResponseWriter& w, http::Request& r);
  void handleListRoutines(http::ResponseWriter& w, http::Request& r);
  void handleAddRoutine(http::ResponseWriter& w, http::Request& r);
  void handlePauseRoutine(http::ResponseWriter& w, http::Request& r);
  void handleRunRoutine(http::ResponseWriter& w, http::Request& r);

  // Bot export and import.
  void handleImportGrok(http::ResponseWriter& w, http::Request& r);
  void handleExportBot(http::ResponseWriter& w, http::Request& r);

  // Connected apps and their tools.
  void handleListApps(http::ResponseWriter& w, http::Request& r);
  void handleCreateApp(http::ResponseWriter& w, http::Request& r);
  void handleDeleteApp(http::ResponseWriter& w, http::Request& r);
  void handleListTools(http::ResponseWriter& w, http::Request& r);
  void handleCallTool(http::ResponseWriter& w, http::Request& r);
  void mountAppRoutes(http::ServeMux& mux);

  // BearerUser is the user of the request's "Authorization: Bearer" token,
  // if it is registered. Thread-safe; reads only the request's header.
  std::optional<std::string> BearerUser(const http::Request& r) const;
  // authorize lets a request for /api/ through only with a valid bearer
  // token, its user then in r.ctx; false when it answered 401 instead.
  // The user is the one Trust noted, when it judged the request.
  bool authorize(http::ResponseWriter& w, http::Request& r) const;
  // The Host check of ServeHTTP; false when it answered the request.
  bool admitHost(http::ResponseWriter& w, const http::Request& r) const;
  // The cross-origin headers of ServeHTTP; true when it answered a preflight.
  static bool answerCORS(http::ResponseWriter& w, const http::Request& r);

  store::Store* store_;
  sse::Bus* bus_;
  approvals::Broker* approvals_;
  driver::TurnManager* turns_;
  routines::Scheduler* routines_;
  std::unique_ptr<planner::PlanReviewer> ownPlanner_;
  planner::PlanReviewer* planner_;
  mcp::Manager* mcp_;
  // The bot list's records as written last, for the next answer.
  WireMemo<models::Bot> botWires_;
  std::chrono::steady_clock::time_point startTime_;
  std::string version_;
  // The status answer's wire form up to the uptime's digits: all else of
  // it is fixed at construction. Empty when the uptime is not the record's
  // last member; the record is then written whole each time.
  std::string statusHead_;
  std::string workspace_;
  std::unique_ptr<auth::TokenRegistry> ownTokens_;
  auth::TokenRegistry* tokens_;
  std::vector<RouteExtension> extensions_;
  http::Handler files_;
  const uint16_t port_;
  const std::string launchPath_;
  const http::Handler launch_;
  http::ServeMux mux_;
};

// PlannerOver binds a plan reviewer to the broker and bus (either may be null).
std::unique_ptr<planner::PlanReviewer> PlannerOver(approvals::Broker* broker, sse::Bus* bus);

// jsonResponse answers v (a Json tree, or a record written straight to
// wire form) through the platform's JSON writer; the API's answers carry
// no cache header.
template <class T>
void jsonResponse(http::ResponseWriter& w, int status, const T& v) {
  http::WriteJSON(w, status, v);
}
// jsonError answers {"error": text} through the platform's writer.
inline void jsonError(http::ResponseWriter& w, int status, std::string_view text) {
  http::WriteJSONError(w, status, text);
}

// isAllowedOrigin: empty, or http(s) with host name exactly 127.0.0.1 or localhost and no user information.
bool isAllowedOrigin(std::string_view origin);

// The client page's content security policy.
inline constexpr std::string_view kClientCSP =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
    "font-src 'self' data:; connect-src 'self'; worker-src 'self' blob:; object-src 'none'; base-uri 'none'; "
    "frame-ancestors 'none'; form-action 'self'; script-src-attr 'none'; frame-src 'none'; media-src 'self'; "
    "manifest-src 'self'";

}  // namespace api
