// The listening side of the server: the socket, the I/O loops that accept
// and read connections, the pool of handler threads, and the stop.
//
// Lock order, first taken first: a loop's list of connections (Loop::mu),
// then a connection's own lock (Conn::mu_), then the client watcher's.
// The pool's lock and the server's (Impl::mu_) are taken after a loop's
// list lock or alone, never under a connection's: what a connection's
// change of state sets off (its dispatch, its close being counted, a
// shedding) is done once it has let go of its lock. A loop's hold lock
// (Loop::holdMu) and the watch's (watchMu_) are taken alone. Work on other
// connections (an eviction, a shedding) is posted to their loop.
//
// Each I/O loop is held by one thread of the pool at a time. A trusted
// request read whole runs its handler on the thread that read it, which
// saves a hand-over to another thread for each request; should the handler
// take long (it may wait minutes), the loop's watch gives the loop to
// another thread meanwhile, and the first one, its handler done, goes back
// to the pool.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/core/log.h"
#include "pkg/core/unique_fd.h"
#include "pkg/platform/http.h"
#include "pkg/platform/internal/client_watcher.h"
#include "pkg/platform/internal/conn.h"
#include "pkg/platform/internal/worker_pool.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace platform::http {

using Clock = std::chrono::steady_clock;

namespace {

// Go's texts for system errors are strerror's, starting in lower case.
std::string errnoText(int e) {
  std::string s = std::strerror(e);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::string joinHostPort(const std::string& host, uint16_t port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::string sockaddrText(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    return fmt::format("{}:{}", buf, ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    return fmt::format("[{}]:{}", buf, ntohs(a->sin6_port));
  }
  return "";
}

// Accept errors that say nothing about the listener: try again.
bool retryableAccept(int e) {
  return e == EINTR || e == ECONNABORTED || e == EPROTO || e == EPERM || e == ENETDOWN || e == ENOPROTOOPT ||
         e == EHOSTDOWN || e == ENONET || e == EHOSTUNREACH || e == EOPNOTSUPP || e == ENETUNREACH;
}

// Errors of exhaustion: wait a little and try again, as Go does.
bool temporaryAccept(int e) { return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM; }

}  // namespace

class Server::Impl final : public internal::HandlerSlots {
 public:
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

  ~Impl() {
    stopWatch();
    stopLoops();
  }

  uint16_t Port() const { return port_; }

  core::Result<void> Serve() {
    std::unique_lock lock(mu_);
    if (stopping_) return {};
    if (serving_) return core::Failf("http: Serve is already running");
    serving_ = true;
    if (!watch_.joinable()) watch_ = std::jthread([this](std::stop_token st) { watchLoops(st); });
    // Only loops that run are given connections; a later Serve starts
    // those that could not be started this time.
    for (size_t i = startedLoops_.load(); i < loops_.size(); i++) {
      if (!startLoop(*loops_[i])) {
        serving_ = false;
        cv_.notify_all();
        return core::Failf("http: cannot start an I/O thread");
      }
      startedLoops_.store(i + 1);
    }
    // A failure a past Serve returned is not this one's.
    acceptError_.reset();
    boost::asio::post(loops_[0]->io, [this] { waitAcceptable(); });
    cv_.wait(lock, [&] { return stopping_ || acceptError_.has_value(); });
    core::Result<void> result;
    if (!stopping_ && acceptError_) result = core::Fail(*acceptError_);
    serving_ = false;
    cv_.notify_all();
    return result;
  }

  core::Result<void> Shutdown(std::chrono::milliseconds grace) {
    std::lock_guard once(shutdownMu_);
    if (shutDown_) return {};
    beginStop_();  // `shutdown` contexts end now; connections waiting for a header close below
    std::unique_lock lock(mu_);
    stopping_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !serving_; });
    bool running = startedLoops_.load() > 0;
    lock.unlock();
    if (running) {
      boost::asio::post(loops_[0]->io, [this] {
        boost::system::error_code ec;
        listen_->close(ec);
        backoff_->cancel();
      });
    }
    forEachConn([](internal::Conn& c) { c.CloseIdle(); });
    lock.lock();
    bool inTime = cv_.wait_until(lock, Clock::now() + grace, [&] { return open_ == 0; });
    if (!inTime) {
      lock.unlock();
      hardStop_();  // outside the lock: it runs the requests' cancel callbacks
      forEachConn([](internal::Conn& c) { c.Abort(); });
      lock.lock();
      cv_.wait(lock, [&] { return open_ == 0; });
    }
    lock.unlock();
    stopWatch();
    stopLoops();
    workers_.Stop();
    watcher_->Stop();
    shutDown_ = true;
    if (!inTime) return core::Fail(core::ErrDeadlineExceeded);
    return {};
  }

