#pragma once
// ClientWatcher notices a client closing its side of the connection while a
// handler runs (the handler's thread is busy, so it cannot read): one thread
// waits in epoll for EPOLLRDHUP, hang-up or error on every connection that
// is inside a handler and calls that request's cancel function.
//
// Thread-safe. The owner calls Stop (or destroys it) after every Watch has
// been matched by its Unwatch.

#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "pkg/core/context.h"
#include "pkg/core/result.h"
#include "pkg/core/unique_fd.h"

namespace platform::http::internal {

class ClientWatcher {
 public:
  static core::Result<std::unique_ptr<ClientWatcher>> Create();
  ~ClientWatcher();
  ClientWatcher(const ClientWatcher&) = delete;
  ClientWatcher& operator=(const ClientWatcher&) = delete;

  // Watch calls cancel (at most once, on the watcher's thread) when the
  // peer of fd closes or fails before Unwatch. Returns the watch's id.
  uint64_t Watch(int fd, core::CancelFunc cancel);
  // Unwatch ends the watch. A cancel the watcher took just before may still
  // run after it returns; harmless, as the server cancels a request's
  // context anyway once its handler is done.
  void Unwatch(int fd, uint64_t id);
  // Stop ends the thread; idempotent.
  void Stop();

 private:
  ClientWatcher(core::UniqueFd epfd, core::UniqueFd quitFd);
  void run();

  const core::UniqueFd epfd_;
  const core::UniqueFd quitFd_;
  std::mutex mu_;
  uint64_t nextId_ = 1;                                      // guarded by mu_
  std::unordered_map<uint64_t, core::CancelFunc> watches_;  // guarded by mu_
  std::jthread thread_;
};

}  // namespace platform::http::internal
