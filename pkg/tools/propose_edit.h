#pragma once
// propose_edit: the agent changes (or creates) one workspace file without
// ever writing on its own. The tool computes the whole new text and its
// diff, asks the operator through the broker, and writes only after an
// "allow", and only while the file still holds exactly the text the
// proposal was computed from. Every ending is announced on the bus, so every
// open client window learns how the proposal ended, whoever decided it.
//
// The tool asks for approval itself (SelfApproving): the registry confines
// its `path` and then runs it without its own gate.
//
// Also here, because the change-set tool shares them: the per-file
// preparation (PrepareEdit), the guarded write of an approved proposal
// (ApplyEditProposal) and the tools' event broadcast.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/core/json.h"
#include "pkg/core/result.h"
#include "pkg/models/models.h"
#include "pkg/planner/line_diff.h"
#include "pkg/tools/internal/schema.h"
#include "pkg/tools/registry.h"

namespace tools {

// The bound on a file as read and on the text after the change; a file or
// result of exactly this size passes.
inline constexpr size_t kMaxEditBytes = 262'144;

// EditArgs are the arguments of one edit; absent members are empty and
// unknown members are ignored.
struct EditArgs {
  std::string path;
  std::string old_string;
  std::string new_string;
  std::string why;
};
constexpr auto JsonFields(const EditArgs*) {
  using core::json::Field;
  return std::make_tuple(Field("path", &EditArgs::path), Field("old_string", &EditArgs::old_string),
                         Field("new_string", &EditArgs::new_string), Field("why", &EditArgs::why));
}

// A proposal, the resolved absolute path of its file and the hunks of its
// diff.
struct PreparedEdit {
  models::EditProposal proposal;
  std::string path;
  std::vector<planner::DiffHunk> hunks;
};

// PrepareEdit computes the proposal of one edit beneath the workspace folder
// `root`, paths shown relative to root.spelled().
// It reads the file and writes nothing. `path` of the proposal is the
// workspace-relative path with forward slashes; errors (tested in order):
//   "propose_edit: path is required"
//   the confinement error of ResolveSafeWritePath, as it is (wraps
//     ErrPathEscapesRoot for a path outside or a link as the target)
//   "propose_edit: %q is not a file in the workspace"        (the path argument)
//   "propose_edit: %s is git's own data; edit working files only"
//   "propose_edit: %s does not exist"                         (old_string given)
//   "propose_edit: %s is larger than 256 KiB; edit a smaller file"
//   "propose_edit: %s is a binary file"                       (a zero byte)
//   "propose_edit: %s already exists; quote the exact text to replace in old_string"
//   "propose_edit: old_string was not found in %s; read the file and quote it exactly"
//   "propose_edit: old_string matches %d places in %s; include more surrounding text"
//   "propose_edit: the result would be larger than 256 KiB"
//   "propose_edit: that change leaves %s as it is"
//   any other read failure of the file, as it is
//   ctx's error, once it ends while the change is diffed (the turn stopped)
// (%s: the relative path.) Thread-safe.
core::Result<PreparedEdit> PrepareEdit(const core::Context& ctx, const workspace::Folder& root, const EditArgs& args);

// How writing an approved proposal ended.
enum class ApplyResult { kApplied, kStale, kFailed };

struct ApplyOutcome {
  ApplyResult result = ApplyResult::kFailed;
  std::optional<core::Error> err;  // the failure, for kFailed only
};

// ApplyEditProposal writes an approved proposal. The relative path is
// resolved again, and the file is opened beneath the workspace without
// following links. Stale (nothing written): a new-file proposal whose file
// now exists, or a proposal of an existing file whose file cannot be read or
// holds other bytes than `original`. The bytes are compared on the very file
// that is then written: a file swapped in between (a rename, a link) is
// stale too, and a new file is created exclusively, so a file that appears
// meanwhile is never overwritten. An existing file keeps its mode; a new one
// gets 0644 and its missing folders 0755 (before the umask). Failed: the
// path no longer resolves, a folder cannot be made, or the write fails; a
// write that fails midway leaves what the platform left. Nothing is locked
// between the comparison and the write: another writer of the same file in
// that instant is not detected.
ApplyOutcome ApplyEditProposal(const workspace::Folder& root, const models::EditProposal& proposal);

// SetApplyHookForTest installs a function that ApplyEditProposal calls
// with the file's path after its check and before its write, so that tests
// can change the file in that instant; an empty function removes it. Not
// thread-safe: set it while no proposal is being applied.
void SetApplyHookForTest(std::function<void(const std::string& path)> hook);

// EditParams are the parameters of one edit (new_string, old_string, path,
// why) as both edit tools describe them; `why` is the why's description.
std::vector<internal::Param> EditParams(std::string why);

// FirstLineOf trims white space at both ends, keeps what precedes the first
// line feed (a carriage return before it stays) and cuts it to n code points
// followed by "…" when it is longer.
std::string FirstLineOf(std::string_view text, size_t n);

// BroadcastToolEvent stamps the event (fresh "evt_" id, the turn id, the
// current second as its time) and broadcasts it in a "runtime" frame whose
// threadId is the event's. Nothing without an exec context or a bus.
void BroadcastToolEvent(const ExecContext* exec, models::RuntimeEvent event);

// AnnounceFileEdited tells every window that the agent has just written
// the file `path` (relative to the workspace, "/" as separator) after the
// request `requestId` was approved: "agent.file.edited" with the path as
// summary and the request id as output, stamped as BroadcastToolEvent does.
// Call it after the write has landed, once per written file. Every
// approved write of every driver announces itself through here, so that
// each window re-reads what it shows of that file.
void AnnounceFileEdited(const ExecContext& exec, std::string path, std::string requestId);

// WorkspaceRelative is `path` (resolved under the workspace `cwd`) relative
// to the absolute form of `cwd`; "" when it has none.
std::string WorkspaceRelative(std::string_view cwd, const std::string& path);

// AskProposal puts a proposed write before the operator: req (its subject,
// an edit or a change set, already set) becomes a "permission" request of
// `tool` with a fresh id of idPrefix, the turn's thread and bot and
// `summary`, asked through approvals::Ask with AskOptionsOf and waited for
// until ctx ends. Its errors are Ask's.
core::Result<approvals::Answer> AskProposal(const core::Context& ctx, const ExecContext& exec,
                                            models::ApprovalRequest& req, std::string_view idPrefix, std::string tool,
                                            std::string summary);

// AnnounceOutcome broadcasts how a proposal ended: an event of
// `outcomeType` with summary, the request id as output and message, then
// "request.resolved" with resolvedSummary, so that every client can settle
// its card whoever decided.
void AnnounceOutcome(const ExecContext* exec, std::string outcomeType, std::string summary,
                     const std::string& requestId, std::string message, std::string resolvedSummary);

// ProposeEditTool is "propose_edit". It keeps `exec` (not owned; may be
// null, and must outlive the tool) and no state between calls.
class ProposeEditTool : public Tool {
 public:
  ProposeEditTool(workspace::Folder root, const ExecContext* exec);

