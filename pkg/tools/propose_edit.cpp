#include "pkg/tools/propose_edit.h"

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "pkg/approvals/ask.h"
#include "pkg/core/filepath.h"
#include "pkg/core/gotext.h"
#include "pkg/core/ids.h"
#include "pkg/planner/line_diff.h"
#include "pkg/tools/agent_tools.h"
#include "pkg/tools/internal/write_seam.h"
#include "pkg/workspace/file.h"
#include "pkg/workspace/path_lock.h"
#include "pkg/workspace/safe_path.h"

namespace tools {

namespace fp = core::filepath;
using workspace::SafePath;

namespace {

constexpr size_t kMaxEditKiB = kMaxEditBytes / 1024;

size_t countRunes(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) i += core::DecodeRune(s, i).second;
  return n;
}

size_t countOccurrences(std::string_view text, std::string_view sub) {
  size_t n = 0;
  for (size_t pos = text.find(sub); pos != std::string_view::npos; pos = text.find(sub, pos + sub.size())) ++n;
  return n;
}

void betweenCheckAndWrite(const SafePath& sp) { internal::BetweenCheckAndWrite(sp.path); }

ApplyOutcome applied() { return {ApplyResult::kApplied, std::nullopt}; }
ApplyOutcome stale() { return {ApplyResult::kStale, std::nullopt}; }
ApplyOutcome failed(core::Error err) { return {ApplyResult::kFailed, std::move(err)}; }

// An apply that meets a changed target ends as stale; the replace itself
// never writes through a link or over a file that is not the one compared.
ApplyOutcome replaced(core::Result<workspace::WriteOutcome> r) {
  if (r) return applied();
  if (core::Is(r.error(), workspace::ErrTargetChanged)) return stale();
  return failed(r.error());
}

ApplyOutcome applyNew(const SafePath& sp, const models::EditProposal& p) {
  workspace::PathLock oneWriter(sp);
  if (auto f = workspace::OpenRead(sp); f.has_value()) {
    if (!f->IsDir()) return stale();
    return failed(fp::PathError("open", sp.path, EISDIR));
  }
  betweenCheckAndWrite(sp);
  // Exclusive: a file that appeared since the check above is never
  // overwritten.
  workspace::ReplaceOptions exclusive;
  exclusive.mustBeNew = true;
  return replaced(workspace::ReplaceFile(sp, p.modified, exclusive));
}

ApplyOutcome applyExisting(const SafePath& sp, const models::EditProposal& p) {
  // The comparison and the replace are one step for every checked writer.
  workspace::PathLock oneWriter(sp);
  // A file that cannot be read any more counts as changed.
  auto f = workspace::OpenRead(sp);
  if (!f || f->IsDir()) return stale();
  auto now = workspace::ReadUpTo(f->fd(), sp.path, p.original.size());
  if (!now || *now != p.original) return stale();
  betweenCheckAndWrite(sp);
  // Only the very file whose bytes were compared is replaced.
  workspace::ReplaceOptions same;
  same.expect = workspace::IdOf(f->status());
  return replaced(workspace::ReplaceFile(sp, p.modified, same));
}

}  // namespace

std::string FirstLineOf(std::string_view text, size_t n) {
  std::string_view line = core::TrimSpace(text);
  if (size_t nl = line.find('\n'); nl != std::string_view::npos) line = line.substr(0, nl);
  if (countRunes(line) <= n) return std::string(line);
  std::string out;
  size_t i = 0;
  for (size_t k = 0; k < n; ++k) {
    auto [r, len] = core::DecodeRune(line, i);
    core::AppendRune(out, r);
    i += len;
  }
  out += "\u2026";
  return out;
}

void BroadcastToolEvent(const ExecContext* exec, models::RuntimeEvent event) {
  if (exec == nullptr || exec->bus == nullptr) return;
  models::RuntimeEvent stamped = models::NewEvent(std::move(event.type));
  event.eventId = std::move(stamped.eventId);
  event.createdAt = std::move(stamped.createdAt);
  event.type = std::move(stamped.type);
  event.provider = exec->bot != nullptr ? exec->bot->model.model : "";
  event.threadId = exec->thread != nullptr ? exec->thread->id : "";
  event.turnId = exec->turnId;
  exec->bus->BroadcastRuntimeEvent(std::move(event));
}

void AnnounceFileEdited(const ExecContext& exec, std::string path, std::string requestId) {
  models::RuntimeEvent edited;
  edited.type = "agent.file.edited";
  edited.summary = std::move(path);
  edited.output = std::move(requestId);
  BroadcastToolEvent(&exec, std::move(edited));
}

std::string WorkspaceRelative(std::string_view cwd, const std::string& path) {
  auto absCwd = fp::Abs(cwd);
  if (!absCwd.has_value()) return "";
  auto r = fp::Rel(*absCwd, path);
  return r.has_value() ? *r : "";
}

