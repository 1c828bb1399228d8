#pragma once
// The HTTP/1.1 server the program listens with: loopback only, one thread
// per connection (a handler may block for minutes), a request Context that
// ends when the client goes away or the server is stopped hard, responses
// that stream frame by frame, and a graceful stop.
//
// Request bodies are read whole before the handler runs, up to
// ServerOptions::maxBodyBytes (64 MiB by default); a larger body is answered
// 413 with {"error":"request body too large"} and the handler never runs.
// Routes with a smaller limit check Request::body themselves.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/core/result.h"

namespace platform::http {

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

// PathUnescape decodes %XX escapes (not "+"); fails on a malformed escape.
core::Result<std::string> PathUnescape(std::string_view s);

struct Request {
  // Ends when the client closes its side of the connection, or when the
  // server gives up waiting at the end of a graceful stop.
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

  // Path parameters set by the router ({name} segments), decoded.
  std::map<std::string, std::string> pathValues;
  std::string PathValue(std::string_view name) const;
  // The parsed query; pairs that do not decode are left out.
  Values Query() const { return ParseQuery(rawQuery).first; }
};

// ResponseWriter collects a response. Until Flush is called nothing is
// sent: the whole body goes out with a Content-Length when the handler
// returns. After the first Flush the response is chunked and each Flush
// sends what was written since. Not thread-safe: only the handler's thread
// writes.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& Header() = 0;
  // Sets the status; only the first call counts. Later header changes are
  // ignored once the header went out.
  virtual void WriteHeader(int status) = 0;
  // Appends to the body, sending the header with 200 first if none was set.
  virtual void Write(std::string_view data) = 0;
  // Sends the header and everything written so far; false when the
  // connection cannot stream (the response is then sent whole at the end).
  virtual bool Flush() = 0;
  // The status set, or 0 before any.
  virtual int Status() const = 0;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

struct ServerOptions {
  // How long a client may take to send a request's header (from the first
  // byte, or from the end of the previous response on a kept-alive connection).
  std::chrono::milliseconds readHeaderTimeout{10'000};
  size_t maxBodyBytes = 64u << 20;
};

// Server owns its listening socket and the threads of its connections.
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
  // Serve accepts connections until Shutdown; each gets a thread of its own.
  // Returns an error only when accepting fails for another reason.
  core::Result<void> Serve();
  // Shutdown stops accepting, ends idle connections and every request's
  // `shutdown` context at once, waits up to `grace` for handlers to return,
  // then cancels the remaining requests' `ctx`, closes their sockets and
  // joins every thread. Returns ErrDeadlineExceeded when the grace ran out.
  // Safe to call from any thread, more than once.
  core::Result<void> Shutdown(std::chrono::milliseconds grace);

  class Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// WriteJSONError writes {"error": text} with the status, Content-Type
// "application/json" (the shape every JSON route answers errors in).
void WriteJSONError(ResponseWriter& w, int status, std::string_view text);

}  // namespace platform::http
