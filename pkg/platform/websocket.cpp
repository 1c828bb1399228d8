#include "pkg/platform/websocket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <optional>
#include <thread>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "pkg/core/log.h"
#include "pkg/core/mutex.h"
#include "pkg/platform/internal/queued_socket.h"

namespace platform::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// How long a close handshake may wait for the peer's answer, and, once
// the answer to a close the peer began is out, for the peer to close its
// end of the connection.
constexpr auto kCloseTimeout = std::chrono::seconds(2);
// What one read of the client's messages asks for at most.
constexpr size_t kPeerReadPiece = 64 * 1024;
// How long Stop waits for the sessions' close handshakes before it drops
// what is left, and then for the dropped ones to wind down.
constexpr auto kStopWait = kCloseTimeout + std::chrono::seconds(1);
constexpr auto kDropWait = std::chrono::seconds(5);

class Session;

}  // namespace

struct WebSocketHost::Impl {
  explicit Impl(Options o) : opts(o), work(asio::make_work_guard(ioc)) {}

  const Options opts;
  asio::io_context ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;

  mutable core::Mutex mu;
  core::CondVar changed;
  bool stopped GUARDED_BY(mu) = false;
  uint64_t nextId GUARDED_BY(mu) = 0;
  // Those not yet over.
  std::map<uint64_t, std::weak_ptr<Session>> sessions GUARDED_BY(mu);
  // What the sessions hold of incoming messages still arriving.
  std::atomic<size_t> unfinished{0};

  // Admit registers a session; false once the host stopped.
  bool Admit(uint64_t& id, const std::shared_ptr<Session>& s) {
    core::MutexLock lock(mu);
    if (stopped) return false;
    id = ++nextId;
    sessions.emplace(id, s);
    return true;
  }

  void Over(uint64_t id) {
    core::MutexLock lock(mu);
    sessions.erase(id);
    changed.NotifyAll();
  }
};

struct WebSocket::Impl {
  explicit Impl(std::shared_ptr<WebSocketHost::Impl> h)
      : host(std::move(h)), ws(asio::make_strand(host->ioc), host->opts.writeTimeout, kCloseTimeout) {}

  std::shared_ptr<WebSocketHost::Impl> host;
  // Its outbound bytes go through the layer's send queue.
  websocket::stream<internal::QueuedSocket> ws;
  size_t readLimit = 0;  // of one incoming message
  // The connection's place under the HTTP server's bound; let go of once
  // the socket is closed.
  std::shared_ptr<void> place;
};

namespace {

// Session is one relayed websocket. Every member is touched only on its
// strand (the websocket's executor), except through the host's post.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::unique_ptr<WebSocket::Impl> ws, WebSocket::RelayHooks hooks)
      : ws_(std::move(ws)),
        host_(ws_->host),
        local_(ws_->ws.get_executor()),
        stop_(ws_->ws.get_executor()),
        endAfter_(ws_->ws.get_executor()),
        writeTimer_(ws_->ws.get_executor()),
        hooks_(std::move(hooks)),
        piece_(kPeerReadPiece),
        out_(hooks_.readSize) {}

  ~Session() { release(); }

  // Start takes both descriptors over and starts the traffic, on the strand.
  void Start(core::UniqueFd fd, core::UniqueFd stopFd) {
    if (!host_->Admit(id_, shared_from_this())) {
      release();
      return;
    }
    asio::post(ws_->ws.get_executor(),
               [self = shared_from_this(), fd = std::move(fd), stopFd = std::move(stopFd)]() mutable {
                 self->begin(std::move(fd), std::move(stopFd));
               });
  }

  // Post runs f on the session's strand.
  template <class F>
  void Post(F f) {
    asio::post(ws_->ws.get_executor(), [self = shared_from_this(), f = std::move(f)] { f(*self); });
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
    endAfter_.cancel(ignored);
    if (!writing_) writeNext();
  }

  // finish ends every operation; their handlers then run with errors and
  // find done_ set.
  void finish() {
    if (done_) return;
    done_ = true;
    release();
  }

