#pragma once
// The server behind platform::http::Server: its listening socket, the I/O
// loops that accept and read connections, the pool of handler threads, and
// the stop. Its members are defined in http_server.cpp; the loops are held
// by LoopHolders (loop_holders.h).
//
// Lock order, first taken first: a loop's list of connections (Loop::mu),
// then a connection's own lock (Conn::mu_). The list lock is held only to read or change the list: the sweep, the stop
// and every other walk over the connections take a copy of it and tell
// each connection without the lock, since what a connection then does (a
// request's cancel, word of its close) calls out of the server.
// The pool's lock and the server's (Impl::mu_) are taken after a loop's
// list lock or alone, never under a connection's: what a connection's
// change of state sets off (its dispatch, its close being counted, a
// shedding) is done once it has let go of its lock. The loop holders'
// locks are taken alone, but that Serve starts the loops (their locks,
// then the pool's) under mu_. Work on other connections (an eviction, a
// shedding) is posted to their loop.
// Which lock guards what is written in GUARDED_BY and REQUIRES, which
// clang's thread-safety analysis checks (scripts/check-thread-safety.sh).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "pkg/core/context.h"
#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"
#include "pkg/core/unique_fd.h"
#include "pkg/platform/http.h"
#include "pkg/platform/internal/conn.h"
#include "pkg/platform/internal/loop_holders.h"
#include "pkg/platform/internal/worker_pool.h"

namespace platform::http {

class Server::Impl final {
 public:
  using Clock = std::chrono::steady_clock;

  Impl(core::UniqueFd listenFd, std::string addr, uint16_t port, Handler handler, ServerOptions opts)
      : opts_(std::move(opts)),
        handler_(std::move(handler)),
        addr_(std::move(addr)),
        port_(port),
        workers_(std::max<size_t>(opts_.maxHandlers, 1), std::max<size_t>(opts_.maxHandlers / 2, 1), kWorkerIdle),
        holders_(workers_, {.loops = ioThreads(opts_)}) {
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
    env_.workers = &workers_;
    env_.slots = &holders_;
    env_.closed = [this] { connClosed(); };
    env_.untrustedBytes = &untrustedBytes_;
    env_.untrustedBudget = opts_.untrustedBufferBytes;
    env_.overBudget = [this] { overBudget(); };
    env_.keepPlace = [this] { return keepPlace(); };
    {
      core::MutexLock lock(kept_->mu);
      kept_->server = this;
    }
    for (size_t i = 0; i < holders_.Size(); i++) loops_.push_back(std::make_unique<Loop>(holders_.Io(i)));
    listen_.emplace(loops_[0]->io);
    backoff_.emplace(loops_[0]->io);
    boost::system::error_code ec;
    listen_->assign(listenFd.get(), ec);
    if (ec) {
      assignError_ = ec.message();  // listenFd closes the socket; Listen reports it
    } else {
      (void)listenFd.release();
    }
  }

  // Why the I/O loop could not take the listening socket, or nullopt.
  const std::optional<std::string>& AssignError() const { return assignError_; }

  ~Impl();

  uint16_t Port() const { return port_; }
  size_t Connections() EXCLUDES(mu_);

  core::Result<void> Serve() EXCLUDES(mu_);
  core::Result<void> Shutdown(std::chrono::milliseconds grace) EXCLUDES(shutdownMu_, mu_);

 private:
  // One I/O loop with the connections it serves; holders_ runs it.
  struct Loop {
    explicit Loop(boost::asio::io_context& ctx) : io(ctx), tick(ctx) {}
    boost::asio::io_context& io;
    boost::asio::steady_timer tick;
    core::Mutex mu;
    std::map<uint64_t, std::shared_ptr<internal::Conn>> conns GUARDED_BY(mu);  // in order of acceptance
  };

  // One loop for each CPU the process may run on, at most 4: loops that
  // share a CPU only take turns on it, each turn a wait for the others'
  // clients.
  static size_t ioThreads(const ServerOptions& opts) {
    if (opts.ioThreads != 0) return opts.ioThreads;
    return std::clamp<size_t>(internal::AllowedCpus(), 1, 4);
  }

  // How often each I/O loop looks for connections whose time ran out.
  static constexpr auto kSweepEvery = std::chrono::milliseconds(100);
  // A worker idle this long ends.
  static constexpr auto kWorkerIdle = std::chrono::milliseconds(2000);

