#pragma once
// The HTTP/1.1 server the program listens with: loopback only, requests
// read asynchronously on a few I/O threads (a connection that is idle or
// still sending holds no thread), each complete request's handler run on a
// thread of a bounded pool (a handler may block for minutes), answers
// written without a thread waiting for the client, a request Context that
// ends when the client goes away, stops reading, or the server is stopped
// hard, responses that stream frame by frame, and a graceful stop.
//
// Threads. A handler runs on a thread of the server's pool: a trusted
// request read whole often on the I/O thread that read it, which saves a
// hand-over; should that handler take longer than about 2 ms, another
// thread takes over the I/O loop, so the loop's other connections wait at
// most about 4 ms. Any other request runs on a worker. Nothing else of the
// server runs on a handler's thread while the handler runs.
//
// Bodies. The server reads a request's whole body before its handler runs,
// whatever the handler will read of it, so that a client that sends slowly
// holds no handler: only a complete request takes a place, and no handler
// ever waits for a client's bytes. How much body a request may carry is
// ServerOptions::bodyLimit's to say, within maxBodyBytes (64 MiB by
// default; for a request not trusted 1 MiB); a body declared or sent past
// it is refused by the server at once, handed to its handler unread, or
// cut to a prefix (BodyLimit). A client waiting for "100 Continue" is told
// to go on by the server when its body may come. The handler takes the
// body with Request::ReadBody (or ReadBodyPrefix) through its own limit,
// from memory. After a body cut short or refused the connection closes
// once the answer is out.
//
// Stopping. Shutdown waits for handlers to return; a handler that ignores
// both its `ctx` and its `shutdown` context keeps it waiting for the whole
// grace, and past it its socket is shut down, but its thread is waited for.
//
// No input ends the process: a header or trailer too large is answered 431,
// a malformed one 400, and anything else that goes wrong on a connection
// ends that connection only.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/core/json.h"
#include "pkg/core/result.h"
#include "pkg/core/unique_fd.h"
#include "pkg/platform/send_queue.h"

namespace platform::http {

// ErrRequestBodyTooLarge: the request body is longer than the limit it was read with.
inline const core::Error ErrRequestBodyTooLarge = core::NewSentinel("http: request body too large");

// Header fields in arrival order; names compare without regard to ASCII case.
class Headers {
 public:
  // Set replaces every field of that name with one.
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  // The first value of the field, or "".
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// Values is Go's url.Values: each key to its values in order of appearance.
using Values = std::map<std::string, std::vector<std::string>>;

// ParseQuery decodes a query string as Go's url.ParseQuery does: pairs
// split at "&" (a ";" makes the pair invalid), "+" is a space, %XX escapes
// are decoded; a pair that cannot be decoded is skipped and the first such
// problem is returned as the error beside the values of the other pairs.
std::pair<Values, std::optional<core::Error>> ParseQuery(std::string_view rawQuery);
// The first value of key, or "".
std::string FirstValue(const Values& v, std::string_view key);
// QueryEscape is Go's url.QueryEscape: letters, digits and "-_.~" stay,
// a space becomes "+", every other byte is %XX with upper-case hex digits.
std::string QueryEscape(std::string_view s);
// PathEscape is Go's url.PathEscape: letters, digits, "-_.~" and "$&+:=@"
// stay, every other byte is %XX, so the result is one path segment.
std::string PathEscape(std::string_view s);
// EncodeQuery is Go's url.Values.Encode: "k=v" pairs joined by "&", keys
// in ascending byte order, each key's values in their order, both escaped
// with QueryEscape; also the body of an application/x-www-form-urlencoded
// request.
std::string EncodeQuery(const Values& v);

// PathUnescape decodes %XX escapes (not "+"); fails on a malformed escape.
core::Result<std::string> PathUnescape(std::string_view s);

class BodyReader;

struct Request {
  // Ends when the client closes its side of the connection or stops
  // reading the answer (ServerOptions::writeTimeout), or when the server
  // gives up waiting at the end of a graceful stop.
  core::Context ctx;
  // Ends as soon as the server starts to stop. Long-lived responses such as
  // event streams end on it; ordinary handlers ignore it.
  core::Context shutdown;

