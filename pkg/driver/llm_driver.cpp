#include "pkg/driver/llm_driver.h"

#include <algorithm>
#include <cctype>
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

// A vendor whose key variable names it: its API host and the domain all of
// its hosts lie in.
struct keyVendor {
  std::string_view variable;
  std::string_view apiHost;
  std::string_view domain;
};
constexpr keyVendor kKeyVendors[] = {
    {"XAI_API_KEY", "api.x.ai", "x.ai"},
    {"OPENAI_API_KEY", "api.openai.com", "openai.com"},
};

// hostName is a host as DNS compares it: lower case, without a final dot.
std::string hostName(std::string_view host) {
  std::string h(host);
  std::transform(h.begin(), h.end(), h.begin(), [](unsigned char c) { return std::tolower(c); });
  if (!h.empty() && h.back() == '.') h.pop_back();
  return h;
}

bool inDomain(std::string_view host, std::string_view domain) {
  return host == domain ||
         (host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.');
}

// vendorKeyMayGo says whether vendor's key may be sent to the endpoint
// (parsed, or nullopt when it does not parse).
bool vendorKeyMayGo(const keyVendor& vendor, const std::optional<platform::http::URL>& url, bool named) {
  if (!url) return false;
  const std::string host = hostName(url->host);
  if (url->scheme == "https" && host == vendor.apiHost) return true;
  if (!named) return false;
  for (const keyVendor& other : kKeyVendors) {
    if (other.variable != vendor.variable && inDomain(host, other.domain)) return false;
  }
  return true;
}

}  // namespace

LLMTarget ChooseLLMTarget(std::string_view endpoint, const EnvLookup& env) {
  LLMTarget t;
  t.endpoint = std::string(endpoint);
  if (t.endpoint.empty()) t.endpoint = env("TORVEX_LLM_URL");
  const bool named = !t.endpoint.empty();
  if (!named) t.endpoint = std::string(kDefaultLLMEndpoint);
  if (std::string key = env("TORVEX_LLM_API_KEY"); !key.empty()) {
    t.apiKey = std::move(key);
    t.apiKeyFrom = "TORVEX_LLM_API_KEY";
    return t;
  }
  std::optional<platform::http::URL> url;
  if (auto parsed = platform::http::ParseURL(t.endpoint)) url = std::move(*parsed);
  for (const keyVendor& vendor : kKeyVendors) {
    std::string key = env(vendor.variable);
    if (key.empty()) continue;
    if (!vendorKeyMayGo(vendor, url, named)) {
      t.withheld.emplace_back(vendor.variable);
      continue;
    }
    t.apiKey = std::move(key);
    t.apiKeyFrom = std::string(vendor.variable);
    break;
  }
  return t;
}

LLMTarget ChooseLLMTarget(std::string_view endpoint) {
  return ChooseLLMTarget(endpoint, [](std::string_view name) { return envValue(std::string(name).c_str()); });
}

std::string DescribeLLMTarget(const LLMTarget& target) {
  std::string where = "an endpoint that is not a URL";
  if (auto url = platform::http::ParseURL(target.endpoint)) {
    std::string host = url->host.find(':') != std::string::npos ? "[" + url->host + "]" : url->host;
    where = url->scheme + "://" + host + (url->port.empty() ? "" : ":" + url->port) + url->path;
  }
  std::string out = "Chat Completions at " + where + ", ";
  if (!target.apiKeyFrom.empty()) {
    out += "sending the key in " + target.apiKeyFrom;
  } else {
    out += target.apiKey.empty() ? "sending no API key" : "sending the key it was given";
  }
  for (const std::string& name : target.withheld) {
    auto vendor = std::find_if(std::begin(kKeyVendors), std::end(kKeyVendors),
                               [&](const keyVendor& v) { return v.variable == name; });
    if (vendor != std::end(kKeyVendors))
      out += fmt::format("; {}, a key for {}, is not sent here", name, vendor->apiHost);
  }
  return out;
}

std::unique_ptr<LLMDriver> NewLLMDriver(LLMTarget target) {
  auto d = std::make_unique<LLMDriver>();
  d->Endpoint = std::move(target.endpoint);
  d->APIKey = std::move(target.apiKey);
  d->DefaultModel = std::string(kDefaultLLMModel);
  d->MaxToolRounds = kDefaultMaxToolRounds;
  d->HTTPClient = newHTTPClient();
  return d;
}

std::unique_ptr<LLMDriver> NewLLMDriver(std::string endpoint, std::string apiKey) {
  LLMTarget target = ChooseLLMTarget(endpoint);
  if (!apiKey.empty()) {
    target.apiKey = std::move(apiKey);
    target.apiKeyFrom.clear();
  }
  return NewLLMDriver(std::move(target));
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
      const bool needs = registry->NeedsApproval(call.function.name, args);
      tools::CallOutcome out = registry->ExecuteAuto(ctx, call.function.name, args);
      // The thread's line for the call, as the other drivers write it:
      // arguments that are no JSON object note only the tool's name.
      auto parsed = core::json::Parse(args);
      internal::NoteToolCall(ctx, Notes, thread, call.function.name, parsed ? *parsed : core::json::Json::object(),
                             needs, out);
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
