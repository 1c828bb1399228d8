// The listening side of the server: the socket, the accepting, the
// connections' sweep and shedding, and the stop (Server::Impl, declared in
// internal/server_impl.h with its lock order).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "pkg/core/log.h"
#include "pkg/core/mutex.h"
#include "pkg/core/unique_fd.h"
#include "pkg/platform/http.h"
#include "pkg/platform/internal/conn.h"
#include "pkg/platform/internal/server_impl.h"
#include "pkg/platform/internal/worker_pool.h"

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

Server::Impl::~Impl() {
  {
    core::MutexLock lock(kept_->mu);
    kept_->server = nullptr;
  }
  stopLoops();
}

core::Result<void> Server::Impl::Serve() {
  core::UniqueLock lock(mu_);
  if (stopping_) return {};
  if (serving_) return core::Failf("http: Serve is already running");
  serving_ = true;
  // Only loops that run are given connections; a later Serve starts
  // those that could not be started this time.
  for (size_t i = startedLoops_.load(); i < loops_.size(); i++) {
    if (!holders_.Start(i)) {
      serving_ = false;
      cv_.NotifyAll();
      return core::Failf("http: cannot start an I/O thread");
    }
    Loop& l = *loops_[i];
    boost::asio::post(l.io, [this, &l] { sweepLater(l); });
    startedLoops_.store(i + 1);
  }
  // A failure a past Serve returned is not this one's.
  acceptError_.reset();
  boost::asio::post(loops_[0]->io, [this] { waitAcceptable(); });
  while (!stopping_ && !acceptError_.has_value()) cv_.Wait(lock);
  core::Result<void> result;
  if (!stopping_ && acceptError_) result = core::Fail(*acceptError_);
  serving_ = false;
  cv_.NotifyAll();
  return result;
}

core::Result<void> Server::Impl::Shutdown(std::chrono::milliseconds grace) {
  core::MutexLock once(shutdownMu_);
  if (shutDown_) return {};
  beginStop_();  // `shutdown` contexts end now; connections waiting for a header close below
  core::UniqueLock lock(mu_);
  stopping_ = true;
  cv_.NotifyAll();
  while (serving_) cv_.Wait(lock);
  bool running = startedLoops_.load() > 0;
  lock.Unlock();
  if (running) {
    boost::asio::post(loops_[0]->io, [this] {
      boost::system::error_code ec;
      listen_->close(ec);
      backoff_->cancel();
    });
  }
  forEachConn([](internal::Conn& c) { c.CloseIdle(); });
  lock.Lock();
  const auto graceEnd = Clock::now() + grace;
  while (open_ != 0 && cv_.WaitUntil(lock, graceEnd)) {
  }
  const bool inTime = open_ == 0;
  if (!inTime) {
    lock.Unlock();
    hardStop_();  // outside the lock: it runs the requests' cancel callbacks
    forEachConn([](internal::Conn& c) { c.Abort(); });
    lock.Lock();
    while (open_ != 0) cv_.Wait(lock);
  }
  lock.Unlock();
  stopLoops();
  workers_.Stop();
  shutDown_ = true;
  if (!inTime) return core::Fail(core::ErrDeadlineExceeded);
  return {};
}

void Server::Impl::stopLoops() {
  holders_.Stop();
  for (auto& l : loops_) l->tick.cancel();
  boost::system::error_code ec;
  if (listen_) listen_->close(ec);
  for (auto& l : loops_) {
    core::MutexLock lock(l->mu);
    l->conns.clear();
  }
}

void Server::Impl::sweepLater(Loop& l) {
  l.tick.expires_after(kSweepEvery);
  l.tick.async_wait([this, &l](const boost::system::error_code& ec) {
    if (ec) return;
    sweep(l);
    sweepLater(l);
  });
}

void Server::Impl::sweep(Loop& l) {
  workers_.Tend();
  auto now = Clock::now();
  // Swept without the list lock: a sweep may end a request (its cancel) or
  // close a connection (env_.closed), and what those run may take it.
  bool anyClosed = false;
  for (auto& c : connsOf(l)) {
    if (!c->Closed()) c->Sweep(now);
    anyClosed = anyClosed || c->Closed();
  }
  if (!anyClosed) return;
  core::MutexLock lock(l.mu);
  std::erase_if(l.conns, [](const auto& entry) { return entry.second->Closed(); });
}

void Server::Impl::waitAcceptable() {
  listen_->async_wait(boost::asio::posix::descriptor_base::wait_read, [this](const boost::system::error_code& ec) {
    if (ec == boost::asio::error::operation_aborted) return;
    if (ec) return acceptFailed(core::Error(fmt::format("accept tcp {}: {}", addr_, ec.message())));
    acceptReady();
  });
}

