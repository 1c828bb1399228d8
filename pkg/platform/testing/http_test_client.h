#pragma once
// Test-only: a small HTTP/1.1 client over a plain socket to 127.0.0.1 that
// sees exactly what goes over the wire, a real server of one handler on a
// free loopback port, and a port nothing listens on. Failures to connect or
// listen are reported to GoogleTest, so every test using them stays short.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "pkg/core/unique_fd.h"
#include "pkg/platform/http.h"

namespace platform::testing {

using Clock = std::chrono::steady_clock;

// DialLoopback connects a new socket to 127.0.0.1:port and returns it, or an
// empty holder with errno set.
core::UniqueFd DialLoopback(uint16_t port);

// ClosedPort returns a port on 127.0.0.1 that nothing listens on: it was
// free a moment ago and has been released.
uint16_t ClosedPort();

struct RawResponse {
  int status = 0;
  http::Headers header;
  std::string body;
};

// RawConn is one client connection to 127.0.0.1. Every read waits at most
// `patience` for more bytes (or until the deadline it is given). Not
// thread-safe; the socket is closed with the object.
class RawConn {
 public:
  // Connects at once; a failed connect is reported as a test failure.
  explicit RawConn(uint16_t port, Clock::duration patience = std::chrono::seconds(10));
  ~RawConn() { Close(); }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_.get(); }
  void Close();

  // Send writes all of s; false when the connection failed first.
  bool Send(std::string_view s);

  // Fill reads more bytes into pending(); false on end of stream, error,
  // a closed connection or the deadline.
  bool Fill(Clock::time_point deadline);
  bool Fill() { return Fill(Clock::now() + patience_); }

  // Line takes the next line without its CRLF; Take the next n bytes.
  // nullopt when the bytes do not come.
  std::optional<std::string> Line();
  std::optional<std::string> Take(size_t n);

  // ReadHead reads a status line and header fields (skipping 100 Continue
  // unless asked for it); a malformed status line is a test failure.
  std::optional<RawResponse> ReadHead(bool keepInterim = false);
  // ReadChunk reads one chunk of a chunked body; "" is the last one.
  std::optional<std::string> ReadChunk();
  // Read reads one whole response: chunked, by Content-Length, or else to
  // the end of the stream; a HEAD answer (head) and 204 and 304 have no body.
  std::optional<RawResponse> Read(bool head = false);

  // WaitClosed is true when the server closed the connection before the
  // deadline; bytes that arrive meanwhile are kept.
  bool WaitClosed(Clock::time_point deadline);

  // Whether the server ended the stream.
  bool eof() const { return eof_; }
  // Bytes received and not taken yet.
  const std::string& pending() const { return in_; }
  // TakePending hands over every byte received and not taken yet.
  std::string TakePending();

 private:
  Clock::duration patience_;
  core::UniqueFd fd_;
  bool connected_ = false;
  bool eof_ = false;
  std::string in_;
};

// TestServer serves a handler on 127.0.0.1 with a free port until it goes
// away, when it shuts the server down with `grace` and joins its thread. A
// server that cannot listen aborts the test binary with the error; Serve
// failing is a test failure.
class TestServer {
 public:
  explicit TestServer(http::Handler h, http::ServerOptions opts = {},
                      std::chrono::milliseconds grace = std::chrono::seconds(2));
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  uint16_t Port() const { return server_->Port(); }
  // URL is http://127.0.0.1:<port> followed by path.
  std::string URL(std::string_view path) const;
  http::Server& server() { return *server_; }
  // JoinServe waits for Serve to return (after a Shutdown).
  void JoinServe() { serving_.join(); }

 private:
  std::chrono::milliseconds grace_;
  std::unique_ptr<http::Server> server_;
  std::jthread serving_;
};

}  // namespace platform::testing
