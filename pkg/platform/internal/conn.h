#pragma once
// A request's life, hop by hop, and the thread each runs on:
//  1. Accept: the first I/O loop's thread accepts the socket, gives it to
//     the loop that serves the fewest (Server::Impl::pickLoop), and starts
//     the Conn there, which begins to read.
//  2. Header: read asynchronously on the connection's I/O thread (onRead),
//     parsed by the RequestReader under mu_.
//  3. Judge: ServerOptions::trusted and bodyLimit, without the lock, on the
//     thread that read the header (judge, from settle): the I/O thread, or
//     for a pipelined request the thread that answered the one before.
//  4. Body: read whole on the I/O thread before any handler's place is
//     taken, so that a slow sender holds no thread.
//  5. Dispatch: a trusted request runs on the I/O thread that read it when
//     a handler's place is free (HandlerSlots; the loop holders move the
//     loop to another pool thread should the handler run long); any other
//     is queued on the worker pool and runs on a pool thread.
//  6. Handler: on that thread (serve, runHandler). A client already gone
//     when it starts has its ctx ended at once (lookForHangUpLocked).
//     Meanwhile the I/O thread ends the request's ctx when the client hangs
//     up: a wait on the socket (watchHangUpLocked, onHangUp), armed once
//     the handler waits for a person (parked, or in a long wait) or is
//     still running at its loop's next sweep, and kept while the request
//     works; and its sweep when the answer makes no progress for
//     writeTimeout.
//  7. Park (a handler that waits for a person): the handler Defers and
//     returns, and its thread is free; the connection stays working and
//     keeps its exchange. DeferredAnswer::Resume, on any thread, queues the
//     finish on the worker pool, and it runs on a pool thread as a handler
//     (on the handler's own thread when the resume came before it returned).
//  8. Answer: the writer hands bytes to Send on the handler's thread; what
//     the socket takes goes at once, the rest is queued (SendQueue) and sent
//     by the I/O thread (onWritable) as the client reads.
//  9. Complete: on the handler's thread (complete): the answer finished, the
//     ctx ended; then the next request (one already here is served on the
//     same thread), linger or close. With bytes still queued the
//     connection is flushing, and the I/O thread goes on once they are out.
//     A streaming answer (ResponseWriter::Stream) goes on instead from its
//     feed, on the I/O thread, as the client reads (pumpLocked), until the
//     feed ends, the client goes or stalls, or the server stops.
// 10. Close: on whichever thread ends it, under mu_; word of it goes to the
//     server (ConnEnv::closed) after the lock, and the I/O thread's sweep
//     drops it from its loop's list.
//
// One connection of the server. Its requests are read on an I/O thread
// with Beast's parser, asynchronously, header and body, so that a
// connection that is idle or still sending holds no thread; each complete
// request then runs on a worker. What its handler writes is sent at once
// when the socket takes it and otherwise queued, and the I/O thread sends
// the rest as the client reads: a client that stops reading costs its
// queued bytes, never a thread, and only until the write time-out.
//
// A connection is in one phase at a time:
//   header   waiting for (the rest of) a request's header;
//   body     reading its body;
//   working  its request is queued for or running on a worker, or parked
//            while its deferred answer waits to be resumed;
//   flushing its handler returned and the rest of the answer is being sent;
//   streaming its handler returned and its body goes on from a StreamFeed;
//   linger   half-closed after a refusal, reading what the client still sends;
//   closed.
// The I/O thread's sweep ends the phases that ran out of time, and a
// connection whose client took nothing of its answer (no progress of its
// SendQueue) for ServerOptions::writeTimeout, or of its stream for the
// feed's limits.
//
// Locks: a connection's mu_ is taken after its loop's list lock (see
// server_impl.h). Functions that need it (the *Locked ones) change the
// connection's state and record what must follow -- a header for the
// server's user to judge, a dispatch of the request, word of the close, a
// shedding -- in Effects, which the caller carries out once it has
// unlocked: under it only the connection's own socket is used, nothing of
// the server or of its user. The functions that call out (settle, judge,
// serve) exclude mu_, so that clang's thread-safety analysis refuses a call
// of them under it.

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "pkg/core/context.h"
#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"
#include "pkg/core/unique_fd.h"
#include "pkg/platform/http.h"
#include "pkg/platform/internal/request_reader.h"
#include "pkg/platform/internal/worker_pool.h"
#include "pkg/platform/send_queue.h"

