#pragma once
// Client is the program's side of one MCP connection: it runs the
// initialize handshake and the requests over a Transport it owns.
//
// Thread-safe. Handshakes run one at a time; no lock of the client's is
// held while it talks to the server, so ServerInfo, Capabilities,
// Instructions and IsInitialized answer at once (a client in the middle of
// its handshake is not initialized yet). The requests take no lock either:
// the transport keeps concurrent calls apart. Every call that talks to the server blocks
// until its answer or until ctx ends. Nothing is retried.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/core/mutex.h"
#include "pkg/core/result.h"
#include "pkg/mcp/messages.h"
#include "pkg/mcp/transport.h"

namespace mcp {

// What the handshake offers when no version was requested.
inline constexpr const char* kDefaultProtocolVersion = "2024-11-05";

class Client {
 public:
  // The client owns transport and closes it; appName names the connected
  // app it serves.
  Client(std::unique_ptr<Transport> transport, std::string appName);
  ~Client();  // Close

  const std::string& AppName() const { return appName_; }
  // RequestProtocolVersion sets the version Initialize offers; only matters before it.
  void RequestProtocolVersion(std::string version) EXCLUDES(mu_);

  // Initialize offers the version, the roots capability and clientInfo
  // {"torvex", "0.2.0-mr2"}, keeps the server's info, capabilities and
  // instructions, and sends "notifications/initialized" (its outcome
  // ignored). Errors: "initialize handshake failed: %w" (the transport's
  // error or the server's JSON-RPC error), "failed to parse initialize
  // result: %w"; the client then stays uninitialized.
  core::Result<InitializeResult> Initialize(const core::Context& ctx) EXCLUDES(handshakeMu_, mu_);

  // Ping: any answer that is not a JSON-RPC error; the transport's error unwrapped.
  core::Result<void> Ping(const core::Context& ctx);
  // The first page only; nextCursor is ignored. Errors: "tools/list failed: %w",
  // "failed to unmarshal tools/list result: %w".
  core::Result<std::vector<Tool>> ListTools(const core::Context& ctx);
  // arguments: a JSON object, or empty to leave the key out. A result with
  // isError is a success. Errors: "tool name is required" (nothing sent),
  // "tools/call %q failed: %w", "failed to unmarshal tools/call result: %w".
  core::Result<CallToolResult> CallTool(const core::Context& ctx, const std::string& name, const RawMessage& arguments);
  core::Result<std::vector<Resource>> ListResources(const core::Context& ctx);
  core::Result<std::vector<ResourceContent>> ReadResource(const core::Context& ctx, const std::string& uri);
  core::Result<std::vector<Prompt>> ListPrompts(const core::Context& ctx);
  core::Result<GetPromptResult> GetPrompt(const core::Context& ctx, const std::string& name,
                                          const std::map<std::string, std::string>& arguments);

  // Close marks the client uninitialized and closes the transport; a
  // closed client is not used again.
  core::Result<void> Close() EXCLUDES(mu_);

  Implementation ServerInfo() const EXCLUDES(mu_);
  ServerCapabilities Capabilities() const EXCLUDES(mu_);
  std::string Instructions() const EXCLUDES(mu_);
  bool IsInitialized() const EXCLUDES(mu_);

 private:
  core::Result<JSONRPCResponse> send(const core::Context& ctx, std::string method, RawMessage params);

  const std::string appName_;
  const std::unique_ptr<Transport> transport_;  // itself thread-safe

  core::Mutex handshakeMu_;  // one Initialize at a time; never taken under mu_

  mutable core::SharedMutex mu_ ACQUIRED_AFTER(handshakeMu_);
  Implementation serverInfo_ GUARDED_BY(mu_);
  ServerCapabilities capabilities_ GUARDED_BY(mu_);
  std::string instructions_ GUARDED_BY(mu_);
  bool initialized_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
  std::string reqVersion_ GUARDED_BY(mu_);
};

// FormatMCPToolsPrompt renders the tools of a bot's apps as a section of an
// agent prompt ("" when no app has a tool); apps in key order.
std::string FormatMCPToolsPrompt(const std::map<std::string, std::vector<Tool>>& toolsByApp);

}  // namespace mcp
