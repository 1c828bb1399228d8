#include "pkg/planner/plan_reviewer.h"

#include <optional>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/approvals/broker.h"
#include "pkg/core/json.h"
#include "pkg/planner/testing/source_texts.h"
#include "pkg/sse/bus.h"

namespace planner {
namespace {

using namespace std::chrono_literals;

// Desk is a real broker and bus, and the operator's view of them: requests
// are seen as they are announced and decided through the broker.
class Desk : public approvals::AutoPolicy {
 public:
  // With autoAllow the broker's auto policy approves at registration, as the
  // auto-approve mode does; with claimIds it registers a twin of each
  // request first, so that the reviewer's own registration is refused.
  explicit Desk(bool autoAllow = false, bool claimIds = false) : autoAllow_(autoAllow), claimIds_(claimIds) {
    broker.SetAutoPolicy(this);
    sub_ = bus.Subscribe("").value().subscriber;
  }
  ~Desk() override { broker.SetAutoPolicy(nullptr); }

  bool AutoApprove(models::ApprovalRequest& req) override {
    if (claimIds_) {
      models::ApprovalRequest twin = req;
      twin.requestType = "question";  // not put to the policy again
      (void)broker.Register(&twin);
    }
    return autoAllow_;
  }
  void Decided(const std::string&, const std::string&, const std::string&) override {}

  // AwaitRequest waits up to 10 s for the next announced request.
  std::optional<models::ApprovalRequest> AwaitRequest() {
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 10s);
    auto f = sub_->Receive(ctx);
    cancel();
    if (!f || *f == nullptr || !(*f)->event || !(*f)->event->request) return std::nullopt;
    return *(*f)->event->request;
  }

  void Decide(const std::string& requestId, std::string behavior) {
    models::ApprovalResolution res{requestId, std::move(behavior), "operator", ""};
    EXPECT_TRUE(broker.Resolve(&res).has_value());
  }

  // Every frame broadcast so far.
  std::vector<sse::FramePtr> Frames() {
    auto sub = bus.Subscribe("run:0");
    if (!sub) return {};
    bus.Unsubscribe(*sub->subscriber);
    return sub->replay;
  }

  approvals::Broker broker;
  sse::Bus bus;