  std::string method;
  std::string target;    // the request-target as sent
  std::string rawPath;   // the path part of target, still escaped
  std::string path;      // rawPath decoded
  std::string rawQuery;  // after "?", without it
  Headers header;
  std::string body;
  std::string host;        // the Host header
  std::string remoteAddr;  // "127.0.0.1:54321"

  // ReadBody takes the whole body into `body`, at most `limit` bytes
  // (capped at the server's maxBodyBytes). Fails with ErrRequestBodyTooLarge
  // when the body is longer (or was refused or cut short by the server, see
  // BodyLimit), and then holds at most its first `limit` bytes and every
  // later read fails so too; other errors mean the client stalled (no byte
  // for ServerOptions::bodyIdleTimeout), went away or sent malformed
  // framing before its body was whole, and the connection closes after the
  // answer. The server read the body before the handler ran, so this never
  // waits; may follow ReadBodyPrefix. A Request not made by a Server has
  // all of its body in `body` already. Only the handler's thread may call it.
  core::Result<void> ReadBody(size_t limit = kNoLimit);
  // ReadBodyPrefix takes the body's first `limit` bytes into `body`, as
  // Go's io.LimitReader: a longer body is no error. Other errors as
  // ReadBody's.
  core::Result<void> ReadBodyPrefix(size_t limit);
  static constexpr size_t kNoLimit = ~size_t{0};

  // The connection's body reader while the handler runs; null when `body`
  // is all there is. Set by the server.
  BodyReader* bodyReader = nullptr;

  // Path parameters set by the router ({name} segments), decoded.
  std::map<std::string, std::string> pathValues;
  // The router's pattern that serves the request ("GET /api/bots/{id}"),
  // set by ServeMux before it calls the route; "" for its own answers.
  std::string pattern;
  std::string PathValue(std::string_view name) const;
  // The parsed query; pairs that do not decode are left out.
  Values Query() const { return ParseQuery(rawQuery).first; }

  // Who sent the request, as ServerOptions::trusted found it from the
  // header (the user its credentials name; "" when they name nobody), so
  // that the handler goes by that verdict instead of judging again;
  // nullopt when nobody judged (no trusted check, or a Request not made by
  // a Server).
  std::optional<std::string> caller;
};

// BodyReader hands a request's body, which its connection read before the
// handler ran, to Request::ReadBody and ReadBodyPrefix.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Read appends to body until it holds `limit` bytes (capped at the
  // server's maxBodyBytes) or the body ended. `whole`: a body longer than
  // the limit fails with ErrRequestBodyTooLarge, and every later Read fails
  // so too.
  virtual core::Result<void> Read(std::string& body, size_t limit, bool whole) = 0;
};

// The connection a handler took over with ResponseWriter::Hijack.
struct HijackedConn {
  // A non-blocking, close-on-exec duplicate of the connection's socket,
  // owned by the handler (closed with this holder). The server closes its
  // own copy when the handler returns and, at a hard stop, shuts the socket
  // down, which also ends reads and writes on this one.
  core::UniqueFd fd;
  // Bytes the client sent after the request that the server already read.
  std::string buffered;
  // The connection's place under ServerOptions::maxConnections, which
  // outlives the handler: the taker keeps it while the socket stays open
  // and lets it go (resets it) once the socket is closed, so that an
  // upgraded connection counts as any other. Thread-safe to let go of from
  // any thread, also after the server is gone.
  std::shared_ptr<void> place;
};

// StreamFeed is the body of a streaming response once its handler returned
// (ResponseWriter::Stream): the connection's I/O loop asks it for more
// whenever everything it gave went out, and sends it as the client reads,
// so that a stream holds no thread. Pull, Ending and WakeFd run under the
// connection's lock, mostly on that loop, but also on the handler's thread
// when the stream starts and on the thread calling Shutdown, which ends
// the stream: they take no lock but their own and call nothing out; Over
// runs without it.
class StreamFeed {
 public:
  virtual ~StreamFeed() = default;

