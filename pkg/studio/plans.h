#pragma once
// The records of plan application and of the review card, and the pure
// functions behind them: the rebuild of a file from its text and a plan's
// diff, the check that a file still holds what a diff was made against,
// and the plain titles of approval requests. No state; safe from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/json.h"
#include "pkg/core/time.h"
#include "pkg/models/models.h"
#include "pkg/planner/line_diff.h"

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

// reviewInfo: the review card of one pending request. expiresAt and
// revision are always written as null.
struct ReviewInfo {
  std::string requestId;
  std::string title;
  std::string digest;  // "sha256:" and 64 lower-case hex digits
  std::string risk;    // "high", "medium", or "" for an edit request without an edit
  std::string riskWhy;
  int64_t files = 0;
  std::vector<std::string> paths;
};
core::json::Json ReviewInfoJSON(const ReviewInfo& info);

// ToolTitle is the request's plain title ("Run a shell command",
// "Apply plan: <summary>", "Edit <path>", "Use the <tool> tool", ...).
std::string ToolTitle(const models::ApprovalRequest& req);

// Plural: "1 <noun>" for 1, else "<n> <noun>s".
std::string Plural(int64_t n, std::string_view noun);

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
