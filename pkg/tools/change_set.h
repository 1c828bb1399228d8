#pragma once
// propose_change_set: related changes to two to eight files as one request.
// The operator sees every file's diff, accepts or rejects each file, then
// approves; only accepted files are written, each only while it still holds
// exactly the text its proposal was computed from. Each file is prepared
// by PrepareEdit (propose_edit.h), so every rule of a single edit holds per
// file; the tool confines each file itself and asks for approval itself
// (SelfApproving).

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/core/json.h"
#include "pkg/core/result.h"
#include "pkg/models/models.h"
#include "pkg/tools/propose_edit.h"
#include "pkg/tools/registry.h"

namespace tools {

inline constexpr size_t kMinChangeSetFiles = 2;
inline constexpr size_t kMaxChangeSetFiles = 8;

struct ChangeSetArgs {
  std::string title;
  std::string why;
  std::vector<EditArgs> edits;
};
constexpr auto JsonFields(const ChangeSetArgs*) {
  using core::json::Field;
  return std::make_tuple(Field("title", &ChangeSetArgs::title), Field("why", &ChangeSetArgs::why),
                         Field("edits", &ChangeSetArgs::edits));
}

// FileResult is one file of an outcome: "applied", "rejected", "stale" or
// "failed", with the proposal's line counts.
struct FileResult {
  std::string path;
  std::string result;
  int64_t added = 0;
  int64_t removed = 0;
};
constexpr auto JsonFields(const FileResult*) {
  using core::json::Field;
  return std::make_tuple(Field("path", &FileResult::path), Field("result", &FileResult::result),
                         Field("added", &FileResult::added), Field("removed", &FileResult::removed));
}

// AcceptedSet reads the operator's answer ({"accept": [...], "reject":
// [...], "note": "..."}; the note plays no part). An answer that does not
// decode as that object, or holds neither list, accepts every file.
// Otherwise it starts from `accept` when present (an empty list accepts
// nothing), else from every file, and removes every path of `reject`. Paths
// are compared exactly with the proposals' relative paths.
std::set<std::string> AcceptedSet(const std::vector<models::EditProposal>& files, std::string_view answer);

// ProposeChangeSetTool is "propose_change_set". It keeps `exec` (not owned;
// may be null, and must outlive the tool) and no state between calls.
class ProposeChangeSetTool : public Tool {
 public:
  ProposeChangeSetTool(std::string cwd, const ExecContext* exec);

  // Prepare decodes and checks the arguments and prepares every file; it
  // writes nothing. Errors, first failure wins:
  //   "propose_change_set invalid args: %w"
  //   "propose_change_set: a change set has 2 to 8 files; use propose_edit for one file"
  //   "propose_change_set: %d files is more than 8; split the request"
  //   "propose_change_set: a title is required"
  //   "propose_change_set: %s: path escapes workspace root; nothing was proposed"
  //       (the edit's path as given; wraps ErrPathEscapesRoot)
  //   "propose_change_set: %s; nothing was proposed" (the file's error, less
  //       a leading "propose_edit: ")
  //   "propose_change_set: %s appears twice; put all of a file's changes in one edit"
  core::Result<models::ChangeSet> Prepare(std::string_view args) const;

  // Execute prepares the set, asks for approval and waits under ctx for the
  // bot's approval time-out (300 s when none), then writes the accepted
  // files one after another; a failed file stops none of the others and
  // nothing is rolled back. Every ending after the wait is announced
  // ("agent.changeset.outcome", then "request.resolved") before it returns.
  // Results and errors:
  //   some file applied: output "Changed %d of %d files · ..." with one line
  //       per file and the advice to run the checks
  //   no broker: "propose_change_set: changes need a person to approve
  //       them, and no approval broker is configured; nothing was written"
  //   "failed to register change set approval: %w"
  //   time-out or ended ctx: "change set of %d files not approved: %w"
  //   nothing accepted: "change set of %d files denied by operator" (ErrDeniedByOperator)
  //   accepted files tried, none applied: "the file changed after the edit
  //       was proposed (%s); nothing was written, propose it again"
  //       (ErrFileChanged; stale paths, then failed ones)
  core::Result<ToolResult> Execute(const core::Context& ctx, std::string_view args) override;
  ToolSpec Spec() const override;
  bool SelfApproving() const override { return true; }

 private:
  const std::string cwd_;
  const ExecContext* const exec_;
};

}  // namespace tools
