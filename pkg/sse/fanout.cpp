#include "pkg/sse/fanout.h"

#include <linux/sockios.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "pkg/core/log.h"
#include "pkg/sse/bus.h"
#include "pkg/sse/stream.h"

namespace sse {
namespace {

using Clock = std::chrono::steady_clock;

// What an epoll event is about: the top two bits of its data name the
// kind, the rest the stream (or, for a shutdown, its descriptor).
constexpr uint64_t kKindShift = 62;
enum Kind : uint64_t { kControl = 0, kQueue = 1, kSocket = 2, kShutdown = 3 };
constexpr uint64_t kIdMask = (uint64_t{1} << kKindShift) - 1;

uint64_t tag(Kind kind, uint64_t id) { return (uint64_t{kind} << kKindShift) | id; }

// A queue is drained again at once after a write that went out whole, a
// few times, so that frames arriving during the write need no epoll round,
// without one busy stream starving the rest.
constexpr int kDrainsPerWake = 4;

constexpr std::string_view kFinalChunk = "0\r\n\r\n";

// The most pieces one sendmsg is given.
constexpr size_t kPiecesPerWrite = 64;

using Bytes = std::shared_ptr<const std::string>;

const Bytes& crlf() {
  static const Bytes bytes = std::make_shared<const std::string>("\r\n");
  return bytes;
}

// Outbox is what a stream has yet to send, as a list of shared buffers:
// the bytes of a replay or a frame that other streams send too are held,
// never copied. Counts apart the bytes of live frames.
class Outbox {
 public:
  bool Empty() const { return pieces_.empty(); }
  size_t Live() const { return live_; }

  void Push(Bytes bytes, bool live) {
    if (bytes->empty()) return;
    if (live) live_ += bytes->size();
    pieces_.push_back({std::move(bytes), live});
  }
  void PushOwned(std::string bytes, bool live = false) {
    if (!bytes.empty()) Push(std::make_shared<const std::string>(std::move(bytes)), live);
  }

  // Gather lays the first pieces out for one write.
  size_t Gather(iovec* iov, size_t max) const {
    size_t n = 0;
    for (size_t i = 0; i < pieces_.size() && n < max; ++i, ++n) {
      const std::string& b = *pieces_[i].bytes;
      const size_t skip = i == 0 ? from_ : 0;
      iov[n] = {const_cast<char*>(b.data()) + skip, b.size() - skip};
    }
    return n;
  }

  // Consume drops the first n bytes, which the socket took.
  void Consume(size_t n) {
    while (n > 0 && !pieces_.empty()) {
      Piece& p = pieces_.front();
      const size_t left = p.bytes->size() - from_;
      const size_t taken = std::min(n, left);
      if (p.live) live_ -= taken;
      n -= taken;
      from_ += taken;
      if (from_ == p.bytes->size()) {
        pieces_.pop_front();
        from_ = 0;
      }
    }
  }

  void Clear() {
    pieces_.clear();
    from_ = 0;
    live_ = 0;
  }

 private:
  struct Piece {
    Bytes bytes;
    bool live;
  };
  std::deque<Piece> pieces_;
  size_t from_ = 0;  // of the first piece, already sent
  size_t live_ = 0;  // unsent bytes of live frames
};

// The bytes a socket holds that its peer has not acknowledged, or nullopt
// when the system cannot tell.
std::optional<size_t> sendQueue(int fd) {
  int n = 0;
  if (::ioctl(fd, SIOCOUTQ, &n) < 0 || n < 0) return std::nullopt;
  return static_cast<size_t>(n);
}

}  // namespace

// The fan-out thread's own state; nothing here is shared.
class Fanout::Loop {
 public:
  explicit Loop(Fanout& owner) : owner_(owner), ep_(owner.epfd_.get()) {}

