#pragma once
// Subscriber: one reader's bounded queue of frames on the bus.
//
// The bus offers frames without ever waiting: a full queue (kQueueCapacity
// frames waiting) refuses the frame, and the bus then drops the subscriber
// and closes its queue. A closed queue still hands out the frames that were
// waiting, then reports kClosed.
//
// A reader that keeps up (its stream's socket took everything it was
// given, see KeepingUp) is not cut by the count: frames may pile up while
// its loop is busy elsewhere, and a burst from many writers outruns a
// hundred frames in a few milliseconds. Its queue is full only at
// kQueueCapacity frames and kKeepingUpBytes, so that its memory stays
// bounded. Once its socket holds unsent bytes (the client stopped reading)
// the count alone counts again.
//
// Subscribers are made by Bus::Subscribe. One reader per subscriber: it may
// wait in Receive, or poll() WakeFd() beside its own descriptors and call
// TryReceive. Offers and Close may come from any thread.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/core/mutex.h"
#include "pkg/core/result.h"
#include "pkg/core/thread_annotations.h"
#include "pkg/core/unique_fd.h"
#include "pkg/models/models.h"

namespace sse {

// A broadcast frame: shared by the ring and every queue, never changed.
using FramePtr = std::shared_ptr<const models::ServerFrame>;

// EncodedFrame is a broadcast frame with its bytes as it goes out on a
// stream ("data: ", its JSON, "\n\n"), encoded by the first stream that
// asks and shared by every stream that sends the frame: a hundred
// subscribers cost one encoding of it, not a hundred. The ring keeps it
// only while some stream still holds it, so that the bytes are not kept
// beside the frames for good.
class EncodedFrame {
 public:
  explicit EncodedFrame(FramePtr frame) : frame_(std::move(frame)) {}
  EncodedFrame(const EncodedFrame&) = delete;
  EncodedFrame& operator=(const EncodedFrame&) = delete;

  const FramePtr& Frame() const { return frame_; }
  // The bytes; the first call encodes them, later ones (from any thread)
  // wait for that and share them.
  const std::string& Bytes() const;

 private:
  const FramePtr frame_;
  mutable std::once_flag once_;
  mutable std::string bytes_;  // set once, under once_
};
using EncodedPtr = std::shared_ptr<const EncodedFrame>;

class Subscriber {
 public:
  static constexpr size_t kQueueCapacity = 100;
  // What a reader that keeps up may have waiting past kQueueCapacity
  // frames, in bytes of wire form (about).
  static constexpr size_t kKeepingUpBytes = size_t{64} << 20;

  enum class Status { kFrame, kEmpty, kClosed };
  enum class Offer { kQueued, kFull, kClosed };

  ~Subscriber();
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  // ID: 1 for the first subscriber of the bus, counting up.
  int64_t ID() const { return id_; }

  // TryReceive moves the oldest waiting frame into `out` (kFrame); kEmpty
  // when none waits on an open queue; kClosed when the queue is closed and
  // drained. Never waits.
  Status TryReceive(FramePtr& out) EXCLUDES(mu_);

  // TryReceiveAll is TryReceive for every waiting frame at once: it appends
  // them, oldest first, to `out` (kFrame). Never waits.
  Status TryReceiveAll(std::vector<FramePtr>& out) EXCLUDES(mu_);
  // TryReceiveEncoded is TryReceiveAll of the frames with their encoding.
  Status TryReceiveEncoded(std::vector<EncodedPtr>& out) EXCLUDES(mu_);

  // Receive waits for the oldest frame; nullptr once the queue is closed and
  // drained; ctx's error when ctx ends first.
  core::Result<FramePtr> Receive(const core::Context& ctx) EXCLUDES(mu_);

  // WakeFd is readable exactly while a frame waits or the queue is closed.
  // Owned by the subscriber; never read or write it.
  int WakeFd() const { return fd_.get(); }

  // Close closes the queue the first time; later calls do nothing. The bus
  // removes a closed subscriber at its next broadcast. The close is a fresh
  // wake-up on WakeFd even when frames already waited, so that a reader
  // waiting for edges (epoll's EPOLLET) learns of it.
  void Close() EXCLUDES(mu_);

  // Whether the queue was closed; frames may still wait in it.
  bool Closed() EXCLUDES(mu_);

  // KeepingUp tells the queue whether its reader keeps up: true once its
  // stream's socket took all it was given, false while the socket holds
  // unsent bytes. False until first told.
  void KeepingUp(bool yes) EXCLUDES(mu_);

 private:
  friend class Bus;
  // Create makes an open, empty queue with its wake-up descriptor; fails
  // with the system's text when no eventfd can be had.
  static core::Result<std::shared_ptr<Subscriber>> Create(int64_t id);
  Subscriber(int64_t id, int fd) : id_(id), fd_(fd) {}
  // TryOffer queues the frame, of about `bytes` in wire form, unless the
  // queue is full or closed. Never waits.
  Offer TryOffer(EncodedPtr frame, size_t bytes) EXCLUDES(mu_);
  // Keeps WakeFd's readiness equal to "a frame waits or closed".
  void signalLocked() REQUIRES(mu_);
  void unsignalLocked() REQUIRES(mu_);

  const int64_t id_;
  const core::UniqueFd fd_;

  core::Mutex mu_;
  struct Waiting {
    EncodedPtr frame;
    size_t bytes;
  };
  std::deque<Waiting> queue_ GUARDED_BY(mu_);
  size_t bytes_ GUARDED_BY(mu_) = 0;  // of the frames in queue_
  bool keepingUp_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace sse
