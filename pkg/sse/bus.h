#pragma once
// Bus: the process's event bus. Every component announces what changed by
// broadcasting a ServerFrame; the bus stamps it with the next cursor, keeps
// the latest frames in a ring for streams that resume, and offers it to every
// subscriber without ever waiting.
//
// A broadcast frame belongs to the bus: the ring and every queue share the
// one immutable copy, and several streams serialise it at once. Build a new
// frame for every broadcast.
//
// Thread-safe. Broadcast, Subscribe and Unsubscribe take the bus's lock
// exclusively, SubscriberCount shared; CurrentCursor takes none. Broadcasts
// are serialised, so every subscriber receives frames in cursor order, and a
// new subscriber's replay and its live frames neither overlap nor leave a gap.
// Nothing here calls out of the bus while holding the lock.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/mutex.h"
#include "pkg/core/result.h"
#include "pkg/core/thread_annotations.h"
#include "pkg/models/models.h"
#include "pkg/sse/cursor.h"
#include "pkg/sse/subscriber.h"

namespace sse {

class Fanout;

// What Subscribe hands a new subscriber.
struct Subscription {
  std::shared_ptr<Subscriber> subscriber;
  // The retained frames newer than `since`, oldest first.
  std::vector<FramePtr> replay;
  // The same frames, as they go out on a stream, each shared with every
  // other subscriber that replays it at the same time.
  std::vector<std::shared_ptr<const EncodedFrame>> encoded;
  // "run:" and the number of the last frame stamped before the subscriber
  // was registered ("run:0" before any broadcast).
  std::string cursor;
};

class Bus {
 public:
  static constexpr size_t kDefaultRingSize = 1000;
  // The ring's bytes are bounded too, by each frame's size in wire form
  // (about: text without escapes). A thousand ordinary frames (streamed
  // text, tool lines, records) take a few MiB and fit many times over; a
  // run of messages of many MiB each, which the API takes, would otherwise
  // keep up to a thousand of them in memory, long after their bots are
  // gone, for streams that resume (the client itself never does).
  static constexpr size_t kDefaultRingBytes = size_t{32} << 20;

  // A bus that retains the latest ringSize frames (a size below 1 is taken
  // as 1), and of them only the newest that fit in ringBytes together; the
  // newest frame is retained whatever its size.
  explicit Bus(size_t ringSize = kDefaultRingSize, size_t ringBytes = kDefaultRingBytes);
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // Broadcast stamps the frame's cursor with the next sequence number
  // (overwriting any it had), retains it, dropping the oldest retained
  // frames past the ring's count or bytes, and offers it to every subscriber. A subscriber
  // whose queue is full (or was closed) is removed and its queue closed; it
  // misses this frame and every later one. Never waits, never fails.
  void Broadcast(models::ServerFrame frame) EXCLUDES(mu_);

  // BroadcastRuntimeEvent wraps the event in a new frame of kind "runtime"
  // whose threadId is the event's, and broadcasts it.
  void BroadcastRuntimeEvent(models::RuntimeEvent event);

  // Subscribe registers a new subscriber with an empty queue. When `since`
  // is a cursor N (see ParseCursor) the replay holds every retained frame
  // whose number is above N; any other `since`, the empty one included,
  // gives no replay. Frames that left the ring are silently missing from it.
  // Fails only when the subscriber's wake-up descriptor cannot be made;
  // nothing is registered then.
  core::Result<Subscription> Subscribe(std::string_view since) EXCLUDES(mu_);

  // Unsubscribe removes the subscriber and closes its queue if it is still
  // registered; one the bus dropped already is left alone.
  void Unsubscribe(const Subscriber& subscriber) EXCLUDES(mu_);

  // The number of registered subscribers.
  size_t SubscriberCount() const EXCLUDES(mu_);

  // "run:" and the number of the last frame stamped, read without the lock.
  std::string CurrentCursor() const;

  // The writer of this bus's event streams (see Fanout); it ends them
  // before the bus goes.
  Fanout& Streams() { return *fanout_; }

 private:
  struct Retained {
    int64_t seq = 0;
    FramePtr frame;
    size_t bytes = 0;  // its size in wire form, about
    // The frame's encoding while some stream holds it.
    std::weak_ptr<const EncodedFrame> encoded;
  };

  const size_t ringSize_;
  const size_t ringBytes_;
  std::atomic<int64_t> seq_{0};     // last frame number stamped; written under mu_
  std::atomic<int64_t> subSeq_{0};  // last subscriber id handed out; written under mu_

  mutable core::SharedMutex mu_;
  std::map<int64_t, std::shared_ptr<Subscriber>> subscribers_ GUARDED_BY(mu_);
  // A circular buffer of room for ringSize_ frames: ringCount_ of them
  // from ringHead_ on, the oldest first, holding ringBytes_ at most unless
  // the newest alone is larger.
  std::vector<Retained> ring_ GUARDED_BY(mu_);
  size_t ringHead_ GUARDED_BY(mu_) = 0;
  size_t ringCount_ GUARDED_BY(mu_) = 0;
  size_t ringHeld_ GUARDED_BY(mu_) = 0;  // the sum of their bytes
  // dropOldest takes the oldest retained frame out of the ring.
  FramePtr dropOldest() REQUIRES(mu_);

  // Last, so that it goes first: its streams unsubscribe as they end.
  std::unique_ptr<Fanout> fanout_;
};

}  // namespace sse
