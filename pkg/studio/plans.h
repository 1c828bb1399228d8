#pragma once
// Plans is the application of plans a person approved, and the review card
// of any pending request: a plan's preview, its approval by a person
// through the broker, its application to the workspace, and the card the
// review drawer shows. Below it, the records and the pure functions behind
// them: the rebuild of a file from its text and a plan's diff, the check
// that a file still holds what a diff was made against, and the plain
// titles of approval requests (no state; safe from any thread).
//
// Plans is thread-safe. mu_ guards the applied plans and each plan's wait
// for a decision; no lock is held while the broker or the plan reviewer is
// called, a file read or written, an event sent or an entry recorded. Each
// wait runs on a thread owned here and joined by Close.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/approvals/ask.h"
#include "pkg/approvals/broker.h"
#include "pkg/core/context.h"
#include "pkg/core/json.h"
#include "pkg/core/mutex.h"
#include "pkg/core/result.h"
#include "pkg/core/time.h"
#include "pkg/models/models.h"
#include "pkg/planner/line_diff.h"
#include "pkg/planner/plan_reviewer.h"
#include "pkg/platform/http.h"
#include "pkg/platform/router.h"
#include "pkg/studio/common.h"

namespace studio {

// planFile: one file of a plan's preview.
struct PlanFile {
  std::string path;      // the diff's path, as the plan gives it
  std::string stepId;    // the step holding the diff
  std::string original;  // the file's text now ("" when it cannot be read)
  std::string modified;  // the text the diff gives ("" for a file the plan removes)
  int64_t added = 0;
  int64_t removed = 0;
  bool isNew = false;
  bool isDeleted = false;  // the apply removes the file
};
constexpr auto JsonFields(const PlanFile*) {
  using core::json::Field;
  using core::json::OmitEmpty;
  using T = PlanFile;
  return std::make_tuple(Field("path", &T::path), Field("stepId", &T::stepId), Field("original", &T::original),
                         Field("modified", &T::modified), Field("added", &T::added), Field("removed", &T::removed),
                         Field("isNew", &T::isNew), OmitEmpty("isDeleted", &T::isDeleted));
}

// AppliedInfo: who applied a plan, when, and the paths written or removed
// (preview order, each once; null when the plan had no file).
struct AppliedInfo {
  std::string by;
  core::Time at;
  std::optional<std::vector<std::string>> files;
};
constexpr auto JsonFields(const AppliedInfo*) {
  using core::json::Field;
  using T = AppliedInfo;
  return std::make_tuple(Field("by", &T::by), Field("at", &T::at), Field("files", &T::files));
}

// reviewInfo: the review card of one pending request. revision is always
// written as null; expiresAt is when the wait for a decision ends by
// itself, null when it does not.
struct ReviewInfo {
  std::string requestId;
  std::string title;
  std::string digest;  // "sha256:" and 64 lower-case hex digits
  std::string risk;    // "high", "medium", "low" (a demonstration), or "" for an edit request without an edit
  std::string riskWhy;
  int64_t files = 0;
  std::optional<core::Time> expiresAt;
  std::vector<std::string> paths;
};
core::json::Json ReviewInfoJSON(const ReviewInfo& info);

// ToolTitle is the request's plain title ("Run a shell command",
// "Apply plan: <summary>", "Edit <path>", "Use the <tool> tool", ...).
std::string ToolTitle(const models::ApprovalRequest& req);

// Plural: "1 <noun>" for 1, else "<n> <noun>s".
std::string Plural(int64_t n, std::string_view noun);

class Plans {
 public:
  // planner: none makes every plan unknown. approvals: none means plans
  // cannot be approved and no request is pending. All must outlive this.
  Plans(const Common& common, planner::PlanReviewer* planner, approvals::Broker* approvals);
  // Close's work when it has not run.
  ~Plans();
  Plans(const Plans&) = delete;
  Plans& operator=(const Plans&) = delete;

  // Close ends each plan's wait for a decision (its request is withdrawn
  // and the plan becomes "rejected") and returns once every decision's
  // work has ended, wherever it ran; no wait starts after.
  // Call it while the planner and the broker still exist; later calls do
  // nothing.
  void Close();

  // Register mounts the plan and review routes; a conflicting pattern aborts.
  void Register(http::ServeMux& mux);

 private:
  core::Result<std::pair<std::vector<PlanFile>, planner::ExecutionPlan>> planFiles(const std::string& planId);
  ReviewInfo review(const approvals::PendingInfo& pending);
  bool outsideRoot(std::string_view path) const;
  void handleFiles(http::ResponseWriter& w, http::Request& r);
  void handleRequestApproval(http::ResponseWriter& w, http::Request& r);
  void handleApply(http::ResponseWriter& w, http::Request& r);
  void handleApplied(http::ResponseWriter& w, http::Request& r);
  void handleReview(http::ResponseWriter& w, http::Request& r);
  // decided marks the plan by the decision and announces it; it runs on
  // whichever thread ended the wait.
  void decided(const std::string& planId, const approvals::Answer& answer);
  // waitEnded counts one wait out and wakes Close when it was the last.
  void waitEnded() EXCLUDES(mu_);

  const Common& common_;
  planner::PlanReviewer* const planner_;
  approvals::Broker* const approvals_;
  // Ends every wait for a decision when the plans close.
  const std::pair<core::Context, core::CancelFunc> life_;

  core::Mutex mu_;
  std::map<std::string, AppliedInfo> applied_ GUARDED_BY(mu_);  // plan id to its last application
  size_t waits_ GUARDED_BY(mu_) = 0;                            // asked and not yet decided
  core::CondVar waitsEnded_;                                    // signalled as waits_ drops to 0
  bool closed_ GUARDED_BY(mu_) = false;                         // no wait starts once set
};

namespace internal {

// applyHunks rebuilds a file from its current text and a diff: a new
// file's text is its diff's kept lines, each ending in LF; otherwise the
// hunks are laid over the current lines (equal lines copy the file's own
// line, deletes skip, inserts add), and the result ends in LF exactly when
// the current text did. Never fails: hunks that do not fit are clamped.
std::string applyHunks(std::string_view current, const planner::FileDiff& diff);

// hunksMatch: every equal and deleted line of the diff's hunks is, byte for
// byte and at its position, a line of current -- the file still holds what
// the diff was made against. A diff without hunks matches any text.
bool hunksMatch(std::string_view current, const planner::FileDiff& diff);

// reviewDigestLine is the JSON text of [id, tool, summary, command, edit]
// and LF, the first thing a review digest covers.
std::string reviewDigestLine(const models::ApprovalRequest& req);

}  // namespace internal

}  // namespace studio
