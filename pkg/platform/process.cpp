#include "pkg/platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <utility>

#include "pkg/core/filepath.h"

extern char** environ;

namespace platform {

namespace fp = core::filepath;

namespace {

using namespace std::chrono_literals;

// How long output is still read after the group was killed: its members
// are gone at once, so only a process that left the group can keep the
// pipe open, and it must not hold the caller.
constexpr auto kDrainAfterKill = 500ms;

const char* signalName(int sig) {
  static constexpr const char* kNames[] = {
      nullptr,
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  if (sig > 0 && sig < static_cast<int>(std::size(kNames))) return kNames[sig];
  return nullptr;
}

ExitStatus fromWaitStatus(int ws) {
  ExitStatus st;
  if (WIFEXITED(ws)) {
    st.exited = true;
    st.code = WEXITSTATUS(ws);
  } else if (WIFSIGNALED(ws)) {
    st.signal = WTERMSIG(ws);
  }
  return st;
}

bool isExecutableFile(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// Spawn attributes and file actions that free themselves.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

struct Pipe {
  core::UniqueFd r;
  core::UniqueFd w;
};

// makePipe makes the pipe of the child's descriptor childFd.
core::Result<void> makePipe(Pipe& p, int childFd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return core::Fail(core::WithDetail(fmt::format("pipe: {}", fp::ErrnoText(errno)), PipeFailure{childFd}));
  }
  p.r.reset(fds[0]);
  p.w.reset(fds[1]);
  return {};
}

}  // namespace

std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

core::Result<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view rest = path == nullptr ? "" : path;
  while (true) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // An empty element would mean the current folder: never run a program
    // from wherever we happen to be.
    if (!dir.empty()) {
      std::string candidate = fp::Join(dir, name);
      if (isExecutableFile(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return core::Failf("exec: \"{}\": executable file not found in $PATH", name);
}

std::string ExitStatus::Text() const {
  if (exited) return "exit status " + std::to_string(code);
  if (const char* name = signalName(signal)) return std::string("signal: ") + name;
  return "signal " + std::to_string(signal);
}

core::Result<std::unique_ptr<Process>> Process::Start(const ProcessOptions& opts) {
  if (opts.argv.empty() || opts.argv[0].empty()) return core::Failf("exec: no command");
  std::string path = TRY(LookPath(opts.argv[0]));
  if (opts.dirFd >= 0) {
    struct stat st{};
    if (::fstat(opts.dirFd, &st) != 0) return core::Fail(fp::PathError("chdir", opts.dir, errno));
    if (!S_ISDIR(st.st_mode)) return core::Fail(fp::PathError("chdir", opts.dir, ENOTDIR));
  } else if (!opts.dir.empty()) {
    struct stat st{};
    if (::stat(opts.dir.c_str(), &st) != 0) return core::Fail(fp::PathError("chdir", opts.dir, errno));
  }

  const bool withPty = opts.pty.has_value();
  Pipe in, out, err;
  OpenedPty pty;
  // Our own hold on the terminal's other end keeps it from hanging up
  // before the child has opened it.
  core::UniqueFd slaveHold;
  if (withPty) {
    pty = TRY(OpenPty(*opts.pty));
    slaveHold.reset(::open(pty.slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!slaveHold) return core::Fail(fp::PathError("open", pty.slavePath, errno));
  } else {
    if (opts.stdinPipe) TRY(makePipe(in, 0));
    TRY(makePipe(out, 1));
    if (!opts.mergeStderr && !opts.discardStderr) TRY(makePipe(err, 2));
  }

  SpawnSetup s;
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (withPty) {
    // A session leader may not change its group: the session's id is its group's.
    flags |= POSIX_SPAWN_SETSID;
  } else if (opts.ownGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&s.attr, 0);
  }
  posix_spawnattr_setflags(&s.attr, flags);
  // Signals we ignore or handle must not stay ignored in the child.
  sigset_t all;
  sigemptyset(&all);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) sigaddset(&all, sig);
  }
  posix_spawnattr_setsigdefault(&s.attr, &all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&s.attr, &none);

  if (withPty) {
    // Opened (not inherited) after setsid and without O_NOCTTY, the
    // terminal becomes the new session's controlling terminal.
    posix_spawn_file_actions_addopen(&s.actions, 0, pty.slavePath.c_str(), O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&s.actions, 0, 1);
    posix_spawn_file_actions_adddup2(&s.actions, 0, 2);
  } else if (opts.stdinPipe) {
    posix_spawn_file_actions_adddup2(&s.actions, in.r.get(), 0);
  } else {
    posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (!withPty) {
    posix_spawn_file_actions_adddup2(&s.actions, out.w.get(), 1);
    if (opts.discardStderr) {
      posix_spawn_file_actions_addopen(&s.actions, 2, "/dev/null", O_WRONLY, 0);
    } else {
      posix_spawn_file_actions_adddup2(&s.actions, opts.mergeStderr ? out.w.get() : err.w.get(), 2);
    }
  }
  // The folder held open is entered by its descriptor: a name checked
  // earlier and looked up again here could lead somewhere else by now.
  if (opts.dirFd >= 0) {
    posix_spawn_file_actions_addfchdir_np(&s.actions, opts.dirFd);
  } else if (!opts.dir.empty()) {
    posix_spawn_file_actions_addchdir_np(&s.actions, opts.dir.c_str());
  }
  // Our sockets and files are not all close-on-exec (Asio's are not).
  posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);

  std::vector<char*> argv;
  argv.reserve(opts.argv.size() + 1);
  for (const auto& a : opts.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  char** envArg = environ;
  if (opts.env) {
    envp.reserve(opts.env->size() + 1);
    for (const auto& e : *opts.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    envArg = envp.data();
  }

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &s.actions, &s.attr, argv.data(), envArg);
  if (rc != 0) return core::Fail(fp::PathError("fork/exec", path, rc));

  std::unique_ptr<Process> p(new Process());
  p->pid_ = pid;
  p->ownGroup_ = opts.ownGroup || withPty;
  p->ownSession_ = withPty;
  p->pty_ = std::move(pty.master);
  // -1 on an old kernel: Wait polls instead. A pidfd is close-on-exec.
  p->pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  p->stdin_ = std::move(in.w);
  p->stdout_ = std::move(out.r);
  p->stderr_ = std::move(err.r);
  return p;
}

Process::~Process() {
  if (!status_) {
    Kill();
    reapBlocking();
  }
  pidfd_.reset();
  pty_.reset();
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
}

void Process::CloseStdin() { stdin_.reset(); }
void Process::CloseStdout() { stdout_.reset(); }
void Process::CloseStderr() { stderr_.reset(); }

void Process::Kill() {
  if (status_ || pid_ <= 0) return;
  if (ownGroup_) ::killpg(pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  if (ownSession_) KillSession(pid_);
}

ExitStatus Process::reapBlocking() {
  int ws = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &ws, 0);
  } while (r < 0 && errno == EINTR);
  status_ = r == pid_ ? fromWaitStatus(ws) : ExitStatus{};
  return *status_;
}

namespace {

// awaitChild asks `probe` whether the child has ended (a value is the
// answer) and otherwise sleeps until the child's pidfd or ctx stirs; it
// gives ctx's error once ctx ends first.
core::Result<ExitStatus> awaitChild(const core::Context& ctx, int pidfd,
                                    const std::function<std::optional<core::Result<ExitStatus>>()>& probe) {
  const int doneFd = ctx.DoneFd();
  while (true) {
    if (auto answer = probe()) return *std::move(answer);
    if (auto e = ctx.Err()) return core::Fail(*e);
    pollfd fds[2];
    nfds_t n = 0;
    if (pidfd >= 0) fds[n++] = {pidfd, POLLIN, 0};
    if (doneFd >= 0) fds[n++] = {doneFd, POLLIN, 0};
    // Without a pidfd the end of the child is only seen by asking again.
    ::poll(fds, n, pidfd >= 0 ? -1 : 10);
  }
}

}  // namespace

core::Result<ExitStatus> Process::Wait(const core::Context& ctx) {
  if (status_) return *status_;
  return awaitChild(ctx, pidfd_ ? pidfd_.get() : -1, [this]() -> std::optional<core::Result<ExitStatus>> {
    int ws = 0;
    pid_t r = ::waitpid(pid_, &ws, WNOHANG);
    if (r == pid_) {
      status_ = fromWaitStatus(ws);
      return *status_;
    }
    if (r < 0 && errno != EINTR) {
      status_ = ExitStatus{};
      return core::Fail(fp::PathError("wait", std::to_string(pid_), errno));
    }
    return std::nullopt;
  });
}

core::Result<ExitStatus> Process::WaitExit(const core::Context& ctx) {
  if (status_) return *status_;
  return awaitChild(ctx, pidfd_ ? pidfd_.get() : -1, [this]() -> std::optional<core::Result<ExitStatus>> {
    siginfo_t info{};
    int r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    if (r == 0 && info.si_pid == pid_) {
      ExitStatus st;
      if (info.si_code == CLD_EXITED) {
        st.exited = true;
        st.code = info.si_status;
      } else {
        st.signal = info.si_status;
      }
      return st;
    }
    if (r < 0 && errno != EINTR) return core::Fail(fp::PathError("wait", std::to_string(pid_), errno));
    return std::nullopt;
  });
}

core::Result<ExitStatus> Run(const core::Context& ctx, const ProcessOptions& opts, const OutputSink& outSink,
                             const OutputSink& errSink) {
  ProcessOptions o = opts;
  o.stdinPipe = o.stdinData.has_value();
  o.pty.reset();
  auto proc = TRY(Process::Start(o));
  // Standard input is fed from the poll loop, so a child that writes much
  // before it reads cannot deadlock against us.
  std::string_view input = o.stdinData ? std::string_view(*o.stdinData) : std::string_view();
  if (proc->StdinFd() >= 0) {
    ::fcntl(proc->StdinFd(), F_SETFL, ::fcntl(proc->StdinFd(), F_GETFL) | O_NONBLOCK);
    if (input.empty()) proc->CloseStdin();
  }

  const int doneFd = ctx.DoneFd();
  std::optional<core::Clock::time_point> drainUntil;
  char buf[65536];
  auto readInto = [&](int fd, const OutputSink& sink, bool isErr) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n <= 0) {
      if (isErr) {
        proc->CloseStderr();
      } else {
        proc->CloseStdout();
      }
      return;
    }
    if (sink) sink(std::string_view(buf, static_cast<size_t>(n)));
  };

