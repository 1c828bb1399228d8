#include "pkg/platform/internal/conn.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include <boost/beast/http/error.hpp>

#include "pkg/core/log.h"
#include "pkg/core/long_wait.h"
#include "pkg/platform/internal/response_writer.h"

namespace platform::http::internal {

namespace bhttp = boost::beast::http;
using Clock = std::chrono::steady_clock;

namespace {

// How long a connection closed on an over-long request keeps reading, so
// the client can see the answer before the close resets the connection.
constexpr auto kLingerTime = std::chrono::milliseconds(500);

// SlotLender counts a handler that waits for a person out of the pool's
// bound for as long as it waits.
class SlotLender final : public core::LongWaitHook {
 public:
  SlotLender(WorkerPool& pool, bool trusted, Conn& conn) : pool_(pool), trusted_(trusted), conn_(conn) {}
  void BeginLongWait() override {
    pool_.Lend(trusted_);
    // A wait for a person may be long: the client's hang-up is to end it.
    conn_.WatchHangUp();
  }
  void EndLongWait() override { pool_.Reclaim(trusted_); }

 private:
  WorkerPool& pool_;
  const bool trusted_;
  Conn& conn_;
};

// The most body a request not trusted may carry, whatever its BodyLimit
// says: a caller not yet known has no route that takes more (the launch
// exchange takes a few bytes).
constexpr size_t kUntrustedBodyAtMost = 1u << 20;

constexpr std::string_view kBodyTooLarge =
    "HTTP/1.1 413 Request Entity Too Large\r\nContent-Type: application/json\r\nContent-Length: 35\r\n"
    "Connection: close\r\n\r\n{\"error\":\"request body too large\"}\n";

}  // namespace

// Exchange is what one request's serving holds from the handler's start to
// the answer's completion: its writer, its body and its ctx. It lives on
// the heap, so that a parked answer keeps it across threads.
struct Conn::Exchange {
  Exchange(Conn& c, Request& req, bool http11, bool keepAlive, std::string ahead, MemoryBody::State state,
           std::optional<core::Error> bodyFailure, size_t limitBytes, core::CancelFunc end, bool trustedReq)
      // A body that cannot be read makes its answer the connection's last,
      // said in the answer's header when that has not gone yet: the answer
      // may carry its length and go out before the handler returns.
      : body(std::move(ahead), state, std::move(bodyFailure), limitBytes, [this] { writer.CloseAfter(); }),
        writer(c, c.fd(), c.reader_, req, http11, keepAlive, c.env_.shutdown),
        cancel(std::move(end)),
        trusted(trustedReq) {}
  MemoryBody body;
  ConnWriter writer;
  core::CancelFunc cancel;  // ends the request's ctx
  const bool trusted;
};

Conn::Conn(const ConnEnv& env, boost::asio::io_context& io, core::UniqueFd fd, std::string remoteAddr, uint64_t id)
    : env_(env), remoteAddr_(std::move(remoteAddr)), id_(id), fd_(fd.get()), socket_(io), out_(fd_) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len);
  boost::system::error_code ec;
  socket_.assign(ss.ss_family == AF_INET6 ? boost::asio::ip::tcp::v6() : boost::asio::ip::tcp::v4(), fd.get(), ec);
  if (ec) {
    core::Logf("http: cannot serve a connection from {}: {}", remoteAddr_, ec.message());
    return;  // fd closes with its holder; Start then closes the connection
  }
  (void)fd.release();
}

Conn::~Conn() {
  std::shared_ptr<StreamFeed> feed;
  {
    core::MutexLock lock(mu_);
    boost::system::error_code ec;
    if (socket_.is_open()) socket_.close(ec);
    feed = std::move(feed_);
  }
  if (feed) feed->Over();
}

void Conn::Start() {
  Effects e;
  {
    core::MutexLock lock(mu_);
    if (!socket_.is_open()) {
      setPhaseLocked(Phase::Closed);
      closed_ = true;
      e.closed = true;
    } else {
      newRequestLocked(Clock::now() + env_.opts->readHeaderTimeout, true);
      if (env_.shutdown.Done()) {
        closeLocked();
      } else {
        readLocked();
      }
      e = std::exchange(effects_, {});
    }
  }
  settle(std::move(e), false);
}

