#include <deque>

#include <gtest/gtest.h>

#include "pkg/driver/internal/gemini.h"
#include "pkg/driver/vertex_client.h"

namespace driver {
namespace {

// fakeAPI answers checks from a queue (empty: success) and fails every stream.
class fakeAPI final : public internal::geminiAPI {
 public:
  std::deque<std::optional<core::Error>> checks;
  std::vector<std::string> checkedModels;
  core::Result<void> Check(const core::Context&, const std::string& model) override {
    checkedModels.push_back(model);
    if (checks.empty()) return {};
    core::Result<void> out;
    if (const auto& next = checks.front()) out = core::Fail(*next);
    checks.pop_front();
    return out;
  }
  core::Result<void> Stream(const core::Context&, const std::string&, const std::vector<internal::Content>&,
                            const internal::GenerateConfig&,
                            const std::function<bool(const internal::GenerateContentResponse&)>&) override {
    return core::Fail(vertex::APIFailure({404, "NOT_FOUND", "gone"}));
  }
};

struct Fixture {
  std::shared_ptr<fakeAPI> api = std::make_shared<fakeAPI>();
  int creations = 0;
  std::unique_ptr<GeminiDriver> driver;
  std::vector<ModelStatus> changes;

  explicit Fixture(std::optional<core::Error> creationError = std::nullopt, std::string sa = "") {
    GeminiConfig cfg;
    cfg.Project = "p";
    cfg.ServiceAccount = std::move(sa);
    driver = GeminiDriver::WithAPIForTest(
        cfg, [this, creationError](const core::Context&) -> core::Result<std::shared_ptr<internal::geminiAPI>> {
          ++creations;
          if (creationError && creations == 1) return core::Fail(*creationError);
          return std::shared_ptr<internal::geminiAPI>(api);
        });
    driver->OnChange([this](const ModelStatus& s) { changes.push_back(s); });
  }
};

TEST(GeminiDriver, StatusBeforeAnyCheck) {
  Fixture f;
  ModelStatus s = f.driver->Status();
  EXPECT_EQ(s.state, "checking");
  EXPECT_EQ(s.model, "gemini-3.8-flash");
  EXPECT_EQ(s.location, "global");
  EXPECT_EQ(s.fallback, "echo");
  EXPECT_TRUE(s.checkedAt.IsZero());
  EXPECT_EQ(ModelStatusJSON(s).contains("kind"), false);
  EXPECT_EQ(f.creations, 0) << "construction reaches no service";
}

TEST(GeminiDriver, ChecksRecordOutcomesAndNotifyOnlyChanges) {
  Fixture f(core::Error("credentials: could not find default credentials (x)"), "sa@p.iam");
  f.api->checks = {std::nullopt, std::nullopt, vertex::APIFailure({429, "", "quota a"}),
                   vertex::APIFailure({429, "", "quota b"})};
  core::Context ctx;

  ModelStatus s = f.driver->Check(ctx);  // the client cannot be made
  EXPECT_EQ(s.state, "unavailable");
  EXPECT_EQ(s.kind, "auth");
  EXPECT_EQ(s.actionCommand,
            "gcloud auth application-default login --impersonate-service-account=sa@p.iam --no-launch-browser");
  EXPECT_FALSE(s.checkedAt.IsZero());

  EXPECT_EQ(f.driver->Check(ctx).state, "connected") << "creation is retried";
  EXPECT_EQ(f.driver->Check(ctx).state, "connected");
  EXPECT_EQ(f.creations, 2) << "the client lives once made";
  s = f.driver->Check(ctx);
  EXPECT_EQ(s.state, "connected") << "quota keeps the model";
  EXPECT_EQ(s.kind, "quota");
  f.driver->Check(ctx);  // the same reason again: no notification

  std::vector<std::string> seen;
  for (const auto& c : f.changes) seen.push_back(c.state + "/" + c.kind);
  EXPECT_EQ(seen, (std::vector<std::string>{"unavailable/auth", "connected/", "connected/quota"}));
}

TEST(GeminiDriver, SetModelSelectsEvenWhenTheCheckFailsAndRefusesUnknownIds) {
  Fixture f;
  core::Context ctx;
  f.api->checks = {vertex::APIFailure({404, "NOT_FOUND", "no"})};
  auto s = f.driver->SetModel(ctx, "gemini-4-hydrogen");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->state, "unavailable");
  EXPECT_EQ(s->reason, "The model gemini-4-hydrogen isn't available to this project.");
  EXPECT_EQ(f.driver->Model(), "gemini-4-hydrogen");

  auto bad = f.driver->SetModel(ctx, "gpt-5");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "unknown model \"gpt-5\"");
  EXPECT_EQ(f.driver->Model(), "gemini-4-hydrogen");
  EXPECT_EQ(f.api->checkedModels, (std::vector<std::string>{"gemini-4-hydrogen"}));
}

TEST(GeminiDriver, AFailedTurnIsExplainedAndRecorded) {
  Fixture f;
  core::Context ctx;
  models::Bot bot;
  bot.id = "b";
  models::Thread th;
  th.id = "t";
  models::Message m;
  m.content = "hi";
  TurnResult r = f.driver->ExecuteTurn(ctx, bot, th, m, nullptr, nullptr);
  ASSERT_TRUE(r.err.has_value());
  EXPECT_EQ(r.err->Text(),
            "The model gemini-3.8-flash isn't available to this project. Choose another model in the model picker.");
  ASSERT_NE(core::As<GeminiError>(*r.err), nullptr);
  EXPECT_EQ(f.driver->Status().state, "unavailable");

  // Checked just now: the next turn goes to the echo driver without a re-check.
  TurnResult echo = f.driver->ExecuteTurn(ctx, bot, th, m, nullptr, nullptr);
  ASSERT_TRUE(echo.reply.has_value());
  EXPECT_EQ(echo.reply->source, "echo");
  EXPECT_EQ(f.api->checkedModels.size(), 1u);

  TurnResult missing = f.driver->ExecuteTurn(ctx, models::Bot{}, th, m, nullptr, nullptr);
  ASSERT_TRUE(missing.err.has_value());
  EXPECT_EQ(missing.err->Text(), "gemini driver: bot, thread, and userMsg are required");
}

TEST(NewSimulatedGeminiDriver, RefusesUnknownScenarios) {
  auto d = NewSimulatedGeminiDriver("Quota", GeminiConfig{});
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().Text(), "unknown -gemini-simulate \"Quota\" (want one of quota, notfound, slow, signin, code)");
  auto ok = NewSimulatedGeminiDriver("code", GeminiConfig{});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ((*ok)->Status().simulated, "code");
}

}  // namespace
}  // namespace driver
