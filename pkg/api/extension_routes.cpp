// Bot extension routes: adding skills, appending to memory, and the routine
// list, add, pause and run routes over the routines engine.

#include "pkg/api/server.h"

namespace api {

using core::json::Json;
using core::json::Unmarshal;

namespace {

// The pause body: `paused` absent or null is refused.
struct PauseBody {
  std::optional<bool> paused;
};
constexpr auto JsonFields(const PauseBody*) { return std::make_tuple(core::json::Field("paused", &PauseBody::paused)); }

constexpr std::string_view kNoEngine = "routines engine not enabled";

}  // namespace

std::optional<models::Bot> Server::changeBot(http::ResponseWriter& w, http::Request& r,
                                             const std::function<BotRefusal(models::Bot&)>& change,
                                             const std::function<void(const models::Bot&)>& audit) {
  bool read = false;
  std::optional<BotRefusal> refusal;
  auto updated = store_->UpdateBot(r.ctx, r.PathValue("id"), [&](models::Bot& bot) -> core::Result<void> {
    read = true;
    if (BotRefusal refused = change(bot); refused.status != 0) {
      refusal = std::move(refused);
      return core::Fail(core::Error(refusal->text));
    }
    return {};
  });
  if (!updated) {
    if (!read) {
      jsonError(w, 404, "bot not found");
    } else if (refusal) {
      jsonError(w, refusal->status, refusal->text);
    } else {
      jsonError(w, 500, updated.error().Text());
    }
    return std::nullopt;
  }
  const models::Bot& saved = *updated;
  if (audit) audit(saved);
  broadcastBot(saved);
  return saved;
}

void Server::handleAddSkill(http::ResponseWriter& w, http::Request& r) {
  if (!http::ReadBodyOrAnswer(w, r)) return;
  auto skill = Unmarshal<models::Skill>(r.body);
  auto saved = changeBot(w, r, [&](models::Bot& bot) -> std::string {
    if (!skill) return "invalid skill payload";
    if (skill->name.empty()) return "skill name is required";
    skill->enabled = true;
    bot.skills.push_back(*skill);
    return "";
  });
  if (saved) jsonResponse(w, 201, *skill);
}

void Server::handleAppendMemory(http::ResponseWriter& w, http::Request& r) {
  if (!http::ReadBodyOrAnswer(w, r)) return;
  auto add = Unmarshal<models::BotMemory>(r.body);
  auto saved = changeBot(w, r, [&](models::Bot& bot) -> std::string {
    if (!add) return "invalid memory payload";
    // Only ever appended: nothing is replaced or removed here.
    if (!bot.memory) {
      bot.memory = *add;
      return "";
    }
    auto& notes = bot.memory->notes;
    auto& facts = bot.memory->userFacts;
    notes.insert(notes.end(), add->notes.begin(), add->notes.end());
    facts.insert(facts.end(), add->userFacts.begin(), add->userFacts.end());
    return "";
  });
  if (saved) jsonResponse(w, 200, saved->memory.value_or(models::BotMemory{}));
}

void Server::handleListRoutines(http::ResponseWriter& w, http::Request& r) {
  if (routines_ == nullptr) return jsonResponse(w, 200, Json::array());
  auto rows = routines_->ListRoutines(r.ctx, r.PathValue("id"));
  if (!rows) return jsonError(w, 404, rows.error().Text());
  // A bot without routines answers null, not [].
  if (rows->empty()) return jsonResponse(w, 200, Json(nullptr));
  jsonResponse(w, 200, *rows);
}

void Server::handleAddRoutine(http::ResponseWriter& w, http::Request& r) {
  if (routines_ == nullptr) return jsonError(w, 500, kNoEngine);
  if (!http::ReadBodyOrAnswer(w, r)) return;
  auto routine = Unmarshal<models::Routine>(r.body);
  if (!routine) return jsonError(w, 400, "invalid routine payload");
  if (auto ok = routines_->AddRoutine(r.ctx, r.PathValue("id"), *routine); !ok) {
    return jsonError(w, 400, ok.error().Text());
  }
  jsonResponse(w, 201, *routine);
}

void Server::handlePauseRoutine(http::ResponseWriter& w, http::Request& r) {
  if (routines_ == nullptr) return jsonError(w, 500, kNoEngine);
  if (!http::ReadBodyOrAnswer(w, r)) return;
  auto body = Unmarshal<PauseBody>(r.body);
  if (!body || !body->paused) return jsonError(w, 400, "paused field required");
  if (auto ok = routines_->SetPaused(r.ctx, r.PathValue("id"), r.PathValue("name"), *body->paused); !ok) {
    return jsonError(w, 404, ok.error().Text());
  }
  jsonResponse(w, 200, Json{{"ok", true}});
}

void Server::handleRunRoutine(http::ResponseWriter& w, http::Request& r) {
  if (routines_ == nullptr) return jsonError(w, 500, kNoEngine);
  if (auto ok = routines_->TriggerManual(r.ctx, r.PathValue("id"), r.PathValue("name")); !ok) {
    return jsonError(w, 404, ok.error().Text());
  }
  jsonResponse(w, 200, Json{{"ok", true}});
}

}  // namespace api
