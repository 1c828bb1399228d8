#pragma once
// The bash tool: one command line run by `sh -c` in the workspace, with the
// strict agent environment (agent_env.h), standard input from /dev/null,
// standard output and error through one pipe into a buffer capped at
// 64 KiB, and a time limit (timeout_seconds; 30 s when absent or not
// positive, at most 120 s) derived from the turn's context.
//
// The command runs in a process group of its own: when the limit passes or
// the turn is stopped the whole group is killed, so a background job that
// holds the output open does not keep the call past its limit, and the
// shell is always reaped. Its exit status is read from the process.
//
// Outcomes of ExecuteCall:
//   arguments that do not decode     error "bash invalid args: <cause>", no result
//   an empty command                 error "bash: command is required", no result
//   a command refused by ExecFlag    result {output: the refusal, isError} and the same error
//   a failed run (non-zero exit,     result {output: "<text>\n[exit error: <failure>]", isError},
//   killed, not started)             no error; <failure> is "exit status N", "signal: killed",
//                                    the start error or the folder's own error, and <text> the
//                                    output or else <failure>
//   success                          result {output: the output}
// Execute gives the error when there is one, else the result.
//
// No state between calls; one process per call. Blocks the calling thread
// until the command ends or is killed.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/tools/registry.h"
#include "pkg/workspace/folder.h"

namespace tools {

class ShellTool : public Tool {
 public:
  explicit ShellTool(workspace::Folder root) : Root(std::move(root)) {}
  ToolSpec Spec() const override;
  core::Result<ToolResult> Execute(const core::Context& ctx, std::string_view args) override;
  CallOutcome ExecuteCall(const core::Context& ctx, std::string_view args) override;
  // The working folder, held open: the command starts in it through its
  // descriptor, whatever its name leads to by then; an unnamed one runs in
  // the program's own folder, one that could not be opened fails the run.
  const workspace::Folder Root;
};

namespace internal {

// The time limit of a call: 30 s for timeout_seconds of 0 or below, else
// that many seconds, at most 120.
std::chrono::seconds shellTimeLimit(int64_t timeoutSeconds);

// limitedBuffer keeps the first max bytes written to it. Write never fails
// and reports every byte as taken, so the writer is never stopped by the
// cap; a dropped byte sets the truncated flag, and String then ends with
// "\n...[output truncated at 64KiB]".
class limitedBuffer {
 public:
  explicit limitedBuffer(size_t max) : max_(max) {}
  size_t Write(std::string_view bytes);
  std::string String() const;
  bool truncated() const { return truncated_; }

 private:
  const size_t max_;
  std::string buf_;
  bool truncated_ = false;
};

}  // namespace internal

}  // namespace tools