  while (proc->StdoutFd() >= 0 || proc->StderrFd() >= 0) {
    if (!drainUntil && ctx.Done()) {
      proc->Kill();
      drainUntil = core::Clock::now() + kDrainAfterKill;
    }
    int timeoutMs = -1;
    if (drainUntil) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*drainUntil - core::Clock::now()).count();
      if (left <= 0) break;
      timeoutMs = static_cast<int>(left);
    }
    pollfd fds[4];
    nfds_t n = 0;
    int outIdx = -1, errIdx = -1, inIdx = -1;
    if (proc->StdinFd() >= 0 && !drainUntil) {
      inIdx = static_cast<int>(n);
      fds[n++] = {proc->StdinFd(), POLLOUT, 0};
    }
    if (proc->StdoutFd() >= 0) {
      outIdx = static_cast<int>(n);
      fds[n++] = {proc->StdoutFd(), POLLIN, 0};
    }
    if (proc->StderrFd() >= 0) {
      errIdx = static_cast<int>(n);
      fds[n++] = {proc->StderrFd(), POLLIN, 0};
    }
    if (!drainUntil && doneFd >= 0) fds[n++] = {doneFd, POLLIN, 0};
    int pr = ::poll(fds, n, timeoutMs);
    if (pr < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (inIdx >= 0 && fds[inIdx].revents != 0) {
      ssize_t wr = (fds[inIdx].revents & POLLOUT) ? ::write(fds[inIdx].fd, input.data(), input.size()) : -1;
      if (wr > 0) input.remove_prefix(static_cast<size_t>(wr));
      // The child closed its end (or the data is all out): nothing more to feed.
      if (input.empty() || (wr < 0 && errno != EAGAIN && errno != EINTR)) proc->CloseStdin();
    }
    if (outIdx >= 0 && (fds[outIdx].revents & (POLLIN | POLLHUP | POLLERR))) readInto(fds[outIdx].fd, outSink, false);
    if (errIdx >= 0 && (fds[errIdx].revents & (POLLIN | POLLHUP | POLLERR))) {
      readInto(fds[errIdx].fd, o.mergeStderr ? outSink : errSink, true);
    }
  }
  proc->CloseStdin();
  proc->CloseStdout();
  proc->CloseStderr();

  auto st = proc->Wait(ctx);
  if (st) return *st;
  // ctx ended while the child still ran with its output closed.
  proc->Kill();
  return proc->Wait(core::Context::Background());
}

}  // namespace platform
