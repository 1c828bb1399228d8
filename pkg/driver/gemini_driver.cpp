#include <cstdlib>

#include "pkg/core/gotext.h"
#include "pkg/core/log.h"
#include "pkg/driver/google_credentials.h"
#include "pkg/driver/internal/gemini.h"
#include "pkg/driver/vertex_client.h"

namespace driver {

namespace {

using namespace std::chrono_literals;

constexpr auto kCheckTimeout = 20s;

// How old the last model check may be, unless GeminiConfig::Recheck says.
constexpr std::chrono::milliseconds kRecheckAfter = 30s;

// genaiClient is the service client over Vertex AI.
class genaiClient final : public internal::geminiAPI {
 public:
  explicit genaiClient(std::unique_ptr<vertex::VertexClient> client) : client_(std::move(client)) {}
  core::Result<void> Check(const core::Context& ctx, const std::string& model) override {
    return client_->GetModel(ctx, model);
  }
  core::Result<void> Stream(const core::Context& ctx, const std::string& model,
                            const std::vector<internal::Content>& contents, const internal::GenerateConfig& cfg,
                            const std::function<bool(const internal::GenerateContentResponse&)>& yield) override {
    return client_->StreamGenerate(ctx, model, contents, cfg, yield);
  }

 private:
  std::unique_ptr<vertex::VertexClient> client_;
};

GeminiConfig withDefaults(GeminiConfig cfg) {
  if (cfg.DefaultModel.empty()) cfg.DefaultModel = std::string(kDefaultGeminiModel);
  if (cfg.Location.empty()) cfg.Location = "global";
  if (cfg.Recheck <= 0ms) cfg.Recheck = kRecheckAfter;
  return cfg;
}

}  // namespace

namespace internal {

core::Result<std::shared_ptr<geminiAPI>> newGenaiAPI(const core::Context& /*ctx*/, const std::string& project,
                                                     const std::string& location, const std::string& baseURL) {
  auto http = std::make_shared<const platform::http::Client>(platform::http::ClientOptions{0ms, 30s, {}});
  vertex::Credentials creds = TRY(vertex::FindDefaultCredentials(vertex::ADCEnv::FromProcess(), http));
  vertex::VertexClient::Options opts;
  opts.project = project;
  opts.location = location;
  opts.baseURL = TRY(vertex::BaseURLFor(location, baseURL));
  opts.tokens = creds.tokens;
  opts.quotaProject = creds.quotaProject;
  opts.http = http;
  auto client = TRY(vertex::VertexClient::Create(std::move(opts)));
  return std::shared_ptr<geminiAPI>(std::make_shared<genaiClient>(std::move(client)));
}

}  // namespace internal

const std::vector<std::string>& SimScenarios() {
  static const std::vector<std::string> list = {"quota", "notfound", "slow", "signin", "code"};
  return list;
}

GeminiDriver::GeminiDriver(GeminiConfig cfg, NewAPI newAPI)
    : cfg_(withDefaults(std::move(cfg))), newAPI_(std::move(newAPI)) {
  model_ = cfg_.DefaultModel;
  status_ = baseStatus(model_);
  status_.state = "checking";
}

ModelStatus GeminiDriver::baseStatus(const std::string& modelId) const {
  ModelStatus s;
  s.provider = "gemini";
  s.model = modelId;
  s.models = GeminiModels();
  s.project = cfg_.Project;
  s.location = cfg_.Location;
  s.fallback = "echo";
  s.simulated = cfg_.Simulated;
  return s;
}

GeminiDriver::~GeminiDriver() = default;

std::unique_ptr<GeminiDriver> GeminiDriver::WithAPIForTest(GeminiConfig cfg, NewAPI newAPI) {
  return std::unique_ptr<GeminiDriver>(new GeminiDriver(std::move(cfg), std::move(newAPI)));
}

std::unique_ptr<GeminiDriver> NewGeminiDriver(GeminiConfig cfg) {
  // The client gets the configuration as passed: an empty location stays
  // empty there, and the client applies its own default.
  GeminiDriver::NewAPI make = [project = cfg.Project, location = cfg.Location,
                               baseURL = cfg.BaseURL](const core::Context& ctx) {
    return internal::newGenaiAPI(ctx, project, location, baseURL);
  };
  return std::unique_ptr<GeminiDriver>(new GeminiDriver(std::move(cfg), std::move(make)));
}

core::Result<void> CheckSimScenario(const std::string& scenario) {
  const auto& list = SimScenarios();
  if (std::find(list.begin(), list.end(), scenario) != list.end()) return {};
  std::string joined;
  for (const auto& s : list) joined += (joined.empty() ? "" : ", ") + s;
  return core::Failf("unknown -gemini-simulate {} (want one of {})", core::Quote(scenario), joined);
}

core::Result<std::unique_ptr<GeminiDriver>> NewSimulatedGeminiDriver(const std::string& scenario, GeminiConfig cfg) {
  TRY(CheckSimScenario(scenario));
  cfg.Simulated = scenario;
  auto counter = std::make_shared<std::atomic<int32_t>>(0);
  GeminiDriver::NewAPI make = [scenario,
                               counter](const core::Context&) -> core::Result<std::shared_ptr<internal::geminiAPI>> {
    return internal::newSimulatedAPI(scenario, counter);
  };
  return std::unique_ptr<GeminiDriver>(new GeminiDriver(std::move(cfg), std::move(make)));
}

ModelStatus GeminiDriver::Status() const {
  core::MutexLock lock(mu_);
  return status_;
}

std::string GeminiDriver::Model() const {
  core::MutexLock lock(mu_);
  return model_;
}

void GeminiDriver::OnChange(std::function<void(const ModelStatus&)> callback) {
  core::MutexLock lock(mu_);
  onChange_ = std::move(callback);
}

void GeminiDriver::SetHistory(HistoryFunc fn) {
  core::MutexLock lock(mu_);
  history_ = std::move(fn);
}
void GeminiDriver::SetWorkspaceContext(WorkspaceContextFunc fn) {
  core::MutexLock lock(mu_);
  wsctx_ = std::move(fn);
}
void GeminiDriver::SetChecks(tools::ChecksRunner* checks) {
  core::MutexLock lock(mu_);
  checks_ = checks;
}
void GeminiDriver::SetNotes(NoteFunc fn) {
  core::MutexLock lock(mu_);
  note_ = std::move(fn);
}

ModelStatus GeminiDriver::Check(const core::Context& ctx) {
  auto [tctx, cancel] = core::WithTimeout(ctx, kCheckTimeout);
  std::shared_ptr<internal::geminiAPI> api;
  std::string model;
  {
    core::MutexLock lock(mu_);
    api = api_;
    model = model_;
  }
  std::optional<core::Error> err;
  if (!api) {
    auto made = newAPI_(tctx);
    if (made) {
      api = *made;
      core::MutexLock lock(mu_);
      api_ = api;
    } else {
      err = made.error();
    }
  }
  if (!err) {
    if (auto r = api->Check(tctx, model); !r) err = r.error();
  }
  ModelStatus s = record(model, err);
  cancel();
  return s;
}

ModelStatus GeminiDriver::record(const std::string& modelId, const std::optional<core::Error>& err) {
  ModelStatus next = baseStatus(modelId);
  next.checkedAt = core::Time::Now();
  if (!err) {
    next.state = "connected";
  } else {
    GeminiError g = ExplainGeminiError(*err, modelId, cfg_.ServiceAccount);
    next.state = (g.Kind == "quota" || g.Kind == "network" || g.Kind == "request") ? "connected" : "unavailable";
    next.kind = g.Kind;
    next.reason = g.Human;
    next.action = g.Action;
    next.actionCommand = g.Command;
  }
  std::function<void(const ModelStatus&)> callback;
  bool changed = false;
  {
    core::MutexLock lock(mu_);
    changed = next.state != status_.state || next.model != status_.model || next.reason != status_.reason;
    status_ = next;
    callback = onChange_;
  }
  if (changed && callback) callback(next);
  return next;
}

core::Result<ModelStatus> GeminiDriver::SetModel(const core::Context& ctx, const std::string& modelId) {
  const auto& table = GeminiModels();
  bool known = std::any_of(table.begin(), table.end(), [&](const ModelOption& m) { return m.id == modelId; });
  if (!known) return core::Failf("unknown model {}", core::Quote(modelId));
  {
    core::MutexLock lock(mu_);
    model_ = modelId;
  }
  return Check(ctx);
}

TurnResult GeminiDriver::ExecuteTurn(const core::Context& ctx, const models::Bot& bot, const models::Thread& thread,
                                     const models::Message& message, sse::Bus* bus, approvals::Broker* broker) {
  // The bot, thread and message are references here, so "absent" means the
  // records a caller leaves unset: without ids there is nothing to answer.
  if (bot.id.empty() || thread.id.empty()) {
    return {std::nullopt, core::Error("gemini driver: bot, thread, and userMsg are required")};
  }
  ModelStatus status = Status();
  if (status.state != "connected" &&
      (status.checkedAt.IsZero() || core::Time::Now().Sub(status.checkedAt) > cfg_.Recheck)) {
    status = Check(ctx);
  }
  if (status.state != "connected") return fallback_.ExecuteTurn(ctx, bot, thread, message, bus, nullptr);

  std::shared_ptr<internal::geminiAPI> api;
  std::string model;
  HistoryFunc history;
  WorkspaceContextFunc wsctx;
  internal::turnInput in;
  {
    core::MutexLock lock(mu_);
    api = api_;
    model = model_;
    history = history_;
    wsctx = wsctx_;
    in.note = note_;
    in.checks = checks_;
  }
  if (!api) return fallback_.ExecuteTurn(ctx, bot, thread, message, bus, nullptr);
  in.ws.Root = bot.cwd;
  in.source = cfg_.Simulated.empty() ? "gemini" : "simulated";
  if (wsctx) in.ws = wsctx(ctx);
  std::vector<models::Message> earlier;
  if (history) {
    auto got = history(ctx, thread.id);
    if (got) {
      earlier = std::move(*got);
    } else {
      core::Logf("[gemini] history unavailable, sending this message only: {}", got.error().Text());
    }
  }
  auto [contents, stats] = internal::buildContents(earlier, message, internal::kHistoryBudget);
  in.contents = std::move(contents);
  in.hist = stats;

  TurnResult out = internal::runGeminiTurn(ctx, *api, model, bot, thread, bus, std::move(in), broker);
  if (!out.err || ctx.Done()) return out;
  GeminiError g = ExplainGeminiError(*out.err, model, cfg_.ServiceAccount);
  record(model, g.ToError());
  return {std::nullopt, g.ToError()};
}

}  // namespace driver
