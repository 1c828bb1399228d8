#include "cmd/torvex-ide/exit_deadline.h"

#include <cstdio>
#include <cstdlib>

#include "pkg/core/log.h"

namespace ide {

ExitDeadline::ExitDeadline(std::chrono::milliseconds after, std::function<void()> expire) {
  const auto until = std::chrono::steady_clock::now() + after;
  thread_ = std::thread([this, until, expire = std::move(expire)] {
    {
      core::UniqueLock lock(mu_);
      while (!disarmed_) {
        if (!cv_.WaitUntil(lock, until) && !disarmed_) break;
      }
      if (disarmed_) return;
    }
    expire();
  });
}

ExitDeadline::~ExitDeadline() {
  {
    core::MutexLock lock(mu_);
    disarmed_ = true;
  }
  cv_.NotifyAll();
  thread_.join();
}

void ExitNow() {
  core::Log("[ide] shutdown: requests still running past the grace; exiting without them");
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace ide
