#pragma once
// Fanout holds the bus's event streams: the bound on how many there are,
// the limits each one is sent under, and their end when the bus goes.
//
// A stream costs no thread. Once its handler wrote the header and the
// hello, it hands the response's body to its connection
// (ResponseWriter::Stream) as a feed of the subscriber's queue, and the
// server's I/O loop sends it as the client reads: first its replay, the
// ring's frames as every replaying stream shares them, then the queue's
// frames as the socket takes them, all of a queue's waiting frames in one
// gathered write, each frame encoded once for every stream that sends it
// (see EncodedFrame). While the socket holds unsent bytes its queue is
// left to fill, so the bus cuts a reader that does not keep up exactly as
// it cuts any other; a replay is not in the queue and never cuts a reader
// by itself. A reader whose socket took all it was given is not cut by a
// burst that outruns its loop for a moment (Subscriber::KeepingUp). Live frames a socket left unsent are held up to
// kMaxQueuedBytes; a stream that would hold more has its connection reset.
//
// A stream ends when its client leaves or its socket fails; when the server
// stops (what the socket takes at once of its unsent bytes and final chunk
// goes, then it closes); or when the bus closes its queue: its waiting
// frames and final chunk follow what the socket still holds, and a socket
// that makes no progress on it all for the ending grace has its connection
// reset. A socket that makes no progress on what it holds for the stall
// time-out is reset so too. (Progress: see platform::http::SendQueue.) It
// is unsubscribed as it ends.
//
// Thread-safe. The destructor ends every stream (their queues close); the
// connections let go of them on their own loops, and touch nothing of the
// bus after.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"
#include "pkg/platform/http.h"
#include "pkg/sse/subscriber.h"

namespace sse {

class Bus;

class Fanout {
 public:
  // More streams than this are refused: each holds three descriptors (its
  // socket, its queue's wake-up and the loop's copy of that), and
  // without a bound a client could spend the process's descriptors.
  static constexpr size_t kMaxStreams = 1024;
  // The most bytes of live frames one stream may hold unsent.
  static constexpr size_t kMaxQueuedBytes = 64 << 20;
  static constexpr std::chrono::seconds kEndingGrace{10};
  static constexpr std::chrono::seconds kStallTimeout{30};

  explicit Fanout(Bus& bus);
  ~Fanout();
  Fanout(const Fanout&) = delete;
  Fanout& operator=(const Fanout&) = delete;

  // Reserve claims a place for one stream; false when kMaxStreams are held,
  // and the caller refuses the stream. A place claimed must be filled by
  // Stream or given back with Release.
  bool Reserve();
  void Release();

  // Stream hands the rest of w's body (a streaming response, its header and
  // hello written) to its connection, in a place claimed by Reserve: the
  // replay (as one piece of the body), then the subscriber's frames. From
  // now on the stream's end unsubscribes it and gives the place back.
  // False when the response cannot stream (a HEAD request, a connection
  // that failed): the place and the subscriber stay the caller's.
  bool Stream(platform::http::ResponseWriter& w, std::vector<EncodedPtr> replay,
              std::shared_ptr<Subscriber> subscriber);

  // The number of places held.
  size_t Held() const;

  // Sets the ending grace of the streams that begin from now on (tests
  // only; kEndingGrace otherwise).
  void SetEndingGraceForTest(std::chrono::milliseconds grace);
  // Sets the stall time-out of the streams that begin from now on;
  // kStallTimeout until set. Only the tests shorten it, to see a stream cut
  // without waiting half a minute.
  void SetStallTimeout(std::chrono::milliseconds stall);

  // What the feeds share with the fan-out; outlives it while a stream does.
  struct Shared;

 private:
  const std::shared_ptr<Shared> shared_;
};

}  // namespace sse
