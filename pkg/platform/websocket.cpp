#include "pkg/platform/websocket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <exception>
#include <optional>

#include "pkg/core/log.h"

namespace platform::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// How long a close handshake may wait for the peer's answer.
constexpr auto kCloseTimeout = std::chrono::seconds(2);

}  // namespace

struct WebSocket::Impl {
  asio::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};
};

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebSocket::~WebSocket() {
  error_code ec;
  beast::get_lowest_layer(impl_->ws).close(ec);
}

core::Result<std::unique_ptr<WebSocket>> WebSocket::Accept(ResponseWriter& w, Request& r, size_t readLimit) {
  bhttp::request<bhttp::empty_body> req;
  try {
    req.method_string(r.method);
    req.target(r.target);
    req.version(11);
    for (const auto& [name, value] : r.header.All()) req.insert(name, value);
  } catch (const std::exception& e) {
    WriteTextError(w, 400, "websocket: not a websocket handshake");
    return core::Failf("websocket: {}", e.what());
  }
  if (!websocket::is_upgrade(req)) {
    WriteTextError(w, 400, "websocket: not a websocket handshake");
    return core::Failf("websocket: not a websocket handshake");
  }
  HijackedConn conn = TRY(w.Hijack());
  if (!conn.buffered.empty()) return core::Failf("websocket: the client sent data before the handshake's answer");

  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(conn.fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return core::Failf("websocket: getsockname: {}", std::strerror(errno));
  }
  auto impl = std::make_unique<Impl>();
  error_code ec;
  auto& sock = beast::get_lowest_layer(impl->ws);
  sock.assign(addr.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), conn.fd.get(), ec);
  if (ec) return core::Failf("websocket: {}", ec.message());
  (void)conn.fd.release();  // the socket owns it now

  auto& ws = impl->ws;
  try {
    ws.read_message_max(readLimit);
    ws.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
      res.erase(bhttp::field::server);
    }));
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = kCloseTimeout;
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws.set_option(timeouts);
    ws.text(true);
    ws.accept(req, ec);
  } catch (const std::exception& e) {
    return core::Failf("websocket: handshake: {}", e.what());
  }
  if (ec) return core::Failf("websocket: handshake: {}", ec.message());
  return std::unique_ptr<WebSocket>(new WebSocket(std::move(impl)));
}

core::Result<void> WebSocket::SendText(std::string_view text) {
  error_code ec;
  try {
    impl_->ws.write(asio::buffer(text.data(), text.size()), ec);
  } catch (const std::exception& e) {
    return core::Failf("websocket: {}", e.what());
  }
  if (ec) return core::Failf("websocket: {}", ec.message());
  return {};
}

namespace {

// Relay's state; every member is touched only by the handlers of its one
// io_context, which run on the thread that runs it.
class Relayer {
 public:
  Relayer(asio::io_context& ioc, websocket::stream<tcp::socket>& ws, const WebSocket::RelayHooks& hooks)
      : ws_(ws), local_(ioc), stop_(ioc), hooks_(hooks), out_(hooks.readSize) {}

  // Start takes both descriptors over (closing them on failure) and
  // starts the traffic; false when the loop cannot watch them.
  bool Start(core::UniqueFd fd, core::UniqueFd stopFd) {
    error_code ec;
    local_.assign(fd.get(), ec);
    if (ec) {
      core::Logf("websocket: relay: {}", ec.message());
      return false;
    }
    (void)fd.release();
    if (stopFd) {
      stop_.assign(stopFd.get(), ec);
      if (ec) {
        core::Logf("websocket: relay: {}", ec.message());
        return false;
      }
      (void)stopFd.release();
    }
    if (stop_.is_open()) {
      stop_.async_wait(asio::posix::descriptor_base::wait_read, [this](error_code waited) {
        if (!waited) closeWith(websocket::close_code::going_away, "");
      });
    }
    readPeer();
    readLocal();
    return true;
  }

