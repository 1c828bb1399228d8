#include "pkg/routines/scheduler.h"

#include <atomic>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/core/log.h"

namespace routines {
namespace {

using namespace std::chrono_literals;

const core::Context bg;
constexpr auto kPatience = 20s;

models::Routine routine(std::string name, std::string instruction, std::string cron = "") {
  models::Routine r;
  r.name = std::move(name);
  r.instruction = std::move(instruction);
  r.scheduleCron = std::move(cron);
  return r;
}

// A driver that answers only when its turn is stopped.
class BlockingDriver final : public driver::Driver {
 public:
  driver::TurnResult ExecuteTurn(const core::Context& ctx, const models::Bot&, const models::Thread&,
                                 const models::Message&, sse::Bus*, approvals::Broker*) override {
    core::Mutex mu;
    core::CondVar cv;
    core::UniqueLock lock(mu);
    core::Result<void> waited;
    while ((waited = core::Wait(ctx, cv, lock))) {
    }
    return {std::nullopt, waited.error()};
  }
};

class SchedulerTest : public ::testing::Test {
 protected:
  explicit SchedulerTest(driver::Driver* d = nullptr) : turns_(&store_, &bus_, nullptr, d) {
    models::Bot bot;
    bot.id = "bot_1";
    bot.name = "Bender";
    bot.approvalMode = "auto";
    EXPECT_TRUE(store_.SaveBot(bg, &bot).has_value());
    sub_ = MUST(bus_.Subscribe("")).subscriber;
    scheduler_ = std::make_unique<Scheduler>(&store_, &turns_, &bus_);
  }
  ~SchedulerTest() override {
    scheduler_.reset();
    turns_.WaitIdleForTest();
  }

  models::Bot bot() { return MUST(store_.GetBot(bg, "bot_1")); }

  // nextFrame waits for the next frame that match accepts.
  std::optional<models::ServerFrame> nextFrame(const std::function<bool(const models::ServerFrame&)>& match) {
    auto [ctx, cancel] = core::WithTimeout(bg, kPatience);
    while (true) {
      auto f = sub_->Receive(ctx);
      if (!f || *f == nullptr) break;
      if (match(**f)) {
        cancel();
        return **f;
      }
    }
    cancel();
    return std::nullopt;
  }
  static bool isEvent(const models::ServerFrame& f, std::string_view type) {
    return f.kind == "runtime" && f.event && f.event->type == type;
  }