core::Result<approvals::Answer> AskProposal(const core::Context& ctx, const ExecContext& exec,
                                            models::ApprovalRequest& req, std::string_view idPrefix, std::string tool,
                                            std::string summary) {
  req.requestId = core::NewID(std::string(idPrefix));
  req.threadId = exec.thread != nullptr ? exec.thread->id : "";
  req.botId = exec.bot != nullptr ? exec.bot->id : "";
  req.requestType = "permission";
  req.tool = std::move(tool);
  req.summary = std::move(summary);
  return approvals::Ask(ctx, *exec.approvals, req, AskOptionsOf(exec));
}

void AnnounceOutcome(const ExecContext* exec, std::string outcomeType, std::string summary,
                     const std::string& requestId, std::string message, std::string resolvedSummary) {
  models::RuntimeEvent ev;
  ev.type = std::move(outcomeType);
  ev.summary = std::move(summary);
  ev.output = requestId;
  ev.message = std::move(message);
  BroadcastToolEvent(exec, std::move(ev));
  models::RuntimeEvent resolved;
  resolved.type = "request.resolved";
  resolved.summary = std::move(resolvedSummary);
  BroadcastToolEvent(exec, std::move(resolved));
}

core::Result<PreparedEdit> PrepareEdit(const core::Context& ctx, const workspace::Folder& root, const EditArgs& args) {
  if (core::TrimSpace(args.path).empty()) return core::Failf("propose_edit: path is required");
  SafePath sp = TRY(workspace::ResolveSafeWrite(root, args.path));
  const std::string rel = WorkspaceRelative(root.spelled(), sp.path);
  // The platform's separator is already "/", so the relative path is in its
  // portable form; rewriting a backslash would name another file here.
  if (rel.empty() || rel == ".") {
    return core::Failf("propose_edit: {} is not a file in the workspace", core::Quote(args.path));
  }
  if (rel == ".git" || rel.starts_with(".git/")) {
    return core::Failf("propose_edit: {} is git's own data; edit working files only", rel);
  }

  PreparedEdit out;
  models::EditProposal& p = out.proposal;
  p.path = rel;
  p.why = FirstLineOf(args.why, 200);

  auto file = workspace::OpenRead(sp);
  if (!file.has_value()) {
    if (!core::Is(file.error(), fp::ErrNotExist)) return core::Fail(file.error());
    if (!args.old_string.empty()) return core::Failf("propose_edit: {} does not exist", rel);
    p.isNew = true;
    p.modified = args.new_string;
  } else {
    if (file->IsDir()) return core::Fail(fp::PathError("read", sp.path, EISDIR));
    std::string text = TRY(workspace::ReadUpTo(file->fd(), sp.path, kMaxEditBytes));
    if (text.size() > kMaxEditBytes) {
      return core::Failf("propose_edit: {} is larger than {} KiB; edit a smaller file", rel, kMaxEditKiB);
    }
    if (text.find('\0') != std::string::npos) return core::Failf("propose_edit: {} is a binary file", rel);
    if (args.old_string.empty()) {
      return core::Failf("propose_edit: {} already exists; quote the exact text to replace in old_string", rel);
    }
    size_t n = countOccurrences(text, args.old_string);
    if (n == 0) {
      return core::Failf("propose_edit: old_string was not found in {}; read the file and quote it exactly", rel);
    }
    if (n > 1) {
      return core::Failf("propose_edit: old_string matches {} places in {}; include more surrounding text", n, rel);
    }
    size_t at = text.find(args.old_string);
    p.modified = text.substr(0, at) + args.new_string + text.substr(at + args.old_string.size());
    p.original = std::move(text);
  }
  if (p.modified.size() > kMaxEditBytes) {
    return core::Failf("propose_edit: the result would be larger than {} KiB", kMaxEditKiB);
  }
  if (!p.isNew && p.modified == p.original) return core::Failf("propose_edit: that change leaves {} as it is", rel);

  planner::DiffOptions opts;
  opts.ctx = ctx;
  out.hunks = TRY(planner::DiffTexts(p.original, p.modified, opts));
  const planner::LineCounts counts = planner::CountLines(out.hunks);
  p.added = counts.added;
  p.removed = counts.removed;
  p.unified = planner::FormatUnifiedDiff(p.path, p.isNew, false, out.hunks);
  out.path = std::move(sp.path);
  return out;
}

ApplyOutcome ApplyEditProposal(const workspace::Folder& root, const models::EditProposal& proposal) {
  auto sp = workspace::ResolveSafeWrite(root, proposal.path);
  if (!sp) return failed(sp.error());
  if (sp->rel.empty()) return failed(fp::PathError("open", sp->path, EISDIR));
  return proposal.isNew ? applyNew(*sp, proposal) : applyExisting(*sp, proposal);
}