namespace platform::http::internal {

// HandlerSlots lets a connection run a request's handler on the thread
// that read it, which saves handing it to a worker.
class HandlerSlots {
 public:
  // Enter reserves a handler's place for the calling thread; false, with
  // nothing reserved, when none is free.
  virtual bool Enter() = 0;
  // Leave ends what Enter began, on the same thread.
  virtual void Leave() = 0;

 protected:
  ~HandlerSlots() = default;
};

// What a connection needs from its server; outlives every connection.
struct ConnEnv {
  const Handler* handler = nullptr;
  const ServerOptions* opts = nullptr;
  int stopFd = -1;         // readable once the server starts to stop
  core::Context base;      // ends at the hard stop; parent of each request's ctx
  core::Context shutdown;  // ends when the server starts to stop
  WorkerPool* workers = nullptr;
  // Where a trusted request whose body has been read runs its handler on
  // the reading thread; null: every handler goes to workers.
  HandlerSlots* slots = nullptr;
  // Called once per connection, after it closed its socket; never under
  // its lock.
  std::function<void()> closed;
  // Bytes held by unfinished headers and bodies of connections not known
  // to be trusted, over all connections; past untrustedBudget the
  // connection that finds it so calls overBudget (not under its lock).
  std::atomic<size_t>* untrustedBytes = nullptr;
  size_t untrustedBudget = ~size_t{0};
  std::function<void()> overBudget;
  // Gives the place a connection taken over by its handler keeps under the
  // server's bound (HijackedConn::place); unset: none is kept.
  std::function<std::shared_ptr<void>()> keepPlace;
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  using Clock = std::chrono::steady_clock;

  // fd is a connected non-blocking socket, now owned by the connection,
  // which serves it on io's thread from Start on.
  Conn(const ConnEnv& env, boost::asio::io_context& io, core::UniqueFd fd, std::string remoteAddr, uint64_t id);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  void Start() EXCLUDES(mu_);

  // The order of acceptance.
  uint64_t Id() const { return id_; }
  // Evictable: the connection may be closed to make room for another. It
  // is while it lingers, and while no request of it ever carried a trusted
  // caller, no handler runs for it and it reads a request or sends the rest
  // of an answer.
  bool Evictable() const { return evictable_.load(std::memory_order_relaxed); }
  bool Closed() const { return closed_.load(std::memory_order_relaxed); }
  // KeepPlace gives the place its handler keeps when it takes the
  // connection over (ConnEnv::keepPlace).
  std::shared_ptr<void> KeepPlace() const { return env_.keepPlace ? env_.keepPlace() : nullptr; }

  // AskEviction marks the connection as chosen to make room, so that it is
  // not chosen twice; false when it already was. Evict clears the mark
  // when the connection is no longer evictable.
  bool AskEviction() { return !evictionAsked_.exchange(true); }
  bool EvictionAsked() const { return evictionAsked_.load(std::memory_order_relaxed); }

  // Sweep and Evict run on the connection's I/O thread.
  // Sweep ends a phase whose time ran out.
  void Sweep(Clock::time_point now) EXCLUDES(mu_);
  // Evict closes the connection if it is still evictable; false when it
  // was not.
  bool Evict() EXCLUDES(mu_);
  // CloseIdle closes it if it waits for a request's header: the server
  // stops. On the thread that stops it, under mu_ like all the rest.
  void CloseIdle() EXCLUDES(mu_);
  // Any thread: ends whatever reads and writes the connection's socket,
  // a handler's included (the hard stop).
  void Abort() EXCLUDES(mu_);
  // Shed closes the connection if it still reads a request not known to be
  // trusted: the unfinished requests of such connections ran over their
  // budget. On the connection's I/O thread.
  void Shed() EXCLUDES(mu_);
  // What the connection holds of an unfinished untrusted request (0 when
  // it holds none or is trusted), for choosing what to shed.
  size_t Held() const { return held_.load(std::memory_order_relaxed); }