  store::MemoryStore store_;
  sse::Bus bus_;
  driver::TurnManager turns_;
  std::shared_ptr<sse::Subscriber> sub_;
  std::unique_ptr<Scheduler> scheduler_;
};

TEST_F(SchedulerTest, AddRoutineRefusals) {
  struct Case {
    const char* name;
    std::string botId;
    models::Routine routine;
    std::string want;
  };
  const Case cases[] = {
      {"unknown bot", "bot_nope", routine("a", "b"), "bot not found"},
      {"no name", "bot_1", routine("", "b"), "routine name and instruction are required"},
      {"no instruction", "bot_1", routine("a", ""), "routine name and instruction are required"},
      {"a blank cron text", "bot_1", routine("a", "b", "   "),
       "invalid routine cron: invalid cron expression: expected 5 fields or @shorthand"},
      {"a bad field", "bot_1", routine("a", "b", "0 0 * * 7"),
       "invalid routine cron: day-of-week field error: value out of bounds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = scheduler_->AddRoutine(bg, c.botId, c.routine);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.want);
  }
  EXPECT_TRUE(core::Is(scheduler_->AddRoutine(bg, "bot_1", routine("a", "b", "x")).error(), ErrInvalidCron));
  EXPECT_TRUE(bot().routines.empty());
}

TEST_F(SchedulerTest, AddReplacesWholeInPlaceAndKeepsTheCronText) {
  ASSERT_TRUE(scheduler_->AddRoutine(bg, "bot_1", routine("first", "one", " @Daily ")).has_value());
  auto paused = routine("second", "two");
  paused.paused = true;
  paused.skills = {"review"};
  ASSERT_TRUE(scheduler_->AddRoutine(bg, "bot_1", paused).has_value());
  auto frame = nextFrame([](const auto& f) { return f.kind == "bot"; });
  ASSERT_TRUE(frame && frame->bot);
  EXPECT_EQ(frame->bot->routines.size(), 1u);

  ASSERT_TRUE(scheduler_->AddRoutine(bg, "bot_1", routine("second", "three")).has_value());
  auto b = bot();
  ASSERT_EQ(b.routines.size(), 2u);
  EXPECT_EQ(b.routines[0].name, "first");
  EXPECT_EQ(b.routines[0].scheduleCron, " @Daily ");
  EXPECT_EQ(b.routines[1].name, "second");
  EXPECT_EQ(b.routines[1].instruction, "three");
  EXPECT_FALSE(b.routines[1].paused);
  EXPECT_TRUE(b.routines[1].skills.empty());
}

TEST_F(SchedulerTest, SetPausedAndItsRefusals) {
  ASSERT_TRUE(scheduler_->AddRoutine(bg, "bot_1", routine("r", "x")).has_value());
  ASSERT_TRUE(scheduler_->SetPaused(bg, "bot_1", "r", true).has_value());
  EXPECT_TRUE(bot().routines[0].paused);
  ASSERT_TRUE(scheduler_->SetPaused(bg, "bot_1", "r", false).has_value());
  EXPECT_FALSE(bot().routines[0].paused);
  EXPECT_EQ(scheduler_->SetPaused(bg, "bot_1", "R", true).error().Text(), "routine not found");
  EXPECT_EQ(scheduler_->SetPaused(bg, "bot_2", "r", true).error().Text(), "bot not found");
}

TEST_F(SchedulerTest, ATriggerIsStampedAndRunsIntoTheRoutinesThread) {
  std::vector<std::string> logs;
  std::mutex logMu;
  core::SetLogSinkForTest([&](std::string_view line) {
    std::lock_guard lock(logMu);
    logs.emplace_back(line);
  });
  auto nightly = routine("Nightly", "check the build");
  nightly.paused = true;
  ASSERT_TRUE(scheduler_->AddRoutine(bg, "bot_1", nightly).has_value());
  auto before = MUST(scheduler_->ListRoutines(bg, "bot_1"));
  ASSERT_EQ(before.size(), 1u);
  EXPECT_TRUE(before[0].lastExecutedAt.IsZero());

  EXPECT_EQ(scheduler_->TriggerManual(bg, "bot_1", "nightly").error().Text(), "routine not found");
  EXPECT_EQ(scheduler_->TriggerManual(bg, "bot_2", "Nightly").error().Text(), "bot not found");
  EXPECT_TRUE(MUST(scheduler_->ListRoutines(bg, "bot_1"))[0].lastExecutedAt.IsZero());

  const auto t0 = core::Time::Now();
  ASSERT_TRUE(scheduler_->TriggerManual(bg, "bot_1", "Nightly").has_value());
  auto stamped = MUST(scheduler_->ListRoutines(bg, "bot_1"))[0].lastExecutedAt;
  EXPECT_GE(stamped.UnixNanos(), t0.UnixNanos());
  ASSERT_TRUE(nextFrame([](const auto& f) { return isEvent(f, "turn.completed"); }));
  ASSERT_TRUE(scheduler_->TriggerManual(bg, "bot_1", "Nightly").has_value());
  ASSERT_TRUE(nextFrame([](const auto& f) { return isEvent(f, "turn.completed"); }));
  scheduler_->WaitIdleForTest();
  turns_.WaitIdleForTest();
  core::SetLogSinkForTest({});

  auto threads = MUST(store_.ListThreads(bg, "bot_1"));
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_EQ(threads[0].title, "Routine: Nightly");
  EXPECT_TRUE(threads[0].id.starts_with("th_rt_"));
  auto msgs = MUST(store_.GetMessages(bg, threads[0].id, 0));
  ASSERT_EQ(msgs.size(), 4u);
  for (int i : {0, 2}) {
    EXPECT_EQ(msgs[i].role, "user");
    EXPECT_EQ(msgs[i].content, "[Routine Trigger: Nightly (manual)]\ncheck the build");
    EXPECT_TRUE(msgs[i].source.empty());
    EXPECT_TRUE(msgs[i].sentInTurn.empty());
    EXPECT_EQ(msgs[i + 1].role, "assistant");
    EXPECT_EQ(msgs[i + 1].content, "Torvex IDE received your message: " + msgs[i].content);
  }
  auto audit = MUST(store_.ListAudit(bg, "bot_1", threads[0].id, 0));
  ASSERT_EQ(audit.size(), 2u);
  EXPECT_EQ(audit[0].action, "routine.executed");
  EXPECT_EQ(audit[0].actor, "operator (torvex.manual)");
  EXPECT_EQ(audit[0].details, "Routine 'Nightly' triggered (manual)");
  EXPECT_TRUE(audit[0].id.starts_with("aud_"));
  std::lock_guard lock(logMu);
  EXPECT_EQ(std::count_if(logs.begin(), logs.end(),
                          [](const std::string& l) {
                            return l.find("[routines] Executing routine Nightly for bot Bender (manual)") !=
                                   std::string::npos;
                          }),
            2);
}

TEST_F(SchedulerTest, QuickRunsShareOneThread) {
  ASSERT_TRUE(scheduler_->AddRoutine(bg, "bot_1", routine("r", "x")).has_value());
  for (int i = 0; i < 8; i++) ASSERT_TRUE(scheduler_->TriggerManual(bg, "bot_1", "r").has_value());
  scheduler_->WaitIdleForTest();
  auto threads = MUST(store_.ListThreads(bg, "bot_1"));
  ASSERT_EQ(threads.size(), 1u);
  // Every run posted its message in order; newer turns replaced older ones.
  auto msgs = MUST(store_.GetMessages(bg, threads[0].id, 0));
  EXPECT_EQ(std::count_if(msgs.begin(), msgs.end(), [](const auto& m) { return m.role == "user"; }), 8);
}

TEST_F(SchedulerTest, ConcurrentChangesOfOneBotAreAllKept) {
  // Routine changes here and a bot route's read-change-save through the
  // store: neither may lose the other's change.
  constexpr int kEach = 200;
  std::jthread routinesWriter([&] {
    for (int i = 0; i < kEach; i++) {
      EXPECT_TRUE(scheduler_->AddRoutine(bg, "bot_1", routine("r" + std::to_string(i), "x")).has_value());
    }
  });
  std::jthread skillsWriter([&] {
    for (int i = 0; i < kEach; i++) {
      auto saved = store_.UpdateBot(bg, "bot_1", [&](models::Bot& b) -> core::Result<void> {
        b.skills.push_back(models::Skill{"s" + std::to_string(i), "", "i", true});
        std::this_thread::yield();
        return {};
      });
      EXPECT_TRUE(saved.has_value());
    }
  });
  routinesWriter.join();
  skillsWriter.join();
  auto b = bot();
  EXPECT_EQ(b.routines.size(), size_t{kEach});
  EXPECT_EQ(b.skills.size(), size_t{kEach});
}

class SchedulerCloseTest : public SchedulerTest {
 protected:
  SchedulerCloseTest() : SchedulerTest(&blocking_) {}
  static BlockingDriver blocking_;
};
BlockingDriver SchedulerCloseTest::blocking_;

TEST_F(SchedulerCloseTest, CloseStopsARunsTurnAndRefusesLaterTriggers) {
  ASSERT_TRUE(scheduler_->AddRoutine(bg, "bot_1", routine("r", "x")).has_value());
  ASSERT_TRUE(scheduler_->TriggerManual(bg, "bot_1", "r").has_value());
  ASSERT_TRUE(nextFrame([](const auto& f) { return isEvent(f, "turn.started"); }));
  scheduler_->Close();
  auto done = nextFrame([](const auto& f) { return isEvent(f, "turn.completed"); });
  ASSERT_TRUE(done);
  EXPECT_EQ(done->event->ok, false);
  EXPECT_EQ(done->event->message, "stopped");
  auto refused = scheduler_->TriggerManual(bg, "bot_1", "r");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(core::Is(refused.error(), ErrClosed));
}

}  // namespace
}  // namespace routines