bool Conn::settle(Effects e, bool mayRunHere) {
  for (;;) {
    if (e.cancel) e.cancel();
    if (e.overBudget && env_.overBudget) env_.overBudget();
    if (e.over) e.over->Over();
    if (e.closed) env_.closed();
    if (!e.judge) break;
    e = judge();
  }
  if (!e.dispatch) return false;
  // A trusted request runs where it was read: its handler may still
  // block, and the server then moves the reading elsewhere. One that is
  // not trusted goes to a worker.
  if (mayRunHere && e.runHere && env_.slots != nullptr && env_.slots->Enter()) return true;
  env_.workers->Submit(e.trusted, [self = shared_from_this()] { self->work(false); });
  return false;
}

void Conn::setPhaseLocked(Phase p) {
  phase_ = p;
  bool evictable =
      ((p == Phase::Header || p == Phase::Body || p == Phase::Flushing) && !trustedConn_) || p == Phase::Linger;
  evictable_.store(evictable, std::memory_order_relaxed);
  accountLocked();
}

// accountLocked counts what the connection holds of a request not known to
// be trusted, as its reader tells it (RequestReader::Cost), in the
// server's total.
void Conn::accountLocked() {
  size_t want = 0;
  if ((phase_ == Phase::Header || phase_ == Phase::Body) && !trustedConn_ && !trusted_) {
    want = reader_.Cost();
  }
  const size_t had = held_.load(std::memory_order_relaxed);
  if (want == had || env_.untrustedBytes == nullptr) return;
  held_.store(want, std::memory_order_relaxed);
  if (want < had) {
    env_.untrustedBytes->fetch_sub(had - want);
    return;
  }
  size_t total = env_.untrustedBytes->fetch_add(want - had) + (want - had);
  if (total > env_.untrustedBudget) effects_.overBudget = true;
}

void Conn::newRequestLocked(Clock::time_point deadline, bool started) {
  reader_.Next();
  req_.reset();
  std::string().swap(ahead_);
  bodyFailure_.reset();
  bodyDeadline_.reset();
  limit_ = {};
  bodyCut_ = false;
  bodyRefused_ = false;
  timedOut_ = false;
  sendContinue_ = false;
  trusted_ = false;
  started_ = started;
  deadline_ = deadline;
  setPhaseLocked(Phase::Header);
}

void Conn::readLocked() {
  auto space = reader_.Space(RequestReader::kReadPiece);
  reading_ = true;
  socket_.async_read_some(
      space, [self = shared_from_this()](const boost::system::error_code& ec, size_t n) { self->onRead(ec, n); });
}

void Conn::onRead(const boost::system::error_code& ec, size_t n) {
  Effects e;
  {
    core::MutexLock lock(mu_);
    onReadLocked(ec, n);
    e = std::exchange(effects_, {});
  }
  if (settle(std::move(e), true)) work(true);
}

void Conn::onReadLocked(const boost::system::error_code& ec, size_t n) {
  reading_ = false;
  if (phase_ == Phase::Closed) return;
  reader_.Commit(n);
  if (phase_ == Phase::Linger) {
    reader_.Discard();
    if (ec) {
      closeLocked();
    } else {
      readLocked();
    }
    return;
  }
  if (phase_ == Phase::Body && (ec || timedOut_)) {
    auto why = timedOut_ ? boost::system::error_code(boost::asio::error::timed_out) : ec;
    if (why == boost::asio::error::eof) why = bhttp::error::partial_message;
    bodyFailure_ = core::Error(fmt::format("http: reading the request body: {}", why.message()));
    dispatchLocked();
    return;
  }
  if (ec) {
    // Gone, reset or cut off before its header was complete: nobody to answer.
    closeLocked();
    return;
  }
  auto now = Clock::now();
  if (phase_ == Phase::Header && !started_ && n > 0) {
    // From its first byte a header has a fixed time in all, however slowly
    // the rest trickles in.
    started_ = true;
    deadline_ = now + env_.opts->readHeaderTimeout;
  }
  if (phase_ == Phase::Body && !bodyDeadline_) deadline_ = now + env_.opts->bodyIdleTimeout;
  advanceLocked();
  accountLocked();
}

