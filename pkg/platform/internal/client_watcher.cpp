#include "pkg/platform/internal/client_watcher.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace platform::http::internal {

namespace {
constexpr uint64_t kQuitId = 0;  // watch ids start at 1
}

core::Result<std::unique_ptr<ClientWatcher>> ClientWatcher::Create() {
  core::UniqueFd epfd(::epoll_create1(EPOLL_CLOEXEC));
  if (!epfd) return core::Failf("epoll_create1: {}", std::strerror(errno));
  core::UniqueFd quitFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!quitFd) return core::Failf("eventfd: {}", std::strerror(errno));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kQuitId;
  if (::epoll_ctl(epfd.get(), EPOLL_CTL_ADD, quitFd.get(), &ev) < 0) {
    return core::Failf("epoll_ctl: {}", std::strerror(errno));
  }
  return std::unique_ptr<ClientWatcher>(new ClientWatcher(std::move(epfd), std::move(quitFd)));
}

ClientWatcher::ClientWatcher(core::UniqueFd epfd, core::UniqueFd quitFd)
    : epfd_(std::move(epfd)), quitFd_(std::move(quitFd)) {
  thread_ = std::jthread([this] { run(); });
}

// The descriptors close after Stop has joined the thread that waits on them.
ClientWatcher::~ClientWatcher() { Stop(); }

void ClientWatcher::Stop() {
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(quitFd_.get(), &one, sizeof one);
  if (thread_.joinable()) thread_.join();
}

core::Result<uint64_t> ClientWatcher::Register(int fd) {
  uint64_t id;
  {
    core::MutexLock lock(mu_);
    id = nextId_++;
    conns_.emplace(id, Conn{});
  }
  // Edge-triggered: a half-closed socket stays "hung up", and one report
  // per change is all a connection needs; data arriving is not in the mask
  // and wakes nothing.
  epoll_event ev{};
  ev.events = EPOLLRDHUP | EPOLLET;
  ev.data.u64 = id;
  if (::epoll_ctl(epfd_.get(), EPOLL_CTL_ADD, fd, &ev) < 0) {
    const int e = errno;
    core::MutexLock lock(mu_);
    conns_.erase(id);
    return core::Failf("epoll_ctl: {}", std::strerror(e));
  }
  return id;
}

void ClientWatcher::Unregister(int fd, uint64_t conn) {
  // Only a descriptor that is not registered fails here, and the close
  // that follows takes it out of the set anyway.
  [[maybe_unused]] int rc = ::epoll_ctl(epfd_.get(), EPOLL_CTL_DEL, fd, nullptr);
  core::MutexLock lock(mu_);
  conns_.erase(conn);
}

void ClientWatcher::Watch(uint64_t conn, core::CancelFunc cancel) {
  {
    core::MutexLock lock(mu_);
    auto it = conns_.find(conn);
    if (it == conns_.end()) return;
    if (!it->second.gone) {
      it->second.cancel = std::move(cancel);
      return;
    }
  }
  cancel();
}

void ClientWatcher::Unwatch(uint64_t conn) {
  core::CancelFunc dropped;
  {
    core::MutexLock lock(mu_);
    auto it = conns_.find(conn);
    if (it != conns_.end()) dropped = std::move(it->second.cancel);
  }
}

void ClientWatcher::run() {
  std::vector<epoll_event> events(64);
  for (;;) {
    int n = ::epoll_wait(epfd_.get(), events.data(), static_cast<int>(events.size()), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < n; i++) {
      uint64_t id = events[i].data.u64;
      if (id == kQuitId) return;
      core::CancelFunc cancel;
      {
        core::MutexLock lock(mu_);
        auto it = conns_.find(id);
        if (it == conns_.end()) continue;
        it->second.gone = true;
        cancel = std::move(it->second.cancel);
        it->second.cancel = nullptr;
      }
      if (cancel) cancel();
    }
  }
}

}  // namespace platform::http::internal
