#pragma once
// The contracts the agent's tools and drivers share, and the gate every
// tool call passes: confinement of path arguments, the exec-flag screen of
// shell commands, read-only tools let through, everything else put before
// the operator (or the auto policy) through the broker. One Registry per
// turn (see Registry below).

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/approvals/ask.h"
#include "pkg/approvals/broker.h"
#include "pkg/core/context.h"
#include "pkg/core/json.h"
#include "pkg/core/mutex.h"
#include "pkg/core/result.h"
#include "pkg/models/models.h"
#include "pkg/planner/line_diff.h"
#include "pkg/sse/bus.h"
#include "pkg/workspace/folder.h"

namespace tools {

inline const core::Error ErrDeniedByOperator = core::NewSentinel("denied by operator");
inline const core::Error ErrFileChanged = core::NewSentinel("the file changed after the edit was proposed");

// ToolSpec is what the models read about a tool.
struct ToolSpec {
  std::string name;
  std::string description;
  core::json::Json parameters;  // a JSON-schema object
};
constexpr auto JsonFields(const ToolSpec*) {
  using core::json::Field;
  return std::make_tuple(Field("name", &ToolSpec::name), Field("description", &ToolSpec::description),
                         Field("parameters", &ToolSpec::parameters));
}

// ToolResult is the outcome of one call.
struct ToolResult {
  std::string output;
  std::optional<planner::FileDiff> diff;
  std::string unifiedDiff;
  bool isError = false;
};
constexpr auto JsonFields(const ToolResult*) {
  using core::json::Field;
  using core::json::OmitEmpty;
  return std::make_tuple(Field("output", &ToolResult::output), OmitEmpty("diff", &ToolResult::diff),
                         OmitEmpty("unifiedDiff", &ToolResult::unifiedDiff),
                         OmitEmpty("isError", &ToolResult::isError));
}

struct CheckCommand {
  std::string id;
  std::string title;
  std::string command;
};
constexpr auto JsonFields(const CheckCommand*) {
  using core::json::Field;
  return std::make_tuple(Field("id", &CheckCommand::id), Field("title", &CheckCommand::title),
                         Field("command", &CheckCommand::command));
}

struct FailedCheck {
  std::string title;
  std::string command;
  int64_t exitCode = 0;
  std::vector<std::string> tests;
  std::string excerpt;
};
constexpr auto JsonFields(const FailedCheck*) {
  using core::json::Field;
  using core::json::OmitEmpty;
  using T = FailedCheck;
  return std::make_tuple(Field("title", &T::title), Field("command", &T::command), Field("exitCode", &T::exitCode),
                         OmitEmpty("tests", &T::tests), Field("excerpt", &T::excerpt));
}

struct ChecksReport {
  int64_t total = 0;
  int64_t passed = 0;
  std::vector<FailedCheck> failed;
  // Why the workspace's checks file was not used, so that the defaults ran;
  // empty when it was used or there is none.
  std::string checksFileError;
};
constexpr auto JsonFields(const ChecksReport*) {
  using core::json::Field;
  using core::json::OmitEmpty;
  return std::make_tuple(Field("total", &ChecksReport::total), Field("passed", &ChecksReport::passed),
                         OmitEmpty("failed", &ChecksReport::failed),
                         OmitEmpty("checksFileError", &ChecksReport::checksFileError));
}

// ChecksRunner runs the workspace's acceptance checks (the studio).
class ChecksRunner {
 public:
  virtual ~ChecksRunner() = default;
  virtual std::vector<CheckCommand> CheckList() = 0;
  virtual core::Result<ChecksReport> RunChecksAndWait(const core::Context& ctx, const std::string& botId,
                                                      const std::string& threadId, const std::string& startedBy) = 0;
};

// ExecContext is what a tool may need of its turn. Pointers are not owned
// and may be null.
struct ExecContext {
  const models::Bot* bot = nullptr;
  const models::Thread* thread = nullptr;
  std::string turnId;
  approvals::Broker* approvals = nullptr;
  sse::Bus* bus = nullptr;
  ChecksRunner* checks = nullptr;
};

// AskOptionsOf is how a turn's tools ask through approvals::Ask: announced
// on the turn's bus under the bot's model and the turn id, waiting for the
// bot's approval time-out. exec's pointers are kept in the options.
approvals::AskOptions AskOptionsOf(const ExecContext& exec);

// What one call gives the driver: the tool's result (absent for an unknown
// tool and for most failures), its error, and whether the auto policy
// approved this very call. A refusal carries both a result whose output is
// the error's text (isError set) and the error.
struct CallOutcome {
  std::optional<ToolResult> result;
  std::optional<core::Error> err;
  bool autoApproved = false;
};

// JoinCommands is the one-line text of a list of commands, " && " between
// them (the summary of a call that runs several).
std::string JoinCommands(const std::vector<std::string>& commands);

class Tool {
 public:
  virtual ~Tool() = default;
  // Execute runs one call with its raw JSON arguments: a result, or an error.
  virtual core::Result<ToolResult> Execute(const core::Context& ctx, std::string_view args) = 0;
  virtual ToolSpec Spec() const = 0;
  // A self-approving tool asks the operator itself and bypasses the gate.
  virtual bool SelfApproving() const { return false; }
  // A tool may give its own one-line summary of a call; nullopt: the default.
  virtual std::optional<std::string> CommandSummary(std::string_view /*args*/) const { return std::nullopt; }
  // The commands a call runs one after another, each on its own (the
  // checks); empty for a tool that runs one command or none. The approval
  // request lists them, and its summary is JoinCommands of them.
  virtual std::vector<std::string> CommandList(std::string_view /*args*/) const { return {}; }
  // ExecuteCall is what the registry runs. By default Execute's result or
  // error; a tool that reports some failures both ways (the shell and
  // checks tools) overrides it. autoApproved is the registry's to set.
  virtual CallOutcome ExecuteCall(const core::Context& ctx, std::string_view args);
};

// Registry is one turn's set of tools and the gate every call passes.
//
// The gate decodes a call's arguments once: `path`, `command` and `pattern`,
// each matched as the tools match their keys (exact, else ignoring ASCII
// case) and empty unless a string; arguments that are not a JSON object
// leave them empty and the tool reports that itself. The checks below, the
// summary ("<name>: " and the first non-empty of command, path, pattern, or
// the bare name; a tool's CommandSummary overrides it) and the request all
// read that one record.
//
// ExecuteAuto(ctx, name, args), in order:
//   unknown name           error `unknown tool "<name>"`, no result; LastAuto unchanged
//   path outside           (read_file, list_files, grep, write_file, search_replace,
//                          propose_edit) the confinement's error, wrapping ErrPathEscapesRoot
//   exec flag              (bash, Bash, shell, run_command) the ExecFlag refusal text
//   self-approving tool    runs at once; autoApproved when its own request was auto-approved
//   no approval needed     CheckActionSafety says so, or a read-only tool (read_file,
//                          list_files, grep, ...) whose summary is not stop-listed: runs at once
//   otherwise              an ApprovalRequest "tool_appr_<name>_<nanos>" is put through
//                          approvals::Ask: announced as "request.opened" (also when the auto
//                          policy approved it; no outcome is announced) and waited for (the
//                          bot's approval time-out, else 300 s, and ctx); then:
//                            "allow"           the tool runs
//                            anything else     `tool "<name>" denied by operator` (ErrDeniedByOperator)
//                            time-out, ctx     `tool "<name>" denied: <cause>` (ErrRequestTimedOut
//                                              or ctx's error kept as the cause)
//                            no broker         `tool "<name>" denied: <reason> (no approval broker configured)`
//                            refused request   "failed to register tool approval: <cause>"
// Every refusal comes back as a result {output: the error's text, isError}
// beside the error; LastAuto becomes false. A writer (write_file,
// search_replace) put to the operator carries its exact change in the
// request's `edit`; it writes exactly that or fails with ErrFileChanged,
// and its own failures found while computing the change come back as the
// tool's errors, before anyone is asked. After a run the broker hears
// NoteRan (with the summary that was asked about) for an auto-approved call,
// NoteDone for any other. A self-approving tool asks through approvals::Ask
// under the call's ctx, whose AutoMark tells the registry whether the auto
// policy approved it.
//
// Thread-safe: one lock guards the tools and LastAuto and is never held
// while a tool runs or the gate waits. ExecuteAuto blocks its caller for
// the tool and the approval wait; the drivers call it from the turn's
// thread, one call after another.
class Registry {
 public:
  // NewRegistry: read_file, write_file, search_replace, list_files, grep,
  // bash (the Chat Completions driver's set). checks is kept in Exec() only.
  // Every tool works beneath root, the turn's folder held open
  // (workspace::FolderOf): no name of the turn is resolved by the folder's
  // own name.
  static std::unique_ptr<Registry> NewRegistry(workspace::Folder root, const models::Bot* bot,
                                               const models::Thread* thread, std::string turnId,
                                               approvals::Broker* broker, sse::Bus* bus, ChecksRunner* checks);
  // NewAgentRegistry: read_file, list_files, grep, propose_edit,
  // propose_change_set, bash, and run_checks with a checks runner.
  static std::unique_ptr<Registry> NewAgentRegistry(workspace::Folder root, const models::Bot* bot,
                                                    const models::Thread* thread, std::string turnId,
                                                    approvals::Broker* broker, sse::Bus* bus, ChecksRunner* checks);