void Server::Impl::acceptFailed(core::Error e) {
  core::MutexLock lock(mu_);
  acceptError_ = std::move(e);
  cv_.NotifyAll();
}

void Server::Impl::acceptReady() {
  const size_t bound = std::max<size_t>(opts_.maxConnections, 1);
  for (;;) {
    bool full;
    {
      core::MutexLock lock(mu_);
      if (stopping_) return;
      full = open_ + kept_->held.load() >= bound;
      // New clients wait in the listen backlog until a connection ends,
      // whose close resumes the accepting.
      if (full) paused_ = true;
    }
    if (full) {
      makeRoom();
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
        core::Logf("http: Accept error: {}; retrying in {}ms", errnoText(e), backoffMs_);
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

void Server::Impl::makeRoom() {
  std::shared_ptr<internal::Conn> oldest;
  Loop* home = nullptr;
  for (auto& l : loops_) {
    core::MutexLock lock(l->mu);
    for (auto& [id, c] : l->conns) {
      if (!c->Evictable() || c->Closed() || c->EvictionAsked()) continue;
      if (!oldest || id < oldest->Id()) {
        oldest = c;
        home = l.get();
      }
      break;
    }
  }
  if (!oldest || !oldest->AskEviction()) return;
  boost::asio::post(home->io, [this, oldest] {
    // By now the connection may have become one that stays (its request
    // turned out trusted): then no room was made, and another is looked for.
    if (!oldest->Evict()) resumeAccepting();
  });
}

void Server::Impl::resumeAccepting() {
  bool resume;
  {
    core::MutexLock lock(mu_);
    resume = paused_ && !stopping_;
    paused_ = false;
  }
  if (resume) boost::asio::post(loops_[0]->io, [this] { acceptReady(); });
}

Server::Impl::Loop& Server::Impl::pickLoop() {
  Loop* least = nullptr;
  size_t leastCount = 0;
  const size_t started = startedLoops_.load();
  for (size_t i = 0; i < started; i++) {
    auto& l = loops_[i];
    size_t n;
    {
      core::MutexLock lock(l->mu);
      n = l->conns.size();
    }
    if (least == nullptr || n < leastCount) {
      least = l.get();
      leastCount = n;
    }
  }
  return *least;
}

void Server::Impl::startConn(core::UniqueFd fd, std::string remote) {
  Loop& l = pickLoop();
  {
    core::MutexLock lock(mu_);
    open_++;
  }
  auto c = std::make_shared<internal::Conn>(env_, l.io, std::move(fd), std::move(remote), nextConn_++);
  {
    core::MutexLock lock(l.mu);
    l.conns.emplace(c->Id(), c);
  }
  c->Start();
}

void Server::Impl::overBudget() {
  if (shedPosted_.exchange(true)) return;
  boost::asio::post(loops_[0]->io, [this] {
    shedPosted_.store(false);
    shed();
  });
}

void Server::Impl::shed() {
  struct Holder {
    size_t bytes;
    std::shared_ptr<internal::Conn> conn;
    Loop* home;
  };
  std::vector<Holder> holders;
  for (auto& l : loops_) {
    core::MutexLock lock(l->mu);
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

std::shared_ptr<void> Server::Impl::keepPlace() {
  struct Place {
    explicit Place(std::shared_ptr<KeptPlaces> k) : kept(std::move(k)) { kept->held.fetch_add(1); }
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place() {
      // Given back before accepting is resumed: an accept that found the
      // bound reached under mu_ is resumed below and then finds the room.
      kept->held.fetch_sub(1);
      core::MutexLock lock(kept->mu);
      if (kept->server != nullptr) kept->server->resumeAccepting();
    }
    const std::shared_ptr<KeptPlaces> kept;
  };
  return std::make_shared<Place>(kept_);
}

size_t Server::Impl::Connections() {
  core::MutexLock lock(mu_);
  return open_ + kept_->held.load();
}

void Server::Impl::connClosed() {
  {
    core::MutexLock lock(mu_);
    open_--;
    cv_.NotifyAll();
  }
  resumeAccepting();
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  if (impl_) (void)impl_->Shutdown(std::chrono::milliseconds(0));
}

uint16_t Server::Port() const { return impl_->Port(); }
size_t Server::Connections() const { return impl_->Connections(); }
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
    return core::Failf("listen tcp {}: lookup {}: {}", addr, host,
                       rc == EAI_NONAME ? "no such host" : gai_strerror(rc));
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

  auto impl = std::make_unique<Impl>(std::move(listenFd), joinHostPort(host, actual), actual, std::move(handler),
                                     std::move(opts));
  if (const auto& e = impl->AssignError()) return core::Failf("listen tcp {}: {}", addr, *e);
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

}  // namespace platform::http