 private:
  // One I/O loop with the connections it serves. Its io_context may be
  // run by two threads for a moment: the one whose handler took long and
  // the one that took the loop over; hence the default concurrency hint.
  struct Loop {
    boost::asio::io_context io;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
    boost::asio::steady_timer tick{io};
    std::mutex mu;
    std::map<uint64_t, std::shared_ptr<internal::Conn>> conns;  // in order of acceptance; guarded by mu

    std::mutex holdMu;
    std::condition_variable holdCv;  // signalled when holders falls
    // Which holder the loop has: each take-over counts one up. Written
    // under holdMu, read by holders without it.
    std::atomic<uint64_t> epoch{0};
    size_t holders = 0;          // threads in holdLoop, or about to be; guarded by holdMu
    uint64_t pending = 0;        // the epoch of a holder not yet started; guarded by holdMu
    bool busy = false;           // the holder runs a handler; guarded by holdMu
    Clock::time_point busySince;  // guarded by holdMu
    uint64_t begun = 0;          // handlers its holders began; guarded by holdMu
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

  bool startLoop(Loop& l) {
    l.work.emplace(l.io.get_executor());
    sweepLater(l);
    {
      std::lock_guard lock(l.holdMu);
      l.holders++;
    }
    if (workers_.RunNow([this, &l] { holdLoop(l, 0); })) return true;
    std::lock_guard lock(l.holdMu);
    l.holders--;
    return false;
  }

  // holdLoop runs the loop until the loop is stopped or taken over.
  void holdLoop(Loop& l, uint64_t epoch) {
    Hold self{this, &l, epoch, false};
    Hold* outer = std::exchange(current_, &self);
    while (l.epoch.load(std::memory_order_acquire) == epoch) {
      try {
        if (l.io.run_one() == 0) break;  // stopped
      } catch (const std::exception& e) {
        core::Logf("http: I/O thread: {}", e.what());
      }
    }
    current_ = outer;
    std::lock_guard lock(l.holdMu);
    l.holders--;
    l.holdCv.notify_all();
  }

  // Enter and Leave bracket a handler run on the thread that read its
  // request. On a loop's holder they mark the loop busy, for the watch.
  bool Enter() override {
    if (!workers_.Enter()) return false;
    Hold* h = current_;
    if (h == nullptr || h->server != this) return true;
    {
      std::lock_guard lock(h->loop->holdMu);
      if (h->loop->epoch.load(std::memory_order_relaxed) != h->epoch) return true;
      h->loop->busy = true;
      h->loop->busySince = Clock::now();
      h->loop->begun++;
      h->busy = true;
    }
    if (!watchAwake_.load()) wakeWatch();
    return true;
  }

  void Leave() override {
    Hold* h = current_;
    if (h != nullptr && h->server == this && h->busy) {
      h->busy = false;
      std::lock_guard lock(h->loop->holdMu);
      if (h->loop->epoch.load(std::memory_order_relaxed) == h->epoch) h->loop->busy = false;
    }
    workers_.Leave();
  }

  void wakeWatch() {
    {
      std::lock_guard lock(watchMu_);
      watchAwake_ = true;
    }
    watchCv_.notify_one();
  }