  // stopLoops ends every loop's holder and drops what lives on the
  // loops; runs once no handler runs.
  void stopLoops() EXCLUDES(mu_);
  void sweepLater(Loop& l);
  void sweep(Loop& l) EXCLUDES(l.mu, mu_);

  // connsOf is what the loop serves now, taken under its list lock so that
  // the connections can be told things without it: what they do then (a
  // request's cancel, word of a close) runs the server's user's callbacks,
  // which must be free to reach the server, an accept's pickLoop included.
  static std::vector<std::shared_ptr<internal::Conn>> connsOf(Loop& l) EXCLUDES(l.mu) {
    std::vector<std::shared_ptr<internal::Conn>> out;
    core::MutexLock lock(l.mu);
    out.reserve(l.conns.size());
    for (auto& [id, c] : l.conns) out.push_back(c);
    return out;
  }

  template <class F>
  void forEachConn(F f) EXCLUDES(mu_) {
    for (auto& l : loops_) {
      for (auto& c : connsOf(*l)) f(*c);
    }
  }

  // The rest runs on the first I/O thread, which accepts.

  void waitAcceptable();
  void acceptFailed(core::Error e) EXCLUDES(mu_);

  // acceptReady accepts every pending connection, then waits for more.
  void acceptReady() EXCLUDES(mu_);

  // makeRoom asks the oldest evictable connection, if any, to close. Room
  // is made by its close, not by the asking: accepting resumes once it
  // has closed, or at once when it turned out not to be evictable any
  // more, so that the bound holds. Called without mu_: it takes the I/O
  // threads' locks, which are taken before mu_.
  void makeRoom() EXCLUDES(mu_);
  // resumeAccepting has accepting go on if it waits for room.
  void resumeAccepting() EXCLUDES(mu_);

  // pickLoop chooses the loop of a new connection: the one that serves the
  // fewest (the first of those). Connections spread over every loop from
  // the first on, so that a client whose reading takes its loop's thread
  // for a while delays only the few that share it, not every one that came
  // before a loop filled up.
  Loop& pickLoop();
  void startConn(core::UniqueFd fd, std::string remote) EXCLUDES(mu_);

  // overBudget has the connections holding the most of unfinished
  // untrusted requests closed, until their total is within its budget.
  void overBudget();
  void shed();

  // connClosed runs once for each connection, on any thread, after the
  // connection let go of its lock.
  void connClosed() EXCLUDES(mu_);

  // The places that connections taken over by their handlers keep under
  // the bound. Shared with the holders, which may let go of theirs on any
  // thread, after the server is gone too: the last one out lets accepting
  // go on while there is a server.
  struct KeptPlaces {
    std::atomic<size_t> held{0};
    core::Mutex mu;  // taken before mu_
    Impl* server GUARDED_BY(mu) = nullptr;
  };
  // keepPlace counts one more kept place; the holder's last copy gives it back.
  std::shared_ptr<void> keepPlace();

  // Constant after construction.
  const ServerOptions opts_;
  const Handler handler_;
  const std::string addr_;  // host:port as bound, for error texts
  const uint16_t port_;
  internal::WorkerPool workers_;
  internal::LoopHolders holders_;  // runs the loops on workers_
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
  const std::shared_ptr<KeptPlaces> kept_ = std::make_shared<KeptPlaces>();

  // Used on the first I/O thread only (and by stopLoops once it ended).
  std::optional<boost::asio::posix::stream_descriptor> listen_;
  std::optional<std::string> assignError_;  // set once, by the constructor
  std::optional<boost::asio::steady_timer> backoff_;
  int backoffMs_ = 0;  // > 0 while accepting waits out an exhaustion of descriptors
  uint64_t nextConn_ = 1;

  core::Mutex shutdownMu_;  // serialises Shutdown
  bool shutDown_ GUARDED_BY(shutdownMu_) = false;

  // Accepting counts a connection here (pickLoop takes the loops' list
  // locks before); Serve starts the loops under it, which takes the loop
  // holders' locks and the worker pool's inside it. Never taken while
  // holding a connection's lock.
  core::Mutex mu_;
  core::CondVar cv_;  // signalled when serving_, stopping_, acceptError_ or open_ change
  bool serving_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;
  bool paused_ GUARDED_BY(mu_) = false;  // accepting waits for a connection to end
  size_t open_ GUARDED_BY(mu_) = 0;      // connections not yet closed
  std::optional<core::Error> acceptError_ GUARDED_BY(mu_);
};

}  // namespace platform::http