 private:
  void begin(core::UniqueFd fd, core::UniqueFd stopFd) {
    ws_->ws.next_layer().SetOnWaiting([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->watchWrite();
    });
    // Called from within a read, before the stream answers the close; it
    // touches only the session's own state.
    ws_->ws.control_callback([weak = weak_from_this()](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::close) return;
      if (auto self = weak.lock()) self->clientClosed();
    });
    error_code ec;
    local_.assign(fd.get(), ec);
    if (ec) {
      core::Logf("websocket: relay: {}", ec.message());
      return finish();
    }
    (void)fd.release();
    if (stopFd) {
      stop_.assign(stopFd.get(), ec);
      if (ec) {
        core::Logf("websocket: relay: {}", ec.message());
        return finish();
      }
      (void)stopFd.release();
      stop_.async_wait(asio::posix::descriptor_base::wait_read, [self = shared_from_this()](error_code waited) {
        if (!waited) self->closeWith(websocket::close_code::going_away, "");
      });
    }
    if (hooks_.endAfter) {
      endAfter_.assign(hooks_.endAfter.get(), ec);
      if (!ec) (void)hooks_.endAfter.release();
    }
    readPeer();
    readLocal();
  }

  void readPeer() {
    if (done_) return;
    readingPeer_ = true;
    // A message is read in pieces and its limit kept here, not by Beast:
    // Beast's own refusal of a message too long closes the socket while the
    // rest of it is still arriving, which resets the connection under the
    // close frame. The close started here reads and drops the rest until
    // the client's own close frame, so the client hears why.
    ws_->ws.async_read_some(asio::buffer(piece_), [self = shared_from_this()](error_code ec, size_t n) {
      self->readingPeer_ = false;
      // A read that completed just before the session ended still finds
      // it over: the hooks' state may be gone.
      if (ec || self->done_) return self->finish();
      self->gotPiece(std::string_view(self->piece_.data(), n));
    });
  }

  // gotPiece takes one piece of the message being read: a message whole in
  // one piece goes to the hook as it is; the pieces of a longer one are
  // kept until its end, within the read limit and the host's budget.
  void gotPiece(std::string_view piece) {
    const bool whole = ws_->ws.is_message_done();
    if (msg_.size() + piece.size() > ws_->readLimit) {
      dropMessage();
      return closeWith(websocket::close_code::too_big, "");
    }
    if (whole && msg_.empty()) return deliver(piece);
    if (!keep(piece)) {
      dropMessage();
      return closeWith(websocket::close_code::try_again_later, "too many unfinished messages");
    }
    if (whole)
      deliver(std::string_view(msg_.data(), msg_.size()));
    else
      readPeer();
  }

  // deliver hands a whole message to the hook, writes what it gives to the
  // descriptor, then reads the next message.
  void deliver(std::string_view message) {
    std::string bytes = hooks_.onMessage(message);
    dropMessage();
    if (bytes.empty()) return readPeer();
    input_ = std::move(bytes);
    asio::async_write(local_, asio::buffer(input_),
                      [self = shared_from_this()](error_code, size_t) { self->readPeer(); });
  }

  // keep appends a piece of an unfinished message; false when the room it
  // needs would pass the host's budget. Room grows by doubling while the
  // budget allows it, else by what the piece needs.
  bool keep(std::string_view piece) {
    const size_t need = msg_.size() + piece.size();
    if (need > msg_.capacity()) {
      size_t room = std::clamp(msg_.capacity() * 2, need, std::max(need, ws_->readLimit));
      if (!holdFor(room)) {
        room = need;
        if (!holdFor(room)) return false;
      }
      msg_.reserve(room);  // exactly: what is counted is what is held
    }
    msg_.insert(msg_.end(), piece.begin(), piece.end());
    return true;
  }

  // holdFor counts `bytes` as what this session holds of its unfinished
  // message in the host's total; false, with nothing changed, when that
  // would pass the budget.
  bool holdFor(size_t bytes) {
    auto& total = host_->unfinished;
    if (bytes <= held_) {
      total.fetch_sub(held_ - bytes);
    } else {
      const size_t more = bytes - held_;
      if (total.fetch_add(more) + more > host_->opts.unfinishedBytes) {
        total.fetch_sub(more);
        return false;
      }
    }
    held_ = bytes;
    return true;
  }

  void dropMessage() {
    std::vector<char>().swap(msg_);
    (void)holdFor(0);
  }

  // clientClosed: the client's close arrived, which ends the session at
  // once, whatever the client then does with its socket: nothing more is
  // read from the descriptor or written to it, and the owner is told. The
  // stream answers the close and tears the socket down on its own, within
  // the write time-out while output still waits and the close's time-out
  // after it; the read under way then ends and the socket is let go.
  void clientClosed() {
    if (done_) return;
    closing_ = true;
    letGo();
  }

  // readLocal reads the descriptor's next output once the last message is
  // handed over: a write completes only while the layer's queue holds at
  // most maxQueued bytes, so a client that reads slowly slows the output
  // down instead of filling our memory.
  void readLocal() {
    if (done_ || closing_ || readingLocal_ || writing_ || !queue_.empty()) return;
    readingLocal_ = true;
    local_.async_read_some(asio::buffer(out_), [self = shared_from_this()](error_code ec, size_t n) {
      self->readingLocal_ = false;
      if (self->done_ || self->closing_) return;
      if (ec) return self->outputEnded();
      std::string text = self->hooks_.onOutput(std::string_view(self->out_.data(), n));
      if (!text.empty()) self->send(std::move(text));
      self->readLocal();
    });
  }

  // outputEnded waits for endAfter, when there is one, then sends the last
  // messages and closes.
  void outputEnded() {
    if (!endAfter_.is_open()) return end();
    endAfter_.async_wait(asio::posix::descriptor_base::wait_read, [self = shared_from_this()](error_code ec) {
      if (self->done_ || self->closing_) return;
      if (ec) return self->finish();
      self->end();
    });
  }

  void end() {
    for (auto& m : hooks_.onEnd()) send(std::move(m));
    closeWith(websocket::close_code::normal, hooks_.endReason);
  }

  void send(std::string text) {
    queue_.push_back(std::move(text));
    if (!writing_) writeNext();
  }

  void writeNext() {
    if (done_) return;
    if (queue_.empty()) {
      if (closeCode_) startClose();
      return;
    }
    writing_ = true;
    ws_->ws.async_write(asio::buffer(queue_.front()), [self = shared_from_this()](error_code ec, size_t) {
      self->writing_ = false;
      if (self->done_) return self->finish();
      // A write fails too when the read side is closing the websocket (a
      // message over the limit): the read then sends the close frame and
      // drains what the client still sends before it completes. Closing the
      // socket here would reset the connection under that close frame, so
      // the pending read ends the session; without one, the write does.
      if (ec) {
        if (self->readingPeer_) return;
        return self->finish();
      }
      self->queue_.pop_front();
      self->readLocal();
      self->writeNext();
    });
  }

  void startClose() {
    writing_ = true;
    ws_->ws.async_close(websocket::close_reason(*closeCode_, closeReason_),
                        [self = shared_from_this()](error_code) { self->finish(); });
  }

  // watchWrite keeps the no-progress clock of the layer's send queue
  // running while bytes wait there (whoever wrote them: a message, the
  // close, Beast's answer to the client's close): every few ticks it asks
  // the queue whether the client took nothing for the host's writeTimeout,
  // and drops the connection then.
  void watchWrite() {
    if (timerArmed_ || done_) return;
    timerArmed_ = true;
    const auto timeout = host_->opts.writeTimeout;
    writeTimer_.expires_after(std::min<Clock::duration>(timeout / 4, std::chrono::seconds(1)));
    writeTimer_.async_wait([self = shared_from_this()](error_code ec) {
      self->timerArmed_ = false;
      if (ec || self->done_) return;
      auto& layer = self->ws_->ws.next_layer();
      if (layer.Stalled(Clock::now())) return self->finish();
      if (!layer.Idle()) self->watchWrite();
    });
  }

  // release closes the socket and every descriptor and tells the owner,
  // once.
  void release() {
    if (released_) return;
    released_ = true;
    error_code ignored;
    beast::get_lowest_layer(ws_->ws).close(ignored);
    ws_->place.reset();
    dropMessage();
    writeTimer_.cancel();
    letGo();
    if (id_ != 0) host_->Over(id_);
  }

  // letGo closes the descriptor and its watches and tells the owner that
  // the session is over, once.
  void letGo() {
    if (over_) return;
    over_ = true;
    error_code ignored;
    local_.close(ignored);
    stop_.close(ignored);
    endAfter_.close(ignored);
    if (hooks_.onClosed) {
      try {
        hooks_.onClosed();
      } catch (const std::exception& e) {
        core::Logf("websocket: relay ended: {}", e.what());
      }
    }
  }

  std::unique_ptr<WebSocket::Impl> ws_;
  std::shared_ptr<WebSocketHost::Impl> host_;
  uint64_t id_ = 0;
  asio::posix::stream_descriptor local_;
  asio::posix::stream_descriptor stop_;
  asio::posix::stream_descriptor endAfter_;
  asio::steady_timer writeTimer_;
  WebSocket::RelayHooks hooks_;
  std::vector<char> piece_;        // one read of the client's messages
  std::vector<char> msg_;          // the message still arriving, when longer than a piece
  size_t held_ = 0;                // counted in the host's unfinished bytes
  std::string input_;              // being written to the descriptor
  std::vector<char> out_;          // one read of the descriptor
  std::deque<std::string> queue_;  // messages not yet handed to the stream, the first being written
  bool readingLocal_ = false;
  bool writing_ = false;      // a write or the close is under way
  bool readingPeer_ = false;  // a websocket read is under way
  bool closing_ = false;
  std::optional<websocket::close_code> closeCode_;
  std::string closeReason_;
  bool timerArmed_ = false;  // the no-progress clock's timer waits
  bool done_ = false;
  bool over_ = false;  // the descriptor is let go and the owner told
  bool released_ = false;
};

}  // namespace