  // watchLoops gives a loop whose holder has run one handler for too long
  // to another thread. It looks while handlers run on holders, and sleeps
  // once none has for a while.
  void watchLoops(std::stop_token st) {
    std::vector<uint64_t> seen(loops_.size(), 0);
    int quiet = 0;
    std::unique_lock lock(watchMu_);
    while (!st.stop_requested()) {
      if (!watchAwake_.load()) {
        watchCv_.wait(lock, st, [&] { return watchAwake_.load(); });
        quiet = 0;
        continue;
      }
      watchCv_.wait_for(lock, st, kWatchEvery, [] { return false; });
      lock.unlock();
      bool active = false;
      for (size_t i = 0; i < loops_.size(); i++) active |= lookAt(*loops_[i], seen[i]);
      lock.lock();
      quiet = active ? 0 : quiet + 1;
      if (quiet < kQuietLooks) continue;
      // Going to sleep: a handler that began meanwhile either sees the
      // watch asleep and wakes it, or is seen below.
      watchAwake_ = false;
      lock.unlock();
      bool busy = false;
      for (auto& l : loops_) {
        std::lock_guard hold(l->holdMu);
        busy |= l->busy || l->pending != 0;
      }
      lock.lock();
      if (busy) watchAwake_ = true;
    }
  }

  // lookAt takes the loop over when its holder's handler ran too long;
  // true when handlers ran on it since the last look, or one runs.
  bool lookAt(Loop& l, uint64_t& seen) {
    uint64_t start = 0;
    bool active;
    {
      std::lock_guard lock(l.holdMu);
      active = l.busy || l.begun != seen || l.pending != 0;
      seen = l.begun;
      if (l.pending == 0 && l.busy && Clock::now() - l.busySince >= kHoldAtMost) {
        l.busy = false;
        l.pending = l.epoch.load(std::memory_order_relaxed) + 1;
        l.epoch.store(l.pending, std::memory_order_release);
        l.holders++;
      }
      start = l.pending;
    }
    if (start == 0) return active;
    // Should no thread start, the next look tries again.
    if (workers_.RunNow([this, &l, start] { holdLoop(l, start); })) {
      std::lock_guard lock(l.holdMu);
      if (l.pending == start) l.pending = 0;
    }
    return true;
  }

  void stopWatch() {
    if (!watch_.joinable()) return;
    watch_.request_stop();
    watch_.join();
  }

  // stopLoops ends every loop's holder; runs once no handler runs (or
  // the watch is stopped and nothing more can hold a loop).
  void stopLoops() {
    for (auto& l : loops_) {
      l->io.stop();
      std::unique_lock lock(l->holdMu);
      if (l->pending != 0) {  // a holder that never started
        l->pending = 0;
        l->holders--;
      }
      l->holdCv.wait(lock, [&] { return l->holders == 0; });
    }
    for (auto& l : loops_) {
      l->tick.cancel();
      l->work.reset();
    }
    boost::system::error_code ec;
    if (listen_) listen_->close(ec);
    for (auto& l : loops_) {
      std::lock_guard lock(l->mu);
      l->conns.clear();
    }
  }

  void sweepLater(Loop& l) {
    l.tick.expires_after(kSweepEvery);
    l.tick.async_wait([this, &l](const boost::system::error_code& ec) {
      if (ec) return;
      sweep(l);
      sweepLater(l);
    });
  }

  void sweep(Loop& l) {
    workers_.Tend();
    auto now = Clock::now();
    std::lock_guard lock(l.mu);
    for (auto it = l.conns.begin(); it != l.conns.end();) {
      if (!it->second->Closed()) it->second->Sweep(now);
      if (it->second->Closed()) {
        it = l.conns.erase(it);
      } else {
        ++it;
      }
    }
  }

  template <class F>
  void forEachConn(F f) {
    for (auto& l : loops_) {
      std::lock_guard lock(l->mu);
      for (auto& [id, c] : l->conns) f(*c);
    }
  }

  // The rest runs on the first I/O thread, which accepts.

  void waitAcceptable() {
    listen_->async_wait(boost::asio::posix::descriptor_base::wait_read,
                        [this](const boost::system::error_code& ec) {
                          if (ec == boost::asio::error::operation_aborted) return;
                          if (ec) return acceptFailed(core::Error(fmt::format("accept tcp {}: {}", addr_, ec.message())));
                          acceptReady();
                        });
  }

  void acceptFailed(core::Error e) {
    std::lock_guard lock(mu_);
    acceptError_ = std::move(e);
    cv_.notify_all();
  }

