#include "pkg/driver/llm_driver.h"

#include <cstdlib>

#include "pkg/core/ids.h"
#include "pkg/core/time.h"
#include "pkg/driver/internal/tool_call.h"
#include "pkg/workspace/folder.h"

namespace driver {

namespace {

using namespace std::chrono_literals;

constexpr auto kHTTPTimeout = 120s;

std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

std::shared_ptr<const platform::http::Client> newHTTPClient() {
  platform::http::ClientOptions opts;
  opts.timeout = kHTTPTimeout;
  return std::make_shared<const platform::http::Client>(opts);
}

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos; }

// decodeReply reads the body as Go's json.Unmarshal would: an empty body is
// "unexpected end of JSON input".
core::Result<chatCompletionResp> decodeReply(std::string_view body) {
  if (blank(body)) return core::Failf("unexpected end of JSON input");
  return core::json::Unmarshal<chatCompletionResp>(body);
}

}  // namespace

std::unique_ptr<LLMDriver> NewLLMDriver(std::string endpoint, std::string apiKey) {
  auto d = std::make_unique<LLMDriver>();
  d->Endpoint = std::move(endpoint);
  if (d->Endpoint.empty()) d->Endpoint = envValue("TORVEX_LLM_URL");
  if (d->Endpoint.empty()) d->Endpoint = std::string(kDefaultLLMEndpoint);
  d->APIKey = std::move(apiKey);
  for (const char* name : {"TORVEX_LLM_API_KEY", "XAI_API_KEY", "OPENAI_API_KEY"}) {
    if (!d->APIKey.empty()) break;
    d->APIKey = envValue(name);
  }
  d->DefaultModel = std::string(kDefaultLLMModel);
  d->MaxToolRounds = kDefaultMaxToolRounds;
  d->HTTPClient = newHTTPClient();
  return d;
}

core::Result<chatCompletionResp> LLMDriver::callCompletions(const core::Context& ctx,
                                                            const platform::http::Client& client,
                                                            const std::string& endpoint, const std::string& model,
                                                            const std::vector<chatMessage>& messages,
                                                            const std::vector<chatToolDef>& toolDefs) const {
  chatCompletionReq body{model, messages, toolDefs};

  auto url = platform::http::ParseURL(endpoint);
  if (!url) return core::Fail(core::WithPrefix(url.error(), "llm driver request"));
  // Anyone on the way could read a key sent in clear text; only a model
  // server on this machine may be reached over plain http with one.
  if (!APIKey.empty() && url->scheme == "http" && !platform::http::IsLoopbackHost(url->host)) {
    std::string where = url->host.find(':') != std::string::npos ? "[" + url->host + "]" : url->host;
    if (!url->port.empty()) where += ":" + url->port;
    return core::Failf(
        "llm driver request: refusing to send the API key in clear text to http://{}; use an https:// endpoint, "
        "or a loopback address (127.0.0.1, localhost) for a model server on this machine",
        where);
  }

  platform::http::ClientRequest req;
  req.method = "POST";
  req.url = endpoint;
  req.header.Set("Content-Type", "application/json");
  if (!APIKey.empty()) req.header.Set("Authorization", "Bearer " + APIKey);
  req.body = core::json::Marshal(body);
  req.maxBodyBytes = kMaxLLMReplyBytes;

  auto resp = client.Do(ctx, req);
  if (!resp) {
    if (core::Is(resp.error(), platform::http::ErrBodyTooLarge)) {
      return core::Fail(core::WithPrefix(resp.error(), "llm driver read"));
    }
    return core::Fail(core::WithPrefix(resp.error(), "llm driver http"));
  }
  // Redirects are not followed: a key must not travel on to wherever an
  // endpoint points, and a moved endpoint is the operator's to fix.
  if (resp->status >= 300 && resp->status < 400) {
    std::string location = resp->header.Get("Location");
    if (location.empty())
      return core::Failf("llm driver api error: HTTP {} (redirects are not followed)", resp->status);
    return core::Failf("llm driver api error: HTTP {} (redirect to {} not followed; use that URL as the endpoint)",
                       resp->status, location);
  }
  auto decoded = decodeReply(resp->body);
  if (!decoded) {
    std::string text = fmt::format("llm driver decode (status {}): {}", resp->status, decoded.error().Text());
    return core::Fail(core::Wrap(decoded.error(), std::move(text)));
  }
  if (resp->status >= 400) {
    if (decoded->error && !decoded->error->message.empty()) {
      return core::Failf("llm driver api error: {}", decoded->error->message);
    }
    return core::Failf("llm driver api error: HTTP {}", resp->status);
  }
  return std::move(*decoded);
}

