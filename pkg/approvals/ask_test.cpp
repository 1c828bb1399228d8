#include "pkg/approvals/ask.h"

#include <limits>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/core/time.h"

namespace approvals {
namespace {

using namespace std::chrono_literals;

class Policy : public AutoPolicy {
 public:
  std::atomic<bool> approve{false};
  bool AutoApprove(models::ApprovalRequest&) override { return approve.load(); }
  void Decided(const std::string& id, const std::string& behavior, const std::string& source) override {
    std::lock_guard lock(mu_);
    decided_.push_back(id + " " + behavior + " " + source);
  }
  std::vector<std::string> Decided() {
    std::lock_guard lock(mu_);
    return decided_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> decided_;
};

class AskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    broker_.SetAutoPolicy(&policy_);
    bot_.id = "bot_1";
    bot_.model.model = "m-1";
    auto sub = bus_.Subscribe("");
    ASSERT_TRUE(sub.has_value());
    sub_ = sub->subscriber;
  }
  void TearDown() override { broker_.SetAutoPolicy(nullptr); }

  models::ApprovalRequest request(std::string id) {
    models::ApprovalRequest req;
    req.requestId = std::move(id);
    req.threadId = "th_1";
    req.botId = bot_.id;
    req.requestType = "permission";
    req.tool = "bash";
    req.summary = "bash: make";
    return req;
  }
  AskOptions options() {
    AskOptions o;
    o.bus = &bus_;
    o.provider = "m-1";
    o.turnId = "turn_1";
    o.bot = &bot_;
    return o;
  }

  // The next frame's event, waiting at most 10 s.
  std::optional<models::RuntimeEvent> nextEvent() {
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 10s);
    auto f = sub_->Receive(ctx);
    cancel();
    if (!f || *f == nullptr || !(*f)->event) return std::nullopt;
    return *(*f)->event;
  }
  // Every frame broadcast so far, from the bus's ring.
  std::vector<sse::FramePtr> frames() {
    auto sub = bus_.Subscribe("run:0");
    if (!sub) return {};
    bus_.Unsubscribe(*sub->subscriber);
    return sub->replay;
  }

  Policy policy_;
  Broker broker_;
  sse::Bus bus_;
  models::Bot bot_;
  std::shared_ptr<sse::Subscriber> sub_;
};

TEST_F(AskTest, OperatorDecisionIsTheAnswer) {
  struct Case {
    const char* behavior;
    Outcome want;
  } cases[] = {{"allow", Outcome::kApproved}, {"deny", Outcome::kDenied}, {"allow_always", Outcome::kDenied}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.behavior);
    const std::string id = "req_" + std::to_string(++n);
    std::optional<models::RuntimeEvent> opened;
    std::jthread op([&] {
      opened = nextEvent();
      if (!opened || !opened->request) return;
      models::ApprovalResolution res{opened->request->requestId, c.behavior, "ada", "note"};
      EXPECT_TRUE(broker_.Resolve(&res).has_value());
    });
    auto req = request(id);
    std::string cursorWhenRegistered;
    AskOptions o = options();
    o.registered = [&](const models::ApprovalRequest& r) {
      EXPECT_TRUE(broker_.GetPending(r.requestId).has_value());
      cursorWhenRegistered = bus_.CurrentCursor();
    };
    const std::string before = bus_.CurrentCursor();
    auto answer = Ask(core::Context::Background(), broker_, req, o);
    op.join();

    ASSERT_TRUE(answer.has_value()) << answer.error().Text();
    EXPECT_EQ(answer->outcome, c.want);
    EXPECT_EQ(answer->Approved(), c.want == Outcome::kApproved);
    EXPECT_EQ(answer->resolution.behavior, c.behavior);
    EXPECT_EQ(answer->resolution.source, "ada");
    EXPECT_EQ(answer->resolution.answer, "note");
    EXPECT_FALSE(answer->cause.has_value());
    EXPECT_TRUE(answer->autoApprover.empty());
    EXPECT_EQ(cursorWhenRegistered, before) << "registered runs before the announcement";

    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->type, "request.opened");
    EXPECT_TRUE(opened->eventId.starts_with("evt_"));
    EXPECT_EQ(opened->provider, "m-1");
    EXPECT_EQ(opened->threadId, "th_1");
    EXPECT_EQ(opened->turnId, "turn_1");
    EXPECT_FALSE(req.createdAt.IsZero());
    EXPECT_EQ(opened->createdAt, core::EventTime(req.createdAt));
    ASSERT_TRUE(opened->request.has_value());
    EXPECT_EQ(opened->request->requestId, id);
    EXPECT_EQ(opened->request->summary, "bash: make");
  }
  EXPECT_EQ(frames().size(), 3u) << "one frame per request; Ask announces no outcome";
  EXPECT_TRUE(broker_.ListPending().empty());
}