 private:
  const bool autoAllow_;
  const bool claimIds_;
  std::shared_ptr<sse::Subscriber> sub_;
};

std::string statusOf(const PlanReviewer& r, const std::string& id) { return r.GetPlan(id).value().status; }

std::vector<PlanStep> steps(std::initializer_list<std::pair<const char*, const char*>> idAndTitle) {
  std::vector<PlanStep> out;
  for (auto [id, title] : idAndTitle) out.push_back(PlanStep{id, title, "", "", "", {}, {}});
  return out;
}

TEST(PlanReviewer, CreatePlanNumbersStepsAndStartsAsDraft) {
  PlanReviewer r(nullptr, nullptr);
  std::vector<PlanStep> given = steps({{"", "one"}, {"mine", "two"}, {"", "three"}});
  given[2].status = "done";
  ExecutionPlan p = r.CreatePlan("th_1", "Refactor", "", given);

  EXPECT_EQ(p.id, "plan_" + std::to_string(p.createdAt.UnixNanos()));
  EXPECT_EQ(p.status, "draft");
  EXPECT_EQ(p.createdAt, p.updatedAt);
  ExecutionPlan got = r.GetPlan(p.id).value();
  ASSERT_TRUE(got.steps.has_value());
  std::vector<std::pair<std::string, std::string>> want = {
      {"step_1", "pending"}, {"mine", "pending"}, {"step_3", "done"}};
  ASSERT_EQ(got.steps->size(), want.size());
  for (size_t k = 0; k < want.size(); ++k) {
    EXPECT_EQ((*got.steps)[k].id, want[k].first);
    EXPECT_EQ((*got.steps)[k].status, want[k].second);
  }
  EXPECT_NE(r.CreatePlan("th_1", "Again", "", std::nullopt).id, p.id);
}

TEST(PlanReviewer, PlanJsonAndStepsNullWithoutSteps) {
  PlanReviewer r(nullptr, nullptr);
  ExecutionPlan created = r.CreatePlan("th_1", "T", "", std::vector<PlanStep>{});
  std::string times =
      "\"createdAt\":\"" + created.createdAt.Format() + "\",\"updatedAt\":\"" + created.updatedAt.Format() + "\"";
  // The creator's empty list stays in the stored record; every copy has none.
  EXPECT_EQ(core::json::Marshal(created),
            "{\"id\":\"" + created.id + "\",\"threadId\":\"th_1\",\"title\":\"T\",\"steps\":[],\"status\":\"draft\"," +
                times + "}");
  EXPECT_EQ(core::json::Marshal(r.GetPlan(created.id).value()),
            "{\"id\":\"" + created.id +
                "\",\"threadId\":\"th_1\",\"title\":\"T\",\"steps\":null,\"status\":\"draft\"," + times + "}");

  ExecutionPlan withStep = r.CreatePlan("th_1", "T", "S", steps({{"", "Edit"}}));
  std::string json = core::json::Marshal(r.GetPlan(withStep.id).value());
  EXPECT_NE(json.find(R"("summary":"S","steps":[{"id":"step_1","title":"Edit","status":"pending"}],)"),
            std::string::npos)
      << json;
}

TEST(PlanReviewer, AttachFileDiffFlagsAndRendering) {
  struct Case {
    const char* oldText;
    const char* newText;
    bool isNew, isDeleted;
    const char* unified;
  } cases[] = {
      {"", "a\n", true, false, "--- /dev/null\n+++ b/f.txt\n@@ -0,0 +1,1 @@\n+a\n"},
      {"a\n", "", false, true, "--- a/f.txt\n+++ /dev/null\n@@ -1,1 +0,0 @@\n-a\n"},
      {"", "", false, false, ""},
      {"same\n", "same\n", false, false, ""},
      {"a\n", "b\n", false, false, "--- a/f.txt\n+++ b/f.txt\n@@ -1,1 +1,1 @@\n-a\n+b\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.oldText) + " -> " + c.newText);
    PlanReviewer r(nullptr, nullptr);
    ExecutionPlan p = r.CreatePlan("th", "T", "", steps({{"s1", "Edit"}}));
    ASSERT_TRUE(r.AttachFileDiff(core::Context::Background(), p.id, "s1", "f.txt", c.oldText, c.newText).has_value());
    auto rendered = r.RenderPlanDiffs(p.id);
    ASSERT_TRUE(rendered.has_value());
    ASSERT_EQ(rendered->size(), 1u);
    const RenderedFileDiff& d = (*rendered)[0];
    EXPECT_EQ(d.stepId, "s1");
    EXPECT_EQ(d.isNew, c.isNew);
    EXPECT_EQ(d.isDeleted, c.isDeleted);
    EXPECT_EQ(d.unifiedDiff, c.unified);
    EXPECT_EQ(d.hunks.has_value(), *c.unified != '\0');
  }
}

TEST(PlanReviewer, RenderedDiffJsonWritesNoHunksAsNull) {
  PlanReviewer r(nullptr, nullptr);
  ExecutionPlan p = r.CreatePlan("th", "T", "", steps({{"s1", "Edit"}}));
  ASSERT_TRUE(r.AttachFileDiff(core::Context::Background(), p.id, "s1", "f.txt", "x\n", "x\n").has_value());
  EXPECT_EQ(core::json::Marshal(r.RenderPlanDiffs(p.id).value()),
            R"([{"stepId":"s1","path":"f.txt","unifiedDiff":"","hunks":null}])");
  EXPECT_EQ(core::json::Marshal(r.GetPlan(p.id)->steps->at(0).diffs), R"([{"path":"f.txt","hunks":null}])");
}

TEST(PlanReviewer, AttachGoesToTheFirstStepOfAnIdAndKeepsEarlierDiffs) {
  PlanReviewer r(nullptr, nullptr);
  ExecutionPlan p = r.CreatePlan("th", "T", "", steps({{"dup", "first"}, {"dup", "second"}}));
  ASSERT_TRUE(r.AttachFileDiff(core::Context::Background(), p.id, "dup", "a.txt", "1\n", "2\n").has_value());
  ASSERT_TRUE(r.AttachFileDiff(core::Context::Background(), p.id, "dup", "a.txt", "2\n", "3\n").has_value());
  ExecutionPlan got = r.GetPlan(p.id).value();
  ASSERT_EQ((*got.steps)[0].diffs.size(), 2u);
  EXPECT_TRUE((*got.steps)[1].diffs.empty());
  EXPECT_TRUE((*got.steps)[0].files.empty());
  EXPECT_GE(got.updatedAt, got.createdAt);
}

TEST(PlanReviewer, AnEndedContextStopsTheDiffAndAttachesNothing) {
  std::mt19937_64 rng(7);
  const std::string a = testing::DenseText(rng, 200'000), b = testing::DenseText(rng, 200'000);
  PlanReviewer r(nullptr, nullptr);
  ExecutionPlan p = r.CreatePlan("th", "T", "", steps({{"s1", "Edit"}}));
  {
    auto [ctx, cancel] = core::WithCancel(core::Context::Background());
    cancel();
    auto got = r.AttachFileDiff(ctx, p.id, "s1", "f.txt", a, b);
    ASSERT_FALSE(got);
    EXPECT_TRUE(core::Is(got.error(), core::ErrCanceled)) << got.error().Text();
  }
  {
    // Ended from another thread while the diff may already run.
    auto [ctx, cancel] = core::WithCancel(core::Context::Background());
    std::optional<core::Result<void>> got;
    std::jthread attach([&, ctx] { got.emplace(r.AttachFileDiff(ctx, p.id, "s1", "f.txt", a, b)); });
    cancel();
    attach.join();
    ASSERT_TRUE(got.has_value());
    ASSERT_FALSE(*got);
    EXPECT_TRUE(core::Is(got->error(), core::ErrCanceled)) << got->error().Text();
  }
  EXPECT_TRUE(r.GetPlan(p.id)->steps->at(0).diffs.empty());
  EXPECT_TRUE(r.RenderPlanDiffs(p.id)->empty());
}

TEST(PlanReviewer, ErrorsNameThePlanAndTheStep) {
  PlanReviewer r(nullptr, nullptr);
  ExecutionPlan p = r.CreatePlan("th", "T", "", steps({{"s1", "Edit"}}));
  struct Case {
    const char* name;
    core::Result<void> got;
    std::string want;
  } cases[] = {
      {"attach, no plan", r.AttachFileDiff(core::Context::Background(), "plan_x", "s1", "a", "", "b"),
       "plan plan_x not found"},
      {"attach, no step", r.AttachFileDiff(core::Context::Background(), p.id, "s9", "a", "", "b"),
       "step s9 not found in plan " + p.id},
      {"step status, no plan", r.UpdateStepStatus("plan_x", "s1", "done"), "plan plan_x not found"},
      {"step status, no step", r.UpdateStepStatus(p.id, "s9", "done"), "step s9 not found in plan " + p.id},
      {"plan status, no plan", r.SetPlanStatus("plan_x", "approved"), "plan plan_x not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.got.has_value());
    EXPECT_EQ(c.got.error().Text(), c.want);
  }
  EXPECT_EQ(r.RenderPlanDiffs("plan_x").error().Text(), "plan plan_x not found");
  EXPECT_FALSE(r.GetPlan("plan_x").has_value());
  ExecutionPlan got = r.GetPlan(p.id).value();
  EXPECT_TRUE((*got.steps)[0].diffs.empty());
  EXPECT_EQ((*got.steps)[0].status, "pending");
}

TEST(PlanReviewer, StatusesAreStoredAsGiven) {
  PlanReviewer r(nullptr, nullptr);
  ExecutionPlan p = r.CreatePlan("th", "T", "", steps({{"s1", "Edit"}}));
  ASSERT_TRUE(r.SetPlanStatus(p.id, "executing").has_value());
  ASSERT_TRUE(r.UpdateStepStatus(p.id, "s1", "completed").has_value());
  ExecutionPlan got = r.GetPlan(p.id).value();
  EXPECT_EQ(got.status, "executing");
  EXPECT_EQ((*got.steps)[0].status, "completed");
  EXPECT_GE(got.updatedAt, p.updatedAt);
}

TEST(PlanReviewer, ListPlansByThread) {
  PlanReviewer r(nullptr, nullptr);
  std::string a = r.CreatePlan("th_a", "A", "", std::nullopt).id;
  std::string b = r.CreatePlan("th_b", "B", "", std::nullopt).id;
  std::string c = r.CreatePlan("th_a", "C", "", std::nullopt).id;
  auto ids = [](const std::vector<ExecutionPlan>& plans) {
    std::vector<std::string> out;
    for (const auto& p : plans) out.push_back(p.id);
    std::sort(out.begin(), out.end());
    return out;
  };
  std::vector<std::string> all = {a, b, c}, ofA = {a, c};
  std::sort(all.begin(), all.end());
  std::sort(ofA.begin(), ofA.end());
  EXPECT_EQ(ids(r.ListPlans("")), all);
  EXPECT_EQ(ids(r.ListPlans("th_a")), ofA);
  EXPECT_TRUE(r.ListPlans("th_none").empty());
  EXPECT_TRUE(r.ListPlans("th_").empty());
}

TEST(PlanReviewer, RenderSummary) {
  PlanReviewer r(nullptr, nullptr);
  ExecutionPlan p = r.CreatePlan("th", "T", "", steps({{"", "Edit"}}));
  ASSERT_TRUE(r.AttachFileDiff(core::Context::Background(), p.id, "step_1", "a.txt", "1\n2\n3\n4\n5\n6\n7\n8\n9\n",
                               "x\n2\n3\n4\n5\n6\n7\n8\ny\n")
                  .has_value());
  EXPECT_EQ(r.GetPlan(p.id)->RenderSummary(), "Plan: T (1 steps)\n1. [pending] Edit\n   - a.txt (2 hunk(s))\n");
  EXPECT_EQ(r.CreatePlan("th", "Empty", "", std::nullopt).RenderSummary(), "Plan: Empty (0 steps)\n");
}

TEST(PlanReviewer, RequestApprovalWaitsForTheOperator) {
  struct Case {
    const char* decision;
    bool want;
    const char* status;
  } cases[] = {{"allow", true, "approved"}, {"deny", false, "rejected"}, {"maybe", false, "rejected"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.decision);
    Desk desk;
    PlanReviewer r(&desk.broker, &desk.bus);
    ExecutionPlan p = r.CreatePlan("th_1", "T", "", steps({{"", "Edit"}}));
    models::Bot bot;
    bot.id = "bot_1";
    bot.model.model = "m-1";

    core::Result<bool> result = false;
    std::jthread asker([&] { result = r.RequestApproval(core::Context::Background(), &bot, p.id); });
    std::optional<models::ApprovalRequest> req = desk.AwaitRequest();
    ASSERT_TRUE(req.has_value());
    EXPECT_EQ(statusOf(r, p.id), "awaiting_approval");
    EXPECT_TRUE(req->requestId.starts_with("plan_appr_" + p.id + "_")) << req->requestId;
    EXPECT_EQ(req->threadId, "th_1");
    EXPECT_EQ(req->botId, "bot_1");
    EXPECT_EQ(req->requestType, "permission");
    EXPECT_EQ(req->tool, "PlanReview");
    EXPECT_EQ(req->summary, "Plan: T (1 steps)\n1. [pending] Edit\n");
    desk.Decide(req->requestId, c.decision);
    asker.join();

    ASSERT_TRUE(result.has_value()) << result.error().Text();
    EXPECT_EQ(*result, c.want);
    EXPECT_EQ(statusOf(r, p.id), c.status);
    EXPECT_TRUE(desk.broker.ListPending().empty());
    auto frames = desk.Frames();
    ASSERT_EQ(frames.size(), 1u);
    const models::ServerFrame& f = *frames[0];
    EXPECT_EQ(f.kind, "runtime");
    EXPECT_EQ(f.threadId, "th_1");
    ASSERT_TRUE(f.event.has_value());
    EXPECT_EQ(f.event->type, "request.opened");
    EXPECT_EQ(f.event->provider, "m-1");
    EXPECT_EQ(f.event->threadId, "th_1");
    EXPECT_TRUE(f.event->eventId.starts_with("evt_"));
    EXPECT_EQ(f.event->createdAt, core::EventTime(req->createdAt));
    ASSERT_TRUE(f.event->request.has_value());
    EXPECT_EQ(f.event->request->requestId, req->requestId);
  }
}

TEST(PlanReviewer, RequestApprovalApprovedAtRegistrationStillAnnouncesIt) {
  Desk desk(/*autoAllow=*/true);
  PlanReviewer r(&desk.broker, &desk.bus);
  ExecutionPlan p = r.CreatePlan("th_1", "T", "", std::nullopt);
  core::Result<bool> ok = r.RequestApproval(core::Context::Background(), nullptr, p.id);
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(*ok);
  EXPECT_EQ(statusOf(r, p.id), "approved");
  auto frames = desk.Frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]->event->provider, "");
  EXPECT_EQ(frames[0]->event->request->botId, "");
  EXPECT_EQ(frames[0]->event->request->autoApprover, "Honey Torvex");
}

TEST(PlanReviewer, RequestApprovalReturnsTheBrokersTimeoutUnchanged) {
  Desk desk;
  PlanReviewer r(&desk.broker, nullptr);
  ExecutionPlan p = r.CreatePlan("th_1", "T", "", std::nullopt);
  models::Bot bot;
  bot.approvalTimeout = 1;
  const auto start = std::chrono::steady_clock::now();
  core::Result<bool> got = r.RequestApproval(core::Context::Background(), &bot, p.id);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(core::Is(got.error(), approvals::ErrRequestTimedOut)) << got.error().Text();
  EXPECT_EQ(got.error().Text(), "approval request timed out");
  EXPECT_EQ(statusOf(r, p.id), "rejected");
  EXPECT_GE(took, 1s) << "the bot's time-out";
  EXPECT_LT(took, 10s);
  EXPECT_TRUE(desk.broker.ListPending().empty());
}

TEST(PlanReviewer, RequestApprovalEndsWithItsContext) {
  Desk desk;
  PlanReviewer r(&desk.broker, &desk.bus);
  ExecutionPlan p = r.CreatePlan("th_1", "T", "", std::nullopt);
  models::Bot bot;
  bot.approvalTimeout = -1;  // not positive: the default applies
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  std::jthread stopper([&desk, c = cancel] {
    if (desk.AwaitRequest()) c();
  });
  core::Result<bool> got = r.RequestApproval(ctx, &bot, p.id);
  stopper.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(core::Is(got.error(), core::ErrCanceled)) << got.error().Text();
  EXPECT_EQ(statusOf(r, p.id), "rejected");
  EXPECT_TRUE(desk.broker.ListPending().empty());
}

TEST(PlanReviewer, RequestApprovalFailures) {
  PlanReviewer none(nullptr, nullptr);
  ExecutionPlan p = none.CreatePlan("th", "T", "", std::nullopt);
  core::Result<bool> got = none.RequestApproval(core::Context::Background(), nullptr, p.id);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "no approval broker configured");
  EXPECT_EQ(statusOf(none, p.id), "rejected");

