#include "pkg/platform/send_queue.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <utility>

namespace platform::http {

namespace {

// Pieces a single sendmsg takes at most.
constexpr size_t kIovAtMost = 64;

// sendPieces writes what it can of the pieces' bytes, in order, the first
// `skip` bytes of the first left out, without waiting; the count sent, or
// -1 when the socket failed.
template <class Pieces, class BytesOf>
ssize_t sendPieces(int fd, const Pieces& pieces, size_t skip, BytesOf bytesOf) {
  iovec iov[kIovAtMost];
  size_t n = 0;
  for (const auto& p : pieces) {
    if (n == kIovAtMost) break;
    std::string_view b = bytesOf(p).substr(std::exchange(skip, 0));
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

bool SendQueue::Send(std::vector<OutPiece> pieces, bool live) {
  size_t sent = 0;  // into the first piece left, when nothing is queued before them
  if (pieces_.empty()) {
    auto bytesOf = [](const OutPiece& p) { return p.Bytes(); };
    size_t first = 0;  // the first piece not sent whole
    for (;;) {
      ssize_t n = sendPieces(fd_, std::span(pieces).subspan(first), sent, bytesOf);
      if (n < 0) return false;
      if (n == 0) break;
      lastProgress_ = Clock::now();
      sent += static_cast<size_t>(n);
      while (first < pieces.size() && sent >= pieces[first].Bytes().size()) sent -= pieces[first++].Bytes().size();
      if (first == pieces.size()) return true;
    }
    for (size_t i = first; i < pieces.size(); i++) queue(std::move(pieces[i]), std::exchange(sent, 0), live);
    return true;
  }
  for (auto& p : pieces) queue(std::move(p), 0, live);
  return true;
}

void SendQueue::Push(OutPiece piece, bool live) { queue(std::move(piece), 0, live); }

void SendQueue::queue(OutPiece p, size_t skip, bool live) {
  std::string_view b = p.Bytes().substr(skip);
  if (b.empty()) return;
  const bool first = pieces_.empty();
  if (first) {
    // The clock of the bytes now waiting starts with them.
    at_ = 0;
    lastProgress_ = Clock::now();
    noteSendQueue();
  }
  queued_ += b.size();
  if (live) live_ += b.size();
  switch (p.kind) {
    case OutPiece::Kind::Copy:
      pieces_.push_back({OutPiece::Owned(std::string(b)), live});
      return;
    case OutPiece::Kind::Owned:
      // What of it went out is skipped by at_, not erased: no move of a
      // large body's bytes.
      if (first) {
        at_ = skip;
      } else {
        p.owned.erase(0, skip);
      }
      pieces_.push_back({std::move(p), live});
      return;
    case OutPiece::Kind::Lasting:
    case OutPiece::Kind::Shared:
      p.view = b;
      pieces_.push_back({std::move(p), live});
      return;
  }
}

bool SendQueue::Flush() {
  auto bytesOf = [](const Waiting& q) { return q.piece.Bytes(); };
  while (!pieces_.empty()) {
    ssize_t n = sendPieces(fd_, pieces_, at_, bytesOf);
    if (n < 0) return false;
    if (n == 0) break;
    lastProgress_ = Clock::now();
    took(static_cast<size_t>(n));
  }
  if (pieces_.empty()) {
    at_ = 0;
  } else {
    noteSendQueue();
  }
  return true;
}

void SendQueue::took(size_t n) {
  queued_ -= n;
  while (n > 0 && !pieces_.empty()) {
    Waiting& q = pieces_.front();
    const size_t left = q.piece.Bytes().size() - at_;
    const size_t taken = std::min(n, left);
    if (q.live) live_ -= taken;
    n -= taken;
    at_ += taken;
    if (at_ == q.piece.Bytes().size()) {
      pieces_.pop_front();
      at_ = 0;
    }
  }
}

void SendQueue::Clear() {
  pieces_.clear();
  at_ = 0;
  queued_ = 0;
  live_ = 0;
}

bool SendQueue::noteSendQueue() {
  int queued = 0;
  if (::ioctl(fd_, SIOCOUTQ, &queued) != 0 || queued < 0) return false;
  const bool shrank = queued < sendQueue_;
  sendQueue_ = queued;
  return shrank;
}

bool SendQueue::Stalled(Clock::time_point now, Clock::duration timeout) {
  if (pieces_.empty()) return false;
  if (noteSendQueue()) lastProgress_ = now;
  return now - lastProgress_ >= timeout;
}

}  // namespace platform::http
