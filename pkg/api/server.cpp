#include "pkg/api/server.h"

#include "pkg/auth/origin.h"
#include "pkg/core/ids.h"
#include "pkg/core/log.h"
#include "pkg/sse/stream.h"

namespace api {

using core::json::Json;

Server::Server(Config cfg)
    : store_(cfg.store),
      bus_(cfg.bus),
      approvals_(cfg.approvals),
      turns_(cfg.turns),
      routines_(cfg.routines),
      planner_(cfg.planner),
      mcp_(cfg.mcp),
      startTime_(std::chrono::steady_clock::now()),
      version_(cfg.version.empty() ? "0.1.0-torvex" : cfg.version),
      workspace_(std::move(cfg.workspace)),
      tokens_(cfg.tokens),
      extensions_(std::move(cfg.extensions)),
      files_(std::move(cfg.files)),
      port_(cfg.port),
      launchPath_(std::move(cfg.launchPath)),
      launch_(std::move(cfg.launch)) {
  if (planner_ == nullptr) {
    ownPlanner_ = PlannerOver(approvals_, bus_);
    planner_ = ownPlanner_.get();
  }
  if (tokens_ == nullptr) {
    ownTokens_ = std::make_unique<auth::TokenRegistry>();
    tokens_ = ownTokens_.get();
    if (!cfg.operatorToken.empty()) MUST(tokens_->Register("operator", cfg.operatorToken));
  }
  std::string status;
  core::json::AppendWire(status, statusAt(0));
  if (constexpr std::string_view kTail = "\"uptimeSec\":0}"; status.ends_with(kTail)) {
    status.resize(status.size() - 2);
    statusHead_ = std::move(status);
  }
}

std::unique_ptr<planner::PlanReviewer> PlannerOver(approvals::Broker* broker, sse::Bus* bus) {
  return std::make_unique<planner::PlanReviewer>(broker, bus);
}

bool isAllowedOrigin(std::string_view origin) {
  if (origin.empty()) return true;
  auto u = auth::ParseURL(origin);
  return u && auth::IsLoopbackOrigin(*u);
}

std::string Server::extractVerifiedActor(const http::Request& r, std::string_view fallback) const {
  std::string actor = auth::ActorFrom(r.ctx);
  if (!actor.empty()) return actor;
  if (tokens_->Count() > 0) return "unknown [unauthenticated]";
  if (fallback.empty() || fallback == "user" || fallback == "auto") return "operator [unauthenticated]";
  return std::string(fallback) + " [unauthenticated]";
}

void Server::recordAudit(const http::Request& r, models::AuditEntry entry) const {
  if (entry.id.empty()) entry.id = core::NewID("aud_");
  if (entry.createdAt.IsZero()) entry.createdAt = core::Time::Now();
  if (entry.actor.empty()) entry.actor = extractVerifiedActor(r, "");
  if (store_ == nullptr) return;
  // The change itself has happened; a lost audit entry must not undo it,
  // but it must not go unnoticed either.
  if (auto rec = store_->RecordAudit(r.ctx, &entry); !rec) {
    core::Logf("[api] cannot record audit entry {}: {}", entry.action, rec.error().Text());
  }
}

std::optional<std::string> Server::BearerUser(const http::Request& r) const {
  const std::string header = r.header.Get("Authorization");
  std::string_view token;
  if (header.starts_with("Bearer ")) token = std::string_view(header).substr(7);
  return tokens_->Authenticate(token);
}

bool Server::Trust(http::Request& r) const {
  r.caller = BearerUser(r).value_or("");
  return !r.caller->empty();
}

bool Server::authorize(http::ResponseWriter& w, http::Request& r) const {
  if (r.path.rfind("/api/", 0) != 0) return true;
  // A request the HTTP server judged carries the verdict; one made
  // otherwise (a test's, a server without the check) is judged here.
  std::string user = r.caller ? *r.caller : BearerUser(r).value_or("");
  if (user.empty()) {
    jsonError(w, 401, "unauthorized: valid bearer token required");
    return false;
  }
  r.ctx = auth::WithActor(r.ctx, std::move(user));
  return true;
}

bool Server::admitHost(http::ResponseWriter& w, const http::Request& r) const {
  if (port_ == 0) return true;
  if (r.host.empty()) {
    http::WriteTextError(w, 400, "missing required Host header");
    return false;
  }
  if (!auth::IsOwnHost(r.host)) {
    http::WriteTextError(w, 421, "misdirected request: this server answers only for 127.0.0.1, localhost and [::1]");
    return false;
  }
  return true;
}

bool Server::answerCORS(http::ResponseWriter& w, const http::Request& r) {
  std::string origin = r.header.Get("Origin");
  if (isAllowedOrigin(origin)) {
    auto& h = w.Header();
    h.Set("Access-Control-Allow-Origin", origin.empty() ? "http://127.0.0.1" : std::move(origin));
    h.Set("Access-Control-Allow-Methods", "GET, POST, PATCH, DELETE, OPTIONS");
    h.Set("Access-Control-Allow-Headers", "Content-Type, Authorization, X-Requested-With");
    h.Set("Vary", "Origin");
  }
  if (r.method != "OPTIONS") return false;
  w.WriteHeader(204);
  return true;
}

void Server::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  // 1. Only requests addressed to the listener itself: a page whose name
  //    was rebound to 127.0.0.1 is refused before anything reads it.
  if (!admitHost(w, r)) return;
  // 2. The launch-code exchange, with none of the headers below.
  if (launch_ && r.path == launchPath_) return launch_(w, r);
  // 3. The security headers, on every answer from here on, refusals too.
  auto& h = w.Header();
  h.Set("Content-Security-Policy", "default-src 'none'; base-uri 'none'; frame-ancestors 'none'; form-action 'none'");
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Referrer-Policy", "no-referrer");
  h.Set("X-Frame-Options", "DENY");
  h.Set("Cross-Origin-Opener-Policy", "same-origin");
  h.Set("Cross-Origin-Resource-Policy", "same-origin");
  h.Set("Permissions-Policy", "camera=(), microphone=(), geolocation=(), payment=(), usb=()");
  // 4. Cross-origin headers; a preflight needs no token and ends here.
  if (answerCORS(w, r)) return;
  // 5. The route, found once: the multiplexer's redirect of an unclean
  //    path goes out before the bearer check, so that the check sees the
  //    path that is served.
  auto match = mux_.Resolve(r);
  // 6. The bearer check.
  if (match.route.status != 301 && !authorize(w, r)) return;
  // 7. The route's handler, or the multiplexer's own answer.
  mux_.Serve(w, r, std::move(match));
}

