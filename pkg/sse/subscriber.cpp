#include "pkg/sse/subscriber.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sse {

core::Result<std::shared_ptr<Subscriber>> Subscriber::Create(int64_t id) {
  int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return core::Failf("eventfd: {}", std::strerror(errno));
  return std::shared_ptr<Subscriber>(new Subscriber(id, fd));
}

Subscriber::~Subscriber() = default;

void Subscriber::signalLocked() {
  uint64_t one = 1;
  // Cannot fail short of a counter overflow, which one write per
  // empty-to-waiting change and one for the close never reach.
  [[maybe_unused]] ssize_t n = ::write(fd_.get(), &one, sizeof one);
}

void Subscriber::unsignalLocked() {
  uint64_t count;
  [[maybe_unused]] ssize_t n = ::read(fd_.get(), &count, sizeof count);
}

Subscriber::Offer Subscriber::TryOffer(EncodedPtr frame, size_t bytes) {
  core::MutexLock lock(mu_);
  if (closed_) return Offer::kClosed;
  if (queue_.size() >= kQueueCapacity && (!keepingUp_ || bytes_ + bytes > kKeepingUpBytes)) return Offer::kFull;
  queue_.push_back({std::move(frame), bytes});
  bytes_ += bytes;
  if (queue_.size() == 1) signalLocked();
  return Offer::kQueued;
}

void Subscriber::KeepingUp(bool yes) {
  core::MutexLock lock(mu_);
  keepingUp_ = yes;
}

Subscriber::Status Subscriber::TryReceive(FramePtr& out) {
  core::MutexLock lock(mu_);
  if (queue_.empty()) return closed_ ? Status::kClosed : Status::kEmpty;
  out = queue_.front().frame->Frame();
  bytes_ -= queue_.front().bytes;
  queue_.pop_front();
  // A closed queue stays readable so that its reader sees the end.
  if (queue_.empty() && !closed_) unsignalLocked();
  return Status::kFrame;
}

Subscriber::Status Subscriber::TryReceiveAll(std::vector<FramePtr>& out) {
  core::MutexLock lock(mu_);
  if (queue_.empty()) return closed_ ? Status::kClosed : Status::kEmpty;
  for (Waiting& w : queue_) out.push_back(w.frame->Frame());
  queue_.clear();
  bytes_ = 0;
  if (!closed_) unsignalLocked();
  return Status::kFrame;
}

Subscriber::Status Subscriber::TryReceiveEncoded(std::vector<EncodedPtr>& out) {
  core::MutexLock lock(mu_);
  if (queue_.empty()) return closed_ ? Status::kClosed : Status::kEmpty;
  for (Waiting& w : queue_) out.push_back(std::move(w.frame));
  queue_.clear();
  bytes_ = 0;
  if (!closed_) unsignalLocked();
  return Status::kFrame;
}

core::Result<FramePtr> Subscriber::Receive(const core::Context& ctx) {
  for (;;) {
    if (auto err = ctx.Err()) return core::Fail(*err);
    FramePtr frame;
    switch (TryReceive(frame)) {
      case Status::kFrame:
        return frame;
      case Status::kClosed:
        return FramePtr{};
      case Status::kEmpty:
        break;
    }
    pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {ctx.DoneFd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return core::Failf("poll: {}", std::strerror(errno));
  }
}

void Subscriber::Close() {
  core::MutexLock lock(mu_);
  if (closed_) return;
  closed_ = true;
  signalLocked();
}

bool Subscriber::Closed() {
  core::MutexLock lock(mu_);
  return closed_;
}

}  // namespace sse
