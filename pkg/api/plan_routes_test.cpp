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
    EXPECT_EQ(e.details,
              "Plan " + plan.id + " (Refactor): " + c.behavior + " by operator via broker request " + requestId);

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

// What the diff route answered when it built the answer as a tree: the
// bytes its direct writer must keep.
std::string diffAnswerAsTree(const std::string& path, const std::string& oldText, const std::string& newText,
                             const std::vector<planner::SearchReplaceEditDetail>& edits) {
  planner::FileDiff diff;
  diff.path = path.empty() ? "untitled" : path;
  if (!edits.empty()) {
    diff.hunks = planner::AsHunkList(planner::BuildDiffHunks(edits));
  } else {
    diff.hunks = planner::AsHunkList(planner::DiffTexts(oldText, newText));
    diff.isNew = oldText.empty() && !newText.empty();
    diff.isDeleted = !oldText.empty() && newText.empty();
  }
  Json out = Json::object();
  out["diff"] = core::json::Encode(diff);
  out["unifiedDiff"] = planner::FormatUnifiedDiff(diff.path, diff.isNew, diff.isDeleted, diff.hunks);
  return core::json::ToWire(out) + "\n";
}

TEST(ComputeDiff, AnswersTheBytesOfTheRecordsWrittenAsATree) {
  planner::SearchReplaceEditDetail edit;
  edit.oldString = "f\nbar\xFF\n";
  edit.newString = "f\nbaz<&>\n";
  edit.oldLine = 0;
  edit.newLine = 4;
  edit.contextBefore = "one\n\ntwo\n";
  edit.contextAfter = "tail\xE2\x80\xA8";
  edit.linePrefix = "    ";
  planner::SearchReplaceEditDetail empty;
  empty.contextBefore = "x\n";
  struct Case {
    std::string name, path, oldText, newText;
    std::vector<planner::SearchReplaceEditDetail> edits;
  } cases[] = {
      {"equal texts", "a.txt", "same\n", "same\n", {}},
      {"new file", "", "", "one\ntwo", {}},
      {"deleted file", "gone \"q\".txt", "one\ntwo\n", "", {}},
      {"no final line break", "f", "x", "x\n", {}},
      {"markup, separators, controls",
       "p<&>",
       "a\nb\x01\tc\r\n<div>&amp;</div>\nkeep\n",
       "a\nB\x1F\xE2\x80\xA9\r\n<div>&amp;</div>\nkeep\nnew\n",
       {}},
      {"invalid UTF-8, also cut at the end",
       "bad\xC3",
       "ok\n\xFF\xFE\nsame\n\xE2\x82",
       "ok\n\xC0\xAF\nsame\n\xF0\x9F\x98",
       {}},
      {"two hunks and blank context",
       "f",
       "\n\n1\n2\n3\n4\n5\n6\n7\n8\n9\n\n",
       "\n\nx\n2\n3\n4\n5\n6\n7\n8\ny\n\n",
       {}},
      {"edits", "e.go", "ignored", "also ignored", {edit, empty}},
  };
  Harness h;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json body = Json::object();
    body["path"] = c.path;
    body["oldText"] = c.oldText;
    body["newText"] = c.newText;
    body["edits"] = core::json::Encode(c.edits);
    // Texts travel through the body as JSON, which holds valid UTF-8 only:
    // the expected answer is of the texts as the route reads them.
    std::string wire = core::json::ToWire(body);
    Json sent = core::json::Parse(wire).value();
    std::vector<planner::SearchReplaceEditDetail> edits;
    ASSERT_TRUE(core::json::Decode(sent["edits"], edits).has_value());
    Reply r = h.Do("POST", "/api/diff", wire);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, diffAnswerAsTree(sent["path"], sent["oldText"], sent["newText"], edits));
  }
}

TEST(ComputeDiff, TakesTextsOfHundredsOfThousandsOfLines) {
  // Two texts of 250,000 lines, about 7 MiB of body: beyond what a small
  // limit lets through. One line differs.
  std::string oldText;
  for (int k = 0; k < 250000; ++k) oldText += "line " + std::to_string(k) + "\n";
  std::string newText = oldText;
  newText.replace(newText.find("line 1000\n"), 10, "line one thousand\n");
  Json body = Json::object();
  body["path"] = "big.txt";
  body["oldText"] = oldText;
  body["newText"] = newText;
  Harness h;
  Reply r = h.Do("POST", "/api/diff", core::json::ToWire(body));
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 200);
  EXPECT_EQ(r.json()["unifiedDiff"],
            "--- a/big.txt\n+++ b/big.txt\n@@ -998,7 +998,7 @@\n line 997\n line 998\n line 999\n"
            "-line 1000\n+line one thousand\n line 1001\n line 1002\n line 1003\n");
}

}  // namespace
}  // namespace api::testing
