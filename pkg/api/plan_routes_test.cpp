// The plan review route deciding a pending plan approval through the broker.

#include <sys/socket.h>

#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/api/testing/api_test_harness.h"
#include "pkg/core/testing/wait_for.h"
#include "pkg/planner/testing/source_texts.h"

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
    diff.hunks = planner::AsHunkList(planner::BuildDiffHunks(edits, {}).value());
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

TEST(AttachPlanDiff, AnEndedRequestStopsTheDiffAndAttachesNothing) {
  std::mt19937_64 rng(11);
  Json body = Json::object();
  body["stepId"] = "s1";
  body["path"] = "dense.txt";
  body["oldText"] = planner::testing::DenseText(rng, 200'000);
  body["newText"] = planner::testing::DenseText(rng, 200'000);
  const std::string wire = core::json::ToWire(body);
  struct Case {
    const char* name;
    bool hangUp;  // the client half-closes; else the request's context is ended while it works
  } cases[] = {{"the request's context ends", false}, {"the client hangs up", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    planner::PlanStep step;
    step.id = "s1";
    auto plan = h.plans->CreatePlan("th_1", "P", "", std::vector<planner::PlanStep>{step});
    platform::testing::TestServer server([&](http::ResponseWriter& w, http::Request& r) {
      if (c.hangUp) return h.api->ServeHTTP(w, r);
      auto [ctx, cancel] = core::WithCancel(r.ctx);
      r.ctx = ctx;
      // Ends the context from another thread, before or during the diff:
      // either way the handler must give up rather than finish it.
      std::jthread ender(cancel);
      h.api->ServeHTTP(w, r);
    });
    platform::testing::RawConn conn(server.Port(), kPatience);
    ASSERT_TRUE(conn.Send("POST /api/plans/" + plan.id +
                          "/diffs HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + std::string(kToken) +
                          "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(wire.size()) +
                          "\r\nConnection: close\r\n\r\n" + wire));
    if (c.hangUp) {
      ASSERT_EQ(::shutdown(conn.fd(), SHUT_WR), 0);
    } else {
      auto reply = conn.Read();
      ASSERT_TRUE(reply.has_value());
      EXPECT_EQ(reply->status, 503) << reply->body;
    }
    // The connection ends once the handler has returned.
    ASSERT_TRUE(conn.WaitClosed(platform::testing::Clock::now() + kPatience));
    EXPECT_TRUE(h.plans->GetPlan(plan.id)->steps->at(0).diffs.empty()) << "the diff ran to its end";
  }
}

TEST(ComputeDiff, LineNumbersAtTheInt64EdgesAreRefusedOrAnsweredUnwrapped) {
  const std::string max = "9223372036854775807", maxLess1 = "9223372036854775806", min = "-9223372036854775808";
  const std::string refused = "oldLine and newLine must leave room to number the edit's lines";
  struct Case {
    std::string name, line, oldString, newString;
    int status;
    std::string want;  // the error, or the unified diff
  } cases[] = {
      {"INT64_MAX, no lines", max, "", "", 200, ""},
      {"INT64_MAX, one line", max, "a\n", "b\n", 400, refused},
      {"INT64_MAX - 1, one line", maxLess1, "a\n", "b\n", 200,
       "--- a/p\n+++ b/p\n@@ -9223372036854775806,1 +9223372036854775806,1 @@\n-a\n+b\n"},
      {"INT64_MAX - 1, many lines", maxLess1, "a\nb\nc\n", "a\nB\nc\n", 400, refused},
      {"INT64_MIN, many lines", min, "a\nb\nc\n", "a\nB\nc\n", 200,
       "--- a/p\n+++ b/p\n@@ -1,4 +1,4 @@\n before\n a\n-b\n+B\n c\n"},
      {"-1, one line", "-1", "a\n", "b\n", 200, "--- a/p\n+++ b/p\n@@ -1,2 +1,2 @@\n before\n-a\n+b\n"},
      {"0, no lines", "0", "", "", 200, "--- a/p\n+++ b/p\n@@ -1,1 +1,2 @@\n before\n+\n"},
      {"past INT64_MAX", "9223372036854775808", "a\n", "b\n", 400, "invalid request body"},
      {"past INT64_MIN", "-9223372036854775809", "a\n", "b\n", 400, "invalid request body"},
  };
  Harness h;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Context before only where the numbers leave room for it to show.
    const std::string before = c.line.starts_with("9") ? "" : "before\n";
    const std::string body = R"({"path":"p","edits":[{"oldString":)" + core::json::Marshal(c.oldString) +
                             R"(,"newString":)" + core::json::Marshal(c.newString) + R"(,"oldLine":)" + c.line +
                             R"(,"newLine":)" + c.line + R"(,"contextBefore":)" + core::json::Marshal(before) + "}]}";
    Reply r = h.Do("POST", "/api/diff", body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 200) {
      EXPECT_EQ(r.json().value("unifiedDiff", std::string("<none>")), c.want) << r.body;
    } else {
      EXPECT_EQ(r.error(), c.want);
    }
  }
}

}  // namespace
}  // namespace api::testing
