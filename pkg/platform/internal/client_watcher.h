#pragma once
// ClientWatcher notices a client closing its side of the connection while a
// handler runs (the handler's thread is busy, so it cannot read): one thread
// waits in epoll for EPOLLRDHUP, hang-up or error on every connection and
// calls the cancel function of the request whose handler runs on it.
//
// A connection is registered once, for its whole life, so that a request
// costs no system call here: Watch and Unwatch only swap the cancel
// function under the lock. A hang-up seen while no handler runs is kept,
// and the next Watch on that connection cancels at once (a closed or
// half-closed peer stays so).
//
// Thread-safe. The owner calls Stop (or destroys it) after every Register
// has been matched by its Unregister.

#include <cstdint>
#include <memory>
#include <thread>
#include <unordered_map>

#include "pkg/core/context.h"
#include "pkg/core/mutex.h"
#include "pkg/core/result.h"
#include "pkg/core/thread_annotations.h"
#include "pkg/core/unique_fd.h"

namespace platform::http::internal {

class ClientWatcher {
 public:
  static core::Result<std::unique_ptr<ClientWatcher>> Create();
  ~ClientWatcher();
  ClientWatcher(const ClientWatcher&) = delete;
  ClientWatcher& operator=(const ClientWatcher&) = delete;

  // Register starts watching the connection on fd; returns its id, which
  // must be matched by Unregister before fd is closed. Fails with the
  // system's reason when fd cannot be watched: the caller must not serve a
  // request on it, whose hang-up nobody would see.
  core::Result<uint64_t> Register(int fd) EXCLUDES(mu_);
  // Unregister stops watching the connection; its pending cancel, if any,
  // is dropped.
  void Unregister(int fd, uint64_t conn) EXCLUDES(mu_);

  // Watch calls cancel (at most once, on the watcher's thread, or at once
  // on the caller's when the peer is already known to be gone) when the
  // peer of the registered connection closes or fails before Unwatch.
  void Watch(uint64_t conn, core::CancelFunc cancel) EXCLUDES(mu_);
  // Unwatch ends the watch. A cancel the watcher took just before may still
  // run after it returns; harmless, as the server cancels a request's
  // context anyway once its handler is done.
  void Unwatch(uint64_t conn) EXCLUDES(mu_);
  // Stop ends the thread; idempotent.
  void Stop();

 private:
  struct Conn {
    core::CancelFunc cancel;  // empty while no handler runs
    bool gone = false;        // the peer closed or failed
  };

  ClientWatcher(core::UniqueFd epfd, core::UniqueFd quitFd);
  void run() EXCLUDES(mu_);

  const core::UniqueFd epfd_;
  const core::UniqueFd quitFd_;
  core::Mutex mu_;
  uint64_t nextId_ GUARDED_BY(mu_) = 1;
  std::unordered_map<uint64_t, Conn> conns_ GUARDED_BY(mu_);
  std::jthread thread_;
};

}  // namespace platform::http::internal
