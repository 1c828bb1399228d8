// The model routes, the settings file and the agent's workspace context:
// what the window's chrome and the agent's prompt learn of the model, the
// operator's preferences and the file the editor has focused.

#include <algorithm>

#include <fmt/format.h>

#include "pkg/core/filepath.h"
#include "pkg/core/log.h"
#include "pkg/studio/studio.h"
#include "pkg/workspace/file.h"

namespace studio {

namespace fp = core::filepath;
using core::json::Json;

namespace {

constexpr size_t kModelBodyLimit = 1024;
constexpr size_t kSettingsBodyLimit = 4096;
constexpr size_t kFocusBodyLimit = 4096;
constexpr size_t kSettingsFileLimit = 1u << 20;
constexpr auto kRestoreBudget = std::chrono::seconds(30);

bool inModelTable(std::string_view id) {
  const auto& table = driver::GeminiModels();
  return std::any_of(table.begin(), table.end(), [&](const driver::ModelOption& m) { return m.id == id; });
}

// decodeStrict reads the body through limit and decodes it as T, refusing
// members T does not have; a body over the limit fails.
template <class T>
core::Result<T> decodeStrict(http::Request& r, size_t limit) {
  TRY(r.ReadBody(limit));
  core::json::Json j = TRY(core::json::ParseFirst(r.body));
  if (!j.is_object()) return core::Failf("json: body is not an object");
  T out{};
  core::json::DecodeOptions opts;
  opts.disallowUnknownFields = true;
  TRY(core::json::Decode(j, out, opts));
  return out;
}

struct ModelBody {
  std::string model;
};
constexpr auto JsonFields(const ModelBody*) { return std::make_tuple(core::json::Field("model", &ModelBody::model)); }

// A settings body: no presence is no default here but a refusal.
struct SettingsBody {
  std::string torvex;
  std::string model;
};
constexpr auto JsonFields(const SettingsBody*) {
  using core::json::Field;
  return std::make_tuple(Field("torvex", &SettingsBody::torvex), Field("model", &SettingsBody::model));
}

struct FocusBody {
  std::string path;
};
constexpr auto JsonFields(const FocusBody*) { return std::make_tuple(core::json::Field("path", &FocusBody::path)); }

Json changePayload(const driver::ModelStatus& st) {
  Json payload = Json::object();
  payload["state"] = st.state;
  payload["model"] = st.model;
  return payload;
}

}  // namespace

bool ValidPresence(std::string_view torvex) { return torvex == "present" || torvex == "quiet" || torvex == "off"; }

std::mutex& SettingsLock() {
  static std::mutex mu;
  return mu;
}

Settings LoadSettings(const std::string& path) {
  Settings defaults;
  if (path.empty()) return defaults;
  auto sp = workspace::ResolveSafe(fp::Dir(path), fp::Base(path));
  if (!sp) return defaults;
  auto read = workspace::ReadBounded(*sp, kSettingsFileLimit);
  if (read.state != workspace::ReadState::kRead) return defaults;
  auto stored = core::json::Unmarshal<Settings>(read.content);
  if (!stored) return defaults;
  Settings out;
  if (ValidPresence(stored->torvex)) out.torvex = stored->torvex;
  if (inModelTable(stored->model)) out.model = stored->model;
  return out;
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

driver::ModelStatus Studio::modelStatus() const {
  if (cfg_.Model != nullptr) return cfg_.Model->Status();
  driver::ModelStatus off;
  off.provider = cfg_.Driver;
  off.state = "off";
  return off;
}

void Studio::modelChanged(const driver::ModelStatus& st) {
  broadcast("studio.model.changed", st.state + " " + st.model, changePayload(st));
}

void Studio::registerModel(http::ServeMux& mux) {
  mux.Handle("GET /api/studio/model", [this](http::ResponseWriter& w, http::Request& r) { handleModelStatus(w, r); });
  mux.Handle("PUT /api/studio/model", [this](http::ResponseWriter& w, http::Request& r) { handleSetModel(w, r); });
  mux.Handle("POST /api/studio/model/check",
             [this](http::ResponseWriter& w, http::Request& r) { handleModelCheck(w, r); });
  if (cfg_.Model == nullptr) return;
  cfg_.Model->OnChange([this](const driver::ModelStatus& st) { modelChanged(st); });
  // The saved choice is restored (or the default model checked) once, on a
  // task of its own: start-up does not wait for the service. Its result
  // reaches the windows through the change callback.
  const std::string saved = LoadSettings(cfg_.SettingsPath).model;
  std::lock_guard lock(mu_);
  if (closed_ || restore_.joinable()) return;
  restore_ = std::jthread([this, saved] {
    auto [ctx, cancel] = core::WithTimeout(life_.first, kRestoreBudget);
    if (!saved.empty() && inModelTable(saved)) {
      (void)cfg_.Model->SetModel(ctx, saved);
    } else {
      (void)cfg_.Model->Check(ctx);
    }
    cancel();
  });
}

void Studio::registerAgentContext(http::ServeMux& mux) {
  mux.Handle("PUT /api/studio/focus", [this](http::ResponseWriter& w, http::Request& r) { handleFocus(w, r); });
  mux.Handle("GET /api/studio/agent-context", [this](http::ResponseWriter& w, http::Request& r) {
    http::WriteJSON(w, 200, core::json::Encode(AgentContext(r.ctx)));
  });
}

void Studio::handleModelStatus(http::ResponseWriter& w, http::Request&) {
  http::WriteJSON(w, 200, driver::ModelStatusJSON(modelStatus()));
}

void Studio::handleModelCheck(http::ResponseWriter& w, http::Request& r) {
  if (cfg_.Model == nullptr) return http::WriteJSON(w, 200, driver::ModelStatusJSON(modelStatus()));
  http::WriteJSON(w, 200, driver::ModelStatusJSON(cfg_.Model->Check(r.ctx)));
}

void Studio::handleSetModel(http::ResponseWriter& w, http::Request& r) {
  auto body = decodeStrict<ModelBody>(r, kModelBodyLimit);
  if (!body || !inModelTable(body->model)) return http::WriteJSONError(w, 400, "choose one of the listed models");
  if (cfg_.Model == nullptr) {
    return http::WriteJSONError(
        w, 409, fmt::format("no model provider is configured (the daemon runs the {} driver)", cfg_.Driver));
  }
  auto st = cfg_.Model->SetModel(r.ctx, body->model);
  if (!st) return http::WriteJSONError(w, 400, st.error().Text());
  {
    std::lock_guard lock(SettingsLock());
    Settings s = LoadSettings(cfg_.SettingsPath);
    s.model = body->model;
    if (auto saved = SaveSettings(cfg_.SettingsPath, s); !saved) {
      // The provider has the new model; only the file keeps the old one.
      core::Logf("[ide] could not save settings: {}", saved.error().Text());
    }
  }
  modelChanged(*st);
  http::WriteJSON(w, 200, driver::ModelStatusJSON(*st));
}

void Studio::handleGetSettings(http::ResponseWriter& w, http::Request&) {
  Settings s;
  {
    std::lock_guard lock(SettingsLock());
    s = LoadSettings(cfg_.SettingsPath);
  }
  http::WriteJSON(w, 200, core::json::Encode(s));
}

void Studio::handlePutSettings(http::ResponseWriter& w, http::Request& r) {
  // `model` is accepted and ignored: the model changes through its own route.
  auto body = decodeStrict<SettingsBody>(r, kSettingsBodyLimit);
  if (!body || !ValidPresence(body->torvex)) {
    return http::WriteJSONError(w, 400, R"(torvex must be "present", "quiet" or "off")");
  }
  Settings s;
  core::Result<void> saved;
  {
    std::lock_guard lock(SettingsLock());
    s = LoadSettings(cfg_.SettingsPath);
    s.torvex = body->torvex;
    saved = SaveSettings(cfg_.SettingsPath, s);
  }
  if (!saved) {
    core::Logf("[ide] could not save settings: {}", saved.error().Text());
    return http::WriteJSONError(w, 500, "could not save settings");
  }
  Json payload = Json::object();
  payload["torvex"] = s.torvex;
  broadcast("studio.settings.changed", "torvex=" + s.torvex, payload);
  http::WriteJSON(w, 200, core::json::Encode(s));
}

void Studio::handleFocus(http::ResponseWriter& w, http::Request& r) {
  auto body = decodeStrict<FocusBody>(r, kFocusBodyLimit);
  if (!body) return http::WriteJSONError(w, 400, "invalid body");
  std::string open;
  if (!body->path.empty()) {
    auto sp = Resolve(body->path);
    if (!sp) return http::WriteJSONError(w, 400, sp.error().Text());
    auto f = workspace::OpenRead(*sp);
    if (!f || !S_ISREG(f->status().st_mode)) return http::WriteJSONError(w, 400, "not a file in the workspace");
    open = sp->rel;
    std::replace(open.begin(), open.end(), '\\', '/');
  }
  {
    std::lock_guard lock(mu_);
    openFile_ = std::move(open);
  }
  w.WriteHeader(204);
}

}  // namespace studio
