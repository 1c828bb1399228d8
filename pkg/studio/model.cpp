#include "pkg/studio/model.h"

#include <algorithm>

#include <fmt/format.h>

#include "pkg/core/filepath.h"
#include "pkg/core/log.h"
#include "pkg/driver/model_name.h"
#include "pkg/models/models.h"
#include "pkg/sse/bus.h"
#include "pkg/store/store.h"
#include "pkg/studio/internal/decode_strict.h"
#include "pkg/studio/settings.h"
#include "pkg/workspace/file.h"

namespace studio {

namespace fp = core::filepath;
using core::json::Json;

namespace {

constexpr size_t kModelBodyLimit = 1024;
constexpr size_t kSettingsBodyLimit = 4096;
constexpr size_t kSettingsFileLimit = 1u << 20;
constexpr auto kRestoreBudget = std::chrono::seconds(30);

bool inModelTable(std::string_view id) {
  const auto& table = driver::GeminiModels();
  return std::any_of(table.begin(), table.end(), [&](const driver::ModelOption& m) { return m.id == id; });
}

struct ModelBody {
  std::string model;
};
constexpr auto JsonFields(const ModelBody*) { return std::make_tuple(core::json::Field("model", &ModelBody::model)); }

// A settings body: no presence is no default here but a refusal.
// The models are accepted and ignored, so that what GET answers may be
// sent back: they change through the model route.
struct SettingsBody {
  std::string torvex;
  std::string model;
  std::string llmModel;
  std::string cliModel;
};
constexpr auto JsonFields(const SettingsBody*) {
  using core::json::Field;
  using T = SettingsBody;
  return std::make_tuple(Field("torvex", &T::torvex), Field("model", &T::model), Field("llmModel", &T::llmModel),
                         Field("cliModel", &T::cliModel));
}

Json changePayload(const driver::ModelStatus& st) {
  Json payload = Json::object();
  payload["state"] = st.state;
  payload["model"] = st.model;
  return payload;
}

}  // namespace

bool ValidPresence(std::string_view torvex) { return torvex == "present" || torvex == "quiet" || torvex == "off"; }

core::Mutex& SettingsLock() {
  static core::Mutex mu;
  return mu;
}

Settings LoadSettings(const std::string& path) {
  Settings defaults;
  if (path.empty()) return defaults;
  auto sp = workspace::ResolveSafe(fp::Dir(path), fp::Base(path));
  if (!sp) return defaults;
  auto read = workspace::ReadBounded(*sp, kSettingsFileLimit);
  if (read.state != workspace::ReadState::kRead) return defaults;
  return ParseSettings(read.content);
}

Settings ParseSettings(std::string_view text) {
  auto stored = core::json::Unmarshal<Settings>(text);
  if (!stored) return Settings{};
  Settings out;
  if (ValidPresence(stored->torvex)) out.torvex = stored->torvex;
  if (inModelTable(stored->model)) out.model = stored->model;
  if (driver::ValidModelName(stored->llmModel)) out.llmModel = stored->llmModel;
  if (driver::ValidModelName(stored->cliModel)) out.cliModel = stored->cliModel;
  return out;
}

std::string* NamedModelOf(Settings& s, std::string_view driver) {
  if (driver == "llm") return &s.llmModel;
  if (driver == "claude") return &s.cliModel;
  return nullptr;
}

core::Result<void> SaveSettings(const std::string& path, const Settings& s) {
  if (path.empty()) return {};
  const std::string text = core::json::Encode(s).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  // The program's own file: a link planted in its place is replaced, never
  // written through.
  workspace::ReplaceOptions opts;
  opts.replaceLink = true;
  TRY(workspace::WritePrivateFile(fp::Dir(path), fp::Base(path), text + "\n", opts));
  return {};
}

ModelSettings::ModelSettings(const Common& common, driver::ModelProvider* model, std::string driver,
                             std::string settingsPath, NamedModel named)
    : common_(common),
      model_(model),
      driver_(std::move(driver)),
      settingsPath_(std::move(settingsPath)),
      life_(core::WithCancel(core::Context::Background())),
      namedDriver_(model == nullptr ? std::move(named.driver) : std::string()),
      namedModel_(std::move(named.model)) {}

ModelSettings::~ModelSettings() { Close(); }

void ModelSettings::Close() {
  life_.second();
  std::jthread restore;
  {
    core::MutexLock lock(mu_);
    closed_ = true;
    restore = std::move(restore_);
  }
  // The check ends with life_ and is joined here, outside the lock.
}

driver::ModelStatus ModelSettings::Status() const {
  if (model_ != nullptr) return model_->Status();
  driver::ModelStatus off;
  off.provider = driver_;
  off.state = "off";
  if (!namedDriver_.empty()) {
    core::MutexLock lock(mu_);
    off.model = namedModel_;
  }
  return off;
}

void ModelSettings::changed(const driver::ModelStatus& st) {
  common_.Event("studio.model.changed", st.state + " " + st.model, changePayload(st));
}

void ModelSettings::Register(http::ServeMux& mux) {
  mux.Handle("GET /api/studio/settings",
             [this](http::ResponseWriter& w, http::Request& r) { handleGetSettings(w, r); });
  mux.Handle("PUT /api/studio/settings",
             [this](http::ResponseWriter& w, http::Request& r) { handlePutSettings(w, r); });
  mux.Handle("GET /api/studio/model", [this](http::ResponseWriter& w, http::Request& r) { handleStatus(w, r); });
  mux.Handle("PUT /api/studio/model", [this](http::ResponseWriter& w, http::Request& r) { handleSet(w, r); });
  mux.Handle("POST /api/studio/model/check", [this](http::ResponseWriter& w, http::Request& r) { handleCheck(w, r); });
  if (model_ == nullptr) return;
  model_->OnChange([this](const driver::ModelStatus& st) { changed(st); });
  // The saved choice is restored (or the default model checked) once, on a
  // task of its own: start-up does not wait for the service. Its result
  // reaches the windows through the change callback.
  const std::string saved = LoadSettings(settingsPath_).model;
  core::MutexLock lock(mu_);
  if (closed_ || restore_.joinable()) return;
  restore_ = std::jthread([this, saved] {
    auto [ctx, cancel] = core::WithTimeout(life_.first, kRestoreBudget);
    if (!saved.empty() && inModelTable(saved)) {
      (void)model_->SetModel(ctx, saved);
    } else {
      (void)model_->Check(ctx);
    }
    cancel();
  });
}

void ModelSettings::handleStatus(http::ResponseWriter& w, http::Request&) {
  http::WriteJSON(w, 200, driver::ModelStatusJSON(Status()));
}

void ModelSettings::handleCheck(http::ResponseWriter& w, http::Request& r) {
  if (model_ == nullptr) return http::WriteJSON(w, 200, driver::ModelStatusJSON(Status()));
  http::WriteJSON(w, 200, driver::ModelStatusJSON(model_->Check(r.ctx)));
}

void ModelSettings::handleSet(http::ResponseWriter& w, http::Request& r) {
  if (!namedDriver_.empty()) return handleName(w, r);
  auto body = internal::decodeStrict<ModelBody>(r, kModelBodyLimit);
  if (!body || !inModelTable(body->model)) return http::WriteJSONError(w, 400, "choose one of the listed models");
  if (model_ == nullptr) {
    return http::WriteJSONError(
        w, 409, fmt::format("no model provider is configured (the daemon runs the {} driver)", driver_));
  }
  auto st = model_->SetModel(r.ctx, body->model);
  if (!st) return http::WriteJSONError(w, 400, st.error().Text());
  {
    core::MutexLock lock(SettingsLock());
    Settings s = LoadSettings(settingsPath_);
    s.model = body->model;
    if (auto saved = SaveSettings(settingsPath_, s); !saved) {
      // The provider has the new model; only the file keeps the old one.
      core::Logf("[ide] could not save settings: {}", saved.error().Text());
    }
  }
  changed(*st);
  http::WriteJSON(w, 200, driver::ModelStatusJSON(*st));
}

void ModelSettings::handleName(http::ResponseWriter& w, http::Request& r) {
  auto body = internal::decodeStrict<ModelBody>(r, kModelBodyLimit);
  if (!body || !driver::ValidModelName(body->model)) {
    return http::WriteJSONError(w, 400, std::string(driver::kModelNameRule));
  }
  {
    core::MutexLock lock(SettingsLock());
    Settings s = LoadSettings(settingsPath_);
    *NamedModelOf(s, namedDriver_) = body->model;
    if (auto saved = SaveSettings(settingsPath_, s); !saved) {
      // The agents ask for the new model; only the file keeps the old one.
      core::Logf("[ide] could not save settings: {}", saved.error().Text());
    }
  }
  {
    core::MutexLock lock(mu_);
    namedModel_ = body->model;
  }
  followDefaultBot(r.ctx, body->model);
  const driver::ModelStatus st = Status();
  changed(st);
  http::WriteJSON(w, 200, driver::ModelStatusJSON(st));
}

void ModelSettings::followDefaultBot(const core::Context& ctx, const std::string& model) {
  store::Store* store = common_.Report().Store();
  if (store == nullptr) return;
  auto bot = store->UpdateBot(ctx, models::kDefaultBotID, [&](models::Bot& b) -> core::Result<void> {
    b.model.model = model;
    return {};
  });
  if (!bot) return;
  if (sse::Bus* bus = common_.Report().Bus()) {
    models::ServerFrame frame;
    frame.kind = "bot";
    frame.bot = std::move(*bot);
    bus->Broadcast(std::move(frame));
  }
}

void ModelSettings::handleGetSettings(http::ResponseWriter& w, http::Request&) {
  Settings s;
  {
    core::MutexLock lock(SettingsLock());
    s = LoadSettings(settingsPath_);
  }
  http::WriteJSON(w, 200, core::json::Encode(s));
}

void ModelSettings::handlePutSettings(http::ResponseWriter& w, http::Request& r) {
  // The models are accepted and ignored: they change through their own route.
  auto body = internal::decodeStrict<SettingsBody>(r, kSettingsBodyLimit);
  if (!body || !ValidPresence(body->torvex)) {
    return http::WriteJSONError(w, 400, R"(torvex must be "present", "quiet" or "off")");
  }
  Settings s;
  core::Result<void> saved;
  {
    core::MutexLock lock(SettingsLock());
    s = LoadSettings(settingsPath_);
    s.torvex = body->torvex;
    saved = SaveSettings(settingsPath_, s);
  }
  if (!saved) {
    core::Logf("[ide] could not save settings: {}", saved.error().Text());
    return http::WriteJSONError(w, 500, "could not save settings");
  }
  Json payload = Json::object();
  payload["torvex"] = s.torvex;
  common_.Event("studio.settings.changed", "torvex=" + s.torvex, payload);
  http::WriteJSON(w, 200, core::json::Encode(s));
}

}  // namespace studio
