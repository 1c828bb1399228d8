#pragma once
// LLMDriver runs a turn against any endpoint that speaks the Chat
// Completions protocol (a hosted vendor or a local model server): the bot's
// system prompt and the posted message go to the model with the workspace
// tools as functions, each tool call the model makes runs through the
// turn's tool registry (and so behind the operator's approvals), and the
// model is called again until it answers without a tool call, at most
// MaxToolRounds times. Nothing is streamed: each model call is one request
// and one whole reply. Earlier messages of the thread are not sent.
//
// Events on the bus (none without one), each with provider = the model id
// and turnId = this driver's own "turn_llm_<ns>":
//   "item.started"   per tool call: itemId = the call's id, itemType "tool",
//                    summary = the function's name;
//   "item.completed" after it: the same, ok, output = the tool text;
//   "content.delta"  once, the whole final answer (streamKind "assistant_text"),
//                    only when the answer is not empty.
//
// Failures end the turn with an error and no reply:
//   "llm driver: empty choices in response"
//   "llm driver: exceeded max tool rounds (N)"
//   "llm driver request: …" (unusable endpoint, or an API key that would go
//       over plain http to a host that is not loopback)
//   "llm driver http: …"    (sending or receiving; a stopped turn's
//       cancellation is wrapped here, and so reaches the turn manager)
//   "llm driver read: …"    (a reply body over 8 MiB)
//   "llm driver decode (status N): …"
//   "llm driver api error: …" (status 400 or above: the reply's error
//       message, else "HTTP N"; a 3xx, which is never followed, also fails
//       here with its status)
// A tool's failure does not end the turn: it goes back to the model as a
// tool text beginning "Error: ".
//
// The API key is sent only as the Authorization header, never logged and
// never part of an error text. Which key goes where is ChooseLLMTarget's
// rule below: a key named for one vendor never reaches another vendor.
//
// Thread-safe: the fields are only read during a turn, so one driver serves
// turns of several threads at once.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/json.h"
#include "pkg/driver/driver.h"
#include "pkg/platform/http_client.h"
#include "pkg/tools/registry.h"

namespace driver {

// The vendor endpoint used when neither the argument nor TORVEX_LLM_URL names one.
inline constexpr std::string_view kDefaultLLMEndpoint = "https://api.x.ai/v1/chat/completions";
inline constexpr std::string_view kDefaultLLMModel = "grok-code-fast-1";
inline constexpr int kDefaultMaxToolRounds = 16;
// The most of a reply body that is read.
inline constexpr size_t kMaxLLMReplyBytes = 8u << 20;

// Wire records of the Chat Completions protocol, in the keys it uses.
struct chatFunctionCall {
  std::string name;
  std::string arguments;  // the arguments as a JSON document in a string
};
constexpr auto JsonFields(const chatFunctionCall*) {
  using core::json::Field;
  return std::make_tuple(Field("name", &chatFunctionCall::name), Field("arguments", &chatFunctionCall::arguments));
}

struct chatToolCall {
  std::string id;
  std::string type;
  chatFunctionCall function;
};
constexpr auto JsonFields(const chatToolCall*) {
  using core::json::Field;
  return std::make_tuple(Field("id", &chatToolCall::id), Field("type", &chatToolCall::type),
                         Field("function", &chatToolCall::function));
}

struct chatMessage {
  std::string role;
  std::string content;
  std::vector<chatToolCall> tool_calls;
  std::string tool_call_id;
};
constexpr auto JsonFields(const chatMessage*) {
  using core::json::Field;
  using core::json::OmitEmpty;
  using T = chatMessage;
  return std::make_tuple(Field("role", &T::role), OmitEmpty("content", &T::content),
                         OmitEmpty("tool_calls", &T::tool_calls), OmitEmpty("tool_call_id", &T::tool_call_id));
}

struct chatToolDef {
  std::string type = "function";
  tools::ToolSpec function;
};
constexpr auto JsonFields(const chatToolDef*) {
  using core::json::Field;
  return std::make_tuple(Field("type", &chatToolDef::type), Field("function", &chatToolDef::function));
}

struct chatCompletionReq {
  std::string model;
  std::vector<chatMessage> messages;
  std::vector<chatToolDef> tools;
};
constexpr auto JsonFields(const chatCompletionReq*) {
  using core::json::Field;
  using core::json::OmitEmpty;
  using T = chatCompletionReq;
  return std::make_tuple(Field("model", &T::model), Field("messages", &T::messages), OmitEmpty("tools", &T::tools));
}

struct chatChoice {
  chatMessage message;
  std::string finish_reason;
};
constexpr auto JsonFields(const chatChoice*) {
  using core::json::Field;
  return std::make_tuple(Field("message", &chatChoice::message), Field("finish_reason", &chatChoice::finish_reason));
}

struct chatAPIError {
  std::string message;
  std::string type;
};
constexpr auto JsonFields(const chatAPIError*) {
  using core::json::Field;
  return std::make_tuple(Field("message", &chatAPIError::message), Field("type", &chatAPIError::type));
}

struct chatCompletionResp {
  std::vector<chatChoice> choices;
  std::optional<chatAPIError> error;
};
constexpr auto JsonFields(const chatCompletionResp*) {
  using core::json::Field;
  using core::json::OmitEmpty;
  return std::make_tuple(Field("choices", &chatCompletionResp::choices),
                         OmitEmpty("error", &chatCompletionResp::error));
}

class LLMDriver final : public Driver {
 public:
  // The URL every request is posted to; empty: kDefaultLLMEndpoint.
  std::string Endpoint;
  // The bearer key; empty: no Authorization header.
  std::string APIKey;
  // The model when the bot names none (start-up sets the model the
  // operator named); empty: kDefaultLLMModel.
  std::string DefaultModel;
  // The most model calls of one turn; below 1: kDefaultMaxToolRounds.
  int MaxToolRounds = 0;
  // Shared by all turns; null: each turn makes a client with a 120 s time-out.
  std::shared_ptr<const platform::http::Client> HTTPClient;
  // Stores the thread's line for each tool call; empty: no lines.
  NoteFunc Notes;

