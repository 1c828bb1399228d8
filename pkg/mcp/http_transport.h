#pragma once
// HTTPTransport speaks MCP's streamable HTTP: every message is POSTed to
// one endpoint URL, and the answer comes back as a JSON body or inside a
// text/event-stream body. The session id and the negotiated protocol
// version the server gives are sent on every later request; Close ends the
// session with a DELETE. It opens no standing event stream of its own.
//
// Thread-safe: each Send is an independent exchange; the lock guards only
// the session state and is never held during I/O.

#include <atomic>
#include <memory>
#include <string>

#include "pkg/core/mutex.h"
#include "pkg/mcp/transport.h"
#include "pkg/platform/http_client.h"

namespace mcp {

class HTTPTransport final : public Transport {
 public:
  // No I/O; cannot fail. auth may be null (no Authorization header).
  HTTPTransport(std::string url, std::shared_ptr<const platform::http::Client> client,
                std::shared_ptr<TokenSource> auth);

  // Close sends, when a session exists, one DELETE carrying it under a 3 s
  // limit of its own (its outcome is ignored), and never fails.
  core::Result<void> Close() override EXCLUDES(mu_);
  // Notify posts the notification, drains at most 64 KiB of the answer and
  // judges its status as Send does.
  core::Result<void> Notify(const core::Context& ctx, JSONRPCNotification n) override EXCLUDES(mu_);
  // Send errors: ErrTransportClosed; a token source's error unchanged;
  // "http transport error: %w" (the network error kept as the cause);
  // UnauthorizedError for 401; "mcp http server returned status %d: %s"
  // (the first 2048 bytes of the body, trimmed) for any other status
  // outside 2xx, 3xx included; "failed to decode response: %w" for a JSON
  // body that does not read or exceeds 16 MiB; the event-stream reader's
  // errors; a JSON-RPC error answer as AsError.
  core::Result<JSONRPCResponse> Send(const core::Context& ctx, JSONRPCRequest req) override EXCLUDES(mu_);

  std::string SessionID() const EXCLUDES(mu_);
  std::string ProtocolVersion() const EXCLUDES(mu_);

 private:
  // headers: Accept, the session and protocol headers, and Authorization
  // when a token source is set (its error fails unless bestEffort).
  core::Result<platform::http::Headers> headers(const core::Context& ctx, bool bestEffort) const EXCLUDES(mu_);
  // post builds the POST of one message; ErrTransportClosed once closed.
  core::Result<platform::http::ClientRequest> post(const core::Context& ctx, std::string body) const EXCLUDES(mu_);

  const std::string url_;
  const std::shared_ptr<const platform::http::Client> client_;
  const std::shared_ptr<TokenSource> auth_;
  std::atomic<uint64_t> seq_{0};

  mutable core::Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  std::string sessionID_ GUARDED_BY(mu_);
  std::string protocol_ GUARDED_BY(mu_);
};

std::unique_ptr<HTTPTransport> NewHTTPTransport(std::string url, std::shared_ptr<const platform::http::Client> client);
std::unique_ptr<HTTPTransport> NewAuthHTTPTransport(std::string url,
                                                    std::shared_ptr<const platform::http::Client> client,
                                                    std::shared_ptr<TokenSource> auth);

}  // namespace mcp
