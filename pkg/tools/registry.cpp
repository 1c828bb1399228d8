#include "pkg/tools/registry.h"

#include <algorithm>
#include <atomic>
#include <expected>
#include <mutex>

#include "pkg/approvals/command_class.h"
#include "pkg/approvals/risk_policy.h"
#include "pkg/core/gotext.h"
#include "pkg/core/ids.h"
#include "pkg/core/time.h"
#include "pkg/tools/agent_tools.h"
#include "pkg/tools/checks_tool.h"
#include "pkg/tools/file_tools.h"
#include "pkg/tools/internal/planned_write.h"
#include "pkg/tools/propose_edit.h"
#include "pkg/tools/safe_path.h"
#include "pkg/tools/shell_tool.h"

namespace tools {

namespace {

using AutoFlag = std::shared_ptr<std::atomic<bool>>;
constexpr std::string_view kAutoKey = "torvex_tools_auto";

constexpr std::string_view kShellToolNames[] = {"bash", "Bash", "shell", "run_command"};
constexpr std::string_view kPathCheckedTools[] = {"read_file",  "list_files",     "grep",
                                                  "write_file", "search_replace", "propose_edit"};
constexpr std::string_view kReadOnlyTools[] = {"LS",     "Glob", "Grep",   "Read",      "NotebookRead",
                                               "grep",   "read", "search", "read_file", "list_files"};

template <size_t N>
bool oneOf(const std::string_view (&names)[N], std::string_view name) {
  return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

struct PathArg {
  std::string path;
};
constexpr auto JsonFields(const PathArg*) { return std::make_tuple(core::json::Field("path", &PathArg::path)); }

struct CommandArg {
  std::string command;
};
constexpr auto JsonFields(const CommandArg*) {
  return std::make_tuple(core::json::Field("command", &CommandArg::command));
}

std::string extractArgsSummary(std::string_view name, std::string_view args) {
  auto j = core::json::ParseFirst(args);
  if (!j || !j->is_object()) return std::string(name);
  for (const char* key : {"command", "path", "pattern"}) {
    auto it = j->find(key);
    if (it != j->end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      return fmt::format("{}: {}", name, it->get_ref<const std::string&>());
    }
  }
  return std::string(name);
}

std::string summaryOf(const Tool* tool, std::string_view name, std::string_view args) {
  if (tool != nullptr) {
    if (auto s = tool->CommandSummary(args)) return *s;
  }
  return extractArgsSummary(name, args);
}

CallOutcome refusal(core::Error err) {
  CallOutcome out;
  out.result = ToolResult{err.Text(), std::nullopt, "", true};
  out.err = std::move(err);
  return out;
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

void MarkAuto(const core::Context& ctx, const models::ApprovalRequest& req) {
  if (req.autoApprover.empty()) return;
  if (const auto* flag = ctx.Value<AutoFlag>(kAutoKey); flag != nullptr && *flag) (*flag)->store(true);
}

Registry::Registry(std::string cwd, ExecContext exec) : cwd_(std::move(cwd)), exec_(std::move(exec)) {}

std::unique_ptr<Registry> Registry::NewRegistry(std::string cwd, const models::Bot* bot, const models::Thread* thread,
                                                std::string turnId, approvals::Broker* broker, sse::Bus* bus,
                                                ChecksRunner* checks) {
  auto r = std::make_unique<Registry>(cwd, ExecContext{bot, thread, std::move(turnId), broker, bus, checks});
  r->Register(std::make_shared<ReadFileTool>(cwd));
  r->Register(std::make_shared<WriteFileTool>(cwd));
  r->Register(std::make_shared<SearchReplaceTool>(cwd));
  r->Register(std::make_shared<ListFilesTool>(cwd));
  r->Register(std::make_shared<GrepTool>(cwd));
  r->Register(std::make_shared<ShellTool>(cwd));
  return r;
}

std::unique_ptr<Registry> Registry::NewAgentRegistry(std::string cwd, const models::Bot* bot,
                                                     const models::Thread* thread, std::string turnId,
                                                     approvals::Broker* broker, sse::Bus* bus, ChecksRunner* checks) {
  auto r = std::make_unique<Registry>(cwd, ExecContext{bot, thread, std::move(turnId), broker, bus, checks});
  r->Register(std::make_shared<ReadFileTool>(cwd));
  r->Register(std::make_shared<ListFilesTool>(cwd));
  r->Register(std::make_shared<GrepTool>(cwd));
  r->Register(NewProposeEditTool(*r));
  r->Register(NewChangeSetTool(*r));
  r->Register(std::make_shared<ShellTool>(cwd));
  if (checks != nullptr) r->Register(std::make_shared<RunChecksTool>(&r->exec_));
  return r;
}

void Registry::Register(std::shared_ptr<Tool> tool) {
  std::string name = tool->Spec().name;
  std::unique_lock lock(mu_);
  tools_[std::move(name)] = std::move(tool);
}

std::shared_ptr<Tool> Registry::Get(std::string_view name) const {
  std::shared_lock lock(mu_);
  auto it = tools_.find(name);
  return it == tools_.end() ? nullptr : it->second;
}

std::vector<ToolSpec> Registry::Specs() const {
  std::vector<std::shared_ptr<Tool>> tools;
  {
    std::shared_lock lock(mu_);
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
  std::shared_lock lock(mu_);
  return lastAuto_;
}

void Registry::setLast(bool v) {
  std::unique_lock lock(mu_);
  lastAuto_ = v;
}

namespace {

// checkPath confines the `path` argument of the path-checked tools; only an
// escape is refused here, every other failure is the tool's to meet.
std::optional<core::Error> checkPath(const std::string& cwd, std::string_view name, std::string_view args) {
  if (!oneOf(kPathCheckedTools, name) || cwd.empty()) return std::nullopt;
  auto a = core::json::Unmarshal<PathArg>(args);
  if (!a || a->path.empty()) return std::nullopt;
  auto r = ResolveSafePath(cwd, a->path);
  if (!r && core::Is(r.error(), ErrPathEscapesRoot)) return r.error();
  return std::nullopt;
}

// authorize decides, and when a person (or the auto policy) must decide,
// asks and waits. On "allow" it returns the change a writer must make, or
// nullptr for other tools.
std::expected<internal::ApprovedWrite, GateFailure> authorize(const core::Context& ctx, const ExecContext& exec,
                                                              const Tool& tool, std::string_view name,
                                                              std::string_view args) {
  const std::string summary = summaryOf(&tool, name, args);
  auto safety = approvals::CheckActionSafety(exec.bot, name, summary);
  if (!safety.needsApproval) return nullptr;
  if (oneOf(kReadOnlyTools, name) && !approvals::IsStopListedCommand(summary).listed) return nullptr;
  const std::string quoted = core::Quote(name);
  if (exec.approvals == nullptr) {
    return std::unexpected(
        GateFailure{core::Errorf("tool {} denied: {} (no approval broker configured)", quoted, safety.reason)});
  }

  internal::ApprovedWrite plan;
  if (const auto* planner = dynamic_cast<const internal::WritePlanner*>(&tool)) {
    auto p = planner->PlanWrite(args);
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
  req.command = models::ShellCommand{summary, exec.bot != nullptr ? exec.bot->cwd : ""};
  if (plan) req.edit = internal::ProposalOf(*plan);
  req.createdAt = core::Time::Now();

  auto ch = exec.approvals->Register(&req);
  if (!ch) {
    return std::unexpected(GateFailure{core::WithPrefix(ch.error(), "failed to register tool approval")});
  }
  MarkAuto(ctx, req);

  if (exec.bus != nullptr) {
    models::RuntimeEvent ev;
    ev.eventId = core::NewID("evt_");
    ev.provider = exec.bot != nullptr ? exec.bot->model.model : "";
    ev.threadId = req.threadId;
    ev.turnId = exec.turnId;
    ev.createdAt = core::EventTimeNow();
    ev.type = "request.opened";
    ev.request = req;
    exec.bus->BroadcastRuntimeEvent(std::move(ev));
  }

  const auto timeout = exec.bot != nullptr ? approvals::BotApprovalTimeout(*exec.bot) : std::chrono::seconds(300);
  auto res = exec.approvals->WaitForResolution(ctx, req.requestId, *ch, timeout);
  if (!res && !core::Is(res.error(), approvals::ErrRequestNotFound)) {
    return std::unexpected(
        GateFailure{core::Wrapf(res.error(), "tool {} denied: {}", quoted, res.error().Text())});
  }
  // A channel closed without a decision counts as no.
  if (!res || !models::Allows(*res)) {
    return std::unexpected(
        GateFailure{core::Wrapf(ErrDeniedByOperator, "tool {} {}", quoted, ErrDeniedByOperator.Text())});
  }
  if (plan) return plan;
  return nullptr;
}

}  // namespace

CallOutcome Registry::ExecuteAuto(const core::Context& ctx, std::string_view name, std::string_view args) {
  std::shared_ptr<Tool> tool = Get(name);
  if (tool == nullptr) {
    CallOutcome out;
    out.err = core::Errorf("unknown tool {}", core::Quote(name));
    return out;
  }
  auto flag = std::make_shared<std::atomic<bool>>(false);
  core::Context callCtx = core::WithValue(ctx, std::string(kAutoKey), AutoFlag(flag));

  if (auto err = checkPath(cwd_, name, args)) {
    setLast(false);
    return refusal(*err);
  }
  if (oneOf(kShellToolNames, name)) {
    if (auto a = core::json::Unmarshal<CommandArg>(args)) {
      if (std::string text = approvals::ExecFlag(a->command); !text.empty()) {
        setLast(false);
        return refusal(core::Error(text));
      }
    }
  }
  if (tool->SelfApproving()) {
    CallOutcome out = tool->ExecuteCall(callCtx, args);
    out.autoApproved = flag->load();
    setLast(out.autoApproved);
    return out;
  }

  auto auth = authorize(callCtx, exec_, *tool, name, args);
  if (!auth) {
    setLast(false);
    if (auth.error().fromTool) {
      CallOutcome out;
      out.err = std::move(auth.error().err);
      return out;
    }
    return refusal(std::move(auth.error().err));
  }
  core::Context runCtx = *auth ? core::WithValue(callCtx, std::string(internal::kApprovedWriteKey), *auth) : callCtx;

  CallOutcome out = tool->ExecuteCall(runCtx, args);
  out.autoApproved = flag->load();
  setLast(out.autoApproved);
  if (out.autoApproved && exec_.approvals != nullptr) {
    const bool ok = !out.err && out.result && !out.result->isError;
    std::string output;
    if (out.err) {
      output = FirstLineOf(out.err->Text(), 160);
    } else if (out.result) {
      output = out.result->output.substr(0, 2000);
    }
    exec_.approvals->NoteRan(std::string(name), summaryOf(tool.get(), name, args), ok, output);
  } else if (exec_.approvals != nullptr) {
    exec_.approvals->NoteDone(std::string(name));
  }
  return out;
}

bool Registry::NeedsApproval(std::string_view name, std::string_view args) const {
  if (checkPath(cwd_, name, args)) return false;
  std::shared_ptr<Tool> tool = Get(name);
  if (tool != nullptr && tool->SelfApproving()) return true;
  const std::string summary = summaryOf(tool.get(), name, args);
  if (!approvals::CheckActionSafety(exec_.bot, name, summary).needsApproval) return false;
  if (oneOf(kReadOnlyTools, name)) return approvals::IsStopListedCommand(summary).listed;
  return true;
}

}  // namespace tools
