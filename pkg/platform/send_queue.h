#pragma once
// SendQueue is what one socket has yet to send, and the clock that tells a
// client that reads from one that stopped. Every answer, event stream and
// websocket of the server goes out through one, so that the rules below
// are written once. A connection's queue is written under its lock by the
// handler's thread (what the handler sends goes at once), by its I/O loop
// (the rest, as the socket turns writable; a stream's pieces) and by the
// thread calling Shutdown (a stream's tail); a websocket's on its socket's
// strand:
//
//  - Gathered writes: what is queued goes out with one sendmsg of up to 64
//    pieces, without waiting; what the socket does not take stays queued,
//    in order, for the next try (once the socket turns writable).
//  - Pieces are never copied on their way, but for those the caller lends
//    only for the call (OutPiece::Copy) when they cannot go at once.
//  - Progress: the socket takes bytes, or its send queue (what the kernel
//    holds that the peer has not acknowledged, SIOCOUTQ) shrank since it
//    was last looked at. Linux reports a socket writable only once about a
//    third of its send buffer (up to a few MiB) is free, so a client that
//    takes a little at a time may leave it unwritable for long: the bytes
//    leaving its send queue are what it took all the same.
//  - A stall: bytes wait and there was no progress for the caller's
//    time-out (Stalled). The clock starts when bytes come to an empty
//    queue, and on every progress.
//  - Bounds: Queued counts every byte waiting, Live those pushed as live
//    (frames of an event stream), for the owner's memory bound.
//
// Not thread-safe: its owner serialises every call (a lock, or a strand).

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform::http {

// OutPiece is one piece of bytes on its way to a client: bytes the queue
// owns; a view of bytes that outlive it (the compiled-in files); a view of
// bytes a holder keeps alive (a frame many streams send); or -- only for
// the call that is given it -- a view of the caller's bytes, copied when
// they cannot go out at once.
struct OutPiece {
  enum class Kind { Copy, Owned, Lasting, Shared };
  static OutPiece Copy(std::string_view v) { return {Kind::Copy, {}, v, {}}; }
  static OutPiece Owned(std::string s) { return {Kind::Owned, std::move(s), {}, {}}; }
  static OutPiece Lasting(std::string_view v) { return {Kind::Lasting, {}, v, {}}; }
  static OutPiece Shared(std::shared_ptr<const void> holder, std::string_view v) {
    return {Kind::Shared, {}, v, std::move(holder)};
  }
  std::string_view Bytes() const { return kind == Kind::Owned ? std::string_view(owned) : view; }

  Kind kind;
  std::string owned;
  std::string_view view;
  std::shared_ptr<const void> holder;
};

class SendQueue {
 public:
  using Clock = std::chrono::steady_clock;

  // fd: the connected, non-blocking socket the queue writes; it stays the
  // caller's.
  explicit SendQueue(int fd) : fd_(fd) {}
  SendQueue(const SendQueue&) = delete;
  SendQueue& operator=(const SendQueue&) = delete;

  // Send passes the pieces on after what is queued: when nothing is, what
  // the socket takes at once goes now, straight from the pieces; the rest
  // is queued (Copy pieces copied). Live pieces count in Live. False when
  // the socket failed; the pieces are dropped then.
  bool Send(std::vector<OutPiece> pieces, bool live = false);
  // Push queues one piece without writing.
  void Push(OutPiece piece, bool live = false);
  // Flush writes what is queued until the socket is full or nothing is
  // left; false when the socket failed.
  bool Flush();

  bool Empty() const { return pieces_.empty(); }
  size_t Queued() const { return queued_; }
  size_t Live() const { return live_; }
  // Clear drops what is queued (the connection ends).
  void Clear();

  // Stalled tells whether bytes have waited without progress for
  // `timeout`; it first looks whether the socket's send queue shrank.
  bool Stalled(Clock::time_point now, Clock::duration timeout);
  // Restart starts the clock anew, as progress would: for a phase whose
  // time-out begins now (the end of a stream).
  void Restart(Clock::time_point now) {
    lastProgress_ = now;
    noteSendQueue();
  }

 private:
  struct Waiting {
    OutPiece piece;
    bool live;
  };
  // took counts n bytes the socket took off the front of the queue.
  void took(size_t n);
  // noteSendQueue remembers the socket's send queue, from which later
  // drains are measured; true when it shrank since it was last looked at.
  bool noteSendQueue();
  void queue(OutPiece piece, size_t skip, bool live);

  const int fd_;
  std::deque<Waiting> pieces_;
  size_t at_ = 0;      // bytes of the first piece already sent
  size_t queued_ = 0;  // bytes not yet sent
  size_t live_ = 0;    // of them, of live pieces
  Clock::time_point lastProgress_;
  int sendQueue_ = 0;  // the socket's send queue when last looked at
};

}  // namespace platform::http
