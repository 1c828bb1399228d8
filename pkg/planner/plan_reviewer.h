#pragma once
// Execution plans: an agent's multi-step proposal for one thread, each step
// naming the paths it touches and holding the line diffs of its changes, and
// the PlanReviewer that keeps every plan of the process in memory and is the
// only place that changes them.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/core/json.h"
#include "pkg/core/mutex.h"
#include "pkg/core/result.h"
#include "pkg/core/time.h"
#include "pkg/models/models.h"
#include "pkg/planner/line_diff.h"

namespace approvals {
class Broker;
}
namespace sse {
class Bus;
}

namespace planner {

// Statuses the reviewer writes; SetPlanStatus and UpdateStepStatus store any
// text (the studio writes "executing" and "completed").
inline constexpr std::string_view kPlanDraft = "draft";
inline constexpr std::string_view kPlanAwaitingApproval = "awaiting_approval";
inline constexpr std::string_view kPlanApproved = "approved";
inline constexpr std::string_view kPlanRejected = "rejected";
inline constexpr std::string_view kStepPending = "pending";

struct PlanStep {
  std::string id;
  std::string title;
  std::string description;
  std::string status;
  std::string priority;            // free text, not interpreted
  std::vector<std::string> files;  // not interpreted, not updated by attaching diffs
  std::vector<FileDiff> diffs;     // in the order of attaching
};
constexpr auto JsonFields(const PlanStep*) {
  using core::json::Field;
  using core::json::OmitEmpty;
  using T = PlanStep;
  return std::make_tuple(Field("id", &T::id), Field("title", &T::title), OmitEmpty("description", &T::description),
                         Field("status", &T::status), OmitEmpty("priority", &T::priority),
                         OmitEmpty("files", &T::files), OmitEmpty("diffs", &T::diffs));
}

struct ExecutionPlan {
  std::string id;  // "plan_" and the creation time in Unix nanoseconds
  std::string threadId;
  std::string title;
  std::string summary;
  // Absent (JSON null) in every copy of a plan without steps; the stored
  // record keeps what its creator gave.
  std::optional<std::vector<PlanStep>> steps;
  std::string status;
  core::Time createdAt;
  core::Time updatedAt;  // set by every change of the plan or a step
  // Who made the plan: the signed-in actor of the request that created it
  // (empty when unknown), so that windows credit the person, not an agent.
  std::string createdBy;

  // RenderSummary is the plan as a short plain-text outline:
  // "Plan: <title> (<n> steps)\n", per step "<k>. [<status>] <title>\n" and
  // after it, per diff, "   - <path> (<h> hunk(s))\n".
  std::string RenderSummary() const;
};
constexpr auto JsonFields(const ExecutionPlan*) {
  using core::json::Field;
  using core::json::OmitEmpty;
  using T = ExecutionPlan;
  return std::make_tuple(Field("id", &T::id), Field("threadId", &T::threadId), Field("title", &T::title),
                         OmitEmpty("summary", &T::summary), Field("steps", &T::steps), Field("status", &T::status),
                         Field("createdAt", &T::createdAt), Field("updatedAt", &T::updatedAt),
                         OmitEmpty("createdBy", &T::createdBy));
}

// RenderedFileDiff is one attached diff ready for display.
struct RenderedFileDiff {
  std::string stepId;
  std::string path;
  bool isNew = false;
  bool isDeleted = false;
  std::string unifiedDiff;
  HunkList hunks;
};
constexpr auto JsonFields(const RenderedFileDiff*) {
  using core::json::Field;
  using core::json::OmitEmpty;
  using T = RenderedFileDiff;
  return std::make_tuple(Field("stepId", &T::stepId), Field("path", &T::path), OmitEmpty("isNew", &T::isNew),
                         OmitEmpty("isDeleted", &T::isDeleted), Field("unifiedDiff", &T::unifiedDiff),
                         Field("hunks", &T::hunks));
}

// PlanReviewer holds the plans of the process; plans are never deleted.
// Thread-safe: one read-write lock guards the table and every plan in it,
// and no method calls out (diff, broker, bus) while holding it. Readers get
// copies and may use them without any lock.
//
// Errors are plain texts (not sentinels): "plan <id> not found", "step <id>
// not found in plan <id>", "no approval broker configured". A failed call
// changes nothing, except as RequestApproval says.
class PlanReviewer {
 public:
  // approvals and bus may each be null (none); neither is owned, and both
  // must outlive the reviewer.
  PlanReviewer(approvals::Broker* approvals, sse::Bus* bus);
  PlanReviewer(const PlanReviewer&) = delete;
  PlanReviewer& operator=(const PlanReviewer&) = delete;

  // CreatePlan stores a new "draft" plan and returns it as stored. Steps
  // without an id get "step_<position>" (counting from 1), steps without a
  // status "pending". Nothing is validated. createdBy names who made it.
  ExecutionPlan CreatePlan(std::string threadId, std::string title, std::string summary,
                           std::optional<std::vector<PlanStep>> steps, std::string createdBy = {});

  // GetPlan returns a copy of the plan, or nullopt when there is none.
  std::optional<ExecutionPlan> GetPlan(std::string_view planId) const;

  // ListPlans returns copies of every plan (threadId empty) or of the plans
  // of exactly that thread, in no particular order; empty when none match.
  std::vector<ExecutionPlan> ListPlans(std::string_view threadId) const;

  // RenderPlanDiffs returns every attached diff, step by step in order, with
  // its unified diff text; empty for a plan without diffs; "plan <id> not
  // found".
  core::Result<std::vector<RenderedFileDiff>> RenderPlanDiffs(std::string_view planId) const;

  // AttachFileDiff diffs oldContent against newContent (before taking the
  // lock) and appends the diff to the first step with stepId, even when
  // nothing changed. isNew: old empty and new not; isDeleted: the reverse.
  // The diff stops once ctx ends, and then fails with ctx's error and
  // attaches nothing.
  core::Result<void> AttachFileDiff(const core::Context& ctx, std::string_view planId, std::string_view stepId,
                                    std::string path, std::string_view oldContent, std::string_view newContent);

  // UpdateStepStatus stores status in the first step with stepId.
  core::Result<void> UpdateStepStatus(std::string_view planId, std::string_view stepId, std::string status);

  // SetPlanStatus stores status in the plan; any text is accepted.
  core::Result<void> SetPlanStatus(std::string_view planId, std::string status);

  // RequestApproval asks the operator through approvals::Ask whether the
  // plan may go ahead, and blocks until the decision, the wait's time-out
  // (the bot's approval time-out when positive, else 300 s) or the end of ctx.
  // The plan is "awaiting_approval" meanwhile; then true and "approved" on
  // "allow", false and "rejected" on any other decision. Errors: "plan <id>
  // not found" (nothing changes); "no approval broker configured", the
  // broker's registration error, or the wait's error unchanged, each leaving
  // the plan "rejected". bot may be null. Announces the request as
  // "request.opened" on the bus (provider: the bot's model), never
  // "request.resolved".
  core::Result<bool> RequestApproval(const core::Context& ctx, const models::Bot* bot, std::string_view planId);

 private:
  ExecutionPlan* findLocked(std::string_view planId) REQUIRES(mu_);
  const ExecutionPlan* findLocked(std::string_view planId) const REQUIRES_SHARED(mu_);

  approvals::Broker* const approvals_;
  sse::Bus* const bus_;

  mutable core::SharedMutex mu_;
  std::unordered_map<std::string, ExecutionPlan> plans_ GUARDED_BY(mu_);
};

}  // namespace planner
