// The listening side of the server: the socket, the accept loop, one thread
// per connection, and the stop.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "pkg/core/log.h"
#include "pkg/core/unique_fd.h"
#include "pkg/platform/http.h"
#include "pkg/platform/internal/client_watcher.h"
#include "pkg/platform/internal/conn.h"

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

class Server::Impl {
 public:
  Impl(core::UniqueFd listenFd, std::string addr, uint16_t port, Handler handler, ServerOptions opts,
       std::unique_ptr<internal::ClientWatcher> watcher, core::UniqueFd reapFd)
      : opts_(opts), handler_(std::move(handler)), addr_(std::move(addr)), port_(port), reapFd_(std::move(reapFd)),
        watcher_(std::move(watcher)), listenFd_(std::move(listenFd)) {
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
  }

  uint16_t Port() const { return port_; }

  core::Result<void> Serve() {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return {};
      if (serving_) return core::Failf("http: Serve is already running");
      serving_ = true;
    }
    core::Result<void> result;
    int backoffMs = 0;  // > 0 while accepting waits out an exhaustion of descriptors
    for (;;) {
      // At the bound the listener is not watched: new clients wait in its
      // backlog until a connection ends (reapFd_ wakes the loop).
      pollfd fds[3] = {{full() ? -1 : listenFd_.get(), POLLIN, 0}, {env_.stopFd, POLLIN, 0}, {reapFd_.get(), POLLIN, 0}};
      int r = ::poll(fds, 3, backoffMs > 0 ? backoffMs : -1);
      if (r < 0 && errno != EINTR) {
        result = core::Failf("accept tcp {}: poll: {}", addr_, errnoText(errno));
        break;
      }
      if (fds[1].revents & POLLIN) break;
      if (fds[2].revents & POLLIN) {
        uint64_t n;
        [[maybe_unused]] auto got = ::read(reapFd_.get(), &n, sizeof n);
        reap();
      }
      if (!(fds[0].revents & POLLIN) && backoffMs == 0) continue;
      auto exhausted = acceptReady();
      if (!exhausted) {
        result = core::Fail(exhausted.error());
        break;
      }
      backoffMs = !*exhausted ? 0 : backoffMs == 0 ? 5 : std::min(backoffMs * 2, 1000);
      if (backoffMs > 0) core::Logf("http: Accept error: too many open files; retrying in {}ms", backoffMs);
    }
    std::lock_guard lock(mu_);
    serving_ = false;
    cv_.notify_all();
    return result;
  }

  core::Result<void> Shutdown(std::chrono::milliseconds grace) {
    std::lock_guard once(shutdownMu_);
    if (shutDown_) return {};
    beginStop_();  // idle connections and `shutdown` contexts end now
    std::unique_lock lock(mu_);
    stopping_ = true;
    cv_.wait(lock, [&] { return !serving_; });
    listenFd_.reset();
    bool inTime = cv_.wait_until(lock, Clock::now() + grace, [&] { return conns_.empty(); });
    if (!inTime) {
      lock.unlock();
      hardStop_();  // outside the lock: it runs the requests' cancel callbacks
      lock.lock();
      // A connection thread closes its socket under mu_, so these are live.
      for (auto& [id, c] : conns_) ::shutdown(c.fd.get(), SHUT_RDWR);
      cv_.wait(lock, [&] { return conns_.empty(); });
    }
    std::vector<std::jthread> done = std::move(finished_);
    finished_.clear();
    lock.unlock();
    for (auto& t : done) t.join();
    watcher_->Stop();
    shutDown_ = true;
    if (!inTime) return core::Fail(core::ErrDeadlineExceeded);
    return {};
  }

 private:
  struct Conn {
    core::UniqueFd fd;  // closed by connDone under mu_, so Shutdown's shutdown never meets a reused number
    std::jthread thread;
  };

  // acceptReady accepts every pending connection; true when it stopped
  // for want of descriptors or memory. An error is returned only for a
  // failure of the listener itself.
  core::Result<bool> acceptReady() {
    for (;;) {
      if (full()) return false;
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      core::UniqueFd fd(
          ::accept4(listenFd_.get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (!fd) {
        int e = errno;
        if (e == EAGAIN || e == EWOULDBLOCK) return false;
        if (retryableAccept(e)) continue;
        if (temporaryAccept(e)) return true;
        return core::Failf("accept tcp {}: {}", addr_, errnoText(e));
      }
      int one = 1;
      ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      startConn(std::move(fd), sockaddrText(peer));
    }
  }

  bool full() {
    std::lock_guard lock(mu_);
    return conns_.size() >= std::max<size_t>(opts_.maxConnections, 1);
  }

  void startConn(core::UniqueFd owned, std::string remote) {
    auto accepted = Clock::now();
    std::lock_guard lock(mu_);
    if (stopping_) return;
    uint64_t id = nextConn_++;
    Conn& c = conns_[id];
    const int fd = owned.get();
    c.fd = std::move(owned);
    // Started under mu_, so the thread cannot finish (and move its own
    // handle out) before the handle is stored.
    try {
      c.thread = std::jthread([this, id, fd, remote = std::move(remote), accepted] {
        internal::ServeConn(env_, fd, remote, accepted);
        connDone(id);
      });
    } catch (const std::system_error& e) {
      core::Logf("http: cannot start a connection thread: {}", e.what());
      conns_.erase(id);
    }
  }

  void connDone(uint64_t id) {
    std::lock_guard lock(mu_);
    auto it = conns_.find(id);
    it->second.fd.reset();
    finished_.push_back(std::move(it->second.thread));
    conns_.erase(it);
    cv_.notify_all();
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(reapFd_.get(), &one, sizeof one);
  }

  // reap joins the threads of finished connections; each has returned or
  // is about to.
  void reap() {
    std::vector<std::jthread> done;
    {
      std::lock_guard lock(mu_);
      done.swap(finished_);
    }
    for (auto& t : done) t.join();
  }

  // Constant after construction.
  const ServerOptions opts_;
  const Handler handler_;
  const std::string addr_;  // host:port as bound, for error texts
  const uint16_t port_;
  const core::UniqueFd reapFd_;  // readable when finished_ has threads to join
  std::unique_ptr<internal::ClientWatcher> watcher_;
  core::Context shutdownCtx_;
  core::CancelFunc beginStop_;
  core::Context hardCtx_;
  core::CancelFunc hardStop_;
  internal::ConnEnv env_;

  std::mutex shutdownMu_;  // serialises Shutdown
  bool shutDown_ = false;  // guarded by shutdownMu_

  std::mutex mu_;
  std::condition_variable cv_;  // signalled when serving_ or conns_ change
  core::UniqueFd listenFd_;     // closed by Shutdown under mu_ once Serve has returned
  bool serving_ = false;        // guarded by mu_
  bool stopping_ = false;       // guarded by mu_
  uint64_t nextConn_ = 1;       // guarded by mu_
  std::map<uint64_t, Conn> conns_;     // guarded by mu_
  std::vector<std::jthread> finished_;  // guarded by mu_
};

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
  core::UniqueFd reapFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!reapFd) return fail("eventfd");
  auto impl = std::make_unique<Impl>(std::move(listenFd), joinHostPort(host, actual), actual, std::move(handler),
                                     opts, *std::move(watcher), std::move(reapFd));
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

}  // namespace platform::http