void Conn::advanceLocked() {
  if (phase_ == Phase::Header) {
    advanceHeaderLocked();
  } else if (phase_ == Phase::Body) {
    advanceBodyLocked();
  }
}

void Conn::advanceHeaderLocked() {
  req_ = std::make_unique<Request>();
  switch (reader_.ReadHead(*req_)) {
    case RequestReader::Step::kMore:
      readLocked();
      return;
    case RequestReader::Step::kHead:
      // What the server's user makes of the header is asked without the
      // lock (judge).
      judging_ = true;
      effects_.judge = true;
      return;
    case RequestReader::Step::kRefuse: {
      const auto& r = reader_.RefusalOf();
      refuseLocked(r.text, r.linger);
      return;
    }
    default:
      // Gone, or cut off before its header was complete: nobody to answer.
      closeLocked();
      return;
  }
}

Conn::Effects Conn::judge() {
  std::unique_ptr<Request> req;
  {
    core::MutexLock lock(mu_);
    if (!judging_ || phase_ != Phase::Header) return {};
    // Out of the connection's hands while it is judged: a close meanwhile
    // lets go of the reader, not of this.
    req = std::move(req_);
  }
  req->remoteAddr = remoteAddr_;
  const bool trusted = !env_.opts->trusted || env_.opts->trusted(*req);
  BodyLimit limit = env_.opts->bodyLimit ? env_.opts->bodyLimit(*req, trusted) : BodyLimit{};
  core::MutexLock lock(mu_);
  judging_ = false;
  if (phase_ == Phase::Header) {
    req_ = std::move(req);
    headerDoneLocked(trusted, limit);
  }
  return std::exchange(effects_, {});
}

void Conn::headerDoneLocked(bool trusted, BodyLimit limit) {
  auto now = Clock::now();
  trusted_ = trusted;
  if (trusted_) trustedConn_ = true;
  limit_ = limit;
  limit_.bytes = std::min(limit_.bytes,
                          trusted_ ? env_.opts->maxBodyBytes : std::min(env_.opts->maxBodyBytes, kUntrustedBodyAtMost));
  const auto& head = reader_.HeadOf();
  sendContinue_ = head.expectContinue;
  if (head.bodyless) {
    dispatchLocked();
    return;
  }
  // A body declared longer than the request may send is dealt with at
  // once, unread; any other is read here, whole, before a handler's place
  // is taken: a client that sends slowly holds no thread.
  const auto& length = head.length;
  if (length && *length > limit_.bytes && limit_.past != BodyLimit::Past::kPrefix) {
    pastLimitLocked();
    return;
  }
  // A caller not known by its header has a fixed time for its body in all;
  // a trusted one only may not pause for longer than the idle time-out.
  if (!trusted_) bodyDeadline_ = now + env_.opts->untrustedBodyTimeout;
  if (sendContinue_) {
    // The answer is small and the socket's buffer empty: it goes at once,
    // and in any case before the request's own answer.
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    if (!out_.Send({OutPiece::Lasting(kContinue)})) {
      closeLocked();
      return;
    }
    if (!out_.Empty()) armWriteLocked();
    sendContinue_ = false;
  }
  reader_.BeginBody(limit_.bytes);
  deadline_ = bodyDeadline_ ? *bodyDeadline_ : now + env_.opts->bodyIdleTimeout;
  setPhaseLocked(Phase::Body);
  advanceBodyLocked();
}

