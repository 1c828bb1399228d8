#include "pkg/tools/change_set.h"

#include <chrono>

#include "pkg/approvals/ask.h"
#include "pkg/core/gotext.h"
#include "pkg/core/ids.h"
#include "pkg/core/log.h"
#include "pkg/tools/agent_tools.h"
#include "pkg/workspace/safe_path.h"

namespace tools {

namespace {

constexpr std::string_view kEditPrefix = "propose_edit: ";

struct ChangeSetAnswer {
  std::optional<std::vector<std::string>> accept;
  std::optional<std::vector<std::string>> reject;
  std::string note;
};
constexpr auto JsonFields(const ChangeSetAnswer*) {
  using core::json::Field;
  using core::json::OmitEmpty;
  return std::make_tuple(Field("accept", &ChangeSetAnswer::accept), Field("reject", &ChangeSetAnswer::reject),
                         OmitEmpty("note", &ChangeSetAnswer::note));
}

struct OutcomeMessage {
  std::vector<FileResult> files;
  std::string kind;
  std::string title;
};
constexpr auto JsonFields(const OutcomeMessage*) {
  using core::json::Field;
  return std::make_tuple(Field("files", &OutcomeMessage::files), Field("kind", &OutcomeMessage::kind),
                         Field("title", &OutcomeMessage::title));
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

const char* word(ApplyResult r) {
  switch (r) {
    case ApplyResult::kApplied:
      return "applied";
    case ApplyResult::kStale:
      return "stale";
    case ApplyResult::kFailed:
      return "failed";
  }
  return "failed";
}

}  // namespace

std::set<std::string> AcceptedSet(const std::vector<models::EditProposal>& files, std::string_view answer) {
  std::set<std::string> all;
  for (const auto& f : files) all.insert(f.path);
  // The whole answer must be one JSON object: trailing text makes it
  // unreadable, and an unreadable answer accepts every file.
  auto parsed = core::json::Parse(answer);
  if (!parsed) return all;
  ChangeSetAnswer a;
  if (!core::json::Decode(*parsed, a).has_value()) return all;
  if (!a.accept && !a.reject) return all;
  std::set<std::string> accepted;
  if (a.accept) {
    for (const auto& path : *a.accept) {
      if (all.contains(path)) accepted.insert(path);
    }
  } else {
    accepted = all;
  }
  if (a.reject) {
    for (const auto& path : *a.reject) accepted.erase(path);
  }
  return accepted;
}

ProposeChangeSetTool::ProposeChangeSetTool(std::string cwd, const ExecContext* exec)
    : cwd_(std::move(cwd)), exec_(exec) {}

std::shared_ptr<Tool> NewChangeSetTool(const Registry& registry) {
  return std::make_shared<ProposeChangeSetTool>(registry.Cwd(), &registry.Exec());
}

ToolSpec ProposeChangeSetTool::Spec() const {
  core::json::Json item = internal::ObjectSchema(EditParams("One line: why this file changes"), {"path", "new_string"});
  core::json::Json edits = core::json::Json::object();
  edits["items"] = std::move(item);
  edits["type"] = "array";

  core::json::Json params = internal::ObjectSchema(
      {{"title", "string", "Short summary, like a commit subject"}, {"why", "string", "One line: why these changes"}},
      {"title", "edits"});
  // Keys stay in sorted order: "edits" comes before the plain members.
  core::json::Json props = core::json::Json::object();
  props["edits"] = std::move(edits);
  for (const auto& [key, value] : params["properties"].items()) props[key] = value;
  params["properties"] = std::move(props);
  return ToolSpec{
      "propose_change_set",
      "Propose related changes to 2 to 8 files as one change set for one request (use propose_edit for a single "
      "file). The user sees every file's diff, accepts or rejects each file, then approves; nothing is written "
      "before that. Each edit replaces old_string (exact text, unique in the file; read the file first) with "
      "new_string; an empty old_string creates a new file. Give a short title (it becomes the commit subject) and "
      "a one-line why.",
      std::move(params)};
}

core::Result<models::ChangeSet> ProposeChangeSetTool::Prepare(std::string_view args) const {
  auto decoded = core::json::Unmarshal<ChangeSetArgs>(args);
  if (!decoded) {
    return core::Fail(core::Wrapf(decoded.error(), "propose_change_set invalid args: {}", decoded.error().Text()));
  }
  const ChangeSetArgs& a = *decoded;
  if (a.edits.size() < kMinChangeSetFiles) {
    return core::Failf("propose_change_set: a change set has 2 to {} files; use propose_edit for one file",
                       kMaxChangeSetFiles);
  }
  if (a.edits.size() > kMaxChangeSetFiles) {
    return core::Failf("propose_change_set: {} files is more than {}; split the request", a.edits.size(),
                       kMaxChangeSetFiles);
  }
  models::ChangeSet set;
  set.title = FirstLineOf(a.title, 120);
  if (set.title.empty()) return core::Failf("propose_change_set: a title is required");
  set.why = FirstLineOf(a.why, 200);

  std::set<std::string> seen;
  for (const auto& edit : a.edits) {
    auto prepared = PrepareEdit(cwd_, edit);
    if (!prepared) {
      const core::Error& err = prepared.error();
      if (core::Is(err, workspace::ErrPathEscapesRoot)) {
        return core::Fail(core::Wrapf(workspace::ErrPathEscapesRoot, "propose_change_set: {}: {}; nothing was proposed",
                                      edit.path, workspace::ErrPathEscapesRoot.Text()));
      }
      std::string_view text = err.Text();
      if (text.starts_with(kEditPrefix)) text.remove_prefix(kEditPrefix.size());
      return core::Failf("propose_change_set: {}; nothing was proposed", text);
    }
    if (!seen.insert(prepared->proposal.path).second) {
      return core::Failf("propose_change_set: {} appears twice; put all of a file's changes in one edit",
                         prepared->proposal.path);
    }
    set.files.push_back(std::move(prepared->proposal));
  }
  return set;
}

core::Result<ToolResult> ProposeChangeSetTool::Execute(const core::Context& ctx, std::string_view args) {
  const models::ChangeSet set = TRY(Prepare(args));
  const size_t total = set.files.size();
  if (exec_ == nullptr || exec_->approvals == nullptr) {
    return core::Failf(
        "propose_change_set: changes need a person to approve them, and no approval broker is configured; nothing "
        "was written");
  }

  models::ApprovalRequest req;
  req.changeSet = set;
  auto answer = AskProposal(ctx, *exec_, req, "cset_", "propose_change_set",
                            fmt::format("Change {} files: {}", total, set.title));
  if (!answer) {
    return core::Fail(core::Wrapf(answer.error(), "failed to register change set approval: {}", answer.error().Text()));
  }

  std::vector<FileResult> results;
  results.reserve(total);
  for (const auto& f : set.files) results.push_back(FileResult{f.path, "rejected", f.added, f.removed});
  auto announce = [&](std::string_view kind) {
    AnnounceOutcome(exec_, "agent.changeset.outcome", set.title, req.requestId,
                    core::json::Marshal(OutcomeMessage{results, std::string(kind), set.title}),
                    fmt::format("{} change set", kind));
  };

  if (answer->cause) {
    announce(approvals::OutcomeWord(answer->outcome));
    return core::Fail(
        core::Wrapf(*answer->cause, "change set of {} files not approved: {}", total, answer->cause->Text()));
  }
  const std::set<std::string> accepted =
      answer->Approved() ? AcceptedSet(set.files, answer->resolution.answer) : std::set<std::string>{};

  std::vector<std::string> appliedPaths, stalePaths, failedPaths;
  size_t rejected = 0;
  for (size_t i = 0; i < total; ++i) {
    const models::EditProposal& f = set.files[i];
    if (!accepted.contains(f.path)) {
      rejected++;
      continue;
    }
    ApplyOutcome out = ApplyEditProposal(cwd_, f);
    results[i].result = word(out.result);
    switch (out.result) {
      case ApplyResult::kApplied:
        appliedPaths.push_back(f.path);
        break;
      case ApplyResult::kStale:
        stalePaths.push_back(f.path);
        break;
      case ApplyResult::kFailed:
        // The outcome carries only the word; keep the cause for whoever
        // looks into it.
        core::Logf("[tools] change set {}: writing {} failed: {}", req.requestId, f.path,
                   out.err ? out.err->Text() : "unknown error");
        failedPaths.push_back(f.path);
        break;
    }
  }

  if (accepted.empty()) {
    announce("denied");
    return core::Fail(core::Wrapf(ErrDeniedByOperator, "change set of {} files {}{}", total, ErrDeniedByOperator.Text(),
                                  approvals::NoteForAgent(answer->resolution)));
  }
  announce("approved");
  for (const auto& path : appliedPaths) AnnounceFileEdited(*exec_, path, req.requestId);

  if (appliedPaths.empty()) {
    std::vector<std::string> notWritten = stalePaths;
    notWritten.insert(notWritten.end(), failedPaths.begin(), failedPaths.end());
    return core::Fail(core::Wrapf(ErrFileChanged, "{} ({}); nothing was written, propose it again",
                                  ErrFileChanged.Text(), join(notWritten, ", ")));
  }

  const std::string approver =
      req.autoApprover.empty() ? std::string("approved by you") : "skipped approval (" + req.autoApprover + ")";
  std::string out = fmt::format("Changed {} of {} files \u00b7 {} \u00b7 {}", appliedPaths.size(), total,
                                join(appliedPaths, ", "), approver);
  if (rejected > 0) out += fmt::format(" \u00b7 {} rejected", rejected);
  if (!stalePaths.empty())
    out += fmt::format(" \u00b7 {} not applied (changed after it was proposed)", stalePaths.size());
  if (!failedPaths.empty()) out += fmt::format(" \u00b7 {} couldn't be written", failedPaths.size());
  out += fmt::format("\nChange set {}.\n", core::Quote(set.title));
  for (const auto& r : results) out += fmt::format("- {}: {} (+{} \u2212{})\n", r.path, r.result, r.added, r.removed);
  if (rejected > 0) out += "The user rejected some files; don't re-propose them unless asked.\n";
  out += "Verify the applied files with run_checks.\n";

  ToolResult result;
  result.output = std::move(out);
  return result;
}

}  // namespace tools