TEST_F(AskTest, UndecidedRequestTimesOutAfterTheBotsTimeout) {
  bot_.approvalTimeout = 1;
  auto req = request("req_slow");
  const auto start = std::chrono::steady_clock::now();
  auto answer = Ask(core::Context::Background(), broker_, req, options());
  const auto took = std::chrono::steady_clock::now() - start;

  ASSERT_TRUE(answer.has_value()) << answer.error().Text();
  EXPECT_EQ(answer->outcome, Outcome::kTimedOut);
  EXPECT_EQ(OutcomeWord(answer->outcome), "timeout");
  ASSERT_TRUE(answer->cause.has_value());
  EXPECT_TRUE(core::Is(*answer->cause, ErrRequestTimedOut));
  EXPECT_EQ(answer->cause->Text(), "approval request timed out");
  EXPECT_EQ(answer->resolution.behavior, "deny");
  EXPECT_EQ(answer->resolution.source, "timeout");
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 10s);
  EXPECT_TRUE(broker_.ListPending().empty());
  EXPECT_EQ(policy_.Decided(), std::vector<std::string>{"req_slow cancelled timeout"});
  EXPECT_EQ(frames().size(), 1u) << "only the opening is announced";
}

TEST_F(AskTest, FixedTimeoutReplacesTheBots) {
  bot_.approvalTimeout = 3600;
  auto req = request("req_fixed");
  AskOptions o = options();
  o.timeout = 200ms;
  const auto start = std::chrono::steady_clock::now();
  auto answer = Ask(core::Context::Background(), broker_, req, o);
  const auto took = std::chrono::steady_clock::now() - start;

  ASSERT_TRUE(answer.has_value()) << answer.error().Text();
  EXPECT_EQ(answer->outcome, Outcome::kTimedOut);
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 10s);
  EXPECT_TRUE(broker_.ListPending().empty());
}

TEST_F(AskTest, EndedContextWithdrawsTheRequest) {
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  std::jthread stopper([this, c = cancel] {
    if (nextEvent()) c();
  });
  auto req = request("req_stopped");
  auto answer = Ask(ctx, broker_, req, options());
  stopper.join();

  ASSERT_TRUE(answer.has_value()) << answer.error().Text();
  EXPECT_EQ(answer->outcome, Outcome::kCancelled);
  EXPECT_EQ(OutcomeWord(answer->outcome), "cancelled");
  ASSERT_TRUE(answer->cause.has_value());
  EXPECT_TRUE(core::Is(*answer->cause, core::ErrCanceled)) << answer->cause->Text();
  EXPECT_EQ(answer->resolution.source, "context_canceled");
  EXPECT_TRUE(broker_.ListPending().empty());
  EXPECT_EQ(policy_.Decided(), std::vector<std::string>{"req_stopped cancelled context_canceled"});
}

TEST_F(AskTest, AutoApprovalIsMarkedWithThePolicyAndOnlyTheOpeningAnnounced) {
  policy_.approve = true;
  auto mark = std::make_shared<AutoMark>();
  core::Context ctx = WithAutoMark(core::Context::Background(), mark);
  auto req = request("req_auto");
  auto answer = Ask(ctx, broker_, req, options());

  ASSERT_TRUE(answer.has_value()) << answer.error().Text();
  EXPECT_EQ(answer->outcome, Outcome::kApproved);
  EXPECT_EQ(answer->autoApprover, kAutoApprover);
  EXPECT_EQ(answer->resolution.source, kAutoApprover);
  EXPECT_TRUE(mark->Marked());
  EXPECT_EQ(mark->Approver(), kAutoApprover);
  EXPECT_EQ(broker_.AutoCount(), 1u);
  auto all = frames();
  ASSERT_EQ(all.size(), 1u);
  ASSERT_TRUE(all[0]->event && all[0]->event->request);
  EXPECT_EQ(all[0]->event->type, "request.opened");
  EXPECT_EQ(all[0]->event->request->autoApprover, kAutoApprover);

  // A person's approval under the same kind of context marks nothing.
  policy_.approve = false;
  auto other = std::make_shared<AutoMark>();
  std::jthread op([this] {
    auto ev = nextEvent();  // the first call's frame
    ev = nextEvent();
    if (!ev || !ev->request) return;
    models::ApprovalResolution res{ev->request->requestId, "allow", "ada", ""};
    EXPECT_TRUE(broker_.Resolve(&res).has_value());
  });
  auto req2 = request("req_person");
  auto second = Ask(WithAutoMark(core::Context::Background(), other), broker_, req2, options());
  op.join();
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(second->Approved());
  EXPECT_FALSE(other->Marked());
  EXPECT_TRUE(second->autoApprover.empty());
}

