#pragma once
// Transport is how a Client reaches its MCP server: StdioTransport (a child
// process speaking one JSON object per line) and HTTPTransport (MCP's
// streamable HTTP), both in this package.

#include <optional>
#include <string>

#include "pkg/core/context.h"
#include "pkg/core/result.h"
#include "pkg/mcp/messages.h"

namespace mcp {

// Every Send and Notify on a closed transport, and every call still waiting
// when a stdio server's output ends, fails with this.
inline const core::Error ErrTransportClosed = core::NewSentinel("mcp transport is closed");

// The text of an HTTP 401 answer.
inline const core::Error ErrUnauthorized = core::NewSentinel("mcp server requires authorization (401)");

// UnauthorizedError is what an MCP server's 401 answer means: its error has
// the text of ErrUnauthorized, and AsUnauthorized finds the answer's
// WWW-Authenticate header through any wrapping.
struct UnauthorizedError {
  std::string WWWAuthenticate;  // "" when the answer had none
  core::Error ToError() const;
};
std::optional<UnauthorizedError> AsUnauthorized(const core::Error& err);

// TokenSource gives an HTTP transport its bearer token, once per request.
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  virtual core::Result<std::string> Token(const core::Context& ctx) = 0;
};

// Implementations are safe for concurrent Send and Notify from any number
// of threads; Close may race with them and is idempotent.
class Transport {
 public:
  virtual ~Transport() = default;
  // Close ends the connection; it never fails and may be called again.
  virtual core::Result<void> Close() = 0;
  // Notify sends a notification (jsonrpc is set to "2.0").
  virtual core::Result<void> Notify(const core::Context& ctx, JSONRPCNotification n) = 0;
  // Send sends a request (numbered when its id is empty; jsonrpc set to
  // "2.0") and waits, until ctx ends, for its answer. A JSON-RPC error
  // answer is the error (AsError of it), never a response.
  virtual core::Result<JSONRPCResponse> Send(const core::Context& ctx, JSONRPCRequest req) = 0;
};

}  // namespace mcp
