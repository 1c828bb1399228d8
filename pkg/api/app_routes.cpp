// Connected MCP apps of a bot, their tools, and the operator's tool calls
// behind a per-call approval.

#include "pkg/api/server.h"
#include "pkg/approvals/ask.h"
#include "pkg/approvals/risk_policy.h"
#include "pkg/core/gotext.h"
#include "pkg/core/ids.h"

namespace api {

namespace {

using core::json::Json;
using namespace std::chrono_literals;

// How long the connect that follows adding an app may take, a launch
// approval included; an unanswered one then counts as a denial.
constexpr auto kBackgroundConnect = 10s;

struct CallToolRequest {
  std::string app;
  std::string tool;
  Json arguments;
};
constexpr auto JsonFields(const CallToolRequest*) {
  using T = CallToolRequest;
  using core::json::Field;
  return std::make_tuple(Field("app", &T::app), Field("tool", &T::tool), Field("arguments", &T::arguments));
}

Json okTrue() {
  Json ok = Json::object();
  ok["ok"] = true;
  return ok;
}

}  // namespace

void Server::mountAppRoutes(http::ServeMux& mux) {
  auto bind = [this](void (Server::*h)(http::ResponseWriter&, http::Request&)) {
    return [this, h](http::ResponseWriter& w, http::Request& r) { (this->*h)(w, r); };
  };
  mux.Handle("GET /api/bots/{id}/apps", bind(&Server::handleListApps));
  mux.Handle("POST /api/bots/{id}/apps", bind(&Server::handleCreateApp));
  mux.Handle("DELETE /api/bots/{id}/apps/{name}", bind(&Server::handleDeleteApp));
  mux.Handle("GET /api/bots/{id}/tools", bind(&Server::handleListTools));
  mux.Handle("POST /api/bots/{id}/tools/call", bind(&Server::handleCallTool));
}

void Server::handleListApps(http::ResponseWriter& w, http::Request& r) {
  auto bot = store_->GetBot(r.ctx, r.PathValue("id"));
  if (!bot) return jsonError(w, 404, "bot not found");
  if (bot->apps.empty()) return jsonResponse(w, 200, Json(nullptr));
  Json out = Json::array();
  for (const auto& app : bot->apps) {
    Json row = core::json::Encode(app);
    std::shared_ptr<mcp::Client> client = mcp_ != nullptr ? mcp_->GetClient(bot->id, app.name) : nullptr;
    const bool connected = client && client->IsInitialized();
    row["connected"] = connected;
    if (connected) row["serverInfo"] = core::json::Encode(client->ServerInfo());
    out.push_back(std::move(row));
  }
  jsonResponse(w, 200, out);
}

void Server::handleCreateApp(http::ResponseWriter& w, http::Request& r) {
  // The body is read before changeBot takes the store's lock: a slow client
  // must not hold every other read and change of the store.
  if (!http::ReadBodyOrAnswer(w, r)) return;
  auto app = core::json::Unmarshal<models::ConnectedApp>(r.body);
  auto saved = changeBot(
      w, r,
      [&](models::Bot& bot) -> BotRefusal {
        if (!app) return "invalid request body";
        if (app->name.empty()) return "app name is required";
        if (app->command.empty() && app->mcpUrl.empty()) return "app must specify either command or mcpUrl";
        auto same = std::find_if(bot.apps.begin(), bot.apps.end(), [&](const auto& a) { return a.name == app->name; });
        if (same != bot.apps.end()) {
          *same = *app;
        } else {
          bot.apps.push_back(*app);
        }
        return {};
      },
      [&](const models::Bot& bot) {
        models::AuditEntry e;
        e.botId = bot.id;
        e.action = "bot.patched";
        e.details = fmt::format("Connected app {} added to bot {}", app->name, bot.name);
        recordAudit(r, std::move(e));
      });
  if (!saved) return;
  if (mcp_ != nullptr) mcp_->ConnectInBackground(saved->id, *app, saved->cwd, kBackgroundConnect);
  jsonResponse(w, 201, *app);
}

void Server::handleDeleteApp(http::ResponseWriter& w, http::Request& r) {
  const std::string name = r.PathValue("name");
  auto saved = changeBot(
      w, r,
      [&](models::Bot& bot) -> BotRefusal {
        const size_t before = bot.apps.size();
        std::erase_if(bot.apps, [&](const auto& a) { return a.name == name; });
        if (bot.apps.size() == before) return {404, "app not found"};
        return {};
      },
      [&](const models::Bot& bot) {
        if (mcp_ != nullptr) mcp_->ForgetApp(bot.id, name);
        models::AuditEntry e;
        e.botId = bot.id;
        e.action = "bot.patched";
        e.details = fmt::format("Connected app {} removed from bot {}", name, bot.name);
        recordAudit(r, std::move(e));
      });
  if (saved) jsonResponse(w, 200, okTrue());
}

void Server::handleListTools(http::ResponseWriter& w, http::Request& r) {
  auto bot = store_->GetBot(r.ctx, r.PathValue("id"));
  if (!bot) return jsonError(w, 404, "bot not found");
  Json tools = Json::object();
  if (mcp_ != nullptr) {
    auto listed = mcp_->ListToolsForBot(r.ctx, &*bot);
    if (!listed) return jsonError(w, 500, listed.error().Text());
    for (const auto& [app, list] : *listed) {  // std::map: apps in key order
      Json arr = Json::array();
      for (const auto& t : list) arr.push_back(mcp::ToolJSON(t));
      tools[app] = std::move(arr);
    }
  }
  Json out = Json::object();
  out["tools"] = std::move(tools);
  jsonResponse(w, 200, out);
}

void Server::handleCallTool(http::ResponseWriter& w, http::Request& r) {
  if (mcp_ == nullptr) return jsonError(w, 500, "mcp engine not enabled");
  if (!http::ReadBodyOrAnswer(w, r)) return;
  auto bot = store_->GetBot(r.ctx, r.PathValue("id"));
  if (!bot) return jsonError(w, 404, "bot not found");
  auto call = core::json::Unmarshal<CallToolRequest>(r.body);
  if (!call || !(call->arguments.is_null() || call->arguments.is_object())) {
    return jsonError(w, 400, "invalid request body");
  }
  if (call->app.empty() || call->tool.empty()) return jsonError(w, 400, "app and tool are required");

  const std::string argsJSON = core::json::ToWireSorted(call->arguments);
  approvals::SafetyCheck safety = approvals::CheckActionSafety(&*bot, call->tool, argsJSON);
  // Every call asks; the policy's reason only words the request.
  const std::string reason = safety.needsApproval ? safety.reason : "MCP tool calls always need approval";
  if (approvals_ == nullptr) {
    return jsonError(w, 403, fmt::format("action requires approval ({}), but approval broker is disabled", reason));
  }

  models::ApprovalRequest req;
  req.requestId = core::NewID("req_");
  req.botId = bot->id;
  req.requestType = "permission";
  req.tool = call->tool;
  req.summary = fmt::format("MCP Tool Call {}/{} ({})", call->app, call->tool, reason);
  req.command = models::ShellCommand{argsJSON, bot->cwd};
  req.requestedBy = extractVerifiedActor(r, "user");
  approvals::AskOptions opts;
  opts.bus = bus_;
  opts.bot = &*bot;
  // What the decision leads to, once it comes.
  auto decided = [this, bot = *bot, call = std::move(*call), reason](http::ResponseWriter& out, http::Request& asked,
                                                                     const approvals::Answer& decision) {
    if (!decision.Approved()) {
      models::AuditEntry e;
      e.botId = bot.id;
      e.action = "approval.deny";
      e.actor = extractVerifiedActor(asked, "user");
      e.details = fmt::format("Tool call {}/{} denied: {}", call.app, call.tool,
                              decision.cause ? decision.cause->Text() : "<nil>");
      recordAudit(asked, std::move(e));
      return jsonError(out, 403, fmt::format("tool execution denied ({})", reason));
    }
    models::AuditEntry allowed;
    allowed.botId = bot.id;
    allowed.action = "approval.allow";
    const std::string& source = decision.resolution.source;
    allowed.actor = extractVerifiedActor(asked, source);
    allowed.details = fmt::format("Tool call {}/{} approved by {}", call.app, call.tool, source);
    recordAudit(asked, std::move(allowed));

    mcp::RawMessage arguments;
    if (call.arguments.is_object()) arguments.text = core::json::ToWire(call.arguments);
    auto result = mcp_->CallTool(asked.ctx, &bot, call.app, call.tool, arguments);
    if (!result) return jsonError(out, 500, "tool call failed: " + result.error().Text());
    models::AuditEntry executed;
    executed.botId = bot.id;
    executed.action = "tool.executed";
    executed.details = fmt::format("Executed tool {} on MCP app {}", call.tool, call.app);
    recordAudit(asked, std::move(executed));
    jsonResponse(out, 200, *result);
  };
  // The wait for the person holds no thread: the answer is parked and the
  // decision resumes it.
  auto parked = w.Defer();
  if (!parked) {
    auto decision = approvals::Ask(r.ctx, *approvals_, req, opts);
    if (!decision) return jsonError(w, 500, "failed to register approval request");
    return decided(w, r, *decision);
  }
  auto opened = approvals::AskThen(r.ctx, *approvals_, req, opts, [parked, decided](approvals::Answer decision) {
    parked->Resume([decided, decision = std::move(decision)](http::ResponseWriter& w2, http::Request& r2) {
      decided(w2, r2, decision);
    });
  });
  if (!opened) {
    parked->Resume(
        [](http::ResponseWriter& w2, http::Request&) { jsonError(w2, 500, "failed to register approval request"); });
  }
}

}  // namespace api