TEST_F(AskTest, RefusedRegistrationIsTheError) {
  auto first = request("req_dup");
  ASSERT_TRUE(broker_.Register(&first).has_value());
  auto mark = std::make_shared<AutoMark>();
  bool registered = false;
  AskOptions o = options();
  o.registered = [&](const models::ApprovalRequest&) { registered = true; };
  auto again = request("req_dup");
  auto answer = Ask(WithAutoMark(core::Context::Background(), mark), broker_, again, o);
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(core::Is(answer.error(), ErrAlreadyPending));
  EXPECT_FALSE(registered);
  EXPECT_EQ(bus_.CurrentCursor(), "run:0");

  auto unnamed = request("");
  answer = Ask(core::Context::Background(), broker_, unnamed, o);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().Text(), "invalid approval request");
  EXPECT_EQ(bus_.CurrentCursor(), "run:0");
  broker_.Cancel("req_dup", "test over");
}

TEST_F(AskTest, AskerIsKeptBesideTheRequest) {
  AskOptions o = options();
  o.asker = "demo";
  auto req = request("req_asker");
  std::jthread asking([&] { (void)Ask(core::Context::Background(), broker_, req, o); });
  ASSERT_TRUE(nextEvent().has_value());
  auto info = broker_.Lookup("req_asker");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->asker, "demo");
  models::ApprovalResolution no{"req_asker", "deny", "ada", ""};
  EXPECT_TRUE(broker_.Resolve(&no).has_value());
}

TEST(DecisionNote, IsTheAnswerOrTheNoteOfAChangeSetsAnswer) {
  struct Case {
    const char* answer;
    const char* note;
  } cases[] = {
      {"", ""},
      {"  \n ", ""},
      {" use rg instead\n", "use rg instead"},
      {R"({"accept":["a.go"],"reject":["b.go"],"note":" keep b as it is "})", "keep b as it is"},
      {R"({"accept":["a.go"]})", ""},
      {R"({"reject":[],"note":7})", ""},
      // Text that only looks like JSON is the note itself.
      {R"({"why":"not now"})", R"({"why":"not now"})"},
      {"{not json", "{not json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    models::ApprovalResolution res{"req_1", "deny", "operator", c.answer};
    EXPECT_EQ(DecisionNote(res), c.note);
    EXPECT_EQ(NoteForAgent(res), *c.note ? std::string("; the operator's note: ") + c.note : "");
    EXPECT_EQ(ApprovalNoteForAgent(res),
              *c.note ? std::string("The operator approved this with a note: ") + c.note : "");
  }
}

TEST(ApprovalTimeout, BotsPositiveTimeoutElseDefault) {
  struct Case {
    const char* name;
    std::optional<int64_t> seconds;  // nullopt: no bot
    std::chrono::nanoseconds want;
  } cases[] = {
      {"no bot", std::nullopt, 300s},
      {"zero", 0, 300s},
      {"negative", -5, 300s},
      {"positive", 7, 7s},
      {"beyond a century", std::numeric_limits<int64_t>::max(), std::chrono::seconds(int64_t{100} * 366 * 24 * 3600)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    models::Bot bot;
    if (c.seconds) bot.approvalTimeout = *c.seconds;
    EXPECT_EQ(ApprovalTimeout(c.seconds ? &bot : nullptr), c.want);
  }
}

}  // namespace
}  // namespace approvals