  // Execute prepares the proposal (PrepareEdit's errors as they are), asks
  // for approval and waits for it under ctx, for the bot's approval
  // time-out (300 s when none), then writes on "allow". Blocks the caller
  // while it waits. Results and errors:
  //   written:   {"Applied the approved edit to %s (+%d −%d).", diff, unifiedDiff}
  //   no broker: "propose_edit: edits need a person to approve them, and no
  //              approval broker is configured; nothing was written"
  //   "failed to register edit approval: %w"
  //   time-out or ended ctx: "edit of %s not approved: %w" (the wait's error)
  //   anything but "allow": "edit of %s denied by operator" (ErrDeniedByOperator)
  //   stale: "the file changed after the edit was proposed (%s); nothing was
  //          written, propose it again" (ErrFileChanged)
  //   the write's own failure, as it is.
  // A request the auto policy approves marks the call as auto-approved.
  core::Result<ToolResult> Execute(const core::Context& ctx, std::string_view args) override;
  ToolSpec Spec() const override;
  bool SelfApproving() const override { return true; }

  // Prepare decodes the raw arguments ("propose_edit invalid args: %w") and
  // runs PrepareEdit against the tool's workspace under ctx.
  core::Result<PreparedEdit> Prepare(const core::Context& ctx, std::string_view args) const;

  const std::string& Cwd() const { return root_.spelled(); }

 private:
  const workspace::Folder root_;
  const ExecContext* const exec_;
};

}  // namespace tools
