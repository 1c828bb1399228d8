#pragma once
// WebSocket is the server side of one websocket (RFC 6455) on a connection
// taken over from the HTTP server: no subprotocol is chosen and no
// compression negotiated. Relay joins it to a local descriptor (a
// pseudo-terminal) on the calling thread, in one event loop of its own:
// reading and writing one websocket from two threads would race.
//
// Owned and used by the one handler thread that accepted it. Its
// destructor drops the connection at once (no close frame unless Relay sent
// one). A hard stop of the server shuts the socket down, which ends every
// wait here with an error.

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

class WebSocket {
 public:
  // Accept answers r's opening handshake and takes its connection over
  // (ResponseWriter::Hijack). A request that is no websocket upgrade is
  // answered 400 "websocket: not a websocket handshake" through w; a
  // handshake that fails later (a bad key or version) is answered by the
  // handshake itself and the connection drops. Either way the error is
  // returned and nothing more may be written to w. A client must wait for
  // the handshake's answer before it sends: bytes that came with the
  // request are refused as a protocol error. Every incoming message longer
  // than readLimit bytes fails the reading.
  static core::Result<std::unique_ptr<WebSocket>> Accept(ResponseWriter& w, Request& r, size_t readLimit);
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // SendText sends one text message and returns once it is written, or
  // with the socket's error.
  core::Result<void> SendText(std::string_view text);

  // What Relay does with the traffic. Every hook runs on Relay's thread.
  struct RelayHooks {
    // Each read of the descriptor takes at most this many bytes.
    size_t readSize = 32768;
    // Given each incoming message (text or binary), gives the bytes to
    // write to the descriptor ("" for none). The next message is read once
    // they are written; a failed write is ignored.
    std::function<std::string(std::string_view message)> onMessage;
    // Given the bytes of one read, gives the text message to send ("" for
    // none). The next read starts once it is sent.
    std::function<std::string(std::string_view bytes)> onOutput;
    // Called once when the descriptor's output ended (end of file or a
    // read error); gives the last text messages. They are sent, then the
    // websocket is closed with 1000 and endReason.
    std::function<std::vector<std::string>()> onEnd;
    std::string endReason;
  };

  // Relay runs until the websocket is done with: the descriptor's output
  // ended and the close handshake finished (or timed out); the peer closed,
  // failed or sent a message over the limit; a send failed; or `stop`
  // ended, which closes with 1001 "going away". fd is non-blocking-capable
  // and owned by Relay from here on. Call at most once.
  void Relay(const core::Context& stop, core::UniqueFd fd, const RelayHooks& hooks);

 private:
  struct Impl;
  explicit WebSocket(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::http
