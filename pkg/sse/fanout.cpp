#include "pkg/sse/fanout.h"

#include <fmt/format.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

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
      expireEndings();
      encoded_.clear();
    }
  }

 private:
  struct Stream {
    uint64_t id = 0;
    core::UniqueFd sock;
    bool chunked = false;
    std::shared_ptr<Subscriber> sub;
    int doneFd = -1;          // the shutdown context's, or -1 when it cannot end
    std::string unsent;       // bytes the socket has not taken yet, from unsentFrom on; empty when none
    size_t unsentFrom = 0;
    bool ending = false;      // the queue is closed: end once unsent is out
    Clock::time_point endBy;  // while ending
    Clock::time_point stallBy;  // while unsent holds bytes: when the socket must have taken some
  };

  // One shutdown context shared by the streams of one server.
  struct ShutdownWatch {
    core::Context ctx;  // keeps the descriptor alive
    size_t streams = 0;
  };

  // A frame's bytes on the stream, kept for one round; the frame is held so
  // that its address cannot be reused for another frame meanwhile.
  struct Encoded {
    FramePtr frame;
    std::string bytes;
  };

  Stream* find(uint64_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : &it->second;
  }

  // deadline is when the stream is let go unless its socket takes some of
  // what it holds: the ending grace, or the stall time-out of a reader
  // that stopped reading.
  static std::optional<Clock::time_point> deadline(const Stream& s) {
    if (s.ending) return s.endBy;
    if (!s.unsent.empty()) return s.stallBy;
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
    {
      std::lock_guard lock(owner_.inMu_);
      in.swap(owner_.incoming_);
      if (owner_.quit_) {
        for (Incoming& i : in) owner_.bus_.Unsubscribe(*i.subscriber);
        owner_.held_.fetch_sub(in.size(), std::memory_order_relaxed);
        return false;
      }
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
    // What the server had not sent yet of the header, hello and replay goes
    // before any frame of the queue.
    s.unsent = std::move(in.conn.unsent);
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

  // The pieces after their first `skip` bytes.
  static std::vector<iovec> after(const std::vector<iovec>& pieces, size_t skip) {
    std::vector<iovec> rest;
    for (const iovec& v : pieces) {
      if (skip >= v.iov_len) {
        skip -= v.iov_len;
        continue;
      }
      rest.push_back({static_cast<char*>(v.iov_base) + skip, v.iov_len - skip});
      skip = 0;
    }
    return rest;
  }

  // writeSome writes as much of `pieces` as the socket takes at once and
  // answers how much that was; nullopt when the socket failed (the stream
  // is ended then).
  std::optional<size_t> writeSome(Stream& s, const std::vector<iovec>& pieces) {
    size_t total = 0;
    for (const iovec& v : pieces) total += v.iov_len;
    size_t sent = 0;
    while (sent < total) {
      std::vector<iovec> rest = after(pieces, sent);
      msghdr msg{};
      msg.msg_iov = rest.data();
      msg.msg_iovlen = rest.size();
      ssize_t n = ::sendmsg(s.sock.get(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) break;
      end(s, /*orderly=*/false);
      return std::nullopt;
    }
    return sent;
  }

  // sendSome writes as much of `pieces` as the socket takes and keeps the
  // rest in unsent, which must be empty; false when the socket failed (the
  // stream is ended then).
  bool sendSome(Stream& s, const std::vector<iovec>& pieces) {
    std::optional<size_t> sent = writeSome(s, pieces);
    if (!sent) return false;
    if (s.unsent.empty()) s.stallBy = Clock::now() + owner_.stallTimeout();
    for (const iovec& v : after(pieces, *sent)) s.unsent.append(static_cast<const char*>(v.iov_base), v.iov_len);
    return true;
  }

  // flushUnsent offers the socket what it left over; what it takes is
  // skipped, not copied away, so that a big start or ending drained in
  // small pieces costs no more than its size. False when the socket failed
  // (the stream is ended then).
  bool flushUnsent(Stream& s) {
    if (s.unsent.empty()) return true;
    std::optional<size_t> sent = writeSome(s, {{s.unsent.data() + s.unsentFrom, s.unsent.size() - s.unsentFrom}});
    if (!sent) return false;
    s.unsentFrom += *sent;
    // An ending's grace runs from the socket's last progress: a client that
    // reads gets all of it, one that does not is let go.
    if (*sent > 0 && s.ending) s.endBy = Clock::now() + owner_.endingGrace();
    if (*sent > 0) s.stallBy = Clock::now() + owner_.stallTimeout();
    if (s.unsentFrom == s.unsent.size()) {
      s.unsent.clear();
      s.unsentFrom = 0;
    }
    return true;
  }

  const std::string& bytesOf(const FramePtr& f) {
    auto [it, fresh] = encoded_.try_emplace(f.get());
    if (fresh) {
      it->second.frame = f;
      AppendFrame(it->second.bytes, *f);
    }
    return it->second.bytes;
  }

  // framed lays the frames in waiting_ out as they go on the stream's
  // socket: one chunk when chunked, else bare. The pieces point into this
  // round's encodings and stay valid until the next call.
  const std::vector<iovec>& framed(const Stream& s) {
    pieces_.clear();
    size_t size = 0;
    if (s.chunked) pieces_.push_back({});  // the chunk's size line
    if (streams_.size() > 1) {
      for (const FramePtr& f : waiting_) {
        const std::string& b = bytesOf(f);
        pieces_.push_back({const_cast<char*>(b.data()), b.size()});
        size += b.size();
      }
    } else {
      // Nobody else sends these frames: no use keeping their bytes.
      batch_.clear();
      for (const FramePtr& f : waiting_) AppendFrame(batch_, *f);
      pieces_.push_back({batch_.data(), batch_.size()});
      size = batch_.size();
    }
    waiting_.clear();
    if (s.chunked) {
      sizeLine_ = fmt::format("{:x}\r\n", size);
      pieces_.front() = {sizeLine_.data(), sizeLine_.size()};
      pieces_.push_back({const_cast<char*>("\r\n"), 2});
    }
    return pieces_;
  }

  // pump moves the stream on: its unsent bytes first, then every frame
  // waiting, and its end once its queue is closed and all is out. While the
  // socket holds unsent bytes the queue is left to fill, but its close is
  // looked for all the same, so that the ending grace runs even for a
  // client that reads nothing.
  void pump(Stream& s) {
    for (int round = 0;; ++round) {
      // After the first round what is unsent is what the socket just refused.
      if (round == 0 && !flushUnsent(s)) return;
      if (!s.unsent.empty()) {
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
      if (!sendSome(s, framed(s))) return;
    }
  }

  // beginEnding starts the end of a stream whose queue was closed: the
  // frames still waiting in it and the final chunk join the unsent bytes
  // (a bounded tail: the queue holds at most kQueueCapacity frames) and the
  // socket is offered them. A socket that then takes nothing for the
  // grace has the connection dropped with what is left.
  void beginEnding(Stream& s) {
    s.ending = true;
    s.endBy = Clock::now() + owner_.endingGrace();
    ++endings_;
    waiting_.clear();
    if (s.sub->TryReceiveAll(waiting_) == Subscriber::Status::kFrame) {
      for (const iovec& v : framed(s)) s.unsent.append(static_cast<const char*>(v.iov_base), v.iov_len);
    }
    waiting_.clear();
    if (s.chunked) s.unsent += kFinalChunk;
    if (!flushUnsent(s)) return;
    if (s.unsent.empty()) end(s, /*orderly=*/true);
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
        if (s.sub->TryReceiveAll(waiting_) == Subscriber::Status::kFrame) {
          for (const iovec& v : framed(s)) s.unsent.append(static_cast<const char*>(v.iov_base), v.iov_len);
        }
        waiting_.clear();
        if (s.chunked) s.unsent += kFinalChunk;
      }
      if (!s.unsent.empty()) {
        [[maybe_unused]] ssize_t n = ::send(s.sock.get(), s.unsent.data() + s.unsentFrom,
                                            s.unsent.size() - s.unsentFrom, MSG_NOSIGNAL | MSG_DONTWAIT);
      }
    }
    if (s.sock) ::epoll_ctl(ep_, EPOLL_CTL_DEL, s.sock.get(), nullptr);
    ::epoll_ctl(ep_, EPOLL_CTL_DEL, s.sub->WakeFd(), nullptr);
    if (s.ending) --endings_;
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

  void expireEndings() {
    const auto now = Clock::now();
    std::vector<uint64_t> late;
    for (const auto& [id, s] : streams_)
      if (auto d = deadline(s); d && *d <= now) late.push_back(id);
    for (uint64_t id : late) {
      Stream* s = find(id);
      if (s == nullptr) continue;
      // Its client took nothing of the ending for the grace, or nothing at
      // all for the stall time-out: reset the connection rather than close
      // it, so that the kernel lets go of the bytes still in the socket at
      // once instead of holding them for a reader that does not come.
      linger hard{1, 0};
      ::setsockopt(s->sock.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      end(*s, /*orderly=*/false);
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
  size_t endings_ = 0;  // streams with ending set
  std::unordered_map<const models::ServerFrame*, Encoded> encoded_;
  // Scratch kept between writes.
  std::vector<FramePtr> waiting_;
  std::vector<iovec> pieces_;
  std::string sizeLine_;
  std::string batch_;
};

Fanout::Fanout(Bus& bus) : bus_(bus) {}

Fanout::~Fanout() {
  {
    std::lock_guard lock(inMu_);
    quit_ = true;
  }
  // The thread was started, if at all, by a stream's handler on another
  // thread, under startMu_: read what it set under the same lock.
  std::lock_guard lock(startMu_);
  if (wakeFd_) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd_.get(), &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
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
    core::Logf("[sse] fan-out cannot start, streams keep their own threads: {}", std::strerror(errno));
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
    std::lock_guard lock(startMu_);
    if (!start()) return false;
  }
  size_t held = held_.load(std::memory_order_relaxed);
  do {
    if (held >= kMaxStreams) return false;
  } while (!held_.compare_exchange_weak(held, held + 1, std::memory_order_relaxed));
  return true;
}

void Fanout::Release() { held_.fetch_sub(1, std::memory_order_relaxed); }

void Fanout::Adopt(platform::http::StreamConn conn, std::shared_ptr<Subscriber> subscriber, core::Context shutdown) {
  {
    std::lock_guard lock(inMu_);
    if (quit_) {
      bus_.Unsubscribe(*subscriber);
      Release();
      return;
    }
    incoming_.push_back({std::move(conn), std::move(subscriber), std::move(shutdown)});
  }
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wakeFd_.get(), &one, sizeof one);
}

void Fanout::run() {
  Loop loop(*this);
  loop.Run();
}

}  // namespace sse