void Conn::pastLimitLocked() {
  switch (limit_.past) {
    case BodyLimit::Past::kRefuse:
      refuseLocked(kBodyTooLarge, true);
      return;
    case BodyLimit::Past::kUnread:
      bodyRefused_ = true;
      (void)reader_.TakeBody(0);
      dispatchLocked();
      return;
    case BodyLimit::Past::kPrefix:
      bodyCut_ = true;
      ahead_ = reader_.TakeBody(limit_.bytes);
      dispatchLocked();
      return;
  }
}

void Conn::advanceBodyLocked() {
  switch (reader_.ReadBody()) {
    case RequestReader::Step::kMore:
      readLocked();
      return;
    case RequestReader::Step::kBody:
      ahead_ = reader_.TakeBody();
      dispatchLocked();
      return;
    case RequestReader::Step::kPast:
      pastLimitLocked();
      return;
    default:
      bodyFailure_ = core::Error(reader_.Failure());
      dispatchLocked();
      return;
  }
}

void Conn::dispatchLocked() {
  setPhaseLocked(Phase::Working);
  effects_.dispatch = true;
  effects_.trusted = trusted_;
  effects_.runHere = trusted_;
}

// ParkedAnswer is the DeferredAnswer of a connection: the connection waits,
// its exchange kept, until Resume hands the rest of the answer to a worker.
class Conn::ParkedAnswer final : public DeferredAnswer {
 public:
  explicit ParkedAnswer(std::shared_ptr<Conn> conn) : conn_(std::move(conn)) {}
  ~ParkedAnswer() override {
    // Nobody will finish it: the client is told so rather than left waiting.
    if (!resumed_.exchange(true)) {
      conn_->resume([](ResponseWriter& w, Request&) { WriteJSONError(w, 500, "the answer was never finished"); });
    }
  }
  void Resume(std::function<void(ResponseWriter&, Request&)> finish) override {
    if (!resumed_.exchange(true)) conn_->resume(std::move(finish));
  }

 private:
  const std::shared_ptr<Conn> conn_;
  std::atomic<bool> resumed_{false};
};

std::shared_ptr<DeferredAnswer> Conn::Park() { return std::make_shared<ParkedAnswer>(shared_from_this()); }

void Conn::resume(Finish finish) {
  bool trusted;
  {
    core::MutexLock lock(mu_);
    if (!parked_) {
      // The handler has not returned yet: its thread goes on with this.
      resumeWith_ = std::move(finish);
      return;
    }
    parked_ = false;
    trusted = trusted_;
  }
  env_.workers->Submit(
      trusted, [self = shared_from_this(), f = std::move(finish)]() mutable { self->work(false, std::move(f)); });
}

Conn::After Conn::serve() {
  Request& req = *req_;
  const bool http11 = reader_.HeadOf().http11;
  const bool keepAlive = reader_.HeadOf().keepAlive;
  using State = MemoryBody::State;
  auto [ctx, cancel] = core::WithCancel(env_.base);
  // What the request's reading left for its handler, taken at once.
  std::string ahead;
  State state;
  std::optional<core::Error> bodyFailure;
  size_t limitBytes;
  bool trusted;
  Effects e;
  {
    core::MutexLock lock(mu_);
    cancel_ = cancel;
    // From here until the answer is complete, parked or not, the client's
    // hang-up ends the ctx; one that is already gone ends it now.
    hangWatch_ = true;
    (void)lookForHangUpLocked();
    e = std::exchange(effects_, {});
    ahead = std::exchange(ahead_, {});
    state = bodyRefused_ ? State::kRefused : bodyCut_ ? State::kCut : State::kWhole;
    bodyFailure = std::move(bodyFailure_);
    limitBytes = limit_.bytes;
    trusted = trusted_;
  }
  settle(std::move(e), false);
  exchange_ = std::make_unique<Exchange>(*this, req, http11, keepAlive, std::move(ahead), state, std::move(bodyFailure),
                                         limitBytes, cancel, trusted);
  req.bodyReader = &exchange_->body;
  req.ctx = ctx;
  req.shutdown = env_.shutdown;
  if (req.rawPath == "*" && req.method == "OPTIONS") {
    exchange_->writer.Header().Set("Content-Length", "0");
    exchange_->writer.WriteHeader(200);
    return complete(false);
  }
  return runHandler(*env_.handler);
}