  // For the response writer, on the handler's thread.
  // Send passes the pieces on in order: what the socket takes at once goes
  // now, the rest is queued for the I/O thread (Copy pieces copied). Waits
  // while more than kQueuedAtMost bytes are queued, for the client to read
  // or the write time-out to end the connection; false once the
  // connection failed (the pieces are then dropped).
  bool Send(std::vector<OutPiece> pieces) EXCLUDES(mu_);
  // BeginStream has the body go on from feed once the handler returned
  // (ResponseWriter::Stream); chunked: each of its pieces goes as a chunk.
  // False when the connection failed: the feed stays the caller's.
  bool BeginStream(std::shared_ptr<StreamFeed> feed, bool chunked) EXCLUDES(mu_);
  // Queued bytes past which Send waits.
  static constexpr size_t kQueuedAtMost = 512u << 10;

  // For the response writer's Defer, on the handler's thread: the answer
  // that resumes this connection's parked request.
  std::shared_ptr<DeferredAnswer> Park();
  // WatchHangUp has the running request's ctx end when its client hangs up
  // from now on (watchHangUpLocked): its handler begins a long wait.
  void WatchHangUp() EXCLUDES(mu_);

 private:
  enum class Phase { Header, Body, Working, Flushing, Streaming, Linger, Closed };
  // Park: the handler deferred its answer; the exchange stays for resume.
  // Stream: its body goes on from a StreamFeed.
  enum class After { KeepAlive, Close, Linger, Park, Stream };
  using Finish = std::function<void(ResponseWriter&, Request&)>;
  struct Exchange;
  class ParkedAnswer;
  // What follows a change of state, to be done without the lock.
  struct Effects {
    bool dispatch = false;             // the request read is to run: here (runHere) or on a worker
    bool runHere = false;              // it may run on the thread that read it
    bool trusted = false;              // of the request dispatched
    bool closed = false;               // the connection closed: tell the server
    bool overBudget = false;           // unfinished untrusted requests hold too much
    bool judge = false;                // a header is read: judge() is to run
    core::CancelFunc cancel;           // the running request's ctx is to end
    std::shared_ptr<StreamFeed> over;  // the stream ended: tell its feed
  };

