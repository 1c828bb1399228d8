#pragma once
// The Model Context Protocol's wire records: the JSON-RPC 2.0 envelope and
// the MCP requests and results the client sends and reads.
//
// A RawMessage holds one JSON value's bytes exactly as they arrived
// (whitespace included) and is sent unchanged; an empty one is absent.
// Envelope records and Tool carry raw members, so they have codecs of their
// own here; the other records go through the program's JSON codec
// (core/json.h) with their keys in wire order. Keys marked "omitted when
// empty" are left out for "", false, an empty list or object, or an absent
// record. Nothing here throws or blocks; every function is thread-safe.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/json.h"
#include "pkg/core/result.h"

namespace mcp {

using core::json::Field;
using core::json::Json;
using core::json::OmitEmpty;

struct RawMessage {
  std::string text;
  bool empty() const { return text.empty(); }
  bool operator==(const RawMessage&) const = default;
};

// ---- JSON-RPC envelope ----

struct JSONRPCRequest {
  std::string jsonrpc;
  RawMessage id;  // empty: the transport numbers the request
  std::string method;
  RawMessage params;  // omitted when empty
};

struct JSONRPCNotification {
  std::string jsonrpc;
  std::string method;
  RawMessage params;  // omitted when empty
};

struct JSONRPCError {
  int64_t code = 0;
  std::string message;
  RawMessage data;  // omitted when empty
};

struct JSONRPCResponse {
  std::string jsonrpc;
  RawMessage id;
  RawMessage result;                  // omitted when empty
  std::optional<JSONRPCError> error;  // omitted when absent
};

// A JSON-RPC error answer, as the error of Send: its text is the server's
// message alone; Is(err, ErrJSONRPC) tells it from transport failures.
inline const core::Error ErrJSONRPC = core::NewSentinel("json-rpc error");
core::Error AsError(const JSONRPCError& e);

// Compact JSON, keys in the order declared above; `id` is written as null
// when empty. Raw members are spliced in byte for byte.
std::string EncodeRequest(const JSONRPCRequest& req);
std::string EncodeNotification(const JSONRPCNotification& n);
std::string EncodeResponse(const JSONRPCResponse& res);

// ParsedMessage is one incoming line or event: the response members plus
// whether a `method` member was present (a server's request or
// notification) and whether `id` was present and not null.
struct ParsedMessage {
  JSONRPCResponse response;
  bool hasMethod = false;
  std::string method;
  bool hasId = false;
};
// ParseMessage reads a JSON object. Errors: the parser's message for text
// that is not JSON, "json: cannot unmarshal <type> into a JSON-RPC message"
// for a value that is not an object or members of the wrong type.
core::Result<ParsedMessage> ParseMessage(std::string_view text);

// UnreadableAnswerID judges a message that ParseMessage refused (a value
// nested too deep, a member of the wrong type, broken JSON), so that the
// call it was meant to answer fails instead of waiting: nullopt when it
// answers no call (text that is not an object, such as a log line; one
// with a `method` member, a server's request or notification; an object
// read whole without a non-null `id`); otherwise the `id` member's raw
// bytes, empty when the text broke off before an id could be read. Only
// the outer object's members are looked at, so depth does not matter.
std::optional<RawMessage> UnreadableAnswerID(std::string_view text);

// IDText is the text form requests and answers are matched by: a JSON
// number's decimal digits (7 and 7.0 both give "7"), a JSON string's
// content, any other value its compact JSON.
std::string IDText(const RawMessage& id);

// ---- MCP records ----

struct Implementation {
  std::string name;
  std::string version;
};
constexpr auto JsonFields(const Implementation*) {
  using T = Implementation;
  return std::make_tuple(Field("name", &T::name), Field("version", &T::version));
}

struct RootsCapability {
  bool listChanged = false;
};
constexpr auto JsonFields(const RootsCapability*) {
  return std::make_tuple(OmitEmpty("listChanged", &RootsCapability::listChanged));
}
struct SamplingCapability {};
constexpr auto JsonFields(const SamplingCapability*) { return std::tuple<>(); }

struct ClientCapabilities {
  std::optional<RootsCapability> roots;
  std::optional<SamplingCapability> sampling;  // never sent
};
constexpr auto JsonFields(const ClientCapabilities*) {
  using T = ClientCapabilities;
  return std::make_tuple(OmitEmpty("roots", &T::roots), OmitEmpty("sampling", &T::sampling));
}

struct ToolsCapability {
  bool listChanged = false;
};
constexpr auto JsonFields(const ToolsCapability*) {
  return std::make_tuple(OmitEmpty("listChanged", &ToolsCapability::listChanged));
}
struct ResourcesCapability {
  bool subscribe = false;
  bool listChanged = false;
};
constexpr auto JsonFields(const ResourcesCapability*) {
  using T = ResourcesCapability;
  return std::make_tuple(OmitEmpty("subscribe", &T::subscribe), OmitEmpty("listChanged", &T::listChanged));
}
struct PromptsCapability {
  bool listChanged = false;
};
constexpr auto JsonFields(const PromptsCapability*) {
  return std::make_tuple(OmitEmpty("listChanged", &PromptsCapability::listChanged));
}
struct LoggingCapability {};
constexpr auto JsonFields(const LoggingCapability*) { return std::tuple<>(); }

struct ServerCapabilities {
  std::optional<ToolsCapability> tools;
  std::optional<ResourcesCapability> resources;
  std::optional<PromptsCapability> prompts;
  std::optional<LoggingCapability> logging;
};
constexpr auto JsonFields(const ServerCapabilities*) {
  using T = ServerCapabilities;
  return std::make_tuple(OmitEmpty("tools", &T::tools), OmitEmpty("resources", &T::resources),
                         OmitEmpty("prompts", &T::prompts), OmitEmpty("logging", &T::logging));
}

struct InitializeParams {
  std::string protocolVersion;
  ClientCapabilities capabilities;
  Implementation clientInfo;
};
constexpr auto JsonFields(const InitializeParams*) {
  using T = InitializeParams;
  return std::make_tuple(Field("protocolVersion", &T::protocolVersion), Field("capabilities", &T::capabilities),
                         Field("clientInfo", &T::clientInfo));
}

struct InitializeResult {
  std::string protocolVersion;
  ServerCapabilities capabilities;
  Implementation serverInfo;
  std::string instructions;
};
constexpr auto JsonFields(const InitializeResult*) {
  using T = InitializeResult;
  return std::make_tuple(Field("protocolVersion", &T::protocolVersion), Field("capabilities", &T::capabilities),
                         Field("serverInfo", &T::serverInfo), OmitEmpty("instructions", &T::instructions));
}

struct Tool {
  std::string name;
  std::string description;  // omitted when empty
  RawMessage inputSchema;   // omitted when empty
};

struct ListToolsResult {
  std::vector<Tool> tools;
  std::string nextCursor;  // omitted when empty
};

// CallToolParams.arguments: a JSON object, or empty (left out). Its members
// are sent sorted by key.
struct CallToolParams {
  std::string name;
  RawMessage arguments;
};

struct ToolContent {
  std::string type;
  std::string text;
  std::string data;
  std::string mimeType;
};
constexpr auto JsonFields(const ToolContent*) {
  using T = ToolContent;
  return std::make_tuple(Field("type", &T::type), OmitEmpty("text", &T::text), OmitEmpty("data", &T::data),
                         OmitEmpty("mimeType", &T::mimeType));
}

struct CallToolResult {
  std::vector<ToolContent> content;
  bool isError = false;
};
constexpr auto JsonFields(const CallToolResult*) {
  using T = CallToolResult;
  return std::make_tuple(Field("content", &T::content), OmitEmpty("isError", &T::isError));
}

struct Resource {
  std::string uri;
  std::string name;
  std::string description;
  std::string mimeType;
};
constexpr auto JsonFields(const Resource*) {
  using T = Resource;
  return std::make_tuple(Field("uri", &T::uri), Field("name", &T::name), OmitEmpty("description", &T::description),
                         OmitEmpty("mimeType", &T::mimeType));
}
struct ListResourcesResult {
  std::vector<Resource> resources;
  std::string nextCursor;
};
constexpr auto JsonFields(const ListResourcesResult*) {
  using T = ListResourcesResult;
  return std::make_tuple(Field("resources", &T::resources), OmitEmpty("nextCursor", &T::nextCursor));
}
struct ReadResourceParams {
  std::string uri;
};
constexpr auto JsonFields(const ReadResourceParams*) { return std::make_tuple(Field("uri", &ReadResourceParams::uri)); }
struct ResourceContent {
  std::string uri;
  std::string mimeType;
  std::string text;
  std::string blob;
};
constexpr auto JsonFields(const ResourceContent*) {
  using T = ResourceContent;
  return std::make_tuple(Field("uri", &T::uri), OmitEmpty("mimeType", &T::mimeType), OmitEmpty("text", &T::text),
                         OmitEmpty("blob", &T::blob));
}
struct ReadResourceResult {
  std::vector<ResourceContent> contents;
};
constexpr auto JsonFields(const ReadResourceResult*) {
  return std::make_tuple(Field("contents", &ReadResourceResult::contents));
}

struct PromptArgument {
  std::string name;
  std::string description;
  bool required = false;
};
constexpr auto JsonFields(const PromptArgument*) {
  using T = PromptArgument;
  return std::make_tuple(Field("name", &T::name), OmitEmpty("description", &T::description),
                         OmitEmpty("required", &T::required));
}
struct Prompt {
  std::string name;
  std::string description;
  std::vector<PromptArgument> arguments;
};
constexpr auto JsonFields(const Prompt*) {
  using T = Prompt;
  return std::make_tuple(Field("name", &T::name), OmitEmpty("description", &T::description),
                         OmitEmpty("arguments", &T::arguments));
}
struct ListPromptsResult {
  std::vector<Prompt> prompts;
  std::string nextCursor;
};
constexpr auto JsonFields(const ListPromptsResult*) {
  using T = ListPromptsResult;
  return std::make_tuple(Field("prompts", &T::prompts), OmitEmpty("nextCursor", &T::nextCursor));
}
struct GetPromptParams {
  std::string name;
  std::map<std::string, std::string> arguments;
};
constexpr auto JsonFields(const GetPromptParams*) {
  using T = GetPromptParams;
  return std::make_tuple(Field("name", &T::name), OmitEmpty("arguments", &T::arguments));
}
struct PromptMessage {
  std::string role;
  ToolContent content;
};
constexpr auto JsonFields(const PromptMessage*) {
  using T = PromptMessage;
  return std::make_tuple(Field("role", &T::role), Field("content", &T::content));
}
struct GetPromptResult {
  std::string description;
  std::vector<PromptMessage> messages;
};
constexpr auto JsonFields(const GetPromptResult*) {
  using T = GetPromptResult;
  return std::make_tuple(OmitEmpty("description", &T::description), Field("messages", &T::messages));
}

// Codecs of the records with raw members. Decoding follows the program's
// codec: exact key, else ASCII-case-insensitive; unknown keys ignored; null
// leaves a member empty; a wrong type is an error.
std::string EncodeTool(const Tool& t);
core::Result<Tool> DecodeTool(std::string_view text);
std::string EncodeListToolsResult(const ListToolsResult& r);
core::Result<ListToolsResult> DecodeListToolsResult(std::string_view text);
// Fails when arguments is not empty and not a JSON object.
core::Result<std::string> EncodeCallToolParams(const CallToolParams& p);
// The tool as the API answers it (the schema parsed, so it is written compactly).
Json ToolJSON(const Tool& t);

}  // namespace mcp