  // Runs until quit; every stream is ended on the way out.
  void Run() {
    epoll_event events[256];
    for (;;) {
      int n = ::epoll_wait(ep_, events, 256, timeoutMs());
      if (n < 0) {
        if (errno == EINTR) continue;
        core::Logf("[sse] fan-out epoll_wait failed: {}", std::strerror(errno));
        endAll(/*orderly=*/false);
        return;
      }
      for (int i = 0; i < n; ++i) {
        const uint64_t data = events[i].data.u64;
        const uint64_t id = data & kIdMask;
        switch (static_cast<Kind>(data >> kKindShift)) {
          case kControl:
            if (!takeIncoming()) {
              endAll(/*orderly=*/false);
              return;
            }
            break;
          case kQueue:
            if (Stream* s = find(id)) pump(*s);
            break;
          case kSocket:
            if (Stream* s = find(id)) onSocket(*s, events[i].events);
            break;
          case kShutdown:
            onShutdown(static_cast<int>(id));
            break;
        }
      }
      expireDeadlines();
      encoded_.clear();
    }
  }

 private:
  struct Stream {
    uint64_t id = 0;
    core::UniqueFd sock;
    bool chunked = false;
    std::shared_ptr<Subscriber> sub;
    int doneFd = -1;            // the shutdown context's, or -1 when it cannot end
    Outbox out;                 // what the socket has not taken yet
    bool ending = false;        // the queue is closed: end once out is sent
    Clock::time_point endBy;    // while ending
    Clock::time_point stallBy;  // while out holds bytes: when the socket must have made progress
    size_t sendQueue = 0;       // the socket's send queue when last looked at
  };

  // One shutdown context shared by the streams of one server.
  struct ShutdownWatch {
    core::Context ctx;  // keeps the descriptor alive
    size_t streams = 0;
  };

  // A frame's bytes on the stream, encoded once a round for every stream
  // that sends it; the frame is held so that its address cannot be reused
  // for another frame meanwhile.
  struct Encoded {
    FramePtr frame;
    Bytes bytes;
  };

  Stream* find(uint64_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : &it->second;
  }

  // deadline is when the stream is let go unless its socket makes progress
  // on what it holds: the ending grace, or the stall time-out of a reader
  // that stopped reading.
  static std::optional<Clock::time_point> deadline(const Stream& s) {
    if (s.ending) return s.endBy;
    if (!s.out.Empty()) return s.stallBy;
    return std::nullopt;
  }