Conn::After Conn::runHandler(const Finish& handler) {
  Exchange& x = *exchange_;
  Request& req = *req_;
  SlotLender lender(*env_.workers, x.trusted, *this);
  core::LongWaitHook* outer = core::SetLongWaitHook(&lender);
  x.writer.Resuming();
  bool threw = true;
  try {
    handler(x.writer, req);
    threw = false;
  } catch (const std::exception& e) {
    // A handler must not throw; like Go's recovered panic, only this
    // connection is lost, without an answer.
    core::Logf("http: panic serving {}: {}", req.remoteAddr, e.what());
  } catch (...) {
    core::Logf("http: panic serving {}: unknown exception", req.remoteAddr);
  }
  core::SetLongWaitHook(outer);
  if (!threw && x.writer.Deferred()) return After::Park;
  return complete(threw);
}

Conn::After Conn::complete(bool threw) {
  Exchange& x = *exchange_;
  After after = !threw && x.writer.Streaming() ? After::Stream : After::Close;
  if (!threw && !x.writer.Hijacked()) {
    // After a body not read whole the client may still be sending: the
    // connection ends with this answer, and lingers so that the client
    // sees it rather than a reset.
    const bool bodyDone = x.body.Ended();
    if (!bodyDone) x.writer.CloseAfter();
    const bool again = x.writer.Finish();
    after = !bodyDone ? After::Linger : again ? After::KeepAlive : After::Close;
  }
  // The body reader goes with the exchange: the request, which outlives
  // it, must not keep pointing at it.
  req_->bodyReader = nullptr;
  core::CancelFunc cancel = std::move(x.cancel);
  exchange_.reset();
  {
    core::MutexLock lock(mu_);
    cancel_ = nullptr;
    // A wait still queued stays so (it costs nothing until the socket is
    // readable, when the next request's read completes with it) and finds
    // nothing to watch.
    hangWatch_ = false;
  }
  cancel();
  return after;
}

void Conn::work(bool entered, Finish resumed) {
  for (;;) {
    // From dispatch to the lock below only this thread touches the request,
    // its parser and the buffer: the I/O thread leaves a working connection
    // be, but for sending what the handler queued. A parked answer is the
    // thread's that resumes it.
    After after = After::Close;
    auto guarded = [&](auto&& step) {
      try {
        after = step();
      } catch (const std::exception& e) {
        // Whatever escapes the serving of one request ends its connection only.
        core::Logf("http: connection from {} ended: {}", remoteAddr_, e.what());
        after = After::Close;
      } catch (...) {
        core::Logf("http: connection from {} ended: unknown exception", remoteAddr_);
        after = After::Close;
      }
    };
    if (resumed) {
      guarded([&] { return runHandler(std::exchange(resumed, nullptr)); });
    } else {
      guarded([&] { return serve(); });
    }
    while (after == After::Park) {
      Effects parkEffects;
      {
        core::MutexLock lock(mu_);
        resumed = std::exchange(resumeWith_, nullptr);
        parked_ = !resumed;
        // A parked answer waits for a person: the client's hang-up is to
        // end its wait.
        if (parked_) watchHangUpLocked();
        parkEffects = std::exchange(effects_, {});
      }
      settle(std::exchange(parkEffects, {}), false);
      if (!resumed) {
        // Parked: the thread is free, and the answer's Resume goes on.
        if (entered) env_.slots->Leave();
        return;
      }
      guarded([&] { return runHandler(std::exchange(resumed, nullptr)); });
    }
    if (exchange_) {
      // Something escaped before the answer was completed.
      guarded([&] { return complete(true); });
    }
    if (entered) env_.slots->Leave();
    Effects e;
    {
      core::MutexLock lock(mu_);
      if (phase_ == Phase::Closed) return;
      if (writeFailed_) {
        closeLocked();
      } else if (after == After::Stream) {
        startStreamLocked();
      } else if (!out_.Empty()) {
        // The I/O thread sends the rest as the client reads, then goes on.
        after_ = after;
        setPhaseLocked(Phase::Flushing);
      } else {
        nextLocked(after);
      }
      e = std::exchange(effects_, {});
    }
    // A next request already here is served on this thread, without a
    // hand-over, when it may run here.
    entered = settle(std::move(e), true);
    if (!entered) return;
  }
}