namespace internal {

std::function<void(const std::string&)>& BetweenCheckAndWriteHook() {
  static std::function<void(const std::string&)> hook;
  return hook;
}

}  // namespace internal

void SetApplyHookForTest(std::function<void(const std::string& path)> hook) {
  internal::BetweenCheckAndWriteHook() = std::move(hook);
}

ProposeEditTool::ProposeEditTool(workspace::Folder root, const ExecContext* exec)
    : root_(std::move(root)), exec_(exec) {}

std::shared_ptr<Tool> NewProposeEditTool(const Registry& registry) {
  return std::make_shared<ProposeEditTool>(registry.Root(), &registry.Exec());
}

std::vector<internal::Param> EditParams(std::string why) {
  return {{"new_string", "string", "Replacement text"},
          {"old_string", "string", "Exact text to replace; empty to create a new file"},
          {"path", "string", "Workspace-relative path"},
          {"why", "string", std::move(why)}};
}

ToolSpec ProposeEditTool::Spec() const {
  core::json::Json params = internal::ObjectSchema(EditParams("One line: why this change"), {"path", "new_string"});
  return ToolSpec{
      "propose_edit",
      "Propose a change to one file in the workspace. The user sees a diff and approves or denies it; nothing is "
      "written before that. Replace old_string (exact text, unique in the file; read the file first) with "
      "new_string. To create a new file, leave old_string empty and put the whole file in new_string. Give a "
      "one-line reason in why.",
      std::move(params)};
}

core::Result<PreparedEdit> ProposeEditTool::Prepare(const core::Context& ctx, std::string_view args) const {
  auto decoded = core::json::Unmarshal<EditArgs>(args);
  if (!decoded) {
    return core::Fail(core::Wrapf(decoded.error(), "propose_edit invalid args: {}", decoded.error().Text()));
  }
  return PrepareEdit(ctx, root_, *decoded);
}

core::Result<ToolResult> ProposeEditTool::Execute(const core::Context& ctx, std::string_view args) {
  PreparedEdit prepared = TRY(Prepare(ctx, args));
  const models::EditProposal& p = prepared.proposal;
  if (exec_ == nullptr || exec_->approvals == nullptr) {
    return core::Failf(
        "propose_edit: edits need a person to approve them, and no approval broker is configured; nothing was "
        "written");
  }

  models::ApprovalRequest req;
  req.edit = p;
  auto answer = AskProposal(ctx, *exec_, req, "edit_", "propose_edit", (p.isNew ? "Create " : "Edit ") + p.path);
  if (!answer) {
    return core::Fail(core::Wrapf(answer.error(), "failed to register edit approval: {}", answer.error().Text()));
  }

  // Both ending events name the path and the request, so every client can
  // settle its card whoever decided.
  auto announce = [&](std::string_view outcome) {
    AnnounceOutcome(exec_, "agent.edit.outcome", p.path, req.requestId, std::string(outcome),
                    fmt::format("{} {}", outcome, p.path));
  };

  if (answer->cause) {
    announce(approvals::OutcomeWord(answer->outcome));
    return core::Fail(core::Wrapf(*answer->cause, "edit of {} not approved: {}", p.path, answer->cause->Text()));
  }
  if (!answer->Approved()) {
    announce("denied");
    return core::Fail(core::Wrapf(ErrDeniedByOperator, "edit of {} {}{}", p.path, ErrDeniedByOperator.Text(),
                                  approvals::NoteForAgent(answer->resolution)));
  }

  // The person's note with the approval reaches the agent whatever the
  // write then does.
  const std::string note = approvals::ApprovalNoteForAgent(answer->resolution);
  const std::string noted = note.empty() ? note : "\n\n" + note;
  ApplyOutcome written = ApplyEditProposal(root_, p);
  switch (written.result) {
    case ApplyResult::kStale:
      announce("stale");
      return core::Fail(core::Wrapf(ErrFileChanged, "{} ({}); nothing was written, propose it again{}",
                                    ErrFileChanged.Text(), p.path, noted));
    case ApplyResult::kFailed:
      announce("failed");
      return core::Fail(noted.empty() ? *written.err : core::Wrapf(*written.err, "{}{}", written.err->Text(), noted));
    case ApplyResult::kApplied:
      break;
  }
  announce("approved");
  AnnounceFileEdited(*exec_, p.path, req.requestId);

  ToolResult result;
  result.output = fmt::format("Applied the approved edit to {} (+{} \u2212{}).{}", p.path, p.added, p.removed, noted);
  result.diff = planner::FileDiff{p.path, p.isNew, false, planner::AsHunkList(std::move(prepared.hunks))};
  result.unifiedDiff = p.unified;
  return result;
}

}  // namespace tools