  got = none.RequestApproval(core::Context::Background(), nullptr, "plan_missing");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "plan plan_missing not found");

  Desk desk(/*autoAllow=*/false, /*claimIds=*/true);
  PlanReviewer r(&desk.broker, &desk.bus);
  ExecutionPlan q = r.CreatePlan("th", "T", "", std::nullopt);
  got = r.RequestApproval(core::Context::Background(), nullptr, q.id);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(core::Is(got.error(), approvals::ErrAlreadyPending));
  EXPECT_EQ(statusOf(r, q.id), "rejected");
  EXPECT_TRUE(desk.Frames().empty());
}

TEST(PlanReviewer, ConcurrentWritersLoseNoDiff) {
  PlanReviewer r(nullptr, nullptr);
  ExecutionPlan p = r.CreatePlan("th", "T", "", steps({{"s1", "Edit"}}));
  {
    std::vector<std::jthread> writers;
    for (int w = 0; w < 4; ++w) {
      writers.emplace_back([&, w] {
        for (int k = 0; k < 50; ++k) {
          ASSERT_TRUE(r.AttachFileDiff(core::Context::Background(), p.id, "s1", "f" + std::to_string(w), "a\n", "b\n")
                          .has_value());
          (void)r.ListPlans("");
          (void)r.RenderPlanDiffs(p.id);
        }
      });
    }
  }
  EXPECT_EQ(r.GetPlan(p.id)->steps->at(0).diffs.size(), 200u);
}

}  // namespace
}  // namespace planner