void Conn::nextLocked(After after) {
  switch (after) {
    case After::KeepAlive: {
      if (env_.shutdown.Done()) {
        closeLocked();
        return;
      }
      // Bytes already here are the next request's first: its header's
      // time runs from now; else the connection idles until one comes.
      const bool pipelined = reader_.Buffered() > 0;
      auto idle = env_.opts->idleTimeout.count() > 0 ? env_.opts->idleTimeout : env_.opts->readHeaderTimeout;
      newRequestLocked(Clock::now() + (pipelined ? env_.opts->readHeaderTimeout : idle), pipelined);
      advanceLocked();
      accountLocked();
      return;
    }
    case After::Linger:
      lingerLocked();
      return;
    case After::Close:
    case After::Stream:  // never here: a stream starts once its handler returned
    case After::Park:    // never here: a parked answer is completed first
      closeLocked();
      return;
  }
}

void Conn::refuseLocked(std::string_view answer, bool linger) {
  // The answer is small and the socket's buffer empty: one try suffices,
  // and the I/O thread never waits for a client (what the socket does not
  // take goes with the close).
  (void)out_.Send({OutPiece::Copy(answer)});
  if (linger) {
    lingerLocked();
  } else {
    closeLocked();
  }
}

void Conn::lingerLocked() {
  ::shutdown(fd(), SHUT_WR);
  deadline_ = Clock::now() + kLingerTime;
  reader_.Discard();
  setPhaseLocked(Phase::Linger);
  if (env_.shutdown.Done()) {
    closeLocked();
    return;
  }
  readLocked();
}

void Conn::closeLocked() {
  if (phase_ == Phase::Closed) return;
  const bool working = phase_ == Phase::Working;
  setPhaseLocked(Phase::Closed);
  closed_.store(true, std::memory_order_relaxed);
  out_.Clear();
  drained_.NotifyAll();
  if (wake_) {
    boost::system::error_code ignored;
    wake_->close(ignored);
  }
  effects_.over = std::move(feed_);
  boost::system::error_code ec;
  socket_.close(ec);
  // What the connection read goes back now, not when the last holder of
  // the connection lets go of it: a crowd that reconnects as it is closed
  // must not pile up closed connections' buffers. (A read under way ended
  // with the close; one that completes still finds the connection closed
  // and touches no buffer.)
  if (!working) {
    reader_.Free();
    std::string().swap(ahead_);
    req_.reset();
  }
  effects_.closed = true;
}

