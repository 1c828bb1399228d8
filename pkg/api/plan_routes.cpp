// Plan and diff routes: execution plans, their diffs and review, and
// one-off diffs of two texts or of positioned edits.

#include <thread>

#include "pkg/api/server.h"

namespace api {

using core::json::Json;
using core::json::Unmarshal;

namespace {

struct CreatePlanRequest {
  std::string threadId;
  std::string title;
  std::string summary;
  std::optional<std::vector<planner::PlanStep>> steps;
};
constexpr auto JsonFields(const CreatePlanRequest*) {
  using core::json::Field;
  using T = CreatePlanRequest;
  return std::make_tuple(Field("threadId", &T::threadId), Field("title", &T::title), Field("summary", &T::summary),
                         Field("steps", &T::steps));
}

struct AttachDiffRequest {
  std::string stepId;
  std::string path;
  std::string oldText;
  std::string newText;
};
constexpr auto JsonFields(const AttachDiffRequest*) {
  using core::json::Field;
  using T = AttachDiffRequest;
  return std::make_tuple(Field("stepId", &T::stepId), Field("path", &T::path), Field("oldText", &T::oldText),
                         Field("newText", &T::newText));
}

struct ReviewRequest {
  std::string decision;
};
constexpr auto JsonFields(const ReviewRequest*) {
  return std::make_tuple(core::json::Field("decision", &ReviewRequest::decision));
}

struct ComputeDiffRequest {
  std::string path;
  std::string oldText;
  std::string newText;
  std::vector<planner::SearchReplaceEditDetail> edits;
};
constexpr auto JsonFields(const ComputeDiffRequest*) {
  using core::json::Field;
  using T = ComputeDiffRequest;
  return std::make_tuple(Field("path", &T::path), Field("oldText", &T::oldText), Field("newText", &T::newText),
                         Field("edits", &T::edits));
}

constexpr size_t kReviewBodyLimit = 4096;

}  // namespace

bool Server::diffBodyTooLarge(http::ResponseWriter& w, http::Request& r) {
  // Diffs cost time with the product of the line counts: bound the texts a
  // request can hand in.
  return !http::ReadBodyOrAnswer(w, r, kDiffBodyLimit);
}

void Server::handleListPlans(http::ResponseWriter& w, http::Request& r) {
  auto plans = planner_->ListPlans(http::FirstValue(r.Query(), "threadId"));
  jsonResponse(w, 200, core::json::Encode(plans));
}

void Server::handleCreatePlan(http::ResponseWriter& w, http::Request& r) {
  if (diffBodyTooLarge(w, r)) return;
  auto req = Unmarshal<CreatePlanRequest>(r.body);
  if (!req) return jsonError(w, 400, "invalid request body");
  if (req->title.empty()) return jsonError(w, 400, "title is required");
  auto plan = planner_->CreatePlan(req->threadId, req->title, req->summary, std::move(req->steps));
  jsonResponse(w, 201, plan);
}

void Server::handleGetPlan(http::ResponseWriter& w, http::Request& r) {
  auto plan = planner_->GetPlan(r.PathValue("id"));
  if (!plan) return jsonError(w, 404, "plan not found");
  jsonResponse(w, 200, *plan);
}

void Server::handleGetPlanDiffs(http::ResponseWriter& w, http::Request& r) {
  auto diffs = planner_->RenderPlanDiffs(r.PathValue("id"));
  if (!diffs) return jsonError(w, 404, diffs.error().Text());
  jsonResponse(w, 200, core::json::Encode(*diffs));
}

void Server::handleAttachPlanDiff(http::ResponseWriter& w, http::Request& r) {
  if (diffBodyTooLarge(w, r)) return;
  auto req = Unmarshal<AttachDiffRequest>(r.body);
  if (!req) return jsonError(w, 400, "invalid request body");
  if (req->stepId.empty() || req->path.empty()) return jsonError(w, 400, "stepId and path are required");
  std::string planId = r.PathValue("id");
  if (auto attached = planner_->AttachFileDiff(planId, req->stepId, req->path, req->oldText, req->newText); !attached) {
    return jsonError(w, 404, attached.error().Text());
  }
  auto plan = planner_->GetPlan(planId);
  if (!plan) return jsonError(w, 404, "plan not found");
  jsonResponse(w, 200, *plan);
}

void Server::handleReviewPlan(http::ResponseWriter& w, http::Request& r) {
  if (!r.ReadBodyPrefix(kReviewBodyLimit)) return jsonError(w, 400, "unreadable request body");
  std::string_view body = r.body;
  auto req = Unmarshal<ReviewRequest>(body);
  if (!req) return jsonError(w, 400, "invalid request body");
  std::string behavior;
  const std::string& d = req->decision;
  if (d == "allow" || d == "approve" || d == "approved") {
    behavior = "allow";
  } else if (d == "deny" || d == "reject" || d == "rejected") {
    behavior = "deny";
  } else {
    return jsonError(w, 400, "decision must be 'allow' or 'deny'");
  }
  std::string planId = r.PathValue("id");
  auto plan = planner_->GetPlan(planId);
  if (!plan) return jsonError(w, 404, "plan not found");
  if (approvals_ == nullptr) return jsonError(w, 409, "no approval broker: plan cannot be reviewed");
  std::string requestId;
  const std::string studioId = "apply-" + planId;
  const std::string reviewerPrefix = "plan_appr_" + planId + "_";
  for (const auto& p : approvals_->ListPending()) {
    if (p.requestId == studioId || p.requestId.rfind(reviewerPrefix, 0) == 0) {
      requestId = p.requestId;
      break;
    }
  }
  if (requestId.empty()) return jsonError(w, 409, "plan has no pending approval request");
  std::string actor = extractVerifiedActor(r, "operator");
  models::ApprovalResolution res{requestId, behavior, actor, ""};
  if (auto resolved = approvals_->Resolve(&res); !resolved) return jsonError(w, 409, resolved.error().Text());
  models::AuditEntry e;
  e.threadId = plan->threadId;
  e.action = "plan.review." + behavior;
  e.actor = actor;
  e.details = fmt::format("Plan {} ({}): {} by {} via broker request {}", planId, plan->title, behavior, actor, requestId);
  recordAudit(r, std::move(e));
  // The party waiting on the request moves the plan; give it a moment so the
  // answer usually shows the new status.
  for (int i = 0; i < 100; i++) {
    auto now = planner_->GetPlan(planId);
    if (!now || now->status != "awaiting_approval") break;
    if (!r.ctx.Sleep(std::chrono::milliseconds(10))) break;
  }
  auto final = planner_->GetPlan(planId);
  if (!final) return jsonError(w, 404, "plan not found");
  jsonResponse(w, 200, *final);
}

void Server::handleComputeDiff(http::ResponseWriter& w, http::Request& r) {
  if (diffBodyTooLarge(w, r)) return;
  auto req = Unmarshal<ComputeDiffRequest>(r.body);
  if (!req) return jsonError(w, 400, "invalid request body");
  planner::FileDiff diff;
  diff.path = req->path.empty() ? "untitled" : req->path;
  if (!req->edits.empty()) {
    diff.hunks = planner::AsHunkList(planner::BuildDiffHunks(req->edits));
  } else {
    diff.hunks = planner::AsHunkList(planner::DiffTexts(req->oldText, req->newText));
    diff.isNew = req->oldText.empty() && !req->newText.empty();
    diff.isDeleted = !req->oldText.empty() && req->newText.empty();
  }
  Json out = Json::object();
  out["diff"] = core::json::Encode(diff);
  out["unifiedDiff"] = planner::FormatUnifiedDiff(diff.path, diff.isNew, diff.isDeleted, diff.hunks);
  jsonResponse(w, 200, out);
}

}  // namespace api
