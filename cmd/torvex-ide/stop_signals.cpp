#include "cmd/torvex-ide/stop_signals.h"

#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>

#include <cerrno>

namespace ide {

StopSignals::StopSignals() {
  sigemptyset(&set_);
  sigaddset(&set_, SIGINT);
  sigaddset(&set_, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set_, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  fd_ = core::UniqueFd(::signalfd(-1, &set_, SFD_CLOEXEC));
}

bool StopSignals::Wait(int other) {
  pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {other, POLLIN, 0}};
  while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
  }
  return (fds[1].revents & POLLIN) == 0;
}

}  // namespace ide