  // See the file comment. The reply has id, threadId, role "assistant",
  // content and createdAt; no turn id and no source.
  TurnResult ExecuteTurn(const core::Context& ctx, const models::Bot& bot, const models::Thread& thread,
                         const models::Message& message, sse::Bus* bus, approvals::Broker* broker) override;

  // callCompletions is one model call: POSTs the request to endpoint under
  // ctx and gives the decoded reply of a status below 300, or one of the
  // errors of the file comment.
  core::Result<chatCompletionResp> callCompletions(const core::Context& ctx, const platform::http::Client& client,
                                                   const std::string& endpoint, const std::string& model,
                                                   const std::vector<chatMessage>& messages,
                                                   const std::vector<chatToolDef>& toolDefs) const;
};

// LLMTarget is where a driver's requests go and the key they carry.
struct LLMTarget {
  std::string endpoint;    // every request is posted here
  std::string apiKey;      // the bearer key; empty: none is sent
  std::string apiKeyFrom;  // the variable apiKey came from; empty when none is sent
  // Vendor key variables that are set but were not sent to this endpoint,
  // in the order they were looked at.
  std::vector<std::string> withheld;
};

// Reads one environment variable; empty when unset.
using EnvLookup = std::function<std::string(std::string_view name)>;

// ChooseLLMTarget decides the endpoint and the key, reading nothing but env.
//
// The endpoint is `endpoint` (-llm-url), else TORVEX_LLM_URL: either is one
// the operator named. With neither, kDefaultLLMEndpoint, which is not named.
//
// The key is the first that may go to that endpoint of:
//   TORVEX_LLM_API_KEY: the operator named it for this program, so it goes
//     to whatever endpoint is in use;
//   XAI_API_KEY, then OPENAI_API_KEY: each named for one vendor (api.x.ai,
//     api.openai.com), so each goes only
//       - to an https endpoint on its vendor's own API host, the host
//         compared exactly (letter case and a final dot aside), or
//       - to an endpoint the operator named (a local model server or a
//         proxy is expected to take such a key), unless that endpoint's
//         host lies in another vendor's domain (x.ai, openai.com), or the
//         endpoint is not a URL whose host can be told;
//   else none. A vendor variable that is set but may not go is withheld.
// So an OPENAI_API_KEY never travels to the built-in endpoint of another
// vendor, nor an XAI_API_KEY to a named api.openai.com.
LLMTarget ChooseLLMTarget(std::string_view endpoint, const EnvLookup& env);
// The same over the process environment.
LLMTarget ChooseLLMTarget(std::string_view endpoint);

// DescribeLLMTarget words a target for the start-up log: the endpoint
// (without any user information or query, which may hold a secret) and
// the name of the variable whose key is sent, or that none is, and which
// vendor variables were withheld. Never the key itself.
std::string DescribeLLMTarget(const LLMTarget& target);

// NewLLMDriver builds the driver for target: Endpoint and APIKey from it,
// DefaultModel kDefaultLLMModel, MaxToolRounds 16, and a client with a
// 120 s time-out for the whole exchange.
std::unique_ptr<LLMDriver> NewLLMDriver(LLMTarget target);
// NewLLMDriver(endpoint, apiKey) is NewLLMDriver(ChooseLLMTarget(endpoint))
// with apiKey in place of the chosen key when it is not empty.
std::unique_ptr<LLMDriver> NewLLMDriver(std::string endpoint, std::string apiKey);

}  // namespace driver
