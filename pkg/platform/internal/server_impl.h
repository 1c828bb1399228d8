#pragma once
// The server behind platform::http::Server: its listening socket, the I/O
// loops that accept and read connections, the pool of handler threads, and
// the stop. Its members are defined in http_server.cpp, but for the
// holding of the loops by the threads that read (loop_hold.cpp).
//
// Lock order, first taken first: a loop's list of connections (Loop::mu),
// then a connection's own lock (Conn::mu_), then the client watcher's.
// The pool's lock and the server's (Impl::mu_) are taken after a loop's
// list lock or alone, never under a connection's: what a connection's
// change of state sets off (its dispatch, its close being counted, a
// shedding) is done once it has let go of its lock. A loop's hold lock
// (Loop::holdMu) and the watch's (watchMu_) are taken alone, but that Serve
// starts the loops (their hold locks, then the pool's) under mu_. Work on
// other connections (an eviction, a shedding) is posted to their loop.
// Which lock guards what is written in GUARDED_BY and REQUIRES, which
// clang's thread-safety analysis checks (scripts/check-thread-safety.sh).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "pkg/core/context.h"
#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"
#include "pkg/core/unique_fd.h"
#include "pkg/platform/http.h"
#include "pkg/platform/internal/client_watcher.h"
#include "pkg/platform/internal/conn.h"
#include "pkg/platform/internal/worker_pool.h"

namespace platform::http {

class Server::Impl final : public internal::HandlerSlots {
 public:
  using Clock = std::chrono::steady_clock;

  Impl(core::UniqueFd listenFd, std::string addr, uint16_t port, Handler handler, ServerOptions opts,
       std::unique_ptr<internal::ClientWatcher> watcher)
      : opts_(std::move(opts)),
        handler_(std::move(handler)),
        addr_(std::move(addr)),
        port_(port),
        watcher_(std::move(watcher)),
        workers_(std::max<size_t>(opts_.maxHandlers, 1), std::max<size_t>(opts_.maxHandlers / 2, 1), kWorkerIdle) {
    auto [shutdownCtx, beginStop] = core::WithCancel(core::Context::Background());
    auto [hardCtx, hardStop] = core::WithCancel(core::Context::Background());
    shutdownCtx_ = shutdownCtx;
    beginStop_ = beginStop;
    hardCtx_ = hardCtx;
    hardStop_ = hardStop;
    env_.handler = &handler_;
    env_.opts = &opts_;
    env_.stopFd = shutdownCtx_.DoneFd();
    env_.base = hardCtx_;
    env_.shutdown = shutdownCtx_;
    env_.watcher = watcher_.get();
    env_.workers = &workers_;
    env_.slots = this;
    env_.closed = [this] { connClosed(); };
    env_.untrustedBytes = &untrustedBytes_;
    env_.untrustedBudget = opts_.untrustedBufferBytes;
    env_.overBudget = [this] { overBudget(); };
    size_t n = opts_.ioThreads;
    if (n == 0) n = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 4);
    for (size_t i = 0; i < n; i++) loops_.push_back(std::make_unique<Loop>());
    listen_.emplace(loops_[0]->io);
    backoff_.emplace(loops_[0]->io);
    boost::system::error_code ec;
    listen_->assign(listenFd.release(), ec);  // a descriptor just made: cannot fail but for memory
  }

  ~Impl();

  uint16_t Port() const { return port_; }

  core::Result<void> Serve() EXCLUDES(mu_);
  core::Result<void> Shutdown(std::chrono::milliseconds grace) EXCLUDES(shutdownMu_, mu_);

 private:
  // One I/O loop with the connections it serves. Its io_context may be
  // run by two threads for a moment: the one whose handler took long and
  // the one that took the loop over; hence the default concurrency hint.
  struct Loop {
    boost::asio::io_context io;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
    boost::asio::steady_timer tick{io};
    core::Mutex mu;
    std::map<uint64_t, std::shared_ptr<internal::Conn>> conns GUARDED_BY(mu);  // in order of acceptance

    core::Mutex holdMu;
    core::CondVar holdCv;  // signalled when holders falls
    // Which holder the loop has: each take-over counts one up. Written
    // under holdMu, read by holders without it.
    std::atomic<uint64_t> epoch{0};
    size_t holders GUARDED_BY(holdMu) = 0;    // threads in holdLoop, or about to be
    uint64_t pending GUARDED_BY(holdMu) = 0;  // the epoch of a holder not yet started
    bool busy GUARDED_BY(holdMu) = false;     // the holder runs a handler
    Clock::time_point busySince GUARDED_BY(holdMu);
    uint64_t begun GUARDED_BY(holdMu) = 0;  // handlers its holders began
  };

  // The thread holding a loop, as it knows itself.
  struct Hold {
    const Impl* server;
    Loop* loop;
    uint64_t epoch;
    bool busy;  // it marked the loop busy for the handler it runs
  };
  static thread_local Hold* current_;

  // How often each I/O loop looks for connections whose time ran out.
  static constexpr auto kSweepEvery = std::chrono::milliseconds(100);
  // A worker idle this long ends.
  static constexpr auto kWorkerIdle = std::chrono::milliseconds(2000);
  // While handlers run on holders, how often the watch looks at the loops,
  // how long a handler may hold its loop's reading before another thread
  // takes the loop, and after how many looks without a handler the watch
  // sleeps until the next.
  static constexpr auto kWatchEvery = std::chrono::milliseconds(2);
  static constexpr auto kHoldAtMost = std::chrono::milliseconds(2);
  static constexpr int kQuietLooks = 100;
  // Connections a loop takes before the next loop is used.
  static constexpr size_t kShareOfLoop = 64;

