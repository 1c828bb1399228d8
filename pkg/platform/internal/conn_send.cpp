// The connection's way out: the queue that what its handler writes goes
// through, written as the client reads, with its time-out's progress.
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>

#include "pkg/platform/internal/conn.h"

namespace platform::http::internal {

namespace {

// Pieces a single sendmsg takes at most.
constexpr size_t kIovAtMost = 64;

// sendPieces writes what it can of the bytes, in order, without waiting;
// the count sent, or -1 with errno set when the socket failed.
template <class Pieces>
ssize_t sendPieces(int fd, const Pieces& pieces, size_t skipFirst) {
  iovec iov[kIovAtMost];
  size_t n = 0;
  size_t skip = skipFirst;
  for (const auto& p : pieces) {
    if (n == kIovAtMost) break;
    std::string_view b = p.Bytes().substr(std::exchange(skip, 0));
    if (b.empty()) continue;
    iov[n].iov_base = const_cast<char*>(b.data());
    iov[n].iov_len = b.size();
    n++;
  }
  if (n == 0) return 0;
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = n;
  for (;;) {
    ssize_t sent = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent >= 0) return sent;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -1;
  }
}

}  // namespace

bool Conn::Send(std::vector<OutPiece> pieces) {
  Effects e;
  {
    core::UniqueLock lock(mu_);
    while (!writeFailed_ && !taken_ && queued_ > kQueuedAtMost) drained_.Wait(lock);
    if (writeFailed_ || taken_ || phase_ == Phase::Closed) return false;
    size_t sent = 0;  // of pieces, when nothing is queued before them
    if (out_.empty()) {
      for (;;) {
        ssize_t n = sendPieces(fd(), pieces, sent);
        if (n < 0) {
          failWriteLocked();
          break;
        }
        if (n == 0) break;
        sent += static_cast<size_t>(n);
        // Drop what went whole; sent then counts into the first piece left.
        size_t i = 0;
        while (i < pieces.size() && sent >= pieces[i].Bytes().size()) sent -= pieces[i++].Bytes().size();
        pieces.erase(pieces.begin(), pieces.begin() + static_cast<ptrdiff_t>(i));
        if (pieces.empty()) break;
      }
    }
    if (!writeFailed_) {
      const bool wasEmpty = out_.empty();
      for (auto& p : pieces) {
        std::string_view b = p.Bytes().substr(std::exchange(sent, 0));
        if (b.empty()) continue;
        if (p.kind == OutPiece::Kind::Owned) {
          // What of it went out is skipped by outAt_, not erased: no move of
          // a large body's bytes.
          if (out_.empty()) outAt_ = p.owned.size() - b.size();
          queued_ += b.size();
          out_.push_back(std::move(p));
          continue;
        }
        queued_ += b.size();
        out_.push_back(p.kind == OutPiece::Kind::Copy ? OutPiece::Owned(std::string(b)) : OutPiece::Lasting(b));
      }
      if (!out_.empty()) {
        if (wasEmpty) lastProgress_ = Clock::now();
        armWriteLocked();
      }
      return true;
    }
    e = std::exchange(effects_, {});
  }
  settle(std::move(e), false);
  return false;
}

bool Conn::TakeUnsent(std::string& out) {
  core::MutexLock lock(mu_);
  if (writeFailed_ || phase_ == Phase::Closed) return false;
  for (size_t i = 0; i < out_.size(); i++) out.append(out_[i].Bytes().substr(i == 0 ? outAt_ : 0));
  out_.clear();
  outAt_ = 0;
  queued_ = 0;
  taken_ = true;
  drained_.NotifyAll();
  return true;
}

bool Conn::flushLocked() {
  while (!out_.empty()) {
    ssize_t n = sendPieces(fd(), out_, outAt_);
    if (n < 0) return false;
    if (n == 0) return true;
    lastProgress_ = Clock::now();
    size_t sent = static_cast<size_t>(n);
    queued_ -= sent;
    sent += outAt_;
    while (!out_.empty() && sent >= out_.front().Bytes().size()) {
      sent -= out_.front().Bytes().size();
      out_.pop_front();
    }
    outAt_ = sent;
  }
  outAt_ = 0;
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
    if (phase_ == Phase::Closed || taken_) return;
    if (!writeFailed_ && !out_.empty()) {
      const bool failed = ec && ec != boost::asio::error::operation_aborted;
      if (failed || !flushLocked()) failWriteLocked();
      if (queued_ <= kQueuedAtMost) drained_.NotifyAll();
    }
    if (writeFailed_) {
      if (phase_ == Phase::Flushing) closeLocked();
    } else if (!out_.empty()) {
      armWriteLocked();
    } else if (phase_ == Phase::Flushing) {
      nextLocked(after_);
    }
    e = std::exchange(effects_, {});
  }
  if (settle(std::move(e), true)) work(true);
}

void Conn::failWriteLocked() {
  writeFailed_ = true;
  out_.clear();
  outAt_ = 0;
  queued_ = 0;
  drained_.NotifyAll();
  effects_.cancel = cancel_;
}

// A client that takes a little at a time may leave the socket unwritable
// for long: Linux reports it writable only once about a third of its send
// buffer (up to a few MiB) is free. Bytes leaving the send queue are what
// the client took all the same, and count as progress.
void Conn::noteDrainLocked(Clock::time_point now) {
  int queued = 0;
  if (::ioctl(fd(), SIOCOUTQ, &queued) != 0) return;
  if (queued < sendQueue_) lastProgress_ = now;
  sendQueue_ = queued;
}

}  // namespace platform::http::internal
