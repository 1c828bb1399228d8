#pragma once
// QueuedSocket is the layer under a websocket stream of the server: reads
// come straight from its TCP socket, and every byte written goes through a
// SendQueue, so that a websocket's output follows the same rules as every
// other answer of the server (gathered writes, progress by bytes leaving
// the socket's send queue, one stall clock).
//
// An asynchronous write queues its bytes, sends what the socket takes at
// once, and completes (posted, never inline) as soon as no more than the
// bound waits; otherwise once flushing on writability has brought the
// queue under it. What is left keeps going out in the background until
// the queue is empty or the socket is closed. The synchronous write (the
// handshake's answer, a message sent before the session runs) returns once
// every byte is out, or fails after the write time-out without progress.
//
// Teardown at the end of a close handshake first lets out what is queued
// (the close frame among it), then does what Beast does for a TCP socket:
// a server shuts its sending down and reads until the client closes its
// end. The asynchronous teardown waits for that at most the teardown
// time-out, then closes the socket: a client that never closes cannot
// hold the connection.
//
// Not thread-safe: every call and every handler runs on the socket's
// executor (a strand), as Beast's stream runs its layer.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/system_error.hpp>

#include "pkg/platform/send_queue.h"

namespace platform::http::internal {

class QueuedSocket {
 public:
  using tcp = boost::asio::ip::tcp;
  using error_code = boost::system::error_code;
  using executor_type = tcp::socket::executor_type;
  using Clock = SendQueue::Clock;

  // What an asynchronous write may leave queued and still complete at once.
  static constexpr size_t kDefaultBound = 256u << 10;

  // writeTimeout: how long a synchronous write may make no progress.
  // teardownTimeout: how long the asynchronous teardown waits for the
  // client to close its end once nothing waits to be sent.
  QueuedSocket(const executor_type& ex, std::chrono::milliseconds writeTimeout,
               std::chrono::milliseconds teardownTimeout);
  QueuedSocket(const QueuedSocket&) = delete;
  QueuedSocket& operator=(const QueuedSocket&) = delete;

  // Assign takes the connected TCP socket fd over; it must come before any
  // read or write.
  void Assign(const tcp& protocol, int fd, error_code& ec);
  // SetBound sets what an asynchronous write may leave queued and still
  // complete at once.
  void SetBound(size_t bytes);
  // SetOnWaiting sets what is called, on the executor, each time a write
  // leaves bytes waiting in a queue that was empty: the owner's cue to
  // watch the stall clock, whoever wrote (a message, a control frame, the
  // answer to a close).
  void SetOnWaiting(std::function<void()> f) { s_->onWaiting = std::move(f); }

  // Stalled tells whether bytes have waited without progress for the
  // write time-out (SendQueue::Stalled); false while nothing waits.
  bool Stalled(Clock::time_point now);
  // Idle: nothing waits to be sent.
  bool Idle() const;

  executor_type get_executor() { return s_->sock.get_executor(); }
  tcp::socket& next_layer() { return s_->sock; }
  const tcp::socket& next_layer() const { return s_->sock; }

  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers, error_code& ec) {
    return s_->sock.read_some(buffers, ec);
  }
  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers) {
    return s_->sock.read_some(buffers);
  }
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return s_->sock.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class ConstBuffers>
  size_t write_some(const ConstBuffers& buffers, error_code& ec) {
    return writeAll(pieces(buffers), ec);
  }
  template <class ConstBuffers>
  size_t write_some(const ConstBuffers& buffers) {
    error_code ec;
    const size_t n = write_some(buffers, ec);
    if (ec) boost::throw_exception(boost::system::system_error(ec));
    return n;
  }
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code, size_t)>(
        [this](auto handler, std::vector<OutPiece> p) { write(std::move(p), Handler(std::move(handler))); }, token,
        pieces(buffers));
  }

  // async_drain completes once nothing waits to be sent (with the count 0),
  // or with the socket's error.
  template <class Token>
  auto async_drain(Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code, size_t)>(
        [this](auto handler) { drain(Handler(std::move(handler))); }, token);
  }
  // Drain waits, blocking, until nothing waits to be sent, or fails as a
  // synchronous write does.
  void Drain(error_code& ec) { (void)writeAll({}, ec); }

  // ArmTeardown closes the socket once the teardown time-out has passed,
  // unless DisarmTeardown comes first; the asynchronous teardown brackets
  // its wait for the client's end with them.
  void ArmTeardown();
  void DisarmTeardown();

 private:
  using Handler = boost::asio::any_completion_handler<void(error_code, size_t)>;
  // State outlives the layer for as long as a wait on its socket is under
  // way: the wait's handler holds it, so that it never writes through a
  // socket closed (and its descriptor perhaps reused) meanwhile.
  struct State {
    State(const executor_type& ex, std::chrono::milliseconds w, std::chrono::milliseconds t)
        : sock(ex), writeTimeout(w), teardownTimeout(t), teardownTimer(ex) {}
    tcp::socket sock;
    std::unique_ptr<SendQueue> queue;
    const std::chrono::milliseconds writeTimeout;
    const std::chrono::milliseconds teardownTimeout;
    boost::asio::steady_timer teardownTimer;
    size_t bound = kDefaultBound;
    bool pumping = false;  // the background flush waits for writability
    error_code failed;     // the socket's first error; every later write gets it
    std::function<void()> onWaiting;
  };

  template <class ConstBuffers>
  static std::vector<OutPiece> pieces(const ConstBuffers& buffers) {
    std::vector<OutPiece> out;
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::const_buffer b(*it);
      if (b.size() > 0) out.push_back(OutPiece::Copy({static_cast<const char*>(b.data()), b.size()}));
    }
    return out;
  }

  void write(std::vector<OutPiece> pieces, Handler h);
  void drain(Handler h);
  size_t writeAll(std::vector<OutPiece> pieces, error_code& ec);
  // await flushes on every writability until at most `under` bytes wait,
  // then completes h (when there is one) with n.
  static void await(std::shared_ptr<State> s, size_t under, Handler h, size_t n);
  static void pump(const std::shared_ptr<State>& s);
  static void complete(State& s, Handler h, error_code ec, size_t n);
  static error_code fail(State& s);

  std::shared_ptr<State> s_;
};

// The websocket stream's teardown of its layer, found by argument-dependent
// lookup: what is queued goes out first, then the TCP socket is torn down
// as Beast does it.
void teardown(boost::beast::role_type role, QueuedSocket& socket, boost::system::error_code& ec);

template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, QueuedSocket& socket, TeardownHandler&& handler) {
  boost::asio::async_compose<TeardownHandler, void(boost::system::error_code)>(
      [&socket, role, step = 0](auto& self, boost::system::error_code ec = {}, size_t = 0) mutable {
        switch (step++) {
          case 0:
            return socket.async_drain(std::move(self));
          case 1:
            if (ec) return self.complete(ec);
            socket.ArmTeardown();
            {
              using boost::beast::websocket::async_teardown;
              return async_teardown(role, socket.next_layer(), std::move(self));
            }
          default:
            socket.DisarmTeardown();
            return self.complete(ec);
        }
      },
      handler, socket);
}

}  // namespace platform::http::internal
