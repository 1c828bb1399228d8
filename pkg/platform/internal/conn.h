#pragma once
// One connection of the server. Its requests are read on an I/O thread
// with Beast's parser, asynchronously, so that a connection that is idle or
// still sending holds no thread; each complete request then runs on a
// worker, which writes the answer and hands the connection back to its I/O
// thread for the next request.
//
// A connection is in one phase at a time:
//   header   waiting for (the rest of) a request's header;
//   body     reading ahead the first bytes of its body;
//   working  its request is queued for or running on a worker;
//   linger   half-closed after a refusal, reading what the client still sends;
//   closed.
// The I/O thread's sweep ends the phases that ran out of time.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "pkg/core/context.h"
#include "pkg/core/unique_fd.h"
#include "pkg/platform/http.h"
#include "pkg/platform/internal/client_watcher.h"
#include "pkg/platform/internal/worker_pool.h"

namespace platform::http::internal {

// What a connection needs from its server; outlives every connection.
struct ConnEnv {
  const Handler* handler = nullptr;
  const ServerOptions* opts = nullptr;
  int stopFd = -1;           // readable once the server starts to stop
  core::Context base;        // ends at the hard stop; parent of each request's ctx
  core::Context shutdown;    // ends when the server starts to stop
  ClientWatcher* watcher = nullptr;
  WorkerPool* workers = nullptr;
  // Called once per connection, after it closed its socket.
  std::function<void()> closed;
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

  void Start();

  // The order of acceptance.
  uint64_t Id() const { return id_; }
  // Evictable: the connection may be closed to make room for another. It
  // is, while no request of it ever carried a trusted caller, no handler
  // runs for it and it is reading or lingering.
  bool Evictable() const { return evictable_.load(std::memory_order_relaxed); }
  bool Closed() const { return closed_.load(std::memory_order_relaxed); }

  // AskEviction marks the connection as chosen to make room, so that it is
  // not chosen twice; false when it already was. Evict clears the mark
  // when the connection is no longer evictable.
  bool AskEviction() { return !evictionAsked_.exchange(true); }
  bool EvictionAsked() const { return evictionAsked_.load(std::memory_order_relaxed); }

  // The following run on the connection's I/O thread.
  // Sweep ends a phase whose time ran out.
  void Sweep(Clock::time_point now);
  // Evict closes the connection if it is still evictable.
  void Evict();
  // CloseIdle closes it if it waits for a request's header: the server stops.
  void CloseIdle();
  // Any thread: ends whatever reads and writes the connection's socket,
  // a handler's included (the hard stop).
  void Abort();

 private:
  enum class Phase { Header, Body, Working, Linger, Closed };
  using Parser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

  void setPhaseLocked(Phase p);
  void newRequestLocked(Clock::time_point deadline, bool started);
  void readLocked();
  void onRead(const boost::system::error_code& ec, size_t n);
  void advanceLocked();
  void advanceHeaderLocked();
  void headerDoneLocked();
  void advanceBodyLocked();
  void dispatchLocked();
  void refuseLocked(std::string_view answer, bool linger);
  void lingerLocked();
  void closeLocked();
  void work();
  int fd() { return socket_.native_handle(); }

  const ConnEnv& env_;
  const std::string remoteAddr_;
  const uint64_t id_;
  std::atomic<bool> evictable_{true};
  std::atomic<bool> closed_{false};
  std::atomic<bool> evictionAsked_{false};

  std::mutex mu_;
  boost::asio::ip::tcp::socket socket_;      // guarded by mu_
  uint64_t watchId_ = 0;                     // guarded by mu_
  Phase phase_ = Phase::Header;              // guarded by mu_
  bool reading_ = false;                     // a read is under way; guarded by mu_
  bool timedOut_ = false;                    // the body read ran out of time; guarded by mu_
  bool started_ = false;                     // the request's first byte came; guarded by mu_
  bool trustedConn_ = false;                 // guarded by mu_
  Clock::time_point deadline_;               // of the current phase; guarded by mu_
  boost::beast::flat_buffer buffer_;         // guarded by mu_ (the worker's while working)
  std::unique_ptr<Parser> parser_;           // guarded by mu_ (the worker's while working)
  // The request being read and run (the worker's while working).
  std::unique_ptr<Request> req_;             // guarded by mu_
  bool trusted_ = false;                     // of this request; guarded by mu_
  bool sendContinue_ = false;                // guarded by mu_
  std::string ahead_;                        // body bytes read before the handler; guarded by mu_
  std::optional<core::Error> bodyFailure_;   // guarded by mu_
  std::optional<Clock::time_point> bodyDeadline_;  // total one, of an untrusted body; guarded by mu_
};

}  // namespace platform::http::internal
