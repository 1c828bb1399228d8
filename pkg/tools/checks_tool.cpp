#include "pkg/tools/checks_tool.h"

#include "pkg/tools/internal/schema.h"

namespace tools {

namespace {

CallOutcome failedRun(core::Error err) {
  return CallOutcome{ToolResult{err.Text(), std::nullopt, "", true}, std::move(err), false};
}

// fileNote tells the model that the defaults ran instead of the workspace's
// own checks, and how the file that declares them is written. It comes
// last: readers of the report take its first line and first counts.
std::string fileNote(const ChecksReport& report) {
  if (report.checksFileError.empty()) return "";
  return fmt::format(
      "\nThese were the default checks: {}. To run the workspace's own checks, make .torvex/checks.json a JSON "
      "array of objects with \"id\", \"title\" and \"command\".\n",
      report.checksFileError);
}

}  // namespace

ToolSpec RunChecksTool::Spec() const {
  return {"run_checks",
          "Run the project's configured checks (for a Go module: go vet and go test). Use it after an edit has been "
          "approved to verify the change. A person approves the run first. The result lists failing tests and the "
          "first useful output lines.",
          internal::ObjectSchema({}, {})};
}

std::optional<std::string> RunChecksTool::CommandSummary(std::string_view args) const {
  if (exec_ == nullptr || exec_->checks == nullptr) return "run_checks";
  return JoinCommands(CommandList(args));
}

std::vector<std::string> RunChecksTool::CommandList(std::string_view) const {
  if (exec_ == nullptr || exec_->checks == nullptr) return {};
  std::vector<std::string> out;
  for (auto& c : exec_->checks->CheckList()) out.push_back(std::move(c.command));
  return out;
}

core::Result<ToolResult> RunChecksTool::Execute(const core::Context& ctx, std::string_view args) {
  CallOutcome out = ExecuteCall(ctx, args);
  if (out.err) return core::Fail(*out.err);
  return std::move(*out.result);
}

CallOutcome RunChecksTool::ExecuteCall(const core::Context& ctx, std::string_view) {
  if (exec_ == nullptr || exec_->checks == nullptr) {
    return failedRun(core::Error("no checks are configured for this workspace"));
  }
  const models::Bot* bot = exec_->bot;
  const models::Thread* thread = exec_->thread;
  auto report =
      exec_->checks->RunChecksAndWait(ctx, bot ? bot->id : "", thread ? thread->id : "", bot ? bot->name : "");
  if (!report) return failedRun(report.error());
  CallOutcome out;
  out.result = ToolResult{FormatChecksReport(*report), std::nullopt, "", false};
  return out;
}

std::pair<int64_t, std::string> FailingTests(const ChecksReport& report) {
  int64_t tests = 0;
  for (const auto& f : report.failed) tests += static_cast<int64_t>(f.tests.size());
  if (tests > 0) return {tests, "test"};
  return {static_cast<int64_t>(report.failed.size()), "check"};
}

std::string FormatChecksReport(const ChecksReport& report) {
  if (report.failed.empty()) {
    return fmt::format("Ran checks \u00b7 {} of {} passed\n", report.passed, report.total) + fileNote(report);
  }
  auto [n, unit] = FailingTests(report);
  std::string out = fmt::format("Checks failed \u00b7 {} failing {}{}\n", n, unit, n == 1 ? "" : "s");
  out += fmt::format("{} of {} checks passed.\n", report.passed, report.total);
  for (const auto& f : report.failed) {
    out += fmt::format("\n{} failed (exit {}): {}\n", f.title, f.exitCode, f.command);
    if (!f.tests.empty()) {
      std::string names;
      for (const auto& t : f.tests) {
        if (!names.empty()) names += ", ";
        names += t;
      }
      out += fmt::format("Failing tests: {}\n", names);
    }
    if (!f.excerpt.empty()) {
      out += f.excerpt;
      if (f.excerpt.back() != '\n') out += '\n';
    }
  }
  return out + fileNote(report);
}

}  // namespace tools
