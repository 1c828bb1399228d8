#pragma once
// The run_checks tool: runs the workspace's acceptance checks through the
// turn's ChecksRunner (the studio) and renders the report for the model.
// The auto-approve mode reads that text back: a first line beginning
// "Checks failed" marks a failed run, and "<passed> of <total> passed" or
// "<passed> of <total> checks passed" give the counts.
//
// Outcomes of ExecuteCall (arguments are not read):
//   no ExecContext or no runner   result {output: "no checks are configured for this workspace",
//                                 isError} and the same error
//   the runner fails              result {output: its error's text, isError} and that error
//                                 ("checks are already running", the context's error)
//   a report                      result {output: FormatChecksReport(report)}, failures included
// Execute gives the error when there is one, else the result.
//
// Blocks the turn's thread until the run ends or ctx ends.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/tools/registry.h"

namespace tools {

class RunChecksTool : public Tool {
 public:
  // exec is the registry's turn context (not owned; may be null).
  explicit RunChecksTool(const ExecContext* exec) : exec_(exec) {}
  ToolSpec Spec() const override;
  core::Result<ToolResult> Execute(const core::Context& ctx, std::string_view args) override;
  CallOutcome ExecuteCall(const core::Context& ctx, std::string_view args) override;
  // JoinCommands of CommandList (the approval's command text), or
  // "run_checks" without a runner.
  std::optional<std::string> CommandSummary(std::string_view args) const override;
  // The configured check commands, as each runs; empty without a runner.
  std::vector<std::string> CommandList(std::string_view args) const override;

 private:
  const ExecContext* exec_;
};

// FailingTests is the count and unit word of a report's failures: the
// failing test names when any were found ("test"), else the failed checks
// ("check").
std::pair<int64_t, std::string> FailingTests(const ChecksReport& report);

// FormatChecksReport renders the report: "Ran checks · <p> of <t> passed\n"
// when nothing failed, else "Checks failed · <n> failing <unit>s\n",
// "<p> of <t> checks passed.\n" and a block per failed check. A report
// whose checks file was not used ends with a paragraph that gives the
// reason and how to write the file.
std::string FormatChecksReport(const ChecksReport& report);

}  // namespace tools
