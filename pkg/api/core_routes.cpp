// Core routes: bots, threads, messages, stopping a reply, approvals, audit.

#include <charconv>

#include "pkg/api/server.h"
#include "pkg/approvals/ask.h"
#include "pkg/core/filepath.h"
#include "pkg/core/ids.h"
#include "pkg/workspace/file.h"
#include "pkg/workspace/safe_path.h"

namespace api {

using core::json::Json;
using core::json::Unmarshal;

namespace {

Json okObject() {
  Json obj = Json::object();
  obj["ok"] = true;
  return obj;
}

// A mode that is neither "manual" nor "auto" must never quietly mean auto.
bool validApprovalMode(std::string_view mode) { return mode == "manual" || mode == "auto"; }
constexpr std::string_view kBadApprovalMode = "approvalMode must be \"manual\" or \"auto\"";

}  // namespace

core::Result<std::string> Server::botFolder(std::string_view cwd) const {
  auto folder = TRY(workspace::ConfineFolder(workspace_, cwd));
  return folder.path();
}

void Server::broadcastBot(const models::Bot& bot) {
  if (bus_ == nullptr) return;
  models::ServerFrame f;
  f.kind = "bot";
  f.bot = bot;
  bus_->Broadcast(std::move(f));
}

void Server::handleListBots(http::ResponseWriter& w, http::Request& r) {
  // Snapshots, not copies, and each written once until it changes: the
  // list is answered whole on every reload of every window.
  auto bots = store_->ListBotSnapshots(r.ctx);
  if (!bots) return jsonError(w, 500, bots.error().Text());
  std::string wire;
  botWires_.AppendList(wire, *bots);
  wire.push_back('\n');
  http::WriteJSONWire(w, 200, std::move(wire));
}

void Server::handleCreateBot(http::ResponseWriter& w, http::Request& r) {
  if (!http::ReadBodyOrAnswer(w, r)) return;
  auto req = Unmarshal<models::CreateBotRequest>(r.body);
  if (!req) return jsonError(w, 400, "invalid request body");
  if (req->name.empty()) return jsonError(w, 400, "name is required");
  if (!req->approvalMode.empty() && !validApprovalMode(req->approvalMode)) {
    return jsonError(w, 400, kBadApprovalMode);
  }
  auto folder = botFolder(req->cwd);
  if (!folder) return jsonError(w, 400, folder.error().Text());
  models::Bot bot;
  bot.id = core::NewID("bot_");
  bot.name = req->name;
  bot.description = req->description;
  bot.systemPrompt = req->systemPrompt;
  bot.cwd = *std::move(folder);
  bot.color = req->color.empty() ? "#4f46e5" : req->color;
  if (req->model) {
    bot.model = *req->model;
  } else {
    bot.model.model = "claude-sonnet-5-5";
  }
  bot.approvalMode = req->approvalMode.empty() ? "auto" : req->approvalMode;
  if (req->approvalTimeout) bot.approvalTimeout = *req->approvalTimeout;
  bot.createdAt = core::Time::Now();
  bot.updatedAt = bot.createdAt;
  if (auto saved = store_->SaveBot(r.ctx, &bot); !saved) return jsonError(w, 500, saved.error().Text());
  // The store stamps the times; answer what it holds.
  if (auto stored = store_->GetBot(r.ctx, bot.id)) bot = *stored;
  models::AuditEntry e;
  e.botId = bot.id;
  e.action = "bot.created";
  e.details =
      fmt::format("Bot '{}' created (model: {}, approvalMode: {})", bot.name, bot.model.model, bot.approvalMode);
  recordAudit(r, std::move(e));
  broadcastBot(bot);
  jsonResponse(w, 201, bot);
}

void Server::handleGetBot(http::ResponseWriter& w, http::Request& r) {
  auto bot = store_->GetBot(r.ctx, r.PathValue("id"));
  if (!bot) return jsonError(w, 404, "bot not found");
  jsonResponse(w, 200, *bot);
}

void Server::handlePatchBot(http::ResponseWriter& w, http::Request& r) {
  // The body is read before changeBot takes the store's lock: a slow client
  // must not hold every other read and change of the store.
  if (!http::ReadBodyOrAnswer(w, r)) return;
  auto patch = Unmarshal<models::PatchBotRequest>(r.body);
  // Resolved before the lock: it asks the file system.
  std::optional<core::Result<std::string>> folder;
  if (patch && patch->cwd) folder = botFolder(*patch->cwd);
  auto saved = changeBot(
      w, r,
      [&](models::Bot& bot) -> BotRefusal {
        if (!patch) return "invalid request body";
        if (patch->approvalMode && !validApprovalMode(*patch->approvalMode)) return std::string(kBadApprovalMode);
        if (folder && !*folder) return folder->error().Text();
        if (patch->name) bot.name = *patch->name;
        if (patch->color) bot.color = *patch->color;
        if (patch->description) bot.description = *patch->description;
        if (patch->systemPrompt) bot.systemPrompt = *patch->systemPrompt;
        if (folder) bot.cwd = **folder;
        if (patch->model) bot.model = *patch->model;
        if (patch->approvalMode) bot.approvalMode = *patch->approvalMode;
        if (patch->approvalTimeout) bot.approvalTimeout = *patch->approvalTimeout;
        return {};
      },
      [&](const models::Bot& bot) {
        models::AuditEntry e;
        e.botId = bot.id;
        e.action = "bot.patched";
        e.details = fmt::format("Bot '{}' updated", bot.name);
        recordAudit(r, std::move(e));
      });
  if (saved) jsonResponse(w, 200, *saved);
}

void Server::handleDeleteBot(http::ResponseWriter& w, http::Request& r) {
  std::string id = r.PathValue("id");
  // The store orders the delete before or after any bot's UpdateBot.
  if (!store_->DeleteBot(r.ctx, id)) return jsonError(w, 404, "bot not found");
  // A deleted bot's turns must not go on acting in its name.
  if (turns_ != nullptr) turns_->StopBotTurns(id);
  models::AuditEntry e;
  e.botId = id;
  e.action = "bot.deleted";
  e.details = fmt::format("Bot {} deleted; historical threads and messages preserved", id);
  recordAudit(r, std::move(e));
  jsonResponse(w, 200, okObject());
}

void Server::handleListThreads(http::ResponseWriter& w, http::Request& r) {
  auto threads = store_->ListThreads(r.ctx, r.PathValue("id"));
  if (!threads) return jsonError(w, 500, threads.error().Text());
  jsonResponse(w, 200, *threads);
}

void Server::handleCreateThread(http::ResponseWriter& w, http::Request& r) {
  std::string botId = r.PathValue("id");
  if (!store_->GetBot(r.ctx, botId)) return jsonError(w, 404, "bot not found");
  if (!http::ReadBodyOrAnswer(w, r)) return;
  auto req = Unmarshal<models::CreateThreadRequest>(r.body);
  if (!req) return jsonError(w, 400, "invalid request body");
  models::Thread th;
  th.id = core::NewID("th_");
  th.botId = botId;
  th.title = req->title.empty() ? "New Conversation" : req->title;
  th.createdAt = core::Time::Now();
  th.updatedAt = th.createdAt;
  if (auto saved = store_->SaveThread(r.ctx, &th); !saved) return jsonError(w, 500, saved.error().Text());
  if (auto stored = store_->GetThread(r.ctx, th.id)) th = *stored;
  if (bus_ != nullptr) {
    models::ServerFrame f;
    f.kind = "thread";
    f.thread = th;
    bus_->Broadcast(std::move(f));
  }
  jsonResponse(w, 201, th);
}

void Server::handleGetMessages(http::ResponseWriter& w, http::Request& r) {
  auto msgs = store_->GetMessages(r.ctx, r.PathValue("id"), 100);
  if (!msgs) return jsonError(w, 500, msgs.error().Text());
  if (msgs->empty()) return jsonResponse(w, 200, Json(nullptr));  // no messages: null, not []
  jsonResponse(w, 200, *msgs);
}

void Server::handlePostMessage(http::ResponseWriter& w, http::Request& r) {
  auto bot = store_->GetBot(r.ctx, r.PathValue("id"));
  if (!bot) return jsonError(w, 404, "bot not found");
  if (!http::ReadBodyOrAnswer(w, r)) return;
  auto req = Unmarshal<models::SendTurnRequest>(r.body);
  if (!req) return jsonError(w, 400, "invalid request body");
  if (req->threadId.empty() || req->content.empty()) return jsonError(w, 400, "threadId and content are required");
  auto thread = store_->GetThread(r.ctx, req->threadId);
  if (!thread) return jsonError(w, 404, "thread not found");
  models::Message msg;
  msg.id = core::NewID("msg_");
  msg.threadId = req->threadId;
  msg.content = req->content;
  msg.role = req->role.empty() ? "user" : req->role;
  msg.createdAt = core::Time::Now();
  if (auto appended = store_->AppendMessage(r.ctx, &msg); !appended) {
    return jsonError(w, 500, appended.error().Text());
  }
  if (bus_ != nullptr) {
    models::ServerFrame f;
    f.kind = "message";
    f.message = msg;
    f.threadId = msg.threadId;
    bus_->Broadcast(std::move(f));
  }
  models::AuditEntry e;
  e.botId = bot->id;
  e.threadId = msg.threadId;
  e.action = "turn.initiated";
  e.details = "Turn initiated in thread " + msg.threadId;
  e.actor = extractVerifiedActor(r, msg.role);
  recordAudit(r, std::move(e));
  // The turn outlives this request: it gets a context of its own.
  if (turns_ != nullptr) turns_->StartTurn(core::Context::Background(), *bot, *thread, msg);
  jsonResponse(w, 200, msg);
}

void Server::handleStopThread(http::ResponseWriter& w, http::Request& r) {
  std::string threadId = r.PathValue("id");
  if (turns_ != nullptr) turns_->StopTurn(threadId);
  models::AuditEntry e;
  e.threadId = threadId;
  e.action = "turn.stopped";
  e.details = "Stopped the agent's reply";
  if (auto thread = store_->GetThread(r.ctx, threadId)) {
    e.botId = thread->botId;
    if (auto bot = store_->GetBot(r.ctx, thread->botId); bot && !bot->name.empty()) {
      e.details = fmt::format("Stopped {}'s reply", bot->name);
    }
  }
  recordAudit(r, std::move(e));
  jsonResponse(w, 200, okObject());
}

// GET /api/turns: the running turns, [{threadId, botId, startedAt}] by
// thread id (an empty array when none). The stream tells a turn's start only
// once; a window that opens or reloads meanwhile learns here that the agent
// is working.
void Server::handleListTurns(http::ResponseWriter& w, http::Request&) {
  Json out = Json::array();
  if (turns_ != nullptr) {
    for (const auto& t : turns_->RunningTurns()) {
      Json obj = Json::object();
      obj["threadId"] = t.threadId;
      obj["botId"] = t.botId;
      obj["startedAt"] = core::EventTime(t.startedAt);
      out.push_back(std::move(obj));
    }
  }
  jsonResponse(w, 200, out);
}

void Server::handleListWaits(http::ResponseWriter& w, http::Request&) {
  std::vector<models::ApprovalRequest> pending;
  if (approvals_ != nullptr) pending = approvals_->ListPending();
  jsonResponse(w, 200, pending);
}

void Server::handleResolveWait(http::ResponseWriter& w, http::Request& r) {
  if (!http::ReadBodyOrAnswer(w, r)) return;
  auto res = Unmarshal<models::ApprovalResolution>(r.body);
  if (!res) return jsonError(w, 400, "invalid request body");
  std::string actor = extractVerifiedActor(r, "operator");
  res->requestId = r.PathValue("id");
  res->source = actor;
  if (approvals_ == nullptr) {
    return jsonError(w, 404, fmt::format("{}: {}", approvals::ErrRequestNotFound.Text(), res->requestId));
  }
  if (auto resolved = approvals_->Resolve(&*res); !resolved) return jsonError(w, 404, resolved.error().Text());
  if (bus_ != nullptr) {
    models::RuntimeEvent ev = models::NewEvent("request.resolved");
    ev.resolution = *res;
    bus_->BroadcastRuntimeEvent(std::move(ev));
  }
  models::AuditEntry e;
  e.action = "approval." + res->behavior;
  e.actor = actor;
  e.details = fmt::format("Approval request {} resolved with {} by {}", res->requestId, res->behavior, actor);
  // The note follows the fixed words, which readers of the log match.
  if (std::string note = approvals::DecisionNote(*res); !note.empty()) e.details += " · Note: " + note;
  recordAudit(r, std::move(e));
  jsonResponse(w, 200, okObject());
}

void Server::handleListAudit(http::ResponseWriter& w, http::Request& r) {
  auto q = r.Query();
  int64_t limit = 50;
  std::string limitText = http::FirstValue(q, "limit");
  // Decimal with an optional sign, as Go's Atoi reads it.
  if (limitText.size() > 1 && limitText[0] == '+') limitText.erase(0, 1);
  int64_t parsed = 0;
  auto [end, ec] = std::from_chars(limitText.data(), limitText.data() + limitText.size(), parsed);
  if (!limitText.empty() && ec == std::errc() && end == limitText.data() + limitText.size() && parsed > 0) {
    limit = parsed;
  }
  auto entries = store_->ListAudit(r.ctx, http::FirstValue(q, "botId"), http::FirstValue(q, "threadId"),
                                   static_cast<int>(std::min<int64_t>(limit, INT32_MAX)));
  if (!entries) return jsonError(w, 500, entries.error().Text());
  jsonResponse(w, 200, *entries);
}

}  // namespace api
