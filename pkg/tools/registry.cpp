#include "pkg/tools/registry.h"

#include <algorithm>
#include <expected>

#include "pkg/approvals/ask.h"
#include "pkg/approvals/command_class.h"
#include "pkg/approvals/risk_policy.h"
#include "pkg/approvals/tool_names.h"
#include "pkg/core/gotext.h"
#include "pkg/core/ids.h"
#include "pkg/tools/agent_tools.h"
#include "pkg/tools/checks_tool.h"
#include "pkg/tools/file_tools.h"
#include "pkg/tools/internal/planned_write.h"
#include "pkg/tools/propose_edit.h"
#include "pkg/tools/shell_tool.h"
#include "pkg/workspace/safe_path.h"

namespace tools {

namespace {

// The tools whose `path` argument names a workspace file or folder.
constexpr std::string_view kPathCheckedTools[] = {"read_file",  "list_files",     "grep",
                                                  "write_file", "search_replace", "propose_edit"};

bool isPathChecked(std::string_view name) {
  return std::find(std::begin(kPathCheckedTools), std::end(kPathCheckedTools), name) != std::end(kPathCheckedTools);
}

// CallArgs is what the gate reads of one call's arguments, decoded once and
// read by the path check, the exec-flag screen, the summary and the
// approval request alike. Each member is decoded as the tools decode their
// own arguments (exact key, else ASCII-case-insensitive), so the gate checks
// and shows exactly what the tool will act on. A member that is absent,
// null or not a string is empty; arguments that are not one JSON object
// leave all of them empty, and the tool meets that error itself.
struct CallArgs {
  std::string path;
  std::string command;
  std::string pattern;
};

struct PathArg {
  std::string value;
};
constexpr auto JsonFields(const PathArg*) { return std::make_tuple(core::json::Field("path", &PathArg::value)); }
struct CommandArg {
  std::string value;
};
constexpr auto JsonFields(const CommandArg*) {
  return std::make_tuple(core::json::Field("command", &CommandArg::value));
}
struct PatternArg {
  std::string value;
};
constexpr auto JsonFields(const PatternArg*) {
  return std::make_tuple(core::json::Field("pattern", &PatternArg::value));
}

// One member at a time: a wrong type in one leaves the others readable.
template <class T>
std::string member(const core::json::Json& j) {
  T out;
  if (!core::json::Decode(j, out).has_value()) return "";
  return std::move(out.value);
}

CallArgs decodeCallArgs(std::string_view args) {
  auto j = core::json::ParseFirst(args);
  if (!j || !j->is_object()) return {};
  return CallArgs{member<PathArg>(*j), member<CommandArg>(*j), member<PatternArg>(*j)};
}

// summaryOf is the call's one-line summary: the tool's own, else the name
// and the first non-empty of command, path and pattern.
std::string summaryOf(const Tool* tool, std::string_view name, std::string_view rawArgs, const CallArgs& args) {
  if (tool != nullptr) {
    if (auto s = tool->CommandSummary(rawArgs)) return *s;
  }
  for (const std::string* v : {&args.command, &args.path, &args.pattern}) {
    if (!v->empty()) return fmt::format("{}: {}", name, *v);
  }
  return std::string(name);
}

}  // namespace

std::string JoinCommands(const std::vector<std::string>& commands) {
  std::string out;
  for (const auto& c : commands) {
    if (!out.empty()) out += " && ";
    out += c;
  }
  return out;
}

namespace {

CallOutcome refusal(core::Error err) {
  CallOutcome out;
  out.result = ToolResult{err.Text(), std::nullopt, "", true};
  out.err = std::move(err);
  return out;
}

// withApprovalNote adds the person's note with an approval to what the
// model reads of the call: its output, and its error, which the drivers
// read first.
void withApprovalNote(CallOutcome& out, const std::string& note) {
  if (note.empty()) return;
  if (out.result) out.result->output += "\n\n" + note;
  if (out.err) out.err = core::Wrapf(*out.err, "{}\n\n{}", out.err->Text(), note);
}

// Why the gate did not let a call run: a refusal of the gate, or the
// tool's own error met while computing a writer's change.
struct GateFailure {
  core::Error err;
  bool fromTool = false;
};

}  // namespace

CallOutcome Tool::ExecuteCall(const core::Context& ctx, std::string_view args) {
  CallOutcome out;
  auto r = Execute(ctx, args);
  if (r) {
    out.result = std::move(*r);
  } else {
    out.err = std::move(r).error();
  }
  return out;
}

approvals::AskOptions AskOptionsOf(const ExecContext& exec) {
  approvals::AskOptions opts;
  opts.bus = exec.bus;
  opts.provider = exec.bot != nullptr ? exec.bot->model.model : "";
  opts.turnId = exec.turnId;
  opts.bot = exec.bot;
  return opts;
}

Registry::Registry(workspace::Folder root, ExecContext exec) : root_(std::move(root)), exec_(std::move(exec)) {}

std::unique_ptr<Registry> Registry::NewRegistry(workspace::Folder root, const models::Bot* bot,
                                                const models::Thread* thread, std::string turnId,
                                                approvals::Broker* broker, sse::Bus* bus, ChecksRunner* checks) {
  auto r = std::make_unique<Registry>(root, ExecContext{bot, thread, std::move(turnId), broker, bus, checks});
  r->Register(std::make_shared<ReadFileTool>(root));
  r->Register(std::make_shared<WriteFileTool>(root));
  r->Register(std::make_shared<SearchReplaceTool>(root));
  r->Register(std::make_shared<ListFilesTool>(root));
  r->Register(std::make_shared<GrepTool>(root));
  r->Register(std::make_shared<ShellTool>(root));
  return r;
}

std::unique_ptr<Registry> Registry::NewAgentRegistry(workspace::Folder root, const models::Bot* bot,
                                                     const models::Thread* thread, std::string turnId,
                                                     approvals::Broker* broker, sse::Bus* bus, ChecksRunner* checks) {
  auto r = std::make_unique<Registry>(root, ExecContext{bot, thread, std::move(turnId), broker, bus, checks});
  r->Register(std::make_shared<ReadFileTool>(root));
  r->Register(std::make_shared<ListFilesTool>(root));
  r->Register(std::make_shared<GrepTool>(root));
  r->Register(NewProposeEditTool(*r));
  r->Register(NewChangeSetTool(*r));
  r->Register(std::make_shared<ShellTool>(root));
  if (checks != nullptr) r->Register(std::make_shared<RunChecksTool>(&r->exec_));
  return r;
}

void Registry::Register(std::shared_ptr<Tool> tool) {
  std::string name = tool->Spec().name;
  core::WriterLock lock(mu_);
  tools_[std::move(name)] = std::move(tool);
}

std::shared_ptr<Tool> Registry::Get(std::string_view name) const {
  core::ReaderLock lock(mu_);
  auto it = tools_.find(name);
  return it == tools_.end() ? nullptr : it->second;
}

std::vector<ToolSpec> Registry::Specs() const {
  std::vector<std::shared_ptr<Tool>> tools;
  {
    core::ReaderLock lock(mu_);
    for (const auto& [name, tool] : tools_) tools.push_back(tool);
  }
  // Asked outside the lock: a tool's Spec is its own code.
  std::vector<ToolSpec> specs;
  specs.reserve(tools.size());
  for (const auto& t : tools) specs.push_back(t->Spec());
  std::stable_sort(specs.begin(), specs.end(), [](const ToolSpec& a, const ToolSpec& b) { return a.name < b.name; });
  return specs;
}

bool Registry::LastAuto() const {
  core::ReaderLock lock(mu_);
  return lastAuto_;
}

void Registry::setLast(bool v) {
  core::WriterLock lock(mu_);
  lastAuto_ = v;
}

namespace {

// checkPath confines the `path` argument of the path-checked tools; only an
// escape is refused here, every other failure is the tool's to meet.
std::optional<core::Error> checkPath(const workspace::Folder& root, std::string_view name, const CallArgs& args) {
  if (!isPathChecked(name) || root.Unnamed() || args.path.empty()) return std::nullopt;
  auto r = workspace::ResolveSafe(root, args.path);
  if (!r && core::Is(r.error(), workspace::ErrPathEscapesRoot)) return r.error();
  return std::nullopt;
}

// What the gate let through: the change a writer must make (nullptr for
// other tools, and for a call that needed no one's approval), the id of
// the request that approved it and what the person's note with the
// approval tells the agent (ApprovalNoteForAgent; empty without one).
struct Authorized {
  internal::ApprovedWrite plan;
  std::string requestId;
  std::string note;
};

// authorize decides, and when a person (or the auto policy) must decide,
// asks and waits.
std::expected<Authorized, GateFailure> authorize(const core::Context& ctx, const ExecContext& exec, const Tool& tool,
                                                 std::string_view name, std::string_view args,
                                                 const std::string& summary, std::vector<std::string> commands) {
  auto safety = approvals::CheckActionSafety(exec.bot, name, summary);
  if (!safety.needsApproval) return Authorized{};
  if (approvals::IsReadOnlyTool(name) && !approvals::IsStopListedCommand(summary).listed) return Authorized{};
  const std::string quoted = core::Quote(name);
  if (exec.approvals == nullptr) {
    return std::unexpected(
        GateFailure{core::Errorf("tool {} denied: {} (no approval broker configured)", quoted, safety.reason)});
  }

  internal::ApprovedWrite plan;
  if (const auto* planner = dynamic_cast<const internal::WritePlanner*>(&tool)) {
    auto p = planner->PlanWrite(ctx, args);
    if (!p) return std::unexpected(GateFailure{p.error(), true});
    plan = std::make_shared<const internal::PlannedWrite>(std::move(*p));
  }

  models::ApprovalRequest req;
  req.requestId = fmt::format("tool_appr_{}_{}", name, core::UniqueNanos());
  req.threadId = exec.thread != nullptr ? exec.thread->id : "";
  req.botId = exec.bot != nullptr ? exec.bot->id : "";
  req.requestType = "permission";
  req.tool = std::string(name);
  req.summary = summary;
  req.command = models::ShellCommand{summary, exec.bot != nullptr ? exec.bot->cwd : "", std::move(commands)};
  if (plan) req.edit = internal::ProposalOf(*plan);

  auto answer = approvals::Ask(ctx, *exec.approvals, req, AskOptionsOf(exec));
  if (!answer) {
    return std::unexpected(GateFailure{core::WithPrefix(answer.error(), "failed to register tool approval")});
  }
  if (answer->cause) {
    return std::unexpected(
        GateFailure{core::Wrapf(*answer->cause, "tool {} denied: {}", quoted, answer->cause->Text())});
  }
  if (!answer->Approved()) {
    return std::unexpected(
        GateFailure{core::Wrapf(ErrDeniedByOperator, "tool {} {}{}", quoted, ErrDeniedByOperator.Text(),
                                approvals::NoteForAgent(answer->resolution))});
  }
  return Authorized{std::move(plan), std::move(req.requestId), approvals::ApprovalNoteForAgent(answer->resolution)};
}

}  // namespace

CallOutcome Registry::ExecuteAuto(const core::Context& ctx, std::string_view name, std::string_view args) {
  std::shared_ptr<Tool> tool = Get(name);
  if (tool == nullptr) {
    CallOutcome out;
    out.err = core::Errorf("unknown tool {}", core::Quote(name));
    return out;
  }
  auto mark = std::make_shared<approvals::AutoMark>();
  core::Context callCtx = approvals::WithAutoMark(ctx, mark);
  const CallArgs decoded = decodeCallArgs(args);

  if (auto err = checkPath(root_, name, decoded)) {
    setLast(false);
    return refusal(*err);
  }
  if (approvals::IsShellTool(name)) {
    if (std::string text = approvals::ExecFlag(decoded.command); !text.empty()) {
      setLast(false);
      return refusal(core::Error(text));
    }
  }
  if (tool->SelfApproving()) {
    CallOutcome out = tool->ExecuteCall(callCtx, args);
    out.autoApproved = mark->Marked();
    setLast(out.autoApproved);
    return out;
  }

  // One reading of the commands gives both the summary and the list the
  // person approves.
  std::vector<std::string> commands = tool->CommandList(args);
  const std::string summary = commands.empty() ? summaryOf(tool.get(), name, args, decoded) : JoinCommands(commands);
  auto auth = authorize(callCtx, exec_, *tool, name, args, summary, std::move(commands));
  if (!auth) {
    setLast(false);
    if (auth.error().fromTool) {
      CallOutcome out;
      out.err = std::move(auth.error().err);
      return out;
    }
    return refusal(std::move(auth.error().err));
  }
  const internal::ApprovedWrite& plan = auth->plan;
  core::Context runCtx = plan ? core::WithValue(callCtx, std::string(internal::kApprovedWriteKey), plan) : callCtx;

  CallOutcome out = tool->ExecuteCall(runCtx, args);
  // An approved write that landed: every window re-reads that file.
  if (plan && !out.err && out.result && !out.result->isError) {
    std::string rel = WorkspaceRelative(root_.spelled(), plan->resolved);
    AnnounceFileEdited(exec_, rel.empty() ? plan->shown : std::move(rel), auth->requestId);
  }
  out.autoApproved = mark->Marked();
  setLast(out.autoApproved);
  if (exec_.approvals != nullptr) {
    const bool ok = !out.err && out.result && !out.result->isError;
    std::string output;
    if (out.err) {
      output = FirstLineOf(out.err->Text(), 160);
    } else if (out.result) {
      output = out.result->output.substr(0, 2000);
    }
    if (out.autoApproved) {
      exec_.approvals->NoteRan(std::string(name), summary, ok, output);
    } else {
      exec_.approvals->NoteDone(std::string(name), summary, ok, output);
    }
  }
  withApprovalNote(out, auth->note);
  return out;
}

bool Registry::NeedsApproval(std::string_view name, std::string_view args) const {
  const CallArgs decoded = decodeCallArgs(args);
  if (checkPath(root_, name, decoded)) return false;
  std::shared_ptr<Tool> tool = Get(name);
  if (tool != nullptr && tool->SelfApproving()) return true;
  const std::string summary = summaryOf(tool.get(), name, args, decoded);
  if (!approvals::CheckActionSafety(exec_.bot, name, summary).needsApproval) return false;
  if (approvals::IsReadOnlyTool(name)) return approvals::IsStopListedCommand(summary).listed;
  return true;
}

}  // namespace tools