  enum class Pulled {
    kLive,     // pieces were appended, counted against Limits::liveAtMost
    kBacklog,  // pieces were appended that are not counted (a replay)
    kEmpty,    // nothing waits now; WakeFd turns readable when something does
    kEnd,      // the body is over: nothing was appended
  };
  // Pull appends what the body has next; pieces of bytes the feed keeps
  // (OutPiece::Shared, ::Lasting) go out without a copy. Never waits.
  virtual Pulled Pull(std::vector<OutPiece>& out) = 0;
  // Ending: the body will end; what Pull still gives is its tail.
  virtual bool Ending() = 0;
  // WakeFd is readable while Pull has something to give or the body ended.
  virtual int WakeFd() const = 0;
  // Over is called once, when the stream is over, however it ended (the
  // body's end, the client gone or too slow, the server stopping).
  virtual void Over() = 0;
  // KeepingUp tells the feed, as it changes, whether its client keeps up:
  // true once the socket took all it was given, false while it holds
  // unsent bytes. Not called before the stream begins.
  virtual void KeepingUp(bool) {}

  struct Limits {
    // A socket that makes no progress on what it holds for this long has
    // its connection reset.
    std::chrono::milliseconds stall{30'000};
    // Once the body ends, a socket that makes no progress on its rest for
    // this long has its connection reset.
    std::chrono::milliseconds grace{10'000};
    // The most bytes of kLive pieces a stream may hold unsent; one that
    // would hold more has its connection reset.
    size_t liveAtMost = size_t{64} << 20;
  };
  // Read once, as the stream begins.
  virtual Limits LimitsOf() const { return {}; }
};

class ResponseWriter;
struct Request;

// DeferredAnswer is a response whose handler returned before it could
// answer: the request waits for something that comes later (a person's
// decision), and its connection waits parked, holding no thread, until
// Resume is called. The request's ctx still ends when the client goes away
// and at the hard stop, which the waiter hears of as ever (and then
// resumes, to answer or not). Thread-safe.
class DeferredAnswer {
 public:
  virtual ~DeferredAnswer() = default;
  // Resume has finish answer the request: it runs on a thread of the
  // server's pool, counted as a handler, with the request's writer and the
  // request itself (its body, path values and contexts as the handler
  // had them), and the response is completed when it returns, as when a
  // handler returns. Only the first call counts. Any thread; never waits.
  // A DeferredAnswer let go of without a Resume answers 500; one held and
  // never resumed keeps Shutdown waiting, as a handler that never returns
  // does.
  virtual void Resume(std::function<void(ResponseWriter&, Request&)> finish) = 0;
};

// ResponseWriter collects a response. Until Flush is called nothing is
// sent: the whole body goes out with a Content-Length when the handler
// returns. After the first Flush the response is chunked and each Flush
// sends what was written since. A handler that sets Content-Length itself
// before its first Write has its body sent as written, without buffering
// (a response of another length closes the connection).
//
// "Sent" means handed to the server: what the client does not take at once
// is queued and written as it reads, after the handler returned if need
// be, so that a handler never waits for a client -- except one that keeps
// writing while more than half a MiB of its answer is still queued: its
// Write (or Flush) then waits for the client to read. A client that reads
// nothing for ServerOptions::writeTimeout loses its connection, and the
// request's `ctx` ends; so does it when the client goes away. Write errors
// are not reported otherwise. Not thread-safe: only the handler's thread
// writes.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& Header() = 0;
  // Sets the status; only the first call counts. As in Go, the header is
  // fixed by this call: later changes to Header() are not sent.
  virtual void WriteHeader(int status) = 0;
  // Appends to the body, sending the header with 200 first if none was set.
  // Copies data (into what is queued for the client, or into the body
  // gathered until the handler returns).
  virtual void Write(std::string_view data) = 0;
  // WriteOwned is Write of bytes the writer may keep as they are: an answer
  // on its way to a slow client holds them, not a copy.
  virtual void WriteOwned(std::string data) { Write(data); }
  // WriteLasting is Write of bytes that live as long as the program (the
  // compiled-in files): they go out from where they are, never copied.
  virtual void WriteLasting(std::string_view data) { Write(data); }
  // Sends the header and everything written so far. False when the
  // connection cannot stream, which here is only after Hijack (an HTTP/1.0
  // client, having no chunks, gets the body unframed until the close).
  virtual bool Flush() = 0;
  // The status set, or 0 before any.
  virtual int Status() const = 0;
  // Hijack hands the connection to the handler (a protocol upgrade such as
  // a websocket): nothing more is sent for this response and the
  // connection is closed once the handler returns. Fails when the header
  // already went out or the writer has no connection.
  virtual core::Result<HijackedConn> Hijack() { return core::Failf("http: connection cannot be hijacked"); }
  // Stream hands the rest of a streaming response's body to feed once its
  // header went out (after a Flush): what was written goes first, then
  // what feed gives, sent by the connection's I/O loop as the client
  // reads, after the handler returned; the connection carries no other
  // request, and ends once the body ends, the client goes or the server
  // stops (feed->Over then). False when the response is not streaming (no
  // Flush yet, or no body to stream) or its connection failed; feed is
  // then left as it was.
  virtual bool Stream(std::shared_ptr<StreamFeed> feed) {
    (void)feed;
    return false;
  }
  // Defer parks the response once the handler returns, until the answer
  // given here is resumed (see DeferredAnswer): a handler that would wait
  // for a person returns instead, and its thread serves others meanwhile.
  // Null when the response cannot wait so (its header went out, the
  // connection was taken over, it was deferred already, or the writer has
  // no connection); the handler then waits as it would have.
  virtual std::shared_ptr<DeferredAnswer> Defer() { return nullptr; }
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// BodyLimit is what one request may send as its body, told from its header
// (ServerOptions::bodyLimit). The server reads the body whole, up to it,
// before the request's handler runs; what it does with a body declared or
// sent past it is `past`.
struct BodyLimit {
  enum class Past {
    // The server answers at once, {"error":"request body too large"} with
    // status 413, and closes the connection: no handler runs.
    kRefuse,
    // The handler runs at once, the body unread: ReadBody and
    // ReadBodyPrefix fail with ErrRequestBodyTooLarge, and the connection
    // closes after the answer.
    kUnread,
    // The body's first `bytes` bytes are read, and the handler runs with
    // them: ReadBodyPrefix of up to `bytes` gives them, ReadBody fails with
    // ErrRequestBodyTooLarge. The rest stays unread and the connection
    // closes after the answer.
    kPrefix,
  };
  // At most ServerOptions::maxBodyBytes, and for a request not trusted at
  // most 1 MiB, whatever is asked.
  size_t bytes = ~size_t{0};
  Past past = Past::kUnread;
};

struct ServerOptions {
  // How long a client may take to send a request's header in all, however
  // slowly it trickles in: counted from the connection's start for its
  // first request and from the header's first byte for later ones. A
  // client that runs out of it is closed without an answer.
  std::chrono::milliseconds readHeaderTimeout{10'000};
  // How long a kept-alive connection may wait for its next request's first
  // byte before it is closed; zero means readHeaderTimeout.
  std::chrono::milliseconds idleTimeout{0};
  // How long a body read of a trusted request may wait for the client's
  // next bytes.
  std::chrono::milliseconds bodyIdleTimeout{10'000};
  // How long the body of a request that is not trusted may take in all,
  // counted from the end of its header.
  std::chrono::milliseconds untrustedBodyTimeout{10'000};
  // How long an answer may wait for the client to read any of it; past
  // it the connection is closed and the request's ctx ends.
  std::chrono::milliseconds writeTimeout{30'000};
  // The most the unfinished headers and bodies of connections not known to
  // be trusted may hold in all; past it those holding the most are closed.
  size_t untrustedBufferBytes = 64u << 20;
  // The most any ReadBody reads, whatever limit the handler asks for.
  size_t maxBodyBytes = 64u << 20;
  // Connections open at once, streaming ones (ResponseWriter::Stream)
  // included, and those taken over by a handler (Hijack) for as long as
  // their taker holds HijackedConn::place. At the bound a new client makes room by
  // closing the oldest connection that never carried a trusted request and
  // runs no handler (idle, still sending, or being sent the rest of an
  // answer); when there is none it waits in the listen backlog until a
  // connection ends.
  size_t maxConnections = 4096;
  // Handlers running at once (each on a thread of its own while it runs);
  // a request beyond it waits for one to return. Untrusted requests hold
  // at most half of them. A handler waiting for a person (core::LongWait)
  // is not counted while it waits; one that defers its answer instead
  // (ResponseWriter::Defer) holds neither a place nor a thread until it is
  // resumed.
  size_t maxHandlers = 256;
  // Threads that read requests and accept connections; 0 is one per CPU
  // the process may run on (its affinity), at most 4.
  size_t ioThreads = 0;
  // trusted tells from a request's header (its body unread, pathValues and
  // contexts unset) whether the caller is known, such as by the session's
  // bearer token. Trusted requests are served first when handlers run
  // short, their connections are never closed to make room, and their
  // bodies have bodyIdleTimeout between bytes instead of
  // untrustedBodyTimeout in all. It may note whom it found in
  // Request::caller, which the handler then sees. Runs on the thread that
  // read the header (an I/O thread, or the one whose handler just answered
  // the connection's request before): quick, thread-safe, no blocking.
  // Unset, every request is trusted.
  std::function<bool(Request&)> trusted;
  // bodyLimit tells from a request's header (as trusted sees it) how much
  // body it may carry and what becomes of a longer one; it runs after
  // trusted, with its verdict. Quick, thread-safe, no blocking. Unset,
  // every request may carry the server's cap, and past it kUnread.
  std::function<BodyLimit(const Request&, bool trusted)> bodyLimit;
};

// Server owns its listening socket, its connections and their threads.
class Server {
 public:
  // Listen binds host:port (port 0 picks a free one) and starts listening,
  // without accepting yet. Fails with the system's text, e.g.
  // "listen tcp 127.0.0.1:8080: bind: address already in use".
  static core::Result<std::unique_ptr<Server>> Listen(const std::string& host, uint16_t port, Handler handler,
                                                      ServerOptions opts = {});
  ~Server();  // stops hard if still running

  // The port actually bound.
  uint16_t Port() const;
  // Connections counts what holds a place under maxConnections: the
  // connections not yet closed and those taken over by their handlers
  // that still keep theirs. A client may see its connection closed just
  // before the server stops counting it.
  size_t Connections() const;
  // Serve accepts and serves connections until Shutdown, at most
  // ServerOptions::maxConnections open at once.
  // Returns success once Shutdown began (at once when called after it), an
  // error only when accepting fails for another reason. One Serve at a time.
  core::Result<void> Serve();
  // Shutdown stops accepting, ends idle connections and every request's
  // `shutdown` context at once, waits up to `grace` for handlers to return,
  // then cancels the remaining requests' `ctx`, shuts their sockets down and
  // joins every thread of the server. Returns ErrDeadlineExceeded when the grace ran out.
  // Safe to call from any thread but a handler's, more than once; it
  // returns once the server's I/O and handler threads and Serve have ended.
  core::Result<void> Shutdown(std::chrono::milliseconds grace);

  class Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Whether a JSON answer tells caches to keep nothing: kNoStore sets
// Cache-Control "no-store", for routes whose answers change by the second
// or carry a secret; kDefault sets no cache header.
enum class Caching { kDefault, kNoStore };

// What each writer copies. An answer is sent with its Content-Length, so
// the connection takes the bytes handed to it as they are, without chunks:
//   - WriteJSONWire(string_view) copies wire once, into the connection's
//     queue (for bytes the caller keeps, such as a memo's);
//   - WriteJSONWire(string&&) and WriteJSONWire(vector<string>&&) copy
//     nothing: the strings move onto the connection and are what a slow
//     client's queue holds, except that a string with more than about a
//     32nd of its size unused is first copied into one that fits (the room
//     would be held for as long as the client takes);
//   - WriteJSON of a record writes it once, straight into the string it
//     sends, with room reserved for it beforehand (without escapes: a text
//     with many grows its string, which copies it);
//   - WriteJSON of a Json tree writes the tree into a string that grows as
//     it goes: prefer a record, or wire built in place, for large answers.

// WriteJSONWire sends wire, one JSON value in wire form that already ends
// in its newline, with the status, Content-Type "application/json" and its
// Content-Length (the whole answer is at hand, so the server sends it as it
// is, without chunks), and Cache-Control "no-store" when caching says so.
// Every JSON answer of the program ends here.
void WriteJSONWire(ResponseWriter& w, int status, std::string_view wire, Caching caching = Caching::kDefault);
// The same for a wire string the writer may keep: an answer queued for a
// slow client holds that one copy, no other.
void WriteJSONWire(ResponseWriter& w, int status, std::string&& wire, Caching caching = Caching::kDefault);
// The same for an answer built in pieces, sent one after the other as one
// body: an answer whose parts are made apart is never joined into a copy.
void WriteJSONWire(ResponseWriter& w, int status, std::vector<std::string>&& pieces,
                   Caching caching = Caching::kDefault);

// WriteJSON writes v as compact JSON and a newline ("<", ">" and "&"
// written as \u escapes) through WriteJSONWire.
void WriteJSON(ResponseWriter& w, int status, const core::json::Json& v, Caching caching = Caching::kDefault);

// WriteJSON of a record (or list or map of them) writes it straight to wire
// form, byte for byte what encoding it to a tree first would give.
template <class T>
  requires(!std::is_convertible_v<const T&, const core::json::Json&>)
void WriteJSON(ResponseWriter& w, int status, const T& v, Caching caching = Caching::kDefault) {
  std::string wire;
  wire.reserve(core::json::internal::WireSizeHint(v) + 1);
  core::json::AppendWire(wire, v);
  wire.push_back('\n');
  WriteJSONWire(w, status, std::move(wire), caching);
}

// WriteJSONError writes {"error": text} as WriteJSON does (the shape every
// JSON route answers errors in).
void WriteJSONError(ResponseWriter& w, int status, std::string_view text, Caching caching = Caching::kDefault);

// ReadBodyOrAnswer is ReadBody for JSON routes: false when it answered the
// request itself, 413 {"error":"request body too large"} or 400
// {"error":"unreadable request body"}.
bool ReadBodyOrAnswer(ResponseWriter& w, Request& r, size_t limit = Request::kNoLimit);

// WriteTextError is Go's http.Error: text and a newline as
// "text/plain; charset=utf-8" with X-Content-Type-Options "nosniff".
void WriteTextError(ResponseWriter& w, int status, std::string_view text);

// Redirect is Go's http.Redirect for an absolute path `url`: Location, and
// for GET a short HTML body naming the target.
void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int status);

// HTMLEscape is Go's html.EscapeString with html/template's forms: "&",
// "<", ">", '"' and "'" become &amp; &lt; &gt; &#34; &#39;; text so escaped
// is safe as HTML text and in a quoted attribute.
std::string HTMLEscape(std::string_view s);

// StatusText is Go's http.StatusText ("Not Found"); "" for an unknown code.
std::string_view StatusText(int status);

// DetectContentType is a subset of Go's http.DetectContentType: HTML, XML,
// PDF, common image, archive and font signatures, else
// "text/plain; charset=utf-8" for text and "application/octet-stream".
std::string DetectContentType(std::string_view data);

}  // namespace platform::http