WebSocketHost::WebSocketHost(Options opts) : impl_(std::make_shared<Impl>(opts)) {
  const size_t n = std::max<size_t>(opts.threads, 1);
  for (size_t i = 0; i < n; i++) {
    impl_->threads.emplace_back([impl = impl_.get()] {
      for (;;) {
        try {
          impl->ioc.run();
          return;
        } catch (const std::exception& e) {
          core::Logf("websocket: {}", e.what());
        }
      }
    });
  }
}

WebSocketHost::~WebSocketHost() { Stop(); }

size_t WebSocketHost::UnfinishedBytes() const { return impl_->unfinished.load(); }

size_t WebSocketHost::Sessions() const {
  core::MutexLock lock(impl_->mu);
  return impl_->sessions.size();
}

void WebSocketHost::Stop() {
  auto& h = *impl_;
  auto each = [&h](auto f) {
    std::vector<std::shared_ptr<Session>> live;
    {
      core::MutexLock lock(h.mu);
      for (auto& [id, s] : h.sessions) {
        if (auto p = s.lock()) live.push_back(std::move(p));
      }
    }
    for (auto& s : live) s->Post(f);
  };
  auto waitEmpty = [&h](Clock::duration d) {
    const auto deadline = Clock::now() + d;
    core::UniqueLock lock(h.mu);
    while (!h.sessions.empty()) {
      if (!h.changed.WaitUntil(lock, deadline)) return h.sessions.empty();
    }
    return true;
  };
  {
    core::MutexLock lock(h.mu);
    if (h.stopped) return;
    h.stopped = true;
  }
  each([](Session& s) { s.closeWith(websocket::close_code::going_away, ""); });
  if (!waitEmpty(kStopWait)) {
    each([](Session& s) { s.finish(); });
    waitEmpty(kDropWait);
  }
  h.work.reset();
  // Whatever still runs is cut short; its handlers go with the loop.
  if (!waitEmpty(std::chrono::milliseconds(0))) h.ioc.stop();
  for (auto& t : h.threads) t.join();
  h.threads.clear();
}

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebSocket::~WebSocket() {
  if (!impl_) return;
  error_code ec;
  beast::get_lowest_layer(impl_->ws).close(ec);
}

