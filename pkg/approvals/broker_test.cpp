#include "pkg/approvals/broker.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/core/long_wait.h"
#include "pkg/core/mutex.h"
#include "pkg/core/testing/wait_for.h"
#include "pkg/report/report.h"
#include "pkg/sse/bus.h"
#include "pkg/store/store.h"

namespace approvals {
namespace {

using namespace std::chrono_literals;

class RecordingPolicy : public AutoPolicy, public RanReporter, public RunDoneReporter {
 public:
  bool approve = false;
  std::string addHuntLabel;
  int asked = 0;
  std::vector<std::string> decided;
  std::vector<std::string> events;
  bool AutoApprove(models::ApprovalRequest& req) override {
    asked++;
    if (!addHuntLabel.empty()) req.hunt = models::HuntAsk{"shell", addHuntLabel, {}, 0};
    return approve;
  }
  void Decided(const std::string& id, const std::string& behavior, const std::string& source) override {
    decided.push_back(id + "|" + behavior + "|" + source);
  }
  void Ran(const std::string& tool, const std::string& summary, bool ok, const std::string&) override {
    events.push_back("ran " + tool + " " + summary + (ok ? " ok" : " failed"));
  }
  void RunDone(const std::string& tool, const std::string& summary, bool ok, const std::string& output) override {
    events.push_back("done " + tool + " " + summary + " " + (ok ? "ok" : "failed") + " " + output);
  }
};

models::ApprovalRequest request(std::string id, std::string type = "permission") {
  models::ApprovalRequest r;
  r.requestId = std::move(id);
  r.requestType = std::move(type);
  r.tool = "bash";
  r.summary = "ls";
  return r;
}

TEST(Broker, RegistrationRules) {
  Broker b;
  struct Case {
    std::string id;
    const char* err;  // nullptr: accepted
  } cases[] = {
      {"", "invalid approval request"},
      {std::string(160, 'a'), nullptr},
      {std::string(161, 'a'), "invalid approval request id"},
      {"has.dot", "invalid approval request id"},
      {"has blank", "invalid approval request id"},
      {"caf\xC3\xA9", "invalid approval request id"},
      {"tool_appr_bash_123-x", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto req = request(c.id);
    auto r = b.Register(&req);
    if (c.err == nullptr) {
      EXPECT_TRUE(r.has_value());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
  EXPECT_EQ(b.Register(nullptr).error().Text(), "invalid approval request");
  auto dup = request("tool_appr_bash_123-x");
  dup.summary = "second";
  auto r = b.Register(&dup);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(core::Is(r.error(), ErrAlreadyPending));
  EXPECT_EQ(b.GetPending("tool_appr_bash_123-x")->summary, "ls") << "the first request stays";
}

TEST(Broker, AutoPolicyApprovesWithoutStoring) {
  Broker b;
  RecordingPolicy p;
  p.approve = true;
  b.SetAutoPolicy(&p);
  auto req = request("req_1");
  auto ch = b.Register(&req);
  ASSERT_TRUE(ch.has_value());
  EXPECT_EQ(req.autoApprover, "Honey Torvex");
  EXPECT_TRUE(b.ListPending().empty());
  EXPECT_EQ(b.AutoCount(), 1u);
  auto res = b.WaitForResolution(core::Context(), "req_1", *ch, 0s);
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->behavior, "allow");
  EXPECT_EQ(res->source, "Honey Torvex");
  models::ApprovalResolution late{"req_1", "deny", "ada", ""};
  auto lateErr = b.Resolve(&late);
  ASSERT_FALSE(lateErr.has_value());
  EXPECT_EQ(lateErr.error().Text(), "approval request not found: req_1");
  EXPECT_TRUE(b.Register(&req).has_value()) << "the id may be registered again";
  EXPECT_TRUE(p.decided.empty()) << "auto-approved requests are not reported back";

  auto notPermission = request("req_2", "question");
  ASSERT_TRUE(b.Register(&notPermission).has_value());
  EXPECT_EQ(p.asked, 2) << "only permission requests reach the policy";
  EXPECT_EQ(b.ListPending().size(), 1u);
}

TEST(Broker, PolicyNoteIsStoredWithTheRequest) {
  Broker b;
  RecordingPolicy p;
  p.addHuntLabel = "Runs project code";
  b.SetAutoPolicy(&p);
  auto req = request("req_h");
  ASSERT_TRUE(b.Register(&req).has_value());
  ASSERT_TRUE(b.GetPending("req_h")->hunt.has_value());
  EXPECT_EQ(b.GetPending("req_h")->hunt->label, "Runs project code");
}

TEST(Broker, ResolveOnceAndPassThrough) {
  Broker b;
  RecordingPolicy p;
  b.SetAutoPolicy(&p);
  auto req = request("req_r");
  auto ch = *b.Register(&req);
  models::ApprovalResolution odd{"req_r", "maybe", "ada", "note"};
  ASSERT_TRUE(b.Resolve(&odd).has_value());
  auto again = b.Resolve(&odd);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(core::Is(again.error(), ErrRequestNotFound));
  EXPECT_EQ(again.error().Text(), "approval request not found: req_r");
  auto got = b.WaitForResolution(core::Context(), "req_r", ch, 1s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->behavior, "maybe");
  EXPECT_EQ(got->answer, "note");
  EXPECT_EQ(p.decided, std::vector<std::string>{"req_r|maybe|ada"});
  models::ApprovalResolution empty;
  EXPECT_EQ(b.Resolve(&empty).error().Text(), "invalid approval resolution");
  EXPECT_EQ(b.Resolve(nullptr).error().Text(), "invalid approval resolution");
  auto second = b.WaitForResolution(core::Context(), "req_r", ch, 1s);
  EXPECT_TRUE(core::Is(second.error(), ErrRequestNotFound)) << "the one value was taken";
}

TEST(Broker, TimeoutCancelsAndTellsPolicy) {
  Broker b;
  RecordingPolicy p;
  b.SetAutoPolicy(&p);
  auto req = request("req_t");
  auto ch = *b.Register(&req);
  auto r = b.WaitForResolution(core::Context(), "req_t", ch, 20ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(core::Is(r.error(), ErrRequestTimedOut));
  EXPECT_TRUE(b.ListPending().empty());
  EXPECT_EQ(p.decided, std::vector<std::string>{"req_t|cancelled|timeout"});
  models::ApprovalResolution late{"req_t", "allow", "ada", ""};
  EXPECT_TRUE(core::Is(b.Resolve(&late).error(), ErrRequestNotFound));
}

TEST(Broker, ContextEndCancels) {
  Broker b;
  RecordingPolicy p;
  b.SetAutoPolicy(&p);
  auto req = request("req_c");
  auto ch = *b.Register(&req);
  auto [ctx, cancel] = core::WithCancel(core::Context());
  std::jthread stopper([c = cancel] { c(); });
  auto r = b.WaitForResolution(ctx, "req_c", ch, 0s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "context canceled");
  EXPECT_EQ(p.decided, std::vector<std::string>{"req_c|cancelled|context_canceled"});
}

TEST(Broker, ZeroTimeoutWaitsForDecision) {
  Broker b;
  auto req = request("req_z");
  auto ch = *b.Register(&req);
  std::jthread decider([&] {
    EXPECT_TRUE(core::testing::Eventually([&] { return !b.ListPending().empty(); }));
    models::ApprovalResolution yes{"req_z", "allow", "ada", ""};
    (void)b.Resolve(&yes);
  });
  // The decision may come before the wait begins: the channel keeps it.
  auto r = b.WaitForResolution(core::Context(), "req_z", ch, 0s);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->behavior, "allow");
  EXPECT_EQ(b.Wait(core::Context(), "nope", 0s).error().Text(), "approval request not found: nope");
}

// The wait without a thread ends as the wait with one does, each way, and
// tells its callback once: after the call returned when nothing was
// decided yet, at once for a decision already there.
TEST(Broker, WaitForResolutionThenEndsAsTheWaitDoes) {
  enum class End { kDecided, kAlreadyDecided, kTimedOut, kContextEnded };
  struct Case {
    End end;
    std::string want;         // what the callback got: behavior, or the error's text
    std::string policyHeard;  // "" when the policy hears nothing
  };
  const std::vector<Case> cases = {
      {End::kDecided, "allow", "req_w|allow|ada"},
      {End::kAlreadyDecided, "allow", ""},
      {End::kTimedOut, "approval request timed out", "req_w|cancelled|timeout"},
      {End::kContextEnded, "context canceled", "req_w|cancelled|context_canceled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want + " " + c.policyHeard);
    Broker b;
    RecordingPolicy p;
    p.approve = c.end == End::kAlreadyDecided;
    b.SetAutoPolicy(&p);
    auto req = request("req_w");
    auto ch = *b.Register(&req);
    auto [ctx, cancel] = core::WithCancel(core::Context());
    std::atomic<int> calls{0};
    std::atomic<bool> returned{false};
    std::atomic<bool> beforeReturn{false};
    core::Mutex mu;
    std::string got;
    b.WaitForResolutionThen(ctx, "req_w", ch, c.end == End::kTimedOut ? 20ms : 0ms,
                            [&](core::Result<models::ApprovalResolution> r) {
                              if (!returned) beforeReturn = true;
                              core::MutexLock lock(mu);
                              got = r ? r->behavior : r.error().Text();
                              calls++;
                            });
    returned = true;
    EXPECT_EQ(beforeReturn.load(), c.end == End::kAlreadyDecided) << "the caller waited, or a decision there waited";
    if (c.end == End::kDecided) {
      models::ApprovalResolution yes{"req_w", "allow", "ada", ""};
      ASSERT_TRUE(b.Resolve(&yes));
    }
    if (c.end == End::kContextEnded) cancel();
    ASSERT_TRUE(core::testing::Eventually([&] { return calls.load() > 0; })) << "the callback was never told";
    {
      core::MutexLock lock(mu);
      EXPECT_EQ(got, c.want);
    }
    EXPECT_TRUE(b.ListPending().empty());
    cancel();  // a later end changes nothing
    models::ApprovalResolution late{"req_w", "deny", "bob", ""};
    (void)b.Resolve(&late);
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(p.decided, c.policyHeard.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.policyHeard});
  }
}

// What a pool that lent the waiting thread would be told.
class RecordingHook : public core::LongWaitHook {
 public:
  void BeginLongWait() override { begun++; }
  void EndLongWait() override { ended++; }
  std::atomic<int> begun{0};
  std::atomic<int> ended{0};
};

// A wait for a person is a long wait from its start to its end, whichever
// way it ends; a decision that is already there is none.
TEST(Broker, WaitingForAPersonIsALongWait) {
  struct Case {
    const char* name;
    bool autoApproved;
    std::chrono::milliseconds timeout;  // 0: decided by another thread
    int longWaits;
  } cases[] = {
      {"decided while waiting", false, 0ms, 1},
      {"timed out", false, 20ms, 1},
      {"approved by the policy", true, 0ms, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Broker b;
    RecordingPolicy p;
    p.approve = c.autoApproved;
    b.SetAutoPolicy(&p);
    RecordingHook hook;
    core::LongWaitHook* before = core::SetLongWaitHook(&hook);
    auto req = request("req_w");
    auto ch = *b.Register(&req);
    std::jthread decider;
    if (!c.autoApproved && c.timeout == 0ms) {
      decider = std::jthread([&] {
        // The decision comes only once the wait told its pool.
        EXPECT_TRUE(core::testing::Eventually([&] { return hook.begun == 1; }));
        EXPECT_EQ(hook.ended, 0);
        models::ApprovalResolution yes{"req_w", "allow", "ada", ""};
        (void)b.Resolve(&yes);
      });
    }
    (void)b.WaitForResolution(core::Context(), "req_w", ch, c.timeout);
    core::SetLongWaitHook(before);
    EXPECT_EQ(hook.begun, c.longWaits);
    EXPECT_EQ(hook.ended, c.longWaits);
  }
}

// A request nobody decided in time leaves the list announced and recorded,
// whichever wait ran out; one a person decided, or whose asker went away,
// is the resolve route's or nobody's to tell.
TEST(Broker, TimeOutIsAnnouncedAndAudited) {
  enum class End { kWait, kWaitThen, kDecided, kContextEnded };
  struct Case {
    const char* name;
    End end;
    bool told;
  } cases[] = {
      {"the wait ran out", End::kWait, true},
      {"the wait without a thread ran out", End::kWaitThen, true},
      {"a person decided", End::kDecided, false},
      {"the asker went away", End::kContextEnded, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sse::Bus bus;
    store::MemoryStore store;
    report::Reporter reporter(&bus, &store);
    Broker b;
    b.SetReporter(&reporter);
    auto req = request("req_late");
    req.botId = "bot_1";
    req.threadId = "th_1";
    auto ch = *b.Register(&req, "tester");
    auto info = b.Lookup("req_late");
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->asker, "tester");
    EXPECT_EQ(info->req.summary, "ls");
    EXPECT_FALSE(info->expiresAt.has_value()) << "nobody waits yet";

    auto [ctx, cancel] = core::WithCancel(core::Context());
    std::atomic<bool> ended{false};
    switch (c.end) {
      case End::kWait:
        EXPECT_TRUE(core::Is(b.WaitForResolution(ctx, "req_late", ch, 20ms).error(), ErrRequestTimedOut));
        ended = true;
        break;
      case End::kWaitThen:
        b.WaitForResolutionThen(ctx, "req_late", ch, 20ms, [&](auto) { ended = true; });
        break;
      case End::kDecided: {
        b.WaitForResolutionThen(ctx, "req_late", ch, 1h, [&](auto) { ended = true; });
        models::ApprovalResolution yes{"req_late", "allow", "ada", ""};
        ASSERT_TRUE(b.Resolve(&yes));
        break;
      }
      case End::kContextEnded:
        b.WaitForResolutionThen(ctx, "req_late", ch, 1h, [&](auto) { ended = true; });
        cancel();
        break;
    }
    ASSERT_TRUE(core::testing::Eventually([&] { return ended.load(); }));
    EXPECT_FALSE(b.Lookup("req_late").has_value());

    auto entries = store.ListAudit(core::Context(), "", "", 10);
    ASSERT_TRUE(entries.has_value());
    auto sub = bus.Subscribe("run:0");
    ASSERT_TRUE(sub.has_value());
    bus.Unsubscribe(*sub->subscriber);
    if (!c.told) {
      EXPECT_TRUE(entries->empty());
      EXPECT_TRUE(sub->replay.empty());
      continue;
    }
    ASSERT_EQ(entries->size(), 1u);
    const models::AuditEntry& e = entries->front();
    EXPECT_EQ(e.action, "approval.timeout");
    EXPECT_EQ(e.actor, "timeout");
    EXPECT_EQ(e.botId, "bot_1");
    EXPECT_EQ(e.threadId, "th_1");
    EXPECT_EQ(e.details, "Approval request req_late timed out after 20ms without a decision");
    ASSERT_EQ(sub->replay.size(), 1u);
    ASSERT_TRUE(sub->replay[0]->event.has_value());
    const models::RuntimeEvent& ev = *sub->replay[0]->event;
    EXPECT_EQ(ev.type, "request.resolved");
    EXPECT_EQ(ev.threadId, "th_1");
    ASSERT_TRUE(ev.resolution.has_value());
    EXPECT_EQ(ev.resolution->requestId, "req_late");
    EXPECT_EQ(ev.resolution->behavior, "deny");
    EXPECT_EQ(ev.resolution->source, "timeout");
  }
}

// A wait with a time-out tells when it ends; one without tells nothing.
TEST(Broker, LookupGivesWhenTheWaitEnds) {
  Broker b;
  auto req = request("req_e");
  auto ch = *b.Register(&req);
  auto [ctx, cancel] = core::WithCancel(core::Context());
  const core::Time before = core::Time::Now();
  std::jthread waiter([&, c = ctx] { (void)b.WaitForResolution(c, "req_e", ch, 1h); });
  ASSERT_TRUE(core::testing::Eventually([&] {
    auto info = b.Lookup("req_e");
    return info && info->expiresAt.has_value();
  }));
  const core::Time at = *b.Lookup("req_e")->expiresAt;
  EXPECT_GE(at.UnixNanos(), before.Add(1h).UnixNanos());
  EXPECT_LE(at.UnixNanos(), core::Time::Now().Add(1h).UnixNanos());
  cancel();
  waiter.join();
  EXPECT_FALSE(b.Lookup("req_e").has_value());
  EXPECT_FALSE(b.Lookup("nope").has_value());
}

TEST(Broker, CancelUnknownDoesNothingAndReportsRuns) {
  Broker b;
  RecordingPolicy p;
  b.SetAutoPolicy(&p);
  b.Cancel("ghost", "timeout");
  EXPECT_TRUE(p.decided.empty());
  b.NoteRan("bash", "go test", true, "ok");
  b.NoteDone("bash", "npm test", false, "exit status 1");
  EXPECT_EQ(p.events, (std::vector<std::string>{"ran bash go test ok", "done bash npm test failed exit status 1"}));
  b.SetAutoPolicy(nullptr);
  b.NoteDone("x");
  EXPECT_EQ(p.events.size(), 2u);
}

}  // namespace
}  // namespace approvals