bool Conn::lookForHangUpLocked() {
  char b;
  ssize_t n;
  do {
    n = ::recv(fd(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;  // nothing yet
  // The end of the stream (a close, or a half-close, which nothing tells
  // from a close short of writing to it) or a failure (a reset): the
  // client is gone. Bytes: it already sent more (the next request), so it
  // is still there; like Go's background read, nothing more of it is
  // looked at until this request is done.
  hangWatch_ = false;
  if (n <= 0) effects_.cancel = cancel_;
  return false;
}

void Conn::WatchHangUp() {
  Effects e;
  {
    core::MutexLock lock(mu_);
    watchHangUpLocked();
    e = std::exchange(effects_, {});
  }
  settle(std::move(e), false);
}

void Conn::watchHangUpLocked() {
  // Closed: the descriptor may be another's by now.
  if (phase_ != Phase::Working || !hangWatch_) return;
  // The wait is queued before the look, so that what the client does in
  // between is seen by one or the other: a wait only reports what happens
  // after it is queued (asio's reactor is edge-triggered).
  if (hangWait_ == 0) {
    hangWait_ = ++hangTags_;
    socket_.async_wait(
        boost::asio::ip::tcp::socket::wait_read,
        [self = shared_from_this(), tag = hangWait_](const boost::system::error_code&) { self->onHangUp(tag); });
  }
  if (lookForHangUpLocked()) return;  // nothing yet: the wait goes on
  // The wait is given up on: were it left queued while the socket is
  // already readable, it could stand before the next request's read
  // without anything to complete them. Cancelling it also wakes a pending
  // wait for the socket to take more of the answer, which then looks again.
  hangWait_ = 0;
  boost::system::error_code ec;
  socket_.cancel(ec);
}

void Conn::onHangUp(uint64_t tag) {
  Effects e;
  {
    core::MutexLock lock(mu_);
    if (tag != hangWait_) return;  // given up on, or the connection closed
    hangWait_ = 0;
    // A completion that comes once the request is done, or while the next
    // is read, finds nothing to watch and does nothing.
    if (!hangWatch_) return;
    // Readable, or spurious: look at what is there, and wait again while
    // nothing is.
    watchHangUpLocked();
    e = std::exchange(effects_, {});
  }
  settle(std::move(e), false);
}

void Conn::Sweep(Clock::time_point now) {
  Effects e;
  {
    core::MutexLock lock(mu_);
    const bool answering = phase_ == Phase::Working || phase_ == Phase::Flushing;
    // A handler that outlived a sweep is watched for its client's hang-up
    // from now on.
    if (phase_ == Phase::Working && hangWait_ == 0) watchHangUpLocked();
    if (phase_ == Phase::Streaming) {
      sweepStreamLocked(now);
    } else if (answering && out_.Stalled(now, env_.opts->writeTimeout)) {
      // The client stopped reading: the answer ends, and the request's ctx
      // with it. A handler still running keeps the socket until it returns,
      // but nothing more goes over it.
      failWriteLocked();
      if (phase_ == Phase::Flushing) {
        closeLocked();
      } else {
        ::shutdown(fd(), SHUT_RDWR);
      }
    } else if (now >= deadline_) {
      switch (phase_) {
        case Phase::Header:
        case Phase::Linger:
          closeLocked();
          break;
        case Phase::Body:
          if (timedOut_) break;
          timedOut_ = true;
          if (reading_) {
            // The read ends with operation_aborted, and onRead hands the
            // request on with its body failed.
            boost::system::error_code ec;
            socket_.cancel(ec);
          }
          break;
        default:
          break;
      }
    }
    e = std::exchange(effects_, {});
  }
  settle(std::move(e), false);
}

bool Conn::Evict() {
  Effects e;
  bool evicted;
  {
    core::MutexLock lock(mu_);
    evicted = evictable_.load(std::memory_order_relaxed);
    if (evicted) {
      closeLocked();
    } else {
      evictionAsked_ = false;
    }
    e = std::exchange(effects_, {});
  }
  settle(std::move(e), false);
  return evicted;
}

void Conn::Shed() {
  Effects e;
  {
    core::MutexLock lock(mu_);
    if (held_.load(std::memory_order_relaxed) > 0) closeLocked();
    e = std::exchange(effects_, {});
  }
  settle(std::move(e), false);
}

void Conn::CloseIdle() {
  Effects e;
  {
    core::MutexLock lock(mu_);
    if (phase_ == Phase::Header || phase_ == Phase::Linger) {
      closeLocked();
    } else if (phase_ == Phase::Streaming) {
      endStreamLocked();
    }
    e = std::exchange(effects_, {});
  }
  settle(std::move(e), false);
}

void Conn::Abort() {
  Effects e;
  {
    core::MutexLock lock(mu_);
    if (phase_ == Phase::Closed) return;
    ::shutdown(fd(), SHUT_RDWR);
    failWriteLocked();
    if (phase_ == Phase::Flushing || phase_ == Phase::Streaming) closeLocked();
    e = std::exchange(effects_, {});
  }
  settle(std::move(e), false);
}

}  // namespace platform::http::internal