http::Handler Server::Routes() {
  Mount();
  return [this](http::ResponseWriter& w, http::Request& r) { ServeHTTP(w, r); };
}

void Server::Mount() {
  auto* mux = &mux_;
  auto bind = [this](void (Server::*h)(http::ResponseWriter&, http::Request&)) {
    return [this, h](http::ResponseWriter& w, http::Request& r) { (this->*h)(w, r); };
  };
  mux->Handle("GET /api/status", bind(&Server::handleStatus));
  mux->Handle("GET /api/me", bind(&Server::handleGetMe));
  mux->Handle("GET /api/events", bind(&Server::handleEvents));
  mux->Handle("GET /api/bots", bind(&Server::handleListBots));
  mux->Handle("POST /api/bots", bind(&Server::handleCreateBot));
  mux->Handle("GET /api/bots/{id}", bind(&Server::handleGetBot));
  mux->Handle("PATCH /api/bots/{id}", bind(&Server::handlePatchBot));
  mux->Handle("DELETE /api/bots/{id}", bind(&Server::handleDeleteBot));
  mux->Handle("GET /api/bots/{id}/threads", bind(&Server::handleListThreads));
  mux->Handle("POST /api/bots/{id}/threads", bind(&Server::handleCreateThread));
  mux->Handle("GET /api/threads/{id}/messages", bind(&Server::handleGetMessages));
  mux->Handle("POST /api/threads/{id}/stop", bind(&Server::handleStopThread));
  mux->Handle("GET /api/turns", bind(&Server::handleListTurns));
  mux->Handle("POST /api/bots/{id}/messages", bind(&Server::handlePostMessage));
  mux->Handle("GET /api/waits", bind(&Server::handleListWaits));
  mux->Handle("POST /api/waits/{id}/resolve", bind(&Server::handleResolveWait));
  mux->Handle("GET /api/plans", bind(&Server::handleListPlans));
  mux->Handle("POST /api/plans", bind(&Server::handleCreatePlan));
  mux->Handle("GET /api/plans/{id}", bind(&Server::handleGetPlan));
  mux->Handle("GET /api/plans/{id}/diffs", bind(&Server::handleGetPlanDiffs));
  mux->Handle("POST /api/plans/{id}/diffs", bind(&Server::handleAttachPlanDiff));
  mux->Handle("POST /api/plans/{id}/review", bind(&Server::handleReviewPlan));
  mux->Handle("POST /api/diff", bind(&Server::handleComputeDiff));
  mux->Handle("GET /api/workspace/tree", bind(&Server::handleWorkspaceTree));
  mux->Handle("GET /api/workspace/file", bind(&Server::handleWorkspaceReadFile));
  mux->Handle("PUT /api/workspace/file", bind(&Server::handleWorkspaceWriteFile));
  mux->Handle("POST /api/import/grok", bind(&Server::handleImportGrok));
  mux->Handle("GET /api/bots/{id}/export", bind(&Server::handleExportBot));
  mux->Handle("POST /api/bots/{id}/skills", bind(&Server::handleAddSkill));
  mux->Handle("PATCH /api/bots/{id}/memory", bind(&Server::handleAppendMemory));
  mux->Handle("GET /api/bots/{id}/routines", bind(&Server::handleListRoutines));
  mux->Handle("POST /api/bots/{id}/routines", bind(&Server::handleAddRoutine));
  mux->Handle("PATCH /api/bots/{id}/routines/{name}", bind(&Server::handlePauseRoutine));
  mux->Handle("POST /api/bots/{id}/routines/{name}/run", bind(&Server::handleRunRoutine));
  mux->Handle("GET /api/audit", bind(&Server::handleListAudit));
  mountAppRoutes(*mux);
  for (auto& ext : extensions_) ext(*mux);
  mux->Handle("GET /", bind(&Server::handleFiles));
}