TurnResult LLMDriver::ExecuteTurn(const core::Context& ctx, const models::Bot& bot, const models::Thread& thread,
                                  const models::Message& message, sse::Bus* bus, approvals::Broker* broker) {
  std::string model = bot.model.model;
  if (model.empty()) model = DefaultModel;
  if (model.empty()) model = std::string(kDefaultLLMModel);
  const std::string endpoint = Endpoint.empty() ? std::string(kDefaultLLMEndpoint) : Endpoint;
  const int limit = MaxToolRounds < 1 ? kDefaultMaxToolRounds : MaxToolRounds;
  std::shared_ptr<const platform::http::Client> client = HTTPClient ? HTTPClient : newHTTPClient();

  const std::string turnId = core::NewID("turn_llm_");
  auto registry = tools::Registry::NewRegistry(workspace::FolderOf(ctx, bot.cwd.empty() ? "." : bot.cwd), &bot, &thread,
                                               turnId, broker, bus, nullptr);
  std::vector<chatToolDef> toolDefs;
  for (auto& spec : registry->Specs()) toolDefs.push_back(chatToolDef{"function", std::move(spec)});

  auto broadcast = [&](models::RuntimeEvent e) {
    if (bus == nullptr) return;
    e.provider = model;
    e.threadId = thread.id;
    e.turnId = turnId;
    bus->BroadcastRuntimeEvent(std::move(e));
  };

  std::vector<chatMessage> messages;
  if (!bot.systemPrompt.empty()) messages.push_back(chatMessage{"system", bot.systemPrompt, {}, {}});
  messages.push_back(chatMessage{"user", message.content, {}, {}});

  for (int round = 0; round < limit; ++round) {
    if (auto err = ctx.Err()) return {std::nullopt, *err};
    auto resp = callCompletions(ctx, *client, endpoint, model, messages, toolDefs);
    if (!resp) return {std::nullopt, resp.error()};
    if (resp->choices.empty()) return {std::nullopt, core::Error("llm driver: empty choices in response")};
    messages.push_back(resp->choices.front().message);
    // A copy: the list grows below while the calls are walked.
    const chatMessage answer = messages.back();

    if (answer.tool_calls.empty()) {
      if (!answer.content.empty()) {
        auto e = models::NewEvent("content.delta");
        e.streamKind = "assistant_text";
        e.delta = answer.content;
        broadcast(std::move(e));
      }
      models::Message reply;
      reply.id = core::NewID("msg_");
      reply.threadId = thread.id;
      reply.role = "assistant";
      reply.content = answer.content;
      reply.createdAt = core::Time::Now();
      return {std::move(reply), std::nullopt};
    }

    for (const auto& call : answer.tool_calls) {
      // A stopped turn runs no further tool, not even one the auto-approve
      // mode would let through.
      if (auto err = ctx.Err()) return {std::nullopt, *err};
      auto started = models::NewEvent("item.started");
      started.itemId = call.id;
      started.itemType = "tool";
      started.summary = call.function.name;
      broadcast(std::move(started));

      const std::string args = blank(call.function.arguments) ? "{}" : call.function.arguments;
      tools::CallOutcome out = registry->ExecuteAuto(ctx, call.function.name, args);
      const bool ok = internal::ToolSucceeded(out);
      std::string text = internal::ToolText(out);

      auto completed = models::NewEvent("item.completed");
      completed.itemId = call.id;
      completed.itemType = "tool";
      completed.summary = call.function.name;
      completed.ok = ok;
      completed.output = text;
      broadcast(std::move(completed));

      messages.push_back(chatMessage{"tool", std::move(text), {}, call.id});
    }
  }
  return {std::nullopt, core::Errorf("llm driver: exceeded max tool rounds ({})", limit)};
}

}  // namespace driver
