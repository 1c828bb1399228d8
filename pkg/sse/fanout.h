#pragma once
// Fanout writes the live frames of many event streams from one thread.
//
// A stream on a thread of its own costs a wake-up, a poll and a write per
// burst per subscriber, and a hundred threads woken at once by every burst
// spend more time being scheduled than writing. A stream handed to the
// fan-out (once its header, hello frame and replay were written into its
// response) costs no thread: one thread waits in epoll on every stream's
// queue, socket and shutdown, and when frames wait it writes all of a
// queue's waiting frames with one system call, each frame encoded once for
// every stream that sends it in the same round.
//
// What the server had not sent of the response when it was handed over
// (StreamConn::unsent: up to its header, hello and whole replay, so at most
// the ring's frames) goes first, as the socket takes it, and only then the
// queue's frames. A socket that does not take a whole write keeps the rest,
// written on as the socket drains; meanwhile its queue is left to fill, so
// the bus cuts a reader that does not keep up exactly as it cuts a stream
// on its own thread. A replay is not in the queue and never cuts a reader
// by itself; a hundred live frames arriving before it went out do.
//
// A stream ends when its client leaves or its socket fails; when its
// request's shutdown context ends (what the socket takes at once of its
// unsent bytes and final chunk goes, then it closes); or when the bus
// closes its queue, whether or not the socket still holds unsent bytes: its
// waiting frames and final chunk follow them, and a socket that takes
// nothing of it all for kEndingGrace has its connection reset, so that
// nothing its client leaves unread is kept. A stream whose socket takes
// nothing of its unsent bytes for kStallTimeout ends so too: a reader that
// stopped reading costs its bytes only for that long. It is unsubscribed
// before its socket closes.
//
// Thread-safe. The thread starts with the first Reserve. The destructor
// ends every stream and joins the thread; the bus must outlive the fan-out.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/core/unique_fd.h"
#include "pkg/platform/http.h"
#include "pkg/sse/subscriber.h"

namespace sse {

class Bus;

class Fanout {
 public:
  // More streams than this are served on their connections' own threads:
  // each of these holds two descriptors and no thread, so without a bound
  // a client could spend the process's descriptors.
  static constexpr size_t kMaxStreams = 1024;
  static constexpr std::chrono::seconds kEndingGrace{10};
  static constexpr std::chrono::seconds kStallTimeout{30};

  explicit Fanout(Bus& bus);
  ~Fanout();
  Fanout(const Fanout&) = delete;
  Fanout& operator=(const Fanout&) = delete;

  // Reserve claims a place for one stream; false when kMaxStreams are held
  // or the thread cannot be had, and the caller serves the stream itself.
  // A place claimed must be filled by Adopt or given back with Release.
  bool Reserve();
  void Release();

  // Adopt takes over a stream in a place claimed by Reserve: its connection
  // (conn.unsent, what the server had not sent of the header, hello and
  // replay, goes first), its subscriber (whose replay was written into the
  // response) and its request's shutdown context. Never waits. From now on
  // the fan-out unsubscribes it.
  void Adopt(platform::http::StreamConn conn, std::shared_ptr<Subscriber> subscriber, core::Context shutdown);

  // The number of places held.
  size_t Held() const { return held_.load(std::memory_order_relaxed); }

  // Sets the ending grace from now on (tests only; kEndingGrace otherwise).
  void SetEndingGraceForTest(std::chrono::milliseconds grace) {
    graceMs_.store(grace.count(), std::memory_order_relaxed);
  }
  // Sets the stall time-out from now on (tests only; kStallTimeout otherwise).
  void SetStallTimeoutForTest(std::chrono::milliseconds stall) {
    stallMs_.store(stall.count(), std::memory_order_relaxed);
  }

 private:
  struct Incoming {
    platform::http::StreamConn conn;
    std::shared_ptr<Subscriber> subscriber;
    core::Context shutdown;
  };
  class Loop;

  bool start();  // under startMu_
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

  std::mutex startMu_;
  bool startFailed_ = false;  // guarded by startMu_
  core::UniqueFd epfd_;       // set once under startMu_, before the thread starts
  core::UniqueFd wakeFd_;     // readable while incoming_ has streams or on quit

  std::mutex inMu_;
  std::vector<Incoming> incoming_;  // guarded by inMu_
  bool quit_ = false;               // guarded by inMu_

  std::jthread thread_;
};

}  // namespace sse
