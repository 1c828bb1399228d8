// Bot extension routes: adding skills, appending to memory, and the routine
// list, add, pause and run routes over the routines engine.

#include "pkg/api/server.h"

namespace api {

using core::json::Json;
using core::json::Unmarshal;

namespace {

Json okTrue() {
  Json obj = Json::object();
  obj["ok"] = true;
  return obj;
}

// The pause body: `paused` absent or null is refused.
struct PauseBody {
  std::optional<bool> paused;
};
constexpr auto JsonFields(const PauseBody*) { return std::make_tuple(core::json::Field("paused", &PauseBody::paused)); }

constexpr std::string_view kNoEngine = "routines engine not enabled";

}  // namespace

void Server::handleAddSkill(http::ResponseWriter& w, http::Request& r) {
  auto skill = Unmarshal<models::Skill>(r.body);
  std::optional<models::Bot> saved;
  {
    std::lock_guard lock(botMu_);
    auto bot = store_->GetBot(r.ctx, r.PathValue("id"));
    if (!bot) return jsonError(w, 404, "bot not found");
    if (!skill) return jsonError(w, 400, "invalid skill payload");
    if (skill->name.empty()) return jsonError(w, 400, "skill name is required");
    skill->enabled = true;
    bot->skills.push_back(*skill);
    if (auto ok = store_->SaveBot(r.ctx, &*bot); !ok) return jsonError(w, 500, ok.error().Text());
    saved = *bot;
    if (auto stored = store_->GetBot(r.ctx, bot->id)) saved = *std::move(stored);
  }
  broadcastBot(*saved);
  jsonResponse(w, 201, *skill);
}

void Server::handleAppendMemory(http::ResponseWriter& w, http::Request& r) {
  auto add = Unmarshal<models::BotMemory>(r.body);
  std::optional<models::Bot> saved;
  {
    std::lock_guard lock(botMu_);
    auto bot = store_->GetBot(r.ctx, r.PathValue("id"));
    if (!bot) return jsonError(w, 404, "bot not found");
    if (!add) return jsonError(w, 400, "invalid memory payload");
    // Only ever appended: nothing is replaced or removed here.
    if (!bot->memory) {
      bot->memory = *add;
    } else {
      auto& notes = bot->memory->notes;
      auto& facts = bot->memory->userFacts;
      notes.insert(notes.end(), add->notes.begin(), add->notes.end());
      facts.insert(facts.end(), add->userFacts.begin(), add->userFacts.end());
    }
    if (auto ok = store_->SaveBot(r.ctx, &*bot); !ok) return jsonError(w, 500, ok.error().Text());
    saved = *bot;
    if (auto stored = store_->GetBot(r.ctx, bot->id)) saved = *std::move(stored);
  }
  broadcastBot(*saved);
  jsonResponse(w, 200, saved->memory.value_or(models::BotMemory{}));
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
  auto routine = Unmarshal<models::Routine>(r.body);
  if (!routine) return jsonError(w, 400, "invalid routine payload");
  if (auto ok = routines_->AddRoutine(r.ctx, r.PathValue("id"), *routine); !ok) {
    return jsonError(w, 400, ok.error().Text());
  }
  jsonResponse(w, 201, *routine);
}

void Server::handlePauseRoutine(http::ResponseWriter& w, http::Request& r) {
  if (routines_ == nullptr) return jsonError(w, 500, kNoEngine);
  auto body = Unmarshal<PauseBody>(r.body);
  if (!body || !body->paused) return jsonError(w, 400, "paused field required");
  if (auto ok = routines_->SetPaused(r.ctx, r.PathValue("id"), r.PathValue("name"), *body->paused); !ok) {
    return jsonError(w, 404, ok.error().Text());
  }
  jsonResponse(w, 200, okTrue());
}

void Server::handleRunRoutine(http::ResponseWriter& w, http::Request& r) {
  if (routines_ == nullptr) return jsonError(w, 500, kNoEngine);
  if (auto ok = routines_->TriggerManual(r.ctx, r.PathValue("id"), r.PathValue("name")); !ok) {
    return jsonError(w, 404, ok.error().Text());
  }
  jsonResponse(w, 200, okTrue());
}

}  // namespace api
