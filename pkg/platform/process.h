#pragma once
// Child processes: started with posix_spawn (never fork in this threaded
// program), in a process group of their own, with an explicit environment,
// pipes for their output and only descriptors 0-2 inherited, so that none of
// our sockets reaches a child. Stopping a process stops its whole group, the
// way a process tree is stopped.
//
// A Process is owned by one thread at a time. Its destructor kills the
// group of a process still running and reaps it, so no child outlives its
// owner as a zombie. Run is the whole life of a command in one call.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/core/result.h"
#include "pkg/core/unique_fd.h"
#include "pkg/platform/pty.h"

namespace platform {

// ExitStatus is how a process ended, as waitpid reported it.
struct ExitStatus {
  bool exited = false;  // it called exit: code holds its exit code
  int code = -1;
  int signal = 0;  // otherwise the signal that ended it
  bool Success() const { return exited && code == 0; }
  // Text is the status as Go prints a process state: "exit status 3",
  // "signal: killed", "signal: terminated".
  std::string Text() const;
};

struct ProcessOptions {
  // argv[0] is the program: a path when it holds "/", else a name looked up
  // in this process's PATH. Must not be empty.
  std::vector<std::string> argv;
  // NAME=value entries; nullopt passes this process's environment.
  std::optional<std::vector<std::string>> env;
  // The working folder; empty keeps ours.
  std::string dir;
  // A folder held open (a descriptor of ours, O_PATH is enough) that the
  // child starts in, in place of looking dir up: the very folder that was
  // opened, whatever its name leads to by now. dir then only names it in
  // errors. Borrowed: it must stay open until Start returns; -1 for none.
  int dirFd = -1;
  // Standard input: /dev/null, or a pipe whose writing end StdinFd gives.
  bool stdinPipe = false;
  // For Run only: these bytes are fed to standard input through a pipe,
  // which is then closed; nullopt keeps /dev/null.
  std::optional<std::string> stdinData;
  // Standard error: its own pipe, or (merged) the very pipe of standard
  // output, so that the two arrive in the order they were written.
  bool mergeStderr = false;
  // Standard error: /dev/null (wins over mergeStderr), for children whose
  // diagnostics nobody reads; an unread pipe would stall them once full.
  bool discardStderr = false;
  // A process group of its own (its id is the child's pid). Without it the
  // child stays in ours and Kill stops only the child.
  bool ownGroup = true;
  // A pseudo-terminal of this size in place of the pipes above: the child
  // leads a session of its own (and so a process group of the same id)
  // whose controlling terminal is the pseudo-terminal, open as its
  // descriptors 0-2; PtyFd gives our end. stdinPipe, stdinData,
  // mergeStderr, discardStderr and ownGroup are then ignored. Not for Run.
  std::optional<TermSize> pty;
};

// PipeFailure is the record (core::As) of Start's error when a pipe could
// not be made: the child's descriptor it was for (0, 1 or 2).
struct PipeFailure {
  int childFd = 0;
};

class Process {
 public:
  // Start spawns the program. Errors, as Go words them:
  //   `exec: "<name>": executable file not found in $PATH`
  //   "chdir <dir>: <reason>"            the working folder is unusable (dirFd: not a folder)
  //   "fork/exec <path>: <reason>"       the spawn itself failed
  //   "pipe: <reason>"                   a pipe could not be made (PipeFailure)
  static core::Result<std::unique_ptr<Process>> Start(const ProcessOptions& opts);

  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // Kills the group (or the child) when it has not been reaped, then reaps.
  ~Process();

  pid_t Pid() const { return pid_; }
  // Our ends of the pipes, owned by the Process; -1 when not piped or closed.
  int StdinFd() const { return stdin_.get(); }
  int StdoutFd() const { return stdout_.get(); }
  int StderrFd() const { return stderr_.get(); }
  // The master end of the pseudo-terminal (ProcessOptions::pty), owned by
  // the Process; -1 without one.
  int PtyFd() const { return pty_.get(); }
  void CloseStdin();
  void CloseStdout();
  void CloseStderr();
  // TakeStdin, TakeStdout and TakeStderr hand our end of a pipe to the
  // caller, for a writer or reader that outlives this object's view of it;
  // -1 when not piped.
  core::UniqueFd TakeStdin() { return std::move(stdin_); }
  core::UniqueFd TakeStdout() { return std::move(stdout_); }
  core::UniqueFd TakeStderr() { return std::move(stderr_); }

  // Kill sends SIGKILL to the process group and to the child itself (which
  // may have left the group); with a pseudo-terminal, to every process of
  // the child's session as well, whatever group job control gave it. Safe
  // until the child is reaped: the pid cannot be reused before that. Does
  // nothing afterwards.
  void Kill();

  // Wait blocks until the child ends and reaps it; when ctx ends first it
  // returns ctx's error and leaves the child running. After a successful
  // Wait, later calls return the same status at once.
  core::Result<ExitStatus> Wait(const core::Context& ctx);

  // WaitExit blocks until the child has ended and returns how, without
  // reaping it: the ended child keeps its pid (and so its process group's
  // number) from being reused, so Kill stays safe, and still reaches the
  // rest of the group, until Wait or the destructor reaps it. Returns
  // ctx's error when ctx ends first.
  core::Result<ExitStatus> WaitExit(const core::Context& ctx);

 private:
  Process() = default;
  ExitStatus reapBlocking();

  pid_t pid_ = -1;
  bool ownGroup_ = true;
  bool ownSession_ = false;
  core::UniqueFd pidfd_;  // -1 on kernels without pidfd_open
  core::UniqueFd stdin_;
  core::UniqueFd stdout_;
  core::UniqueFd stderr_;
  core::UniqueFd pty_;
  std::optional<ExitStatus> status_;
};

// LookPath finds the program a ProcessOptions argv[0] names: a name that
// holds "/" is answered as it is (Start reports what is wrong with it);
// any other name is searched in the folders of this process's PATH, in
// order, for a regular file with an execute bit. An empty element of PATH
// (a leading, trailing or doubled ":") is passed over, never read as the
// current folder: a program is never run from wherever we happen to be.
// Fails with `exec: "<name>": executable file not found in $PATH`.
// Reads the environment; safe from any thread that does not change it.
core::Result<std::string> LookPath(const std::string& name);

// ShellQuote makes s exactly one word for sh, whatever it holds: s in single
// quotes, each single quote of it written as '\''.
std::string ShellQuote(std::string_view s);

// A sink receives output in the order it was read; it must not block long.
using OutputSink = std::function<void(std::string_view)>;

// Run starts the program (stdinPipe is ignored: standard input is
// /dev/null, or stdinData when set), hands what it writes to the sinks (standard error to errSink,
// or to outSink when merged; a null sink drops the bytes) until every
// output pipe reaches end of file, reaps the child and returns its status,
// read from the child itself.
//
// When ctx ends first (a deadline, a stopped turn) the whole group is
// killed with SIGKILL; what was already written is still delivered, and
// the status is that of the killed child ("signal: killed") unless it had
// already ended. A process outside the group (one that made a session of
// its own) that keeps the output open does not hold Run past a short grace
// after the kill. A background member of the group that keeps the output
// open after the child ended keeps Run reading until it closes it or ctx
// ends. Blocks the calling thread throughout; errors are Start's.
core::Result<ExitStatus> Run(const core::Context& ctx, const ProcessOptions& opts, const OutputSink& outSink,
                             const OutputSink& errSink);

}  // namespace platform
