#include "pkg/mcp/client.h"

#include <fmt/format.h>

#include "pkg/core/gotext.h"

namespace mcp {

namespace {

template <class T>
core::Result<T> decodeResult(const RawMessage& result) {
  return core::json::Unmarshal<T>(result.text);
}

}  // namespace

Client::Client(std::unique_ptr<Transport> transport, std::string appName)
    : appName_(std::move(appName)), transport_(std::move(transport)) {}

Client::~Client() { (void)Close(); }

void Client::RequestProtocolVersion(std::string version) {
  core::WriterLock lock(mu_);
  reqVersion_ = std::move(version);
}

core::Result<InitializeResult> Client::Initialize(const core::Context& ctx) {
  core::MutexLock handshake(handshakeMu_);
  InitializeParams params;
  {
    core::ReaderLock lock(mu_);
    if (closed_) return core::Fail(core::WithPrefix(ErrTransportClosed, "initialize handshake failed"));
    params.protocolVersion = reqVersion_.empty() ? kDefaultProtocolVersion : reqVersion_;
  }
  params.capabilities.roots = RootsCapability{true};
  params.clientInfo = Implementation{"torvex", "0.2.0-mr2"};

  JSONRPCRequest req;
  req.method = "initialize";
  req.params.text = core::json::Marshal(params);
  auto res = transport_->Send(ctx, std::move(req));
  if (!res) return core::Fail(core::WithPrefix(res.error(), "initialize handshake failed"));
  auto result = decodeResult<InitializeResult>(res->result);
  if (!result) return core::Fail(core::WithPrefix(result.error(), "failed to parse initialize result"));
  {
    core::WriterLock lock(mu_);
    if (closed_) return core::Fail(core::WithPrefix(ErrTransportClosed, "initialize handshake failed"));
    serverInfo_ = result->serverInfo;
    capabilities_ = result->capabilities;
    instructions_ = result->instructions;
    initialized_ = true;
  }
  JSONRPCNotification note;
  note.method = "notifications/initialized";
  (void)transport_->Notify(ctx, std::move(note));
  return std::move(*result);
}

core::Result<JSONRPCResponse> Client::send(const core::Context& ctx, std::string method, RawMessage params) {
  JSONRPCRequest req;
  req.method = std::move(method);
  req.params = std::move(params);
  return transport_->Send(ctx, std::move(req));
}

core::Result<void> Client::Ping(const core::Context& ctx) {
  TRY(send(ctx, "ping", {}));
  return {};
}

core::Result<std::vector<Tool>> Client::ListTools(const core::Context& ctx) {
  auto res = send(ctx, "tools/list", {});
  if (!res) return core::Fail(core::WithPrefix(res.error(), "tools/list failed"));
  auto list = DecodeListToolsResult(res->result.empty() ? std::string_view("null") : res->result.text);
  if (!list) return core::Fail(core::WithPrefix(list.error(), "failed to unmarshal tools/list result"));
  return std::move(list->tools);
}

core::Result<CallToolResult> Client::CallTool(const core::Context& ctx, const std::string& name,
                                              const RawMessage& arguments) {
  if (name.empty()) return core::Failf("tool name is required");
  auto params = EncodeCallToolParams(CallToolParams{name, arguments});
  const std::string failed = fmt::format("tools/call {} failed", core::Quote(name));
  if (!params) return core::Fail(core::WithPrefix(params.error(), failed));
  auto res = send(ctx, "tools/call", RawMessage{std::move(*params)});
  if (!res) return core::Fail(core::WithPrefix(res.error(), failed));
  auto result = decodeResult<CallToolResult>(res->result);
  if (!result) return core::Fail(core::WithPrefix(result.error(), "failed to unmarshal tools/call result"));
  return std::move(*result);
}

core::Result<std::vector<Resource>> Client::ListResources(const core::Context& ctx) {
  auto res = send(ctx, "resources/list", {});
  if (!res) return core::Fail(core::WithPrefix(res.error(), "resources/list failed"));
  auto result = decodeResult<ListResourcesResult>(res->result);
  if (!result) return core::Fail(core::WithPrefix(result.error(), "failed to unmarshal resources/list result"));
  return std::move(result->resources);
}

core::Result<std::vector<ResourceContent>> Client::ReadResource(const core::Context& ctx, const std::string& uri) {
  auto res = send(ctx, "resources/read", RawMessage{core::json::Marshal(ReadResourceParams{uri})});
  if (!res) return core::Fail(core::WithPrefix(res.error(), fmt::format("resources/read {} failed", core::Quote(uri))));
  auto result = decodeResult<ReadResourceResult>(res->result);
  if (!result) return core::Fail(core::WithPrefix(result.error(), "failed to unmarshal resources/read result"));
  return std::move(result->contents);
}

core::Result<std::vector<Prompt>> Client::ListPrompts(const core::Context& ctx) {
  auto res = send(ctx, "prompts/list", {});
  if (!res) return core::Fail(core::WithPrefix(res.error(), "prompts/list failed"));
  auto result = decodeResult<ListPromptsResult>(res->result);
  if (!result) return core::Fail(core::WithPrefix(result.error(), "failed to unmarshal prompts/list result"));
  return std::move(result->prompts);
}

core::Result<GetPromptResult> Client::GetPrompt(const core::Context& ctx, const std::string& name,
                                                const std::map<std::string, std::string>& arguments) {
  auto res = send(ctx, "prompts/get", RawMessage{core::json::Marshal(GetPromptParams{name, arguments})});
  if (!res) return core::Fail(core::WithPrefix(res.error(), fmt::format("prompts/get {} failed", core::Quote(name))));
  auto result = decodeResult<GetPromptResult>(res->result);
  if (!result) return core::Fail(core::WithPrefix(result.error(), "failed to unmarshal prompts/get result"));
  return std::move(*result);
}

core::Result<void> Client::Close() {
  {
    core::WriterLock lock(mu_);
    initialized_ = false;
    if (closed_) return {};
    closed_ = true;
  }
  if (transport_) return transport_->Close();
  return {};
}

Implementation Client::ServerInfo() const {
  core::ReaderLock lock(mu_);
  return serverInfo_;
}

ServerCapabilities Client::Capabilities() const {
  core::ReaderLock lock(mu_);
  return capabilities_;
}

std::string Client::Instructions() const {
  core::ReaderLock lock(mu_);
  return instructions_;
}

bool Client::IsInitialized() const {
  core::ReaderLock lock(mu_);
  return initialized_;
}

std::string FormatMCPToolsPrompt(const std::map<std::string, std::vector<Tool>>& toolsByApp) {
  bool any = false;
  for (const auto& [app, tools] : toolsByApp) any = any || !tools.empty();
  if (!any) return "";
  std::string out =
      "\n\n## Connected MCP Tools\n"
      "The following external tools are available through connected Model Context Protocol (MCP) servers:\n\n";
  for (const auto& [app, tools] : toolsByApp) {
    if (tools.empty()) continue;
    out += fmt::format("### Server: {}\n", app);
    for (const auto& t : tools) {
      out += fmt::format("- **{}**: {}\n", t.name, t.description);
      const std::string& schema = t.inputSchema.text;
      if (!schema.empty() && schema != "{}" && schema != "null") out += fmt::format("  Schema: `{}`\n", schema);
    }
    out += "\n";
  }
  return out;
}

}  // namespace mcp