  bool startLoop(Loop& l) EXCLUDES(l.holdMu);

  // holdLoop runs the loop until the loop is stopped or taken over.
  void holdLoop(Loop& l, uint64_t epoch) EXCLUDES(l.holdMu);

  // Enter and Leave bracket a handler run on the thread that read its
  // request. On a loop's holder they mark the loop busy, for the watch.
  bool Enter() override;
  void Leave() override;
  void wakeWatch() EXCLUDES(watchMu_);

  // watchLoops gives a loop whose holder has run one handler for too long
  // to another thread. It looks while handlers run on holders, and sleeps
  // once none has for a while.
  void watchLoops(std::stop_token st) EXCLUDES(watchMu_);

  // lookAt takes the loop over when its holder's handler ran too long;
  // true when handlers ran on it since the last look, or one runs.
  bool lookAt(Loop& l, uint64_t& seen) EXCLUDES(l.holdMu);
  void stopWatch() EXCLUDES(watchMu_);

  // stopLoops ends every loop's holder; runs once no handler runs (or
  // the watch is stopped and nothing more can hold a loop).
  void stopLoops() EXCLUDES(mu_);
  void sweepLater(Loop& l);
  void sweep(Loop& l) EXCLUDES(l.mu, mu_);

  template <class F>
  void forEachConn(F f) EXCLUDES(mu_) {
    for (auto& l : loops_) {
      core::MutexLock lock(l->mu);
      for (auto& [id, c] : l->conns) f(*c);
    }
  }

  // The rest runs on the first I/O thread, which accepts.

  void waitAcceptable();
  void acceptFailed(core::Error e) EXCLUDES(mu_);

  // acceptReady accepts every pending connection, then waits for more.
  void acceptReady() EXCLUDES(mu_);

  // makeRoom asks the oldest evictable connection to close; false when
  // there is none. The count falls once it has closed. Called without mu_:
  // it takes the I/O threads' locks, which are taken before mu_.
  bool makeRoom() EXCLUDES(mu_);

  // pickLoop chooses the loop of a new connection: the first that serves
  // fewer than kShareOfLoop, else the one that serves the fewest. A few
  // connections then share one thread, whose wake-ups serve several of
  // them at once; a crowd spreads over all.
  Loop& pickLoop();
  void startConn(core::UniqueFd fd, std::string remote) EXCLUDES(mu_);

  // overBudget has the connections holding the most of unfinished
  // untrusted requests closed, until their total is within its budget.
  void overBudget();
  void shed();

  // connClosed runs once for each connection, on any thread, after the
  // connection let go of its lock.
  void connClosed() EXCLUDES(mu_);

  // Constant after construction.
  const ServerOptions opts_;
  const Handler handler_;
  const std::string addr_;  // host:port as bound, for error texts
  const uint16_t port_;
  std::unique_ptr<internal::ClientWatcher> watcher_;
  internal::WorkerPool workers_;
  core::Context shutdownCtx_;
  core::CancelFunc beginStop_;
  core::Context hardCtx_;
  core::CancelFunc hardStop_;
  internal::ConnEnv env_;
  std::vector<std::unique_ptr<Loop>> loops_;
  // Loops [0, startedLoops_) run; only Serve changes it, under mu_, and
  // any thread reads it.
  std::atomic<size_t> startedLoops_{0};
  std::atomic<size_t> untrustedBytes_{0};  // what env_.untrustedBytes counts
  std::atomic<bool> shedPosted_{false};    // a shed() is posted and has not begun

  core::Mutex watchMu_;
  core::CondVar watchCv_;                // signalled when watchAwake_ is set, and on stop
  std::atomic<bool> watchAwake_{false};  // the watch looks; set under watchMu_
  // Started by the first Serve (under mu_), joined by stopWatch once no
  // Serve runs: handed over by phase, not guarded.
  std::jthread watch_;

  // Used on the first I/O thread only (and by stopLoops once it ended).
  std::optional<boost::asio::posix::stream_descriptor> listen_;
  std::optional<boost::asio::steady_timer> backoff_;
  int backoffMs_ = 0;  // > 0 while accepting waits out an exhaustion of descriptors
  uint64_t nextConn_ = 1;

  core::Mutex shutdownMu_;  // serialises Shutdown
  bool shutDown_ GUARDED_BY(shutdownMu_) = false;

  // Taken last: a connection's close is counted here while its loop's
  // sweep may hold the loop's list lock.
  core::Mutex mu_;
  core::CondVar cv_;  // signalled when serving_, stopping_, acceptError_ or open_ change
  bool serving_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;
  bool paused_ GUARDED_BY(mu_) = false;  // accepting waits for a connection to end
  size_t open_ GUARDED_BY(mu_) = 0;      // connections not yet closed
  size_t evicting_ GUARDED_BY(mu_) = 0;  // evictions asked for, not yet done
  std::optional<core::Error> acceptError_ GUARDED_BY(mu_);
};

}  // namespace platform::http