  // acceptReady accepts every pending connection, then waits for more.
  void acceptReady() {
    for (;;) {
      bool full;
      {
        std::lock_guard lock(mu_);
        if (stopping_) return;
        // Each eviction under way makes room for one more.
        full = open_ >= std::max<size_t>(opts_.maxConnections, 1) + evicting_;
      }
      if (full && !makeRoom()) {
        std::lock_guard lock(mu_);
        if (open_ < std::max<size_t>(opts_.maxConnections, 1) + evicting_) continue;  // one ended meanwhile
        // New clients wait in the listen backlog until a connection ends.
        paused_ = true;
        return;
      }
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      core::UniqueFd fd(
          ::accept4(listen_->native_handle(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (!fd) {
        int e = errno;
        if (e == EAGAIN || e == EWOULDBLOCK) break;
        if (retryableAccept(e)) continue;
        if (temporaryAccept(e)) {
          backoffMs_ = backoffMs_ == 0 ? 5 : std::min(backoffMs_ * 2, 1000);
          core::Logf("http: Accept error: too many open files; retrying in {}ms", backoffMs_);
          backoff_->expires_after(std::chrono::milliseconds(backoffMs_));
          backoff_->async_wait([this](const boost::system::error_code& ec) {
            if (!ec) acceptReady();
          });
          return;
        }
        return acceptFailed(core::Error(fmt::format("accept tcp {}: {}", addr_, errnoText(e))));
      }
      backoffMs_ = 0;
      int one = 1;
      ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      startConn(std::move(fd), sockaddrText(peer));
    }
    waitAcceptable();
  }

  // makeRoom asks the oldest evictable connection to close; false when
  // there is none. The count falls once it has closed. Called without mu_:
  // it takes the I/O threads' locks, which are taken before mu_.
  bool makeRoom() {
    std::shared_ptr<internal::Conn> oldest;
    Loop* home = nullptr;
    for (auto& l : loops_) {
      std::lock_guard lock(l->mu);
      for (auto& [id, c] : l->conns) {
        if (!c->Evictable() || c->Closed() || c->EvictionAsked()) continue;
        if (!oldest || id < oldest->Id()) {
          oldest = c;
          home = l.get();
        }
        break;
      }
    }
    if (!oldest || !oldest->AskEviction()) return false;
    {
      std::lock_guard lock(mu_);
      evicting_++;
    }
    boost::asio::post(home->io, [this, oldest] {
      oldest->Evict();
      std::lock_guard lock(mu_);
      evicting_--;
    });
    return true;
  }

  // pickLoop chooses the loop of a new connection: the first that serves
  // fewer than kShareOfLoop, else the one that serves the fewest. A few
  // connections then share one thread, whose wake-ups serve several of
  // them at once; a crowd spreads over all.
  Loop& pickLoop() {
    Loop* least = nullptr;
    size_t leastCount = 0;
    const size_t started = startedLoops_.load();
    for (size_t i = 0; i < started; i++) {
      auto& l = loops_[i];
      size_t n;
      {
        std::lock_guard lock(l->mu);
        n = l->conns.size();
      }
      if (n < kShareOfLoop) return *l;
      if (least == nullptr || n < leastCount) {
        least = l.get();
        leastCount = n;
      }
    }
    return *least;
  }

  void startConn(core::UniqueFd fd, std::string remote) {
    Loop& l = pickLoop();
    {
      std::lock_guard lock(mu_);
      open_++;
    }
    auto c = std::make_shared<internal::Conn>(env_, l.io, std::move(fd), std::move(remote), nextConn_++);
    {
      std::lock_guard lock(l.mu);
      l.conns.emplace(c->Id(), c);
    }
    c->Start();
  }

  // overBudget has the connections holding the most of unfinished
  // untrusted requests closed, until their total is within its budget.
  void overBudget() {
    if (shedPosted_.exchange(true)) return;
    boost::asio::post(loops_[0]->io, [this] {
      shedPosted_.store(false);
      shed();
    });
  }

  void shed() {
    struct Holder {
      size_t bytes;
      std::shared_ptr<internal::Conn> conn;
      Loop* home;
    };
    std::vector<Holder> holders;
    for (auto& l : loops_) {
      std::lock_guard lock(l->mu);
      for (auto& [id, c] : l->conns) {
        if (size_t held = c->Held(); held > 0 && !c->Closed()) holders.push_back({held, c, l.get()});
      }
    }
    std::sort(holders.begin(), holders.end(), [](const Holder& a, const Holder& b) { return a.bytes > b.bytes; });
    size_t total = untrustedBytes_.load();
    for (auto& h : holders) {
      if (total <= opts_.untrustedBufferBytes) break;
      total -= std::min(total, h.bytes);
      boost::asio::post(h.home->io, [c = std::move(h.conn)] { c->Shed(); });
    }
  }

  // connClosed runs once for each connection, on any thread, after the
  // connection let go of its lock.
  void connClosed() {
    bool resume = false;
    {
      std::lock_guard lock(mu_);
      open_--;
      cv_.notify_all();
      resume = paused_ && !stopping_;
      paused_ = false;
    }
    if (resume) boost::asio::post(loops_[0]->io, [this] { acceptReady(); });
  }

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
  // Loops [0, startedLoops_) run; only Serve changes it, under mu_.
  std::atomic<size_t> startedLoops_{0};
  std::atomic<size_t> untrustedBytes_{0};  // what env_.untrustedBytes counts
  std::atomic<bool> shedPosted_{false};    // a shed() is posted and has not begun

  std::mutex watchMu_;
  std::condition_variable_any watchCv_;   // signalled when watchAwake_ is set
  std::atomic<bool> watchAwake_{false};   // the watch looks; set under watchMu_
  std::jthread watch_;

  // Used on the first I/O thread only (and by stopLoops once it ended).
  std::optional<boost::asio::posix::stream_descriptor> listen_;
  std::optional<boost::asio::steady_timer> backoff_;
  int backoffMs_ = 0;  // > 0 while accepting waits out an exhaustion of descriptors
  uint64_t nextConn_ = 1;

  std::mutex shutdownMu_;  // serialises Shutdown
  bool shutDown_ = false;  // guarded by shutdownMu_

  // Taken last: a connection's close is counted here while its loop's
  // sweep may hold the loop's list lock.
  std::mutex mu_;
  std::condition_variable cv_;  // signalled when serving_, stopping_, acceptError_ or open_ change
  bool serving_ = false;        // guarded by mu_
  bool stopping_ = false;       // guarded by mu_
  bool paused_ = false;         // accepting waits for a connection to end; guarded by mu_
  size_t open_ = 0;             // connections not yet closed; guarded by mu_
  size_t evicting_ = 0;         // evictions asked for, not yet done; guarded by mu_
  std::optional<core::Error> acceptError_;  // guarded by mu_
};

thread_local Server::Impl::Hold* Server::Impl::current_ = nullptr;

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  if (impl_) (void)impl_->Shutdown(std::chrono::milliseconds(0));
}

uint16_t Server::Port() const { return impl_->Port(); }
core::Result<void> Server::Serve() { return impl_->Serve(); }
core::Result<void> Server::Shutdown(std::chrono::milliseconds grace) { return impl_->Shutdown(grace); }

core::Result<std::unique_ptr<Server>> Server::Listen(const std::string& host, uint16_t port, Handler handler,
                                                     ServerOptions opts) {
  const std::string addr = joinHostPort(host, port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &res); rc != 0) {
    return core::Failf("listen tcp {}: lookup {}: {}", addr, host, rc == EAI_NONAME ? "no such host" : gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> resGuard(res, ::freeaddrinfo);

  core::UniqueFd listenFd(::socket(res->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!listenFd) return core::Failf("listen tcp {}: socket: {}", addr, errnoText(errno));
  const int fd = listenFd.get();
  auto fail = [&](const char* op) {
    int e = errno;
    return core::Failf("listen tcp {}: {}: {}", addr, op, errnoText(e));
  };
  int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0) return fail("setsockopt");
  if (::bind(fd, res->ai_addr, res->ai_addrlen) < 0) return fail("bind");
  if (::listen(fd, SOMAXCONN) < 0) return fail("listen");
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) < 0) return fail("getsockname");
  uint16_t actual = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                                 : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);

  auto watcher = internal::ClientWatcher::Create();
  if (!watcher) {
    return core::Failf("listen tcp {}: {}", addr, watcher.error().Text());
  }
  auto impl = std::make_unique<Impl>(std::move(listenFd), joinHostPort(host, actual), actual, std::move(handler),
                                     std::move(opts), *std::move(watcher));
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

}  // namespace platform::http
