#pragma once
// The Agent Client Protocol records the program exchanges with an agent,
// client side. Each lists its fields in wire order for core::json; the
// fields an omitted-when-empty rule applies to are left out of what we write
// when empty. Raw JSON members (rawInput, rawOutput) are kept verbatim.
//
// Two records are not mapped field by field, because real agents send
// shapes the plain mapping would refuse or real agents would refuse ours:
// SessionNotification is read member by member (DecodeSessionNotification),
// and the MCP servers of session/new are written in the protocol's own
// tagged shapes (EncodeMCPServers).
//
// Plain values; no state, no locks.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "pkg/core/json.h"
#include "pkg/core/result.h"
#include "pkg/models/models.h"

namespace acp {

using core::json::Json;

struct FSCapabilities {
  bool readTextFile = false;
  bool writeTextFile = false;
};
constexpr auto JsonFields(const FSCapabilities*) {
  using T = FSCapabilities;
  using core::json::OmitEmpty;
  return std::make_tuple(OmitEmpty("readTextFile", &T::readTextFile), OmitEmpty("writeTextFile", &T::writeTextFile));
}

struct ClientCapabilities {
  std::optional<FSCapabilities> fs;
  bool terminal = false;
};
constexpr auto JsonFields(const ClientCapabilities*) {
  using T = ClientCapabilities;
  using core::json::OmitEmpty;
  return std::make_tuple(OmitEmpty("fs", &T::fs), OmitEmpty("terminal", &T::terminal));
}

struct Implementation {
  std::string name;
  std::string title;
  std::string version;
};
constexpr auto JsonFields(const Implementation*) {
  using T = Implementation;
  using core::json::Field;
  using core::json::OmitEmpty;
  return std::make_tuple(Field("name", &T::name), OmitEmpty("title", &T::title), Field("version", &T::version));
}

struct InitializeRequest {
  int64_t protocolVersion = 0;
  std::optional<ClientCapabilities> clientCapabilities;
  std::optional<Implementation> clientInfo;
};
constexpr auto JsonFields(const InitializeRequest*) {
  using T = InitializeRequest;
  using core::json::Field;
  using core::json::OmitEmpty;
  return std::make_tuple(Field("protocolVersion", &T::protocolVersion),
                         OmitEmpty("clientCapabilities", &T::clientCapabilities),
                         OmitEmpty("clientInfo", &T::clientInfo));
}

struct PromptCapabilities {
  bool image = false;
  bool audio = false;
  bool embeddedContext = false;
};
constexpr auto JsonFields(const PromptCapabilities*) {
  using T = PromptCapabilities;
  using core::json::Field;
  return std::make_tuple(Field("image", &T::image), Field("audio", &T::audio),
                         Field("embeddedContext", &T::embeddedContext));
}

struct AgentCapabilities {
  bool loadSession = false;
  PromptCapabilities promptCapabilities;
};
constexpr auto JsonFields(const AgentCapabilities*) {
  using T = AgentCapabilities;
  using core::json::Field;
  return std::make_tuple(Field("loadSession", &T::loadSession), Field("promptCapabilities", &T::promptCapabilities));
}

struct InitializeResponse {
  int64_t protocolVersion = 0;
  AgentCapabilities agentCapabilities;
  Implementation agentInfo;
};
constexpr auto JsonFields(const InitializeResponse*) {
  using T = InitializeResponse;
  using core::json::Field;
  return std::make_tuple(Field("protocolVersion", &T::protocolVersion),
                         Field("agentCapabilities", &T::agentCapabilities), Field("agentInfo", &T::agentInfo));
}

struct SessionMode {
  std::string id;
  std::string name;
  std::string description;
};
constexpr auto JsonFields(const SessionMode*) {
  using T = SessionMode;
  using core::json::Field;
  return std::make_tuple(Field("id", &T::id), Field("name", &T::name), Field("description", &T::description));
}

struct SessionModeState {
  std::string currentModeId;
  std::vector<SessionMode> availableModes;
};
constexpr auto JsonFields(const SessionModeState*) {
  using T = SessionModeState;
  using core::json::Field;
  return std::make_tuple(Field("currentModeId", &T::currentModeId), Field("availableModes", &T::availableModes));
}

struct NewSessionResponse {
  std::string sessionId;
  SessionModeState modes;
};
constexpr auto JsonFields(const NewSessionResponse*) {
  using T = NewSessionResponse;
  using core::json::Field;
  return std::make_tuple(Field("sessionId", &T::sessionId), Field("modes", &T::modes));
}

struct ContentBlock {
  std::string type;
  std::string text;
  std::string mimeType;
  std::string data;
  std::string uri;
  std::string name;
};
constexpr auto JsonFields(const ContentBlock*) {
  using T = ContentBlock;
  using core::json::Field;
  using core::json::OmitEmpty;
  return std::make_tuple(Field("type", &T::type), OmitEmpty("text", &T::text), OmitEmpty("mimeType", &T::mimeType),
                         OmitEmpty("data", &T::data), OmitEmpty("uri", &T::uri), OmitEmpty("name", &T::name));
}

struct PromptRequest {
  std::string sessionId;
  std::vector<ContentBlock> prompt;
};
constexpr auto JsonFields(const PromptRequest*) {
  using T = PromptRequest;
  using core::json::Field;
  return std::make_tuple(Field("sessionId", &T::sessionId), Field("prompt", &T::prompt));
}

struct PromptResponse {
  std::string stopReason;
};
constexpr auto JsonFields(const PromptResponse*) {
  using T = PromptResponse;
  using core::json::Field;
  return std::make_tuple(Field("stopReason", &T::stopReason));
}

struct CancelNotification {
  std::string sessionId;
};
constexpr auto JsonFields(const CancelNotification*) {
  using T = CancelNotification;
  using core::json::Field;
  return std::make_tuple(Field("sessionId", &T::sessionId));
}

struct ToolCallLocation {
  std::string path;
  int64_t line = 0;
};
constexpr auto JsonFields(const ToolCallLocation*) {
  using T = ToolCallLocation;
  using core::json::Field;
  return std::make_tuple(Field("path", &T::path), Field("line", &T::line));
}

struct ToolCallContent {
  std::string type;
  std::optional<ContentBlock> content;
  std::string path;
  std::optional<std::string> oldText;
  std::string newText;
};
constexpr auto JsonFields(const ToolCallContent*) {
  using T = ToolCallContent;
  using core::json::Field;
  return std::make_tuple(Field("type", &T::type), Field("content", &T::content), Field("path", &T::path),
                         Field("oldText", &T::oldText), Field("newText", &T::newText));
}

struct PlanEntry {
  std::string content;
  std::string priority;
  std::string status;
};
constexpr auto JsonFields(const PlanEntry*) {
  using T = PlanEntry;
  using core::json::Field;
  return std::make_tuple(Field("content", &T::content), Field("priority", &T::priority), Field("status", &T::status));
}

// SessionUpdate is one update of a session/update notification. `content`
// is set only when the update carried a content block as an object (the
// chunks); tool-call updates send a list there, which stays unread.
struct SessionUpdate {
  std::string sessionUpdate;
  std::optional<ContentBlock> content;
  std::string toolCallId;
  std::string title;
  std::string kind;
  std::string status;
  Json rawInput;   // null when absent
  Json rawOutput;  // null when absent
  std::vector<ToolCallLocation> locations;
  std::vector<ToolCallContent> toolContent;
  std::vector<PlanEntry> entries;
  std::string currentModeId;
};

struct SessionNotification {
  std::string sessionId;
  SessionUpdate update;
};

// DecodeSessionNotification reads params member by member: a member of an
// unexpected shape is left empty and never makes the rest unreadable. Fails
// only when params is not an object or `update` is not one.
core::Result<SessionNotification> DecodeSessionNotification(const Json& params);

struct ToolCallSummary {
  std::string toolCallId;
  std::string title;
  std::string kind;
  std::string status;
  Json rawInput;  // null when absent
  std::vector<ToolCallLocation> locations;
};
constexpr auto JsonFields(const ToolCallSummary*) {
  using T = ToolCallSummary;
  using core::json::Field;
  return std::make_tuple(Field("toolCallId", &T::toolCallId), Field("title", &T::title), Field("kind", &T::kind),
                         Field("status", &T::status), Field("rawInput", &T::rawInput),
                         Field("locations", &T::locations));
}

struct PermissionOption {
  std::string optionId;
  std::string name;
  std::string kind;
};
constexpr auto JsonFields(const PermissionOption*) {
  using T = PermissionOption;
  using core::json::Field;
  return std::make_tuple(Field("optionId", &T::optionId), Field("name", &T::name), Field("kind", &T::kind));
}

struct RequestPermissionRequest {
  std::string sessionId;
  ToolCallSummary toolCall;
  std::vector<PermissionOption> options;
};
constexpr auto JsonFields(const RequestPermissionRequest*) {
  using T = RequestPermissionRequest;
  using core::json::Field;
  return std::make_tuple(Field("sessionId", &T::sessionId), Field("toolCall", &T::toolCall),
                         Field("options", &T::options));
}

struct RequestPermissionOutcome {
  std::string outcome;  // "selected" or "cancelled"
  std::string optionId;
};
constexpr auto JsonFields(const RequestPermissionOutcome*) {
  using T = RequestPermissionOutcome;
  using core::json::Field;
  using core::json::OmitEmpty;
  return std::make_tuple(Field("outcome", &T::outcome), OmitEmpty("optionId", &T::optionId));
}

struct RequestPermissionResponse {
  RequestPermissionOutcome outcome;
};
constexpr auto JsonFields(const RequestPermissionResponse*) {
  using T = RequestPermissionResponse;
  using core::json::Field;
  return std::make_tuple(Field("outcome", &T::outcome));
}

// ReadTextFileRequest: `line` is 1-based; 0 (absent) and `limit` 0 mean
// from the start and to the end.
struct ReadTextFileRequest {
  std::string sessionId;
  std::string path;
  int64_t line = 0;
  int64_t limit = 0;
};
constexpr auto JsonFields(const ReadTextFileRequest*) {
  using T = ReadTextFileRequest;
  using core::json::Field;
  return std::make_tuple(Field("sessionId", &T::sessionId), Field("path", &T::path), Field("line", &T::line),
                         Field("limit", &T::limit));
}

struct ReadTextFileResponse {
  std::string content;
};
constexpr auto JsonFields(const ReadTextFileResponse*) {
  using T = ReadTextFileResponse;
  using core::json::Field;
  return std::make_tuple(Field("content", &T::content));
}

struct WriteTextFileRequest {
  std::string sessionId;
  std::string path;
  std::string content;
};
constexpr auto JsonFields(const WriteTextFileRequest*) {
  using T = WriteTextFileRequest;
  using core::json::Field;
  return std::make_tuple(Field("sessionId", &T::sessionId), Field("path", &T::path), Field("content", &T::content));
}

// EncodeMCPServers writes the bot's apps, in order, as session/new's
// `mcpServers` in the protocol's shapes: a command app as `name`, `command`,
// `args` and `env` (a list of {name, value}, by name), a URL app as `type`
// "http", `name`, `url` and `headers` (empty). Always a list, empty without
// apps, because agents that check the schema require the member.
Json EncodeMCPServers(const std::vector<models::ConnectedApp>& apps);

// NewSessionParams is session/new's params: `cwd` (always written) and
// `mcpServers` (always written).
Json NewSessionParams(const std::string& cwd, const std::vector<models::ConnectedApp>& apps);

}  // namespace acp