models::StatusResponse Server::statusAt(int64_t uptimeSec) const {
  models::StatusResponse s;
  s.ok = true;
  s.version = version_;
  s.edition = "Project Torvex (MR2 Edition)";
  s.engines = {{"supervisor", true}, {"sse", true}, {"approvals", true}, {"store", true}, {"mcp", mcp_ != nullptr}};
  s.uptimeSec = uptimeSec;
  return s;
}

void Server::handleStatus(http::ResponseWriter& w, http::Request&) {
  const int64_t uptime =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - startTime_).count();
  if (statusHead_.empty()) return jsonResponse(w, 200, statusAt(uptime));
  // The answer is the record's wire form: the fixed head, then the uptime
  // and the end of the object.
  std::string wire;
  wire.reserve(statusHead_.size() + 24);
  wire.append(statusHead_);
  core::json::AppendWire(wire, uptime);
  wire.append("}\n");
  http::WriteJSONWire(w, 200, std::move(wire));
}

void Server::handleGetMe(http::ResponseWriter& w, http::Request& r) {
  std::string actor = extractVerifiedActor(r, "anonymous");
  Json obj = Json::object();
  obj["actor"] = actor;
  obj["user"] = actor;
  jsonResponse(w, 200, obj);
}

void Server::handleEvents(http::ResponseWriter& w, http::Request& r) { sse::ServeEvents(*bus_, w, r); }

void Server::handleFiles(http::ResponseWriter& w, http::Request& r) {
  if (r.path.rfind("/api/", 0) == 0) {
    jsonError(w, 404, "not found");
    return;
  }
  auto& h = w.Header();
  h.Set("Content-Security-Policy", std::string(kClientCSP));
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Referrer-Policy", "no-referrer");
  if (!files_) {
    h.Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(404);
    w.Write("404 page not found\n");
    return;
  }
  files_(w, r);
}

}  // namespace api