  void setPhaseLocked(Phase p) REQUIRES(mu_);
  void newRequestLocked(Clock::time_point deadline, bool started) REQUIRES(mu_);
  void readLocked() REQUIRES(mu_);
  void onRead(const boost::system::error_code& ec, size_t n) EXCLUDES(mu_);
  void onReadLocked(const boost::system::error_code& ec, size_t n) REQUIRES(mu_);
  void advanceLocked() REQUIRES(mu_);
  void advanceHeaderLocked() REQUIRES(mu_);
  // judge asks the server's user (ServerOptions::trusted and bodyLimit)
  // about a header read, without the lock, then goes on with it; what is
  // to follow without the lock, as settle does.
  Effects judge() EXCLUDES(mu_);
  void headerDoneLocked(bool trusted, BodyLimit limit) REQUIRES(mu_);
  void advanceBodyLocked() REQUIRES(mu_);
  // pastLimitLocked deals with a body longer than limit_ allows.
  void pastLimitLocked() REQUIRES(mu_);
  void dispatchLocked() REQUIRES(mu_);
  void refuseLocked(std::string_view answer, bool linger) REQUIRES(mu_);
  void lingerLocked() REQUIRES(mu_);
  void closeLocked() REQUIRES(mu_);
  // lookForHangUpLocked looks at what the socket holds: a client that is
  // gone has the working request's ctx end (an effect); one that already
  // sent more is alive, and its request is not watched further. True while
  // the watch goes on (nothing is there yet).
  bool lookForHangUpLocked() REQUIRES(mu_);
  // watchHangUpLocked has the working request's ctx end when its client
  // hangs up: it waits (once) for the socket to become readable, then looks.
  // A request that ends within a sweep's time never waits: a wait costs
  // every request of a kept-alive connection a wake-up, as the next
  // request's bytes complete it. onHangUp is the wait's completion, on the
  // I/O thread; `tag` names the wait, so that one given up on does nothing.
  void watchHangUpLocked() REQUIRES(mu_);
  void onHangUp(uint64_t tag) EXCLUDES(mu_);
  // nextLocked goes on once an answer is out: the next request, linger or
  // close.
  void nextLocked(After after) REQUIRES(mu_);
  // Writing: armWriteLocked asks the I/O thread to call onWritable once
  // the socket takes more.
  void armWriteLocked() REQUIRES(mu_);
  void onWritable(const boost::system::error_code& ec) EXCLUDES(mu_);
  // failWriteLocked ends the answer: nothing more goes out, the request's
  // ctx ends (an effect) and a handler waiting in Send wakes.
  void failWriteLocked() REQUIRES(mu_);
  void accountLocked() REQUIRES(mu_);
  // The streaming phase, on the I/O thread. startStreamLocked enters it;
  // pumpLocked sends what is queued and, once all went, what the feed has
  // next, until the socket is full or the feed has nothing; then it waits
  // for the socket (armWriteLocked) or the feed (armWakeLocked).
  void startStreamLocked() REQUIRES(mu_);
  void pumpLocked() REQUIRES(mu_);
  void armWakeLocked() REQUIRES(mu_);
  // watchPeerLocked waits for what the client sends on a stream, which
  // onPeerReadable drops, and for its end, which ends the stream.
  void watchPeerLocked() REQUIRES(mu_);
  void onPeerReadable(const boost::system::error_code& ec) EXCLUDES(mu_);
  void onWake(const boost::system::error_code& ec) EXCLUDES(mu_);
  // queueChunkLocked queues what a pull gave, framed as one chunk.
  void queueChunkLocked(std::vector<OutPiece> pieces, bool live) REQUIRES(mu_);
  // beginEndingLocked queues the rest of an ending feed and the body's end;
  // the ending grace runs from now.
  void beginEndingLocked() REQUIRES(mu_);
  // endStreamLocked offers the socket what it takes at once of the rest
  // and the body's end, then closes: the server stops.
  void endStreamLocked() REQUIRES(mu_);
  // resetLocked closes with a reset, so that the kernel lets go of the
  // bytes the client left unread at once.
  void resetLocked() REQUIRES(mu_);
  void sweepStreamLocked(Clock::time_point now) REQUIRES(mu_);
  // serve runs the handler of the request read and completes its answer,
  // unless the handler deferred it (After::Park).
  After serve() EXCLUDES(mu_);
  // runHandler runs the handler, or the finish of a parked answer, on the
  // exchange, then completes the answer unless it was deferred.
  After runHandler(const Finish& handler) EXCLUDES(mu_);
  // complete sends the rest of the answer and ends the exchange and the
  // request's ctx; threw: the handler failed, the connection ends.
  After complete(bool threw) EXCLUDES(mu_);
  // resume hands a parked answer's finish to a worker, or to the handler's
  // thread when its handler has not returned yet.
  void resume(Finish finish) EXCLUDES(mu_);
  // work serves the dispatched request on the calling thread (then those
  // that followed it, while they may run there too), or, given `resumed`,
  // finishes the parked one with it; entered: it holds a place of
  // env_.slots.
  void work(bool entered, Finish resumed = nullptr) EXCLUDES(mu_);
  // settle carries out what the locked part recorded; true when the
  // dispatched request is to run on the calling thread, which then holds
  // a place of env_.slots (only when mayRunHere).
  bool settle(Effects e, bool mayRunHere) EXCLUDES(mu_);
  int fd() const { return fd_; }

  const ConnEnv& env_;
  const std::string remoteAddr_;
  const uint64_t id_;
  // The socket's descriptor; used only while the connection is not closed.
  const int fd_;
  std::atomic<bool> evictable_{true};
  std::atomic<bool> closed_{false};
  std::atomic<bool> evictionAsked_{false};
  std::atomic<size_t> held_{0};  // as counted in env_.untrustedBytes; written under mu_

