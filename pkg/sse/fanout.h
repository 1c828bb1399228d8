#pragma once
// Fanout writes the event streams of many clients from one thread.
//
// A stream on a thread of its own costs a wake-up, a poll and a write per
// burst per subscriber, and a hundred threads woken at once by every burst
// spend more time being scheduled than writing; past a few hundred such
// streams they take every handler place. A stream handed to the fan-out
// (once its header and hello frame were written into its response) costs
// no thread: one thread waits in epoll on every stream's queue, socket and
// shutdown, and when frames wait it writes all of a queue's waiting frames
// with one system call, each frame encoded once for every stream that
// sends it in the same round. Past kMaxStreams a stream is refused, never
// served some other way.
//
// What a stream has to send is a list of shared byte buffers, never a copy
// of its own: first what the server had not sent of the response when it
// was handed over (StreamConn::unsent: its header and hello), then its
// replay, the ring's frames as every replaying stream shares them (see
// EncodedFrame), then the queue's frames as the socket takes them. A
// socket that does not take a whole write keeps the rest, written on as
// the socket drains; meanwhile its queue is left to fill, so the bus cuts
// a reader that does not keep up exactly as it cuts any other. A replay is
// not in the queue and never cuts a reader by itself; a hundred live
// frames arriving before it went out do. Live frames a socket left unsent
// are held up to kMaxQueuedBytes; a stream that would hold more has its
// connection reset.
//
// A socket makes progress when its send queue drains (what SIOCOUTQ tells
// shrinks) or it takes bytes: Linux reports a socket writable only once a
// third of its send buffer is free, so a reader that takes a little at a
// time would otherwise look stalled.
//
// A stream ends when its client leaves or its socket fails; when its
// request's shutdown context ends (what the socket takes at once of its
// unsent bytes and final chunk goes, then it closes); or when the bus
// closes its queue, whether or not the socket still holds unsent bytes: its
// waiting frames and final chunk follow them, and a socket that makes no
// progress on it all for kEndingGrace has its connection reset, so that
// nothing its client leaves unread is kept. A stream whose socket makes no
// progress on its unsent bytes for kStallTimeout ends so too: a reader that
// stopped reading costs its bytes only for that long. It is unsubscribed
// before its socket closes.
//
// Thread-safe. The thread starts with the first Reserve. The destructor
// ends every stream and joins the thread; the bus must outlive the fan-out.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"
#include "pkg/core/unique_fd.h"
#include "pkg/platform/http.h"
#include "pkg/sse/subscriber.h"

namespace sse {

class Bus;
class EncodedFrame;

class Fanout {
 public:
  // More streams than this are refused: each holds two descriptors and no
  // thread, so without a bound a client could spend the process's
  // descriptors.
  static constexpr size_t kMaxStreams = 1024;
  // The most bytes of live frames one stream may hold unsent.
  static constexpr size_t kMaxQueuedBytes = 64 << 20;
  static constexpr std::chrono::seconds kEndingGrace{10};
  static constexpr std::chrono::seconds kStallTimeout{30};

  explicit Fanout(Bus& bus);
  ~Fanout();
  Fanout(const Fanout&) = delete;
  Fanout& operator=(const Fanout&) = delete;

  // Reserve claims a place for one stream; false when kMaxStreams are held
  // or the thread cannot be had, and the caller refuses the stream. A place
  // claimed must be filled by Adopt or given back with Release.
  bool Reserve() EXCLUDES(startMu_);
  void Release();

  // Adopt takes over a stream in a place claimed by Reserve: its connection
  // (conn.unsent, what the server had not sent of the response yet, goes
  // first), its replay (sent next, as one piece of the body, before any
  // frame of the queue), its subscriber and its request's shutdown context.
  // Never waits. From now on the fan-out unsubscribes it.
  void Adopt(platform::http::StreamConn conn, std::shared_ptr<Subscriber> subscriber, core::Context shutdown) {
    Adopt(std::move(conn), {}, std::move(subscriber), std::move(shutdown));
  }
  void Adopt(platform::http::StreamConn conn, std::vector<std::shared_ptr<const EncodedFrame>> replay,
             std::shared_ptr<Subscriber> subscriber, core::Context shutdown) EXCLUDES(inMu_);

  // The number of places held.
  size_t Held() const { return held_.load(std::memory_order_relaxed); }

  // Sets the ending grace from now on (tests only; kEndingGrace otherwise).
  void SetEndingGraceForTest(std::chrono::milliseconds grace) {
    graceMs_.store(grace.count(), std::memory_order_relaxed);
  }
  // Sets the stall time-out from now on; kStallTimeout until set. Only the
  // tests shorten it, to see a stream cut without waiting half a minute.
  void SetStallTimeout(std::chrono::milliseconds stall) { stallMs_.store(stall.count(), std::memory_order_relaxed); }

 private:
  struct Incoming {
    platform::http::StreamConn conn;
    std::vector<std::shared_ptr<const EncodedFrame>> replay;
    std::shared_ptr<Subscriber> subscriber;
    core::Context shutdown;
  };
  class Loop;

  bool start() REQUIRES(startMu_);
  void run();
  std::chrono::milliseconds endingGrace() const {
    return std::chrono::milliseconds(graceMs_.load(std::memory_order_relaxed));
  }
  std::chrono::milliseconds stallTimeout() const {
    return std::chrono::milliseconds(stallMs_.load(std::memory_order_relaxed));
  }

  Bus& bus_;
  std::atomic<size_t> held_{0};
  std::atomic<int64_t> graceMs_{std::chrono::milliseconds(kEndingGrace).count()};
  std::atomic<int64_t> stallMs_{std::chrono::milliseconds(kStallTimeout).count()};

  core::Mutex startMu_;
  bool startFailed_ GUARDED_BY(startMu_) = false;
  // Both set once under startMu_ before the thread starts, and read after
  // it without the lock: by the thread, and by Adopt, which follows the
  // Reserve that started it.
  core::UniqueFd epfd_;
  core::UniqueFd wakeFd_;  // readable while incoming_ has streams or on quit

  core::Mutex inMu_;
  std::vector<Incoming> incoming_ GUARDED_BY(inMu_);
  bool quit_ GUARDED_BY(inMu_) = false;

  std::jthread thread_ GUARDED_BY(startMu_);
};

}  // namespace sse
