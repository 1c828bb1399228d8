#pragma once
// The exact change of a writing tool, computed before the operator is
// asked, so that the request shows it and the tool writes nothing else.
//
// The gate asks a WritePlanner for the plan, puts it in the approval
// request as an EditProposal and, once allowed, hands the very plan to the
// tool through the call's context under kApprovedWriteKey. A tool that
// finds a plan there writes plan.modified only when the file still is what
// the plan was computed from, and fails with ErrFileChanged otherwise.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/core/result.h"
#include "pkg/models/models.h"
#include "pkg/planner/line_diff.h"

namespace tools::internal {

struct PlannedWrite {
  std::string resolved;  // the resolved target (SafePath::path) when planned
  std::string shown;     // the path the model and the operator read
  bool isNew = false;    // the file did not exist
  bool oldRead = true;   // false: the file existed but could not be read, original is ""
  std::string original;
  std::string modified;
  int64_t replacements = 0;  // search_replace's count
  std::vector<planner::DiffHunk> hunks;
  std::string unified;
};

class WritePlanner {
 public:
  virtual ~WritePlanner() = default;
  // PlanWrite decodes the call and computes its change without touching
  // the workspace; its errors are the tool's own, word for word, or ctx's
  // once it ends while the change is diffed.
  virtual core::Result<PlannedWrite> PlanWrite(const core::Context& ctx, std::string_view args) const = 0;
};

inline constexpr std::string_view kApprovedWriteKey = "torvex_tools_approved_write";
using ApprovedWrite = std::shared_ptr<const PlannedWrite>;

// ProposalOf is the plan in the form the client shows for edits.
models::EditProposal ProposalOf(const PlannedWrite& plan);

}  // namespace tools::internal
