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
      files_(std::move(cfg.files)) {
  if (planner_ == nullptr) {
    ownPlanner_ = PlannerOver(approvals_, bus_);
    planner_ = ownPlanner_.get();
  }
  if (tokens_ == nullptr) {
    ownTokens_ = std::make_unique<auth::TokenRegistry>();
    tokens_ = ownTokens_.get();
    if (!cfg.operatorToken.empty()) MUST(tokens_->Register("operator", cfg.operatorToken));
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

namespace {

http::Handler withSecurityHeaders(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    auto& h = w.Header();
    h.Set("Content-Security-Policy", "default-src 'none'; base-uri 'none'; frame-ancestors 'none'; form-action 'none'");
    h.Set("X-Content-Type-Options", "nosniff");
    h.Set("Referrer-Policy", "no-referrer");
    h.Set("X-Frame-Options", "DENY");
    h.Set("Cross-Origin-Opener-Policy", "same-origin");
    h.Set("Cross-Origin-Resource-Policy", "same-origin");
    h.Set("Permissions-Policy", "camera=(), microphone=(), geolocation=(), payment=(), usb=()");
    next(w, r);
  };
}

http::Handler corsMiddleware(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    std::string origin = r.header.Get("Origin");
    if (isAllowedOrigin(origin)) {
      auto& h = w.Header();
      h.Set("Access-Control-Allow-Origin", origin.empty() ? "http://127.0.0.1" : origin);
      h.Set("Access-Control-Allow-Methods", "GET, POST, PATCH, DELETE, OPTIONS");
      h.Set("Access-Control-Allow-Headers", "Content-Type, Authorization, X-Requested-With");
      h.Set("Vary", "Origin");
    }
    if (r.method == "OPTIONS") {
      w.WriteHeader(204);
      return;
    }
    next(w, r);
  };
}

}  // namespace

std::optional<std::string> Server::BearerUser(const http::Request& r) const {
  std::string header = r.header.Get("Authorization");
  std::string token;
  if (header.rfind("Bearer ", 0) == 0) token = header.substr(7);
  return tokens_->Authenticate(token);
}

bool Server::authorize(http::ResponseWriter& w, http::Request& r) const {
  if (r.path.rfind("/api/", 0) != 0) return true;
  auto user = BearerUser(r);
  if (!user) {
    jsonError(w, 401, "unauthorized: valid bearer token required");
    return false;
  }
  r.ctx = auth::WithActor(r.ctx, *user);
  return true;
}

http::Handler Server::Routes() {
  auto mux = std::make_shared<http::ServeMux>();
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
  // The multiplexer's redirects (an unclean path to its clean form) go out
  // before the bearer check, so the check always sees the path that is
  // served. The request is matched once, for both.
  http::Handler chain = [this, mux](http::ResponseWriter& w, http::Request& r) {
    auto match = mux->Resolve(r);
    if (match.route.status == 301 || authorize(w, r)) mux->Serve(w, r, std::move(match));
  };
  return withSecurityHeaders(corsMiddleware(std::move(chain)));
}

void Server::handleStatus(http::ResponseWriter& w, http::Request&) {
  models::StatusResponse s;
  s.ok = true;
  s.version = version_;
  s.edition = "Project Torvex (MR2 Edition)";
  s.engines = {{"supervisor", true}, {"sse", true}, {"approvals", true}, {"store", true}, {"mcp", mcp_ != nullptr}};
  s.uptimeSec = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - startTime_).count();
  jsonResponse(w, 200, s);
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
