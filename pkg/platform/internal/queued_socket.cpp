#include "pkg/platform/internal/queued_socket.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>

namespace platform::http::internal {

namespace asio = boost::asio;
using error_code = QueuedSocket::error_code;

QueuedSocket::QueuedSocket(const executor_type& ex, std::chrono::milliseconds writeTimeout,
                           std::chrono::milliseconds teardownTimeout)
    : s_(std::make_shared<State>(ex, writeTimeout, teardownTimeout)) {}

void QueuedSocket::Assign(const tcp& protocol, int fd, error_code& ec) {
  s_->sock.assign(protocol, fd, ec);
  if (!ec) s_->queue = std::make_unique<SendQueue>(fd);
}

void QueuedSocket::SetBound(size_t bytes) { s_->bound = bytes; }

bool QueuedSocket::Stalled(Clock::time_point now) {
  return s_->queue && s_->sock.is_open() && s_->queue->Stalled(now, s_->writeTimeout);
}

void QueuedSocket::ArmTeardown() {
  s_->teardownTimer.expires_after(s_->teardownTimeout);
  // Closing the socket ends the teardown's read with an error. A wait that
  // expired as the teardown ended closes a socket closed already, which
  // does nothing.
  s_->teardownTimer.async_wait([weak = std::weak_ptr<State>(s_)](error_code ec) {
    auto s = weak.lock();
    if (ec || !s) return;
    error_code ignored;
    s->sock.close(ignored);
  });
}

void QueuedSocket::DisarmTeardown() { s_->teardownTimer.cancel(); }

bool QueuedSocket::Idle() const { return !s_->queue || s_->queue->Empty(); }

error_code QueuedSocket::fail(State& s) {
  const int e = errno;
  if (!s.failed) s.failed = e != 0 ? error_code(e, boost::system::system_category()) : asio::error::broken_pipe;
  if (s.queue) s.queue->Clear();
  return s.failed;
}

void QueuedSocket::complete(State& s, Handler h, error_code ec, size_t n) {
  asio::post(s.sock.get_executor(), boost::beast::bind_front_handler(std::move(h), ec, n));
}

void QueuedSocket::write(std::vector<OutPiece> pieces, Handler h) {
  State& s = *s_;
  size_t n = 0;
  for (const auto& p : pieces) n += p.Bytes().size();
  error_code ec = s.failed;
  if (!ec && (!s.queue || !s.sock.is_open())) ec = asio::error::bad_descriptor;
  const bool waited = !ec && !s.queue->Empty();
  if (!ec) {
    // Bytes already waiting go first: try them now too, not only on the
    // next writability.
    if (!s.queue->Send(std::move(pieces)) || (waited && !s.queue->Flush())) ec = fail(s);
  }
  if (ec) return complete(s, std::move(h), ec, 0);
  if (!waited && !s.queue->Empty() && s.onWaiting) s.onWaiting();
  pump(s_);
  if (s.queue->Queued() <= s.bound) return complete(s, std::move(h), {}, n);
  await(s_, s.bound, std::move(h), n);
}

void QueuedSocket::drain(Handler h) {
  State& s = *s_;
  error_code ec = s.failed;
  if (!ec && (!s.queue || !s.sock.is_open())) ec = asio::error::bad_descriptor;
  if (ec || s.queue->Empty()) return complete(s, std::move(h), ec, 0);
  await(s_, 0, std::move(h), 0);
}

void QueuedSocket::pump(const std::shared_ptr<State>& s) {
  if (s->pumping || s->queue->Empty()) return;
  s->pumping = true;
  await(s, 0, Handler(), 0);
}

void QueuedSocket::await(std::shared_ptr<State> s, size_t under, Handler h, size_t n) {
  State& st = *s;
  st.sock.async_wait(tcp::socket::wait_write, [s = std::move(s), under, h = std::move(h), n](error_code ec) mutable {
    const bool background = !h;
    if (!ec && !s->sock.is_open()) ec = asio::error::operation_aborted;
    if (!ec) ec = s->failed;
    if (!ec && !s->queue->Flush()) ec = fail(*s);
    if (ec || s->queue->Queued() <= under) {
      if (ec && !s->failed && ec != asio::error::operation_aborted) s->failed = ec;
      if (background) {
        s->pumping = false;
      } else {
        complete(*s, std::move(h), ec, ec ? 0 : n);
      }
      return;
    }
    await(std::move(s), under, std::move(h), n);
  });
}

size_t QueuedSocket::writeAll(std::vector<OutPiece> pieces, error_code& ec) {
  State& s = *s_;
  ec = s.failed;
  if (!ec && (!s.queue || !s.sock.is_open())) ec = asio::error::bad_descriptor;
  if (ec) return 0;
  size_t n = 0;
  for (const auto& p : pieces) n += p.Bytes().size();
  if (!s.queue->Send(std::move(pieces))) {
    ec = fail(s);
    return 0;
  }
  // Looked at as often as the sessions' stall clock looks.
  const auto slice = std::min<std::chrono::milliseconds>(s.writeTimeout / 4, std::chrono::seconds(1));
  while (!s.queue->Empty()) {
    pollfd p{s.sock.native_handle(), POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(slice.count(), 1))) < 0 &&
        errno != EINTR) {
      ec = fail(s);
      return 0;
    }
    if (!s.queue->Flush()) {
      ec = fail(s);
      return 0;
    }
    if (s.queue->Stalled(Clock::now(), s.writeTimeout)) {
      ec = asio::error::timed_out;
      s.queue->Clear();
      return 0;
    }
  }
  return n;
}

void teardown(boost::beast::role_type role, QueuedSocket& socket, boost::system::error_code& ec) {
  socket.Drain(ec);
  if (ec) return;
  using boost::beast::websocket::teardown;
  teardown(role, socket.next_layer(), ec);
}

}  // namespace platform::http::internal
