#include "pkg/supervisor/cli_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>

#include "pkg/workspace/spawn.h"

namespace supervisor {

using namespace std::chrono_literals;

core::Result<std::unique_ptr<CLIProcess>> CLIProcess::Spawn(const core::Context& ctx, const std::string& binaryPath,
                                                            const std::vector<std::string>& args,
                                                            const workspace::Folder& dir,
                                                            const std::vector<std::string>& env, std::string input,
                                                            std::chrono::nanoseconds timeout) {
  if (binaryPath.empty()) return core::Failf("binary path must not be empty");
  auto [childCtx, cancel] = timeout > 0ns ? core::WithTimeout(ctx, timeout) : core::WithCancel(ctx);

  platform::ProcessOptions opts;
  opts.argv.reserve(args.size() + 1);
  opts.argv.push_back(binaryPath);
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  if (!env.empty()) opts.env = env;
  opts.stdinPipe = true;
  opts.ownGroup = true;
  auto proc = workspace::StartIn(dir, opts);
  if (!proc) {
    cancel();
    return core::Fail(core::WithPrefix(std::move(proc).error(), "start process error"));
  }

  std::unique_ptr<CLIProcess> p(new CLIProcess());
  p->pid_ = (*proc)->Pid();
  p->ctx_ = childCtx;
  p->cancel_ = cancel;
  p->stdout_ = std::make_unique<TrackedReader>((*proc)->TakeStdout());
  p->stderr_ = std::make_unique<TrackedReader>((*proc)->TakeStderr());
  core::UniqueFd stdinFd = (*proc)->TakeStdin();
  p->proc_ = std::move(*proc);
  p->feeder_ = std::jthread([raw = p.get(), fd = std::move(stdinFd), in = std::move(input)]() mutable {
    raw->feedStdin(std::move(fd), std::move(in));
  });
  p->copier_ = std::jthread([raw = p.get()] { raw->copyStderr(); });
  p->monitor_ = std::jthread([raw = p.get()] { raw->monitorExit(); });
  return p;
}

CLIProcess::~CLIProcess() {
  KillTree();
  if (feeder_.joinable()) feeder_.join();
  if (copier_.joinable()) copier_.join();
  if (monitor_.joinable()) monitor_.join();
}

void CLIProcess::feedStdin(core::UniqueFd fd, std::string input) {
  // A child that ends without reading makes the write fail with EPIPE; with
  // the signal blocked on this thread it cannot end the whole program, and
  // it is dropped with the thread.
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
  const int doneFd = ctx_.DoneFd();
  std::string_view rest(input);
  while (!rest.empty()) {
    ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n > 0) {
      rest.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return;  // the child closed its end
    // The child is not reading yet: wait for room, or for the end of its
    // context (a stop, the time-out, KillTree), after which nobody will.
    pollfd fds[2] = {{fd.get(), POLLOUT, 0}, {doneFd, POLLIN, 0}};
    if (::poll(fds, doneFd >= 0 ? 2 : 1, -1) < 0 && errno != EINTR) return;
    if (doneFd >= 0 && (fds[1].revents & POLLIN)) return;
  }
  // Closing our end (fd's destructor) is the end of the input for the child.
}

void CLIProcess::copyStderr() {
  char buf[16384];
  while (true) {
    // Background: the copy ends at the end of the stream or at Close,
    // never halfway because of a deadline.
    auto n = stderr_->Read(core::Context::Background(), buf, sizeof buf);
    if (!n || *n == 0) return;
    stderrBuf_.Write(std::string_view(buf, *n));
  }
}

void CLIProcess::monitorExit() {
  // Either the streams finish or the child's context ends; errors here only
  // say that the context ended, which the next step looks at itself.
  (void)stdout_->WaitDone(ctx_);
  (void)stderr_->WaitDone(ctx_);
  auto st = proc_->WaitExit(ctx_);
  if (!st) {
    // The child's context ended (a stop, the time-out) while it ran.
    proc_->Kill();
    st = proc_->WaitExit(core::Context::Background());
  }
  // The child stays unreaped until the destructor: its pid keeps the group's
  // number from being reused, so KillTree can still stop what it left behind.
  core::MutexLock lock(mu_);
  if (!st) {
    exitErr_ = st.error();
  } else if (!st->Success()) {
    exitErr_ = core::Errorf("{}", st->Text());
  }
  exited_ = true;
  cv_.NotifyAll();
}

void CLIProcess::KillTree() {
  if (cancel_) cancel_();
  if (stdout_) stdout_->Close();
  if (stderr_) stderr_->Close();
  if (proc_) proc_->Kill();
}

core::Result<void> CLIProcess::Wait() {
  core::UniqueLock lock(mu_);
  const auto grace = std::chrono::steady_clock::now() + 100ms;
  while (!exited_ && cv_.WaitUntil(lock, grace)) {
  }
  if (!exited_) {
    stdout_->Close();
    stderr_->Close();
    while (!exited_) cv_.Wait(lock);
  }
  if (exitErr_) return core::Fail(*exitErr_);
  return {};
}

}  // namespace supervisor