 private:
  void readPeer() {
    if (done_) return;
    ws_.async_read(in_, [this](error_code ec, size_t) {
      if (ec) return finish();
      std::string bytes = hooks_.onMessage(beast::buffers_to_string(in_.data()));
      in_.consume(in_.size());
      if (bytes.empty()) return readPeer();
      input_ = std::move(bytes);
      asio::async_write(local_, asio::buffer(input_), [this](error_code, size_t) { readPeer(); });
    });
  }

  void readLocal() {
    if (done_ || closing_) return;
    local_.async_read_some(asio::buffer(out_), [this](error_code ec, size_t n) {
      if (done_ || closing_) return;
      if (ec) {
        for (auto& m : hooks_.onEnd()) send(std::move(m), false);
        return closeWith(websocket::close_code::normal, hooks_.endReason);
      }
      std::string text = hooks_.onOutput(std::string_view(out_.data(), n));
      if (text.empty()) return readLocal();
      send(std::move(text), true);
    });
  }

  // send queues one text message; resume: read the descriptor again once
  // it is out.
  void send(std::string text, bool resume) {
    queue_.push_back({std::move(text), resume});
    if (!writing_) writeNext();
  }

  void writeNext() {
    if (done_) return;
    if (queue_.empty()) {
      if (closeCode_) startClose();
      return;
    }
    writing_ = true;
    ws_.async_write(asio::buffer(queue_.front().text), [this](error_code ec, size_t) {
      writing_ = false;
      if (ec) return finish();
      bool resume = queue_.front().resume;
      queue_.pop_front();
      if (resume) readLocal();
      writeNext();
    });
  }

  // closeWith closes once what is queued is out; the first close wins.
  void closeWith(websocket::close_code code, std::string reason) {
    if (done_ || closing_) return;
    closing_ = true;
    closeCode_ = code;
    closeReason_ = std::move(reason);
    error_code ignored;
    local_.cancel(ignored);
    stop_.cancel(ignored);
    if (!writing_) writeNext();
  }

  void startClose() {
    writing_ = true;
    ws_.async_close(websocket::close_reason(*closeCode_, closeReason_), [this](error_code) { finish(); });
  }

  // finish ends every operation; their handlers then run with errors and
  // find done_ set.
  void finish() {
    if (done_) return;
    done_ = true;
    error_code ignored;
    beast::get_lowest_layer(ws_).close(ignored);
    local_.close(ignored);
    stop_.close(ignored);
  }

  struct Outgoing {
    std::string text;
    bool resume;
  };

  websocket::stream<tcp::socket>& ws_;
  asio::posix::stream_descriptor local_;
  asio::posix::stream_descriptor stop_;
  const WebSocket::RelayHooks& hooks_;
  beast::flat_buffer in_;
  std::string input_;       // being written to the descriptor
  std::vector<char> out_;   // one read of the descriptor
  std::deque<Outgoing> queue_;
  bool writing_ = false;    // a write or the close is under way
  bool closing_ = false;
  std::optional<websocket::close_code> closeCode_;
  std::string closeReason_;
  bool done_ = false;
};

}  // namespace

void WebSocket::Relay(const core::Context& stop, core::UniqueFd fd, const RelayHooks& hooks) {
  // The context keeps its descriptor: the loop watches a copy of it.
  core::UniqueFd stopFd(stop.DoneFd() >= 0 ? ::fcntl(stop.DoneFd(), F_DUPFD_CLOEXEC, 0) : -1);
  if (stop.DoneFd() >= 0 && !stopFd) {
    core::Logf("websocket: relay: {}", std::strerror(errno));
    return;
  }
  try {
    Relayer relay(impl_->ioc, impl_->ws, hooks);
    if (relay.Start(std::move(fd), std::move(stopFd))) impl_->ioc.run();
  } catch (const std::exception& e) {
    core::Logf("websocket: relay ended: {}", e.what());
  }
}

}  // namespace platform::http
