#pragma once
// CLIProcess: one run of the agent command-line program, watched until it
// exits. The child runs in a process group of its own; stopping it stops
// the whole group (every process it started that stayed in the group) and
// reaps the child. The start of its error output is kept for the error
// text of a failed turn; the rest is read and dropped, so the child never
// blocks on a full pipe. Its standard input is a pipe that carries the
// input given to Spawn and is then closed, so the child reads it to its
// end: what would be on the command line, readable by every local user in
// the process list and limited in size, travels there instead.
//
// Threads: three per process, all owned and joined by the CLIProcess: one
// feeds the input, one copies the error output into the buffer, one waits
// for the exit. The input is fed while the caller reads the output, so a
// child that writes much before it reads cannot stall either side. The
// caller reads the standard output itself (StreamNDJSON on Stdout()).
// KillTree, Wait and Stderr are thread-safe.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/core/mutex.h"
#include "pkg/core/result.h"
#include "pkg/platform/process.h"
#include "pkg/supervisor/tracked_reader.h"
#include "pkg/workspace/folder.h"

namespace supervisor {

// How much of the error output is kept.
inline constexpr size_t kStderrLimit = 64 * 1024;

class CLIProcess {
 public:
  // Spawn starts binaryPath with args in dir, entered through the
  // descriptor dir holds (never by its name); an unnamed dir keeps ours.
  // dir need not outlive the call. An empty env makes the child inherit this process's whole environment; input
  // is written to the child's standard input, which is then closed (at
  // once when input is empty; early when the child closes its end or its
  // context ends); a timeout of zero or less means none. The child's own
  // context is ctx with the timeout: when it ends, the group is killed.
  // Errors: "binary path must not be empty", "start process error: %w"
  // (the program is not found, dir could not be opened or is unusable, no
  // pipe could be made).
  static core::Result<std::unique_ptr<CLIProcess>> Spawn(const core::Context& ctx, const std::string& binaryPath,
                                                         const std::vector<std::string>& args,
                                                         const workspace::Folder& dir,
                                                         const std::vector<std::string>& env, std::string input,
                                                         std::chrono::nanoseconds timeout);

  CLIProcess(const CLIProcess&) = delete;
  CLIProcess& operator=(const CLIProcess&) = delete;
  // KillTree, joins the threads, then reaps the child.
  ~CLIProcess();

  // The child's standard output, for the caller to read.
  TrackedReader& Stdout() { return *stdout_; }
  // The first kStderrLimit bytes of the error output read so far.
  std::string Stderr() const { return stderrBuf_.String(); }
  pid_t Pid() const { return pid_; }

  // KillTree ends the child's context, closes both output streams and
  // kills the process group and the child, also after the child exited
  // (what it left running in its group is stopped too). Harmless when
  // repeated; never fails.
  void KillTree();

  // Wait waits up to 100 ms for the exit; when the child has not been
  // reaped by then, it closes both output streams (so that output a
  // grandchild holds open no longer delays the watcher) and waits on. The
  // wait ends with the caller's ctx given to Spawn, which kills the group.
  // Returns success for exit code 0, else the exit status as text ("exit
  // status 3", "signal: killed") or the wait's own error.
  core::Result<void> Wait();

 private:
  CLIProcess() = default;
  void feedStdin(core::UniqueFd fd, std::string input);
  void copyStderr();
  void monitorExit();

  pid_t pid_ = -1;
  core::Context ctx_;
  core::CancelFunc cancel_;
  std::unique_ptr<TrackedReader> stdout_;
  std::unique_ptr<TrackedReader> stderr_;
  LimitedBuffer stderrBuf_{kStderrLimit};

  // Set before the threads start, reaped only by the destructor after they
  // were joined: Kill is safe from any thread meanwhile.
  std::unique_ptr<platform::Process> proc_;

  mutable core::Mutex mu_;
  core::CondVar cv_;  // signalled when exited_ is set
  bool exited_ GUARDED_BY(mu_) = false;
  std::optional<core::Error> exitErr_ GUARDED_BY(mu_);

  // Last: they run only while everything above exists.
  std::jthread feeder_;
  std::jthread copier_;
  std::jthread monitor_;
};

}  // namespace supervisor
