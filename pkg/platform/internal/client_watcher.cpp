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

uint64_t ClientWatcher::Watch(int fd, core::CancelFunc cancel) {
  uint64_t id;
  {
    std::lock_guard lock(mu_);
    id = nextId_++;
    watches_.emplace(id, std::move(cancel));
  }
  // One-shot: a half-closed socket stays "hung up", and one report is all
  // a request needs.
  epoll_event ev{};
  ev.events = EPOLLRDHUP | EPOLLONESHOT;
  ev.data.u64 = id;
  ::epoll_ctl(epfd_.get(), EPOLL_CTL_ADD, fd, &ev);
  return id;
}

void ClientWatcher::Unwatch(int fd, uint64_t id) {
  ::epoll_ctl(epfd_.get(), EPOLL_CTL_DEL, fd, nullptr);
  std::lock_guard lock(mu_);
  watches_.erase(id);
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
        std::lock_guard lock(mu_);
        auto it = watches_.find(id);
        if (it == watches_.end()) continue;
        cancel = std::move(it->second);
        watches_.erase(it);
      }
      cancel();
    }
  }
}

}  // namespace platform::http::internal
