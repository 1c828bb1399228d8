// The plan review route deciding a pending plan approval through the broker.

#include <gtest/gtest.h>

#include "pkg/api/testing/api_test_harness.h"
#include "pkg/core/testing/wait_for.h"

namespace api::testing {
namespace {

TEST(PlanReview, DecidesThePendingApprovalAndAnswersTheMovedPlan) {
  struct Case {
    const char* decision;
    const char* behavior;
    const char* status;
    bool approved;
  } cases[] = {
      {"approved", "allow", "approved", true},
      {"reject", "deny", "rejected", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.decision);
    Harness h;
    auto plan = h.plans->CreatePlan("th_1", "Refactor", "", std::nullopt);
    models::Bot bot;
    bot.id = "bot_1";
    std::optional<core::Result<bool>> outcome;
    std::jthread requester([&] { outcome = h.plans->RequestApproval(core::Context::Background(), &bot, plan.id); });
    // The reviewer's request appears in the broker's list.
    std::string requestId;
    core::testing::Eventually(
        [&] {
          for (const auto& p : h.broker.ListPending()) requestId = p.requestId;
          return !requestId.empty();
        },
        kPatience);
    ASSERT_EQ(requestId.rfind("plan_appr_" + plan.id + "_", 0), 0u) << requestId;

    Reply r = h.Do("POST", "/api/plans/" + plan.id + "/review", std::string(R"({"decision":")") + c.decision + "\"}");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json().value("status", ""), c.status) << "the answer waits for the reviewer to move the plan";
    requester.join();
    ASSERT_TRUE(outcome && outcome->has_value());
    EXPECT_EQ(**outcome, c.approved);
    auto entries = *h.store->ListAudit(core::Context::Background(), "", "", 0);
    ASSERT_FALSE(entries.empty());
    const auto& e = entries.back();
    EXPECT_EQ(e.action, std::string("plan.review.") + c.behavior);
    EXPECT_EQ(e.actor, "operator");
    EXPECT_EQ(e.threadId, "th_1");
    EXPECT_EQ(e.details, "Plan " + plan.id + " (Refactor): " + c.behavior + " by operator via broker request " + requestId);

    Reply again = h.Do("POST", "/api/plans/" + plan.id + "/review", R"({"decision":"allow"})");
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(again.error(), "plan has no pending approval request");
  }
}

TEST(PlanReview, WithoutABrokerThePlanCannotBeReviewed) {
  Harness h(Harness::Options{.withBroker = false});
  auto plan = h.plans->CreatePlan("", "P", "", std::nullopt);
  Reply r = h.Do("POST", "/api/plans/" + plan.id + "/review", R"({"decision":"deny"})");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.error(), "no approval broker: plan cannot be reviewed");
}

}  // namespace
}  // namespace api::testing