  // An empty registry. The pointers in exec are not owned and must outlive it.
  Registry(workspace::Folder root, ExecContext exec);
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Register stores the tool under its Spec's name, replacing any other.
  void Register(std::shared_ptr<Tool> tool);
  // The tool of that name, or nullptr.
  std::shared_ptr<Tool> Get(std::string_view name) const;
  // Every tool's spec, asked afresh, sorted by name in byte order.
  std::vector<ToolSpec> Specs() const;
  CallOutcome ExecuteAuto(const core::Context& ctx, std::string_view name, std::string_view args);
  // Whether the call would ask the operator, without side effects: false
  // for an escaping path; true for a self-approving tool; false when
  // CheckActionSafety needs no approval; for a read-only tool, whether its
  // summary is stop-listed; true otherwise, unknown names included. It
  // neither tests ExecFlag nor can know the auto policy's answer.
  bool NeedsApproval(std::string_view name, std::string_view args) const;
  // Whether the most recent call ended auto-approved.
  bool LastAuto() const;

  // The turn's context; tools built by the constructors keep a reference.
  const ExecContext& Exec() const { return exec_; }
  // The folder the tools work beneath, and its name as spelled.
  const workspace::Folder& Root() const { return root_; }
  const std::string& Cwd() const { return root_.spelled(); }

 private:
  void setLast(bool v);

  const workspace::Folder root_;
  const ExecContext exec_;
  mutable core::SharedMutex mu_;
  std::map<std::string, std::shared_ptr<Tool>, std::less<>> tools_ GUARDED_BY(mu_);
  bool lastAuto_ GUARDED_BY(mu_) = false;
};

}  // namespace tools