core::Result<std::unique_ptr<WebSocket>> WebSocket::Accept(WebSocketHost& host, ResponseWriter& w, Request& r,
                                                           size_t readLimit) {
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
  auto impl = std::make_unique<Impl>(host.impl_);
  impl->place = std::move(conn.place);
  error_code ec;
  impl->ws.next_layer().Assign(addr.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), conn.fd.get(), ec);
  if (ec) return core::Failf("websocket: {}", ec.message());
  (void)conn.fd.release();  // the socket owns it now

  // The handshake's answer is short and the socket's send queue empty: it
  // is written at once, on the handler's thread, before any session runs.
  auto& ws = impl->ws;
  try {
    // The session keeps the limit itself (see Session::readPeer).
    impl->readLimit = readLimit;
    ws.read_message_max(0);
    ws.set_option(
        websocket::stream_base::decorator([](websocket::response_type& res) { res.erase(bhttp::field::server); }));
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

void WebSocket::Relay(std::unique_ptr<WebSocket> ws, const core::Context& stop, core::UniqueFd fd, RelayHooks hooks) {
  // The context keeps its descriptor: the session watches a copy of it.
  core::UniqueFd stopFd(stop.DoneFd() >= 0 ? ::fcntl(stop.DoneFd(), F_DUPFD_CLOEXEC, 0) : -1);
  const bool stopWatchable = stop.DoneFd() < 0 || stopFd;
  if (!stopWatchable) core::Logf("websocket: relay: {}", std::strerror(errno));
  ws->impl_->ws.next_layer().SetBound(hooks.maxQueued);
  auto session = std::make_shared<Session>(std::move(ws->impl_), std::move(hooks));
  if (!stopWatchable) return session->finish();
  session->Start(std::move(fd), std::move(stopFd));
}

}  // namespace platform::http
