// The connection's way out: what its handler writes goes through its send
// queue, written as the client reads; a streaming body goes on from its
// feed on the I/O thread once the handler returned.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "pkg/core/log.h"
#include "pkg/platform/internal/conn.h"

namespace platform::http::internal {

namespace {

// A feed is pulled again at once after everything it gave went out whole,
// a few times, so that frames arriving meanwhile need no wake-up, without
// one busy stream holding its loop.
constexpr int kPullsPerWake = 4;

constexpr std::string_view kFinalChunk = "0\r\n\r\n";

}  // namespace

bool Conn::Send(std::vector<OutPiece> pieces) {
  Effects e;
  {
    core::UniqueLock lock(mu_);
    while (!writeFailed_ && out_.Queued() > kQueuedAtMost) drained_.Wait(lock);
    if (writeFailed_ || phase_ == Phase::Closed) return false;
    if (out_.Send(std::move(pieces))) {
      if (!out_.Empty()) armWriteLocked();
      return true;
    }
    failWriteLocked();
    e = std::exchange(effects_, {});
  }
  settle(std::move(e), false);
  return false;
}

bool Conn::BeginStream(std::shared_ptr<StreamFeed> feed, bool chunked) {
  core::MutexLock lock(mu_);
  if (writeFailed_ || phase_ == Phase::Closed) return false;
  limits_ = feed->LimitsOf();
  feed_ = std::move(feed);
  chunked_ = chunked;
  return true;
}

void Conn::armWriteLocked() {
  if (writeArmed_) return;
  writeArmed_ = true;
  socket_.async_wait(boost::asio::ip::tcp::socket::wait_write,
                     [self = shared_from_this()](const boost::system::error_code& ec) { self->onWritable(ec); });
}

void Conn::onWritable(const boost::system::error_code& ec) {
  Effects e;
  {
    core::MutexLock lock(mu_);
    writeArmed_ = false;
    if (phase_ == Phase::Closed) return;
    if (phase_ == Phase::Streaming) {
      pumpLocked();
    } else {
      if (!writeFailed_ && !out_.Empty()) {
        const bool failed = ec && ec != boost::asio::error::operation_aborted;
        if (failed || !out_.Flush()) failWriteLocked();
        if (out_.Queued() <= kQueuedAtMost) drained_.NotifyAll();
      }
      if (writeFailed_) {
        if (phase_ == Phase::Flushing) closeLocked();
      } else if (!out_.Empty()) {
        armWriteLocked();
      } else if (phase_ == Phase::Flushing) {
        nextLocked(after_);
      }
    }
    e = std::exchange(effects_, {});
  }
  if (settle(std::move(e), true)) work(true);
}

void Conn::failWriteLocked() {
  writeFailed_ = true;
  out_.Clear();
  drained_.NotifyAll();
  effects_.cancel = cancel_;
}

void Conn::startStreamLocked() {
  setPhaseLocked(Phase::Streaming);
  if (env_.shutdown.Done()) {
    endStreamLocked();
    return;
  }
  // The loop waits for the feed on a copy of its descriptor, which the
  // connection owns and closes.
  int copy = ::fcntl(feed_->WakeFd(), F_DUPFD_CLOEXEC, 0);
  boost::system::error_code ec;
  if (copy >= 0) {
    wake_.emplace(socket_.get_executor());
    wake_->assign(copy, ec);
    if (ec) ::close(copy);
  }
  if (copy < 0 || ec) {
    core::Logf("http: cannot stream to {}: {}", remoteAddr_, copy < 0 ? std::strerror(errno) : ec.message());
    wake_.reset();
    closeLocked();
    return;
  }
  // A client has nothing to say on a stream: what it sends is dropped, and
  // its end of the connection ends the stream. The request's buffers go
  // back now: a stream may live for hours.
  reader_.Free();
  req_.reset();
  watchPeerLocked();
  pumpLocked();
}

void Conn::watchPeerLocked() {
  socket_.async_wait(boost::asio::ip::tcp::socket::wait_read,
                     [self = shared_from_this()](const boost::system::error_code& ec) { self->onPeerReadable(ec); });
}

void Conn::onPeerReadable(const boost::system::error_code& ec) {
  Effects e;
  {
    core::MutexLock lock(mu_);
    if (phase_ != Phase::Streaming || ec == boost::asio::error::operation_aborted) return;
    // A few reads per wake-up, so that a client that keeps sending cannot
    // hold the loop; the rest waits for the next.
    bool gone = static_cast<bool>(ec);
    char scrap[4096];
    for (int reads = 0; !gone && reads < 16; ++reads) {
      ssize_t n = ::recv(fd(), scrap, sizeof scrap, MSG_DONTWAIT);
      if (n > 0) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
      gone = true;
    }
    if (gone) {
      closeLocked();
    } else {
      watchPeerLocked();
    }
    e = std::exchange(effects_, {});
  }
  settle(std::move(e), false);
}

void Conn::queueChunkLocked(std::vector<OutPiece> pieces, bool live) {
  size_t size = 0;
  for (const auto& p : pieces) size += p.Bytes().size();
  if (size == 0) return;
  if (chunked_) out_.Push(OutPiece::Owned(fmt::format("{:x}\r\n", size)));
  for (auto& p : pieces) out_.Push(std::move(p), live);
  if (chunked_) out_.Push(OutPiece::Lasting("\r\n"));
}

void Conn::pumpLocked() {
  for (int round = 0; phase_ == Phase::Streaming; ++round) {
    if (!out_.Flush()) {
      failWriteLocked();
      closeLocked();
      return;
    }
    // The feed learns whether its client keeps up: the bound on what may
    // wait for a client that does not is tighter than for one that does.
    if (keepingUp_ != out_.Empty()) {
      keepingUp_ = out_.Empty();
      feed_->KeepingUp(keepingUp_);
    }
    if (!out_.Empty()) {
      // While the socket holds unsent bytes the feed is left to fill (it
      // cuts a reader that does not keep up), but its end is looked for
      // all the same, so that the ending grace runs even for a client that
      // reads nothing.
      if (!ending_ && feed_->Ending()) beginEndingLocked();
      if (out_.Live() > limits_.liveAtMost) {
        resetLocked();
        return;
      }
      armWriteLocked();
      return;
    }
    if (ending_) {
      closeLocked();
      return;
    }
    if (round == kPullsPerWake) {
      armWakeLocked();
      return;
    }
    std::vector<OutPiece> got;
    switch (feed_->Pull(got)) {
      case StreamFeed::Pulled::kEmpty:
        armWakeLocked();
        return;
      case StreamFeed::Pulled::kEnd:
        beginEndingLocked();
        break;
      case StreamFeed::Pulled::kLive:
        queueChunkLocked(std::move(got), true);
        break;
      case StreamFeed::Pulled::kBacklog:
        queueChunkLocked(std::move(got), false);
        break;
    }
  }
}

void Conn::armWakeLocked() {
  if (waking_ || !wake_) return;
  waking_ = true;
  wake_->async_wait(boost::asio::posix::descriptor_base::wait_read,
                    [self = shared_from_this()](const boost::system::error_code& ec) { self->onWake(ec); });
}

void Conn::onWake(const boost::system::error_code& ec) {
  Effects e;
  {
    core::MutexLock lock(mu_);
    waking_ = false;
    if (phase_ != Phase::Streaming || ec == boost::asio::error::operation_aborted) return;
    pumpLocked();
    e = std::exchange(effects_, {});
  }
  settle(std::move(e), false);
}

void Conn::beginEndingLocked() {
  ending_ = true;
  // The tail is bounded: a feed holds a bounded queue.
  for (;;) {
    std::vector<OutPiece> got;
    auto pulled = feed_->Pull(got);
    if (pulled == StreamFeed::Pulled::kEnd || pulled == StreamFeed::Pulled::kEmpty) break;
    queueChunkLocked(std::move(got), pulled == StreamFeed::Pulled::kLive);
  }
  if (chunked_) out_.Push(OutPiece::Lasting(kFinalChunk));
  out_.Restart(Clock::now());
}

void Conn::endStreamLocked() {
  if (!ending_) beginEndingLocked();
  // What the socket takes at once goes; a client that does not read is not
  // waited for.
  (void)out_.Flush();
  closeLocked();
}

void Conn::resetLocked() {
  linger hard{1, 0};
  ::setsockopt(fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  closeLocked();
}

void Conn::sweepStreamLocked(Clock::time_point now) {
  if (env_.shutdown.Done()) {
    endStreamLocked();
    return;
  }
  if (out_.Empty()) return;
  if (!ending_ && feed_->Ending()) beginEndingLocked();
  if (out_.Stalled(now, ending_ ? limits_.grace : limits_.stall)) {
    resetLocked();
    return;
  }
  // Bytes may have left the send queue without the socket turning
  // writable: it is offered more.
  pumpLocked();
}

}  // namespace platform::http::internal
