#include "pkg/supervisor/tracked_reader.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "pkg/core/filepath.h"

namespace supervisor {

TrackedReader::TrackedReader(core::UniqueFd fd)
    : fd_(std::move(fd)), closeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

core::Result<size_t> TrackedReader::Read(const core::Context& ctx, char* buf, size_t n) {
  while (true) {
    if (Done()) return core::Fail(ErrClosed);
    if (auto e = ctx.Err()) {
      markDone();
      return core::Fail(*e);
    }
    pollfd fds[3];
    nfds_t count = 0;
    fds[count++] = {fd_.get(), POLLIN, 0};
    if (closeFd_) fds[count++] = {closeFd_.get(), POLLIN, 0};
    if (ctx.DoneFd() >= 0) fds[count++] = {ctx.DoneFd(), POLLIN, 0};
    int pr = ::poll(fds, count, -1);
    if (pr < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      markDone();
      return core::Failf("read: {}", core::filepath::ErrnoText(err));
    }
    // Close and ctx win over data that is still waiting in the pipe.
    if (count > 1 && fds[1].revents != 0) continue;
    if (count > 2 && fds[2].revents != 0) continue;
    if (fds[0].revents == 0) continue;
    ssize_t got = ::read(fd_.get(), buf, n);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      int err = errno;
      markDone();
      return core::Failf("read: {}", core::filepath::ErrnoText(err));
    }
    if (got == 0) markDone();
    return static_cast<size_t>(got);
  }
}

void TrackedReader::Close() {
  markDone();
  if (closeFd_) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t w = ::write(closeFd_.get(), &one, sizeof one);
  }
}

void TrackedReader::markDone() {
  core::MutexLock lock(mu_);
  done_ = true;
  cv_.NotifyAll();
}

bool TrackedReader::Done() const {
  core::MutexLock lock(mu_);
  return done_;
}

core::Result<void> TrackedReader::WaitDone(const core::Context& ctx) {
  core::UniqueLock lock(mu_);
  while (!done_) TRY(core::Wait(ctx, cv_, lock));
  return {};
}

size_t LimitedBuffer::Write(std::string_view data) {
  core::MutexLock lock(mu_);
  if (buf_.size() < max_) buf_.append(data.substr(0, max_ - buf_.size()));
  return data.size();
}

std::string LimitedBuffer::String() const {
  core::MutexLock lock(mu_);
  return buf_;
}

}  // namespace supervisor
