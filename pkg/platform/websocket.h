#pragma once
// WebSocket is the server side of one websocket (RFC 6455) on a connection
// taken over from the HTTP server: no subprotocol is chosen and no
// compression negotiated. Relay joins it to a local descriptor (a
// pseudo-terminal) and returns at once: the session then runs
// asynchronously on a WebSocketHost, whose few threads serve every session
// at once, so that an open websocket holds no handler thread of the HTTP
// server.
//
// A WebSocket is owned by the one handler thread that accepted it until it
// is handed to Relay. Its destructor drops the connection at once (no close
// frame).

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/core/result.h"
#include "pkg/core/unique_fd.h"
#include "pkg/platform/http.h"

namespace platform::http {

// WebSocketHost runs websocket sessions: one event loop on a fixed number
// of threads of its own, each session on a strand of it, so that the hooks
// of one session never run at once. Thread-safe.
class WebSocketHost {
 public:
  struct Options {
    size_t threads = 2;
    // How long a send (or the close) may wait while the client takes none
    // of what is queued for it: bytes leaving the socket's send queue count
    // as taken, so a client that reads a little at a time is never cut.
    // Past it the connection is dropped.
    std::chrono::milliseconds writeTimeout{30'000};
    // The most bytes all sessions may hold at once of incoming messages
    // still arriving, kept between reads (a message that ends within one
    // read is never kept). A session whose message would make them pass it
    // is closed with 1013 "try again later" and what it held let go: a
    // crowd of clients that each send most of a message and then wait
    // costs this much at most, whatever each one's read limit.
    size_t unfinishedBytes = 16u << 20;
  };
  WebSocketHost() : WebSocketHost(Options{}) {}
  explicit WebSocketHost(Options opts);
  // Stop's work when it has not run.
  ~WebSocketHost();
  WebSocketHost(const WebSocketHost&) = delete;
  WebSocketHost& operator=(const WebSocketHost&) = delete;

  // Stop closes every session still open with 1001 "going away", waits for
  // them to end (their close handshakes are bounded), then ends the
  // threads; a session that still has not ended is dropped. A websocket
  // relayed after Stop is dropped at once. Later calls do nothing. Not from
  // a hook.
  void Stop();

  // The sessions running now.
  size_t Sessions() const;
  // The bytes sessions hold now of incoming messages still arriving, as
  // Options::unfinishedBytes bounds them.
  size_t UnfinishedBytes() const;

  struct Impl;

 private:
  friend class WebSocket;
  std::shared_ptr<Impl> impl_;
};

class WebSocket {
 public:
  // Accept answers r's opening handshake and takes its connection over
  // (ResponseWriter::Hijack), for a session on host. A request that is no
  // websocket upgrade is answered 400 "websocket: not a websocket
  // handshake" through w; a handshake that fails later (a bad key or
  // version) is answered by the handshake itself and the connection drops.
  // Either way the error is returned and nothing more may be written to w.
  // A client must wait for the handshake's answer before it sends: bytes
  // that came with the request are refused as a protocol error. Every
  // incoming message longer than readLimit bytes fails the reading. The
  // connection keeps its place under the server's connection bound until
  // the websocket is closed.
  static core::Result<std::unique_ptr<WebSocket>> Accept(WebSocketHost& host, ResponseWriter& w, Request& r,
                                                         size_t readLimit);
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // SendText sends one short text message before Relay, and returns once
  // it is written, or with the socket's error, or with "websocket:
  // Connection timed out" once the client took none of it for the host's
  // writeTimeout. It blocks the calling thread meanwhile.
  core::Result<void> SendText(std::string_view text);

  // What Relay does with the traffic. Every hook runs on the session's
  // strand, never two at once, and must not block.
  struct RelayHooks {
    // Each read of the descriptor takes at most this many bytes.
    size_t readSize = 32768;
    // The descriptor is not read while more than this many bytes of text
    // messages wait to be sent: a client that reads slowly slows the
    // output down instead of filling our memory.
    size_t maxQueued = 256u << 10;
    // Given each incoming message (text or binary), gives the bytes to
    // write to the descriptor ("" for none). The next message is read once
    // they are written; a failed write is ignored.
    std::function<std::string(std::string_view message)> onMessage;
    // Given the bytes of one read, gives the text message to send ("" for
    // none).
    std::function<std::string(std::string_view bytes)> onOutput;
    // Once the descriptor's output ended (end of file or a read error) and
    // endAfter (when set) turned readable -- a process's pidfd, for its
    // exit -- onEnd is called once and gives the last text messages. They
    // are sent, then the websocket is closed with 1000 and endReason.
    core::UniqueFd endAfter;
    std::function<std::vector<std::string>()> onEnd;
    std::string endReason;
    // Called once, last, when the session is over and its descriptor is
    // closed: as soon as the client's close arrives, whatever the client
    // then does with its socket (which winds down on its own, within the
    // bounds Relay names), else once the socket is closed (also when the
    // host stops before that).
    std::function<void()> onClosed;
  };

  // Relay hands ws to its host and returns at once. The session runs until
  // the descriptor's output ended and the close handshake finished (or
  // timed out); the peer sent its close, closed, failed or sent a message
  // over the limit; a send made no progress for the host's writeTimeout;
  // the session's unfinished message would pass the host's
  // unfinishedBytes (1013); or `stop` ended or the host stopped, which
  // closes with 1001 "going away". After the peer's close, the answer and
  // what was already queued go out within the writeTimeout's progress
  // rule, and the peer then has 2 s to close its end before the socket is
  // closed anyway. fd is non-blocking-capable and owned by the session.
  static void Relay(std::unique_ptr<WebSocket> ws, const core::Context& stop, core::UniqueFd fd, RelayHooks hooks);

  struct Impl;

 private:
  explicit WebSocket(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::http