  int timeoutMs() const {
    auto soonest = Clock::time_point::max();
    for (const auto& [id, s] : streams_)
      if (auto d = deadline(s)) soonest = std::min(soonest, *d);
    if (soonest == Clock::time_point::max()) return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(soonest - Clock::now()).count();
    return static_cast<int>(std::clamp<int64_t>(left, 0, 60'000));
  }

  // Moves adopted streams in; false on quit.
  bool takeIncoming() {
    uint64_t count;
    [[maybe_unused]] ssize_t r = ::read(owner_.wakeFd_.get(), &count, sizeof count);
    std::vector<Incoming> in;
    bool quit;
    {
      core::MutexLock lock(owner_.inMu_);
      in.swap(owner_.incoming_);
      quit = owner_.quit_;
    }
    // The bus is told without inMu_: its lock is its own, and a broadcast
    // under it must never wait for an adoption.
    if (quit) {
      for (Incoming& i : in) owner_.bus_.Unsubscribe(*i.subscriber);
      owner_.held_.fetch_sub(in.size(), std::memory_order_relaxed);
      return false;
    }
    for (Incoming& i : in) add(std::move(i));
    return true;
  }

  void add(Incoming in) {
    const uint64_t id = ++lastId_;
    Stream& s = streams_[id];
    s.id = id;
    s.sock = std::move(in.conn.fd);
    s.chunked = in.conn.chunked;
    s.sub = std::move(in.subscriber);
    // What the server had not sent yet of the header and hello, then the
    // replay, go before any frame of the queue.
    s.out.PushOwned(std::move(in.conn.unsent));
    if (!in.replay.empty()) {
      size_t size = 0;
      for (const auto& f : in.replay) size += f->Bytes().size();
      if (s.chunked) s.out.PushOwned(fmt::format("{:x}\r\n", size));
      for (auto& f : in.replay) s.out.Push(Bytes(f, &f->Bytes()), /*live=*/false);
      if (s.chunked) s.out.Push(crlf(), false);
    }
    s.stallBy = Clock::now() + owner_.stallTimeout();
    epoll_event qe{};
    qe.events = EPOLLIN | EPOLLET;
    qe.data.u64 = tag(kQueue, id);
    epoll_event se{};
    se.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    se.data.u64 = tag(kSocket, id);
    if (::epoll_ctl(ep_, EPOLL_CTL_ADD, s.sub->WakeFd(), &qe) < 0 ||
        ::epoll_ctl(ep_, EPOLL_CTL_ADD, s.sock.get(), &se) < 0) {
      core::Logf("[sse] fan-out cannot watch a stream: {}", std::strerror(errno));
      end(s, /*orderly=*/false);
      return;
    }
    const int doneFd = in.shutdown.DoneFd();
    if (doneFd >= 0) {
      auto [it, fresh] = shutdowns_.try_emplace(doneFd);
      if (fresh) {
        it->second.ctx = in.shutdown;
        epoll_event de{};
        de.events = EPOLLIN;
        de.data.u64 = tag(kShutdown, static_cast<uint64_t>(doneFd));
        if (::epoll_ctl(ep_, EPOLL_CTL_ADD, doneFd, &de) < 0) {
          core::Logf("[sse] fan-out cannot watch a shutdown: {}", std::strerror(errno));
          shutdowns_.erase(it);
          end(s, /*orderly=*/false);
          return;
        }
      }
      ++it->second.streams;
      s.doneFd = doneFd;
    }
    if (in.shutdown.Done()) {
      end(s, /*orderly=*/true);
      return;
    }
    // Frames may have come while the stream changed hands.
    pump(s);
  }

  void onSocket(Stream& s, uint32_t ev) {
    if (ev & (EPOLLERR | EPOLLHUP | EPOLLRDHUP)) {
      end(s, /*orderly=*/false);
      return;
    }
    if (ev & EPOLLIN) {
      // A client has nothing to say on an event stream: whatever it sends
      // is dropped, and its end of the connection ends the stream. A few
      // reads per wake-up, so that a client that keeps sending cannot hold
      // the thread; what it leaves unread is never wanted anyway.
      char buf[4096];
      for (int reads = 0; reads < 16; ++reads) {
        ssize_t n = ::read(s.sock.get(), buf, sizeof buf);
        if (n > 0) continue;
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
        end(s, /*orderly=*/false);
        return;
      }
    }
    if (ev & EPOLLOUT) pump(s);
  }

  void onShutdown(int doneFd) {
    std::vector<uint64_t> ids;
    for (const auto& [id, s] : streams_)
      if (s.doneFd == doneFd) ids.push_back(id);
    for (uint64_t id : ids)
      if (Stream* s = find(id)) end(*s, /*orderly=*/true);
  }

  // progress moves the stream's deadline on: its socket took some of
  // what it holds, so a reader that keeps taking is never cut.
  void progress(Stream& s) {
    const auto now = Clock::now();
    s.stallBy = now + owner_.stallTimeout();
    if (s.ending) s.endBy = now + owner_.endingGrace();
  }

  // drained tells whether the socket's send queue shrank since it was last
  // looked at: its client read some, whether or not the socket turned
  // writable for it.
  static bool drained(Stream& s) {
    std::optional<size_t> q = sendQueue(s.sock.get());
    if (!q) return false;
    const bool shrank = *q < s.sendQueue;
    s.sendQueue = *q;
    return shrank;
  }

  // flush writes as much of the stream's outbox as the socket takes at
  // once. False when the socket failed (the stream is ended then).
  bool flush(Stream& s) {
    if (s.out.Empty()) return true;
    if (drained(s)) progress(s);
    bool took = false;
    iovec iov[kPiecesPerWrite];
    while (!s.out.Empty()) {
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = s.out.Gather(iov, kPiecesPerWrite);
      ssize_t n = ::sendmsg(s.sock.get(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        s.out.Consume(static_cast<size_t>(n));
        took = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) break;
      end(s, /*orderly=*/false);
      return false;
    }
    if (took) progress(s);
    // What the socket holds now is what later drains are measured from.
    if (!s.out.Empty()) {
      if (std::optional<size_t> q = sendQueue(s.sock.get())) s.sendQueue = *q;
    }
    return true;
  }

  const Bytes& bytesOf(const FramePtr& f) {
    auto [it, fresh] = encoded_.try_emplace(f.get());
    if (fresh) {
      it->second.frame = f;
      it->second.bytes = std::make_shared<const std::string>(EncodeFrame(*f));
    }
    return it->second.bytes;
  }

  // queueWaiting moves the frames in waiting_ into the stream's outbox as
  // they go on its socket: one chunk when chunked, else bare. The frames'
  // bytes are shared with every other stream sending them this round.
  void queueWaiting(Stream& s) {
    if (waiting_.empty()) return;
    if (s.out.Empty()) s.stallBy = Clock::now() + owner_.stallTimeout();
    size_t size = 0;
    for (const FramePtr& f : waiting_) size += bytesOf(f)->size();
    if (s.chunked) s.out.PushOwned(fmt::format("{:x}\r\n", size));
    for (const FramePtr& f : waiting_) s.out.Push(bytesOf(f), /*live=*/true);
    if (s.chunked) s.out.Push(crlf(), false);
    waiting_.clear();
  }

  // overfull resets a stream that holds more live bytes than it may;
  // true when it did (the stream is gone then).
  bool overfull(Stream& s) {
    if (s.out.Live() <= kMaxQueuedBytes) return false;
    reset(s);
    return true;
  }

  // pump moves the stream on: its outbox first, then every frame waiting,
  // and its end once its queue is closed and all is out. While the socket
  // holds unsent bytes the queue is left to fill, but its close is looked
  // for all the same, so that the ending grace runs even for a client that
  // reads nothing.
  void pump(Stream& s) {
    for (int round = 0;; ++round) {
      if (!flush(s)) return;
      if (!s.out.Empty()) {
        if (overfull(s)) return;
        if (!s.ending && s.sub->Closed()) beginEnding(s);
        return;
      }
      if (s.ending) {
        end(s, /*orderly=*/true);
        return;
      }
      if (round == kDrainsPerWake) return;
      waiting_.clear();
      switch (s.sub->TryReceiveAll(waiting_)) {
        case Subscriber::Status::kEmpty:
          return;
        case Subscriber::Status::kClosed:
          beginEnding(s);
          return;
        case Subscriber::Status::kFrame:
          break;
      }
      queueWaiting(s);
    }
  }

  // beginEnding starts the end of a stream whose queue was closed: the
  // frames still waiting in it and the final chunk join the outbox (a
  // bounded tail: the queue holds at most kQueueCapacity frames) and the
  // socket is offered them. A socket that then makes no progress for the
  // grace has the connection dropped with what is left.
  void beginEnding(Stream& s) {
    s.ending = true;
    s.endBy = Clock::now() + owner_.endingGrace();
    waiting_.clear();
    if (s.sub->TryReceiveAll(waiting_) == Subscriber::Status::kFrame) queueWaiting(s);
    if (s.chunked) s.out.PushOwned(std::string(kFinalChunk));
    if (!flush(s)) return;
    if (s.out.Empty()) {
      end(s, /*orderly=*/true);
      return;
    }
    overfull(s);
  }

  // end unsubscribes the stream and closes its socket; an orderly end first
  // offers the socket its unsent bytes and final chunk, without waiting.
  void end(Stream& s, bool orderly) {
    owner_.bus_.Unsubscribe(*s.sub);
    if (orderly && s.sock) {
      if (!s.ending) {
        // Frames broadcast before the end still go, as far as the socket
        // takes them at once.
        waiting_.clear();
        if (s.sub->TryReceiveAll(waiting_) == Subscriber::Status::kFrame) queueWaiting(s);
        if (s.chunked) s.out.PushOwned(std::string(kFinalChunk));
      }
      if (!s.out.Empty()) {
        iovec iov[kPiecesPerWrite];
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = s.out.Gather(iov, kPiecesPerWrite);
        [[maybe_unused]] ssize_t n = ::sendmsg(s.sock.get(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      }
    }
    if (s.sock) ::epoll_ctl(ep_, EPOLL_CTL_DEL, s.sock.get(), nullptr);
    ::epoll_ctl(ep_, EPOLL_CTL_DEL, s.sub->WakeFd(), nullptr);
    if (s.doneFd >= 0) {
      auto it = shutdowns_.find(s.doneFd);
      if (it != shutdowns_.end() && --it->second.streams == 0) {
        ::epoll_ctl(ep_, EPOLL_CTL_DEL, s.doneFd, nullptr);
        shutdowns_.erase(it);
      }
    }
    const uint64_t id = s.id;
    streams_.erase(id);
    owner_.held_.fetch_sub(1, std::memory_order_relaxed);
  }

  // reset ends the stream with a reset rather than a close, so that the
  // kernel lets go of the bytes still in the socket at once instead of
  // holding them for a reader that does not come.
  void reset(Stream& s) {
    linger hard{1, 0};
    ::setsockopt(s.sock.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    end(s, /*orderly=*/false);
  }

  // expireDeadlines lets go of the streams whose clients took nothing of
  // the ending for the grace, or nothing at all for the stall time-out. A
  // socket whose send queue drained meanwhile made progress without
  // turning writable: its deadline moves on, and it is offered more.
  void expireDeadlines() {
    const auto now = Clock::now();
    std::vector<uint64_t> late;
    for (const auto& [id, s] : streams_)
      if (auto d = deadline(s); d && *d <= now) late.push_back(id);
    for (uint64_t id : late) {
      Stream* s = find(id);
      if (s == nullptr) continue;
      if (drained(*s)) {
        progress(*s);
        pump(*s);
        continue;
      }
      reset(*s);
    }
  }

  void endAll(bool orderly) {
    while (!streams_.empty()) end(streams_.begin()->second, orderly);
  }

  Fanout& owner_;
  const int ep_;
  uint64_t lastId_ = 0;
  std::map<uint64_t, Stream> streams_;
  std::unordered_map<int, ShutdownWatch> shutdowns_;
  std::unordered_map<const models::ServerFrame*, Encoded> encoded_;
  // Scratch kept between writes.
  std::vector<FramePtr> waiting_;
};

Fanout::Fanout(Bus& bus) : bus_(bus) {}

Fanout::~Fanout() {
  {
    core::MutexLock lock(inMu_);
    quit_ = true;
  }
  // The thread was started, if at all, by a stream's handler on another
  // thread, under startMu_: read what it set under the same lock, and join
  // it without the lock.
  std::jthread thread;
  {
    core::MutexLock lock(startMu_);
    if (wakeFd_) {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(wakeFd_.get(), &one, sizeof one);
    }
    thread = std::move(thread_);
  }
  if (thread.joinable()) thread.join();
}

bool Fanout::start() {
  if (thread_.joinable()) return true;
  if (startFailed_) return false;
  core::UniqueFd ep(::epoll_create1(EPOLL_CLOEXEC));
  core::UniqueFd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  epoll_event we{};
  we.events = EPOLLIN;
  we.data.u64 = tag(kControl, 0);
  if (!ep || !wake || ::epoll_ctl(ep.get(), EPOLL_CTL_ADD, wake.get(), &we) < 0) {
    core::Logf("[sse] fan-out cannot start, streams are refused: {}", std::strerror(errno));
    startFailed_ = true;
    return false;
  }
  epfd_ = std::move(ep);
  wakeFd_ = std::move(wake);
  thread_ = std::jthread([this] { run(); });
  return true;
}

bool Fanout::Reserve() {
  {
    core::MutexLock lock(startMu_);
    if (!start()) return false;
  }
  size_t held = held_.load(std::memory_order_relaxed);
  do {
    if (held >= kMaxStreams) return false;
  } while (!held_.compare_exchange_weak(held, held + 1, std::memory_order_relaxed));
  return true;
}

void Fanout::Release() { held_.fetch_sub(1, std::memory_order_relaxed); }

void Fanout::Adopt(platform::http::StreamConn conn, std::vector<std::shared_ptr<const EncodedFrame>> replay,
                   std::shared_ptr<Subscriber> subscriber, core::Context shutdown) {
  bool ending;
  {
    core::MutexLock lock(inMu_);
    ending = quit_;
    if (!ending) incoming_.push_back({std::move(conn), std::move(replay), subscriber, std::move(shutdown)});
  }
  // The bus is told without inMu_, which the fan-out's thread takes.
  if (ending) {
    bus_.Unsubscribe(*subscriber);
    Release();
    return;
  }
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wakeFd_.get(), &one, sizeof one);
}

void Fanout::run() {
  Loop loop(*this);
  loop.Run();
}

}  // namespace sse