  core::Mutex mu_;
  boost::asio::ip::tcp::socket socket_ GUARDED_BY(mu_);
  Phase phase_ GUARDED_BY(mu_) = Phase::Header;
  bool reading_ GUARDED_BY(mu_) = false;   // a read is under way
  bool timedOut_ GUARDED_BY(mu_) = false;  // the body read ran out of time
  bool started_ GUARDED_BY(mu_) = false;   // the request's first byte came
  bool trustedConn_ GUARDED_BY(mu_) = false;
  bool judging_ GUARDED_BY(mu_) = false;        // a header read waits for judge()
  Effects effects_ GUARDED_BY(mu_);             // what follows, once mu_ is let go
  Clock::time_point deadline_ GUARDED_BY(mu_);  // of the current phase
  // The reader and the request being read and run are handed over by
  // phase, not guarded: the I/O thread's, under mu_, until the request is
  // dispatched; then the worker's alone, without the lock, until it is done
  // with the answer (the I/O thread leaves a working connection's request
  // be, and a close then frees neither); then the I/O thread's again. While
  // the header is judged the request is out of req_ (judge holds it).
  RequestReader reader_;
  std::unique_ptr<Request> req_;
  std::unique_ptr<Exchange> exchange_;    // of the request run, from its handler to its answer's end
  bool parked_ GUARDED_BY(mu_) = false;   // the exchange waits for resume, no thread holds it
  Finish resumeWith_ GUARDED_BY(mu_);     // a resume that came before its handler returned
  bool trusted_ GUARDED_BY(mu_) = false;  // of this request
  bool sendContinue_ GUARDED_BY(mu_) = false;
  std::string ahead_ GUARDED_BY(mu_);  // the body read, for the handler
  std::optional<core::Error> bodyFailure_ GUARDED_BY(mu_);
  std::optional<Clock::time_point> bodyDeadline_ GUARDED_BY(mu_);  // total one, of an untrusted body
  BodyLimit limit_ GUARDED_BY(mu_);                                // of this request's body
  bool bodyCut_ GUARDED_BY(mu_) = false;                           // only its first limit_.bytes were read
  bool bodyRefused_ GUARDED_BY(mu_) = false;                       // none of it was read

  // The answer's way out.
  core::CondVar drained_;                     // signalled when out_ falls to kQueuedAtMost, or writes fail
  SendQueue out_ GUARDED_BY(mu_);             // what the socket has not taken yet
  bool writeArmed_ GUARDED_BY(mu_) = false;   // onWritable is awaited
  bool writeFailed_ GUARDED_BY(mu_) = false;  // nothing more goes out
  // The body of a streaming response, from its handler's return on.
  std::shared_ptr<StreamFeed> feed_ GUARDED_BY(mu_);
  StreamFeed::Limits limits_ GUARDED_BY(mu_);
  bool chunked_ GUARDED_BY(mu_) = false;
  bool ending_ GUARDED_BY(mu_) = false;     // all the feed has is queued, and the body's end
  bool keepingUp_ GUARDED_BY(mu_) = false;  // as the feed was last told: the socket took all
  std::optional<boost::asio::posix::stream_descriptor> wake_ GUARDED_BY(mu_);  // a copy of the feed's WakeFd
  bool waking_ GUARDED_BY(mu_) = false;                                        // onWake is awaited
  After after_ GUARDED_BY(mu_) = After::Close;                                 // what follows the flushing answer
  core::CancelFunc cancel_ GUARDED_BY(mu_);                                    // ends the running request's ctx

  // The client's hang-up, seen while its request works.
  bool hangWatch_ GUARDED_BY(mu_) = false;  // the working request wants it seen
  uint64_t hangWait_ GUARDED_BY(mu_) = 0;   // the tag of the wait queued for it; 0: none
  uint64_t hangTags_ GUARDED_BY(mu_) = 0;   // tags given so far
};

}  // namespace platform::http::internal
