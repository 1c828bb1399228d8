#include "pkg/driver/turns.h"

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/core/testing/temp_dir.h"
#include "pkg/platform/process.h"

namespace driver {
namespace {

using namespace std::chrono_literals;

// Collects the bus's frames in order from a subscriber.
class Recorder {
 public:
  explicit Recorder(sse::Bus& bus) : sub_(bus.Subscribe("")->subscriber) {}
  // Reads frames until one of `type` arrives (or 5 s pass); returns all read so far.
  std::vector<sse::FramePtr> Until(const std::string& type, int occurrences = 1) {
    auto [ctx, cancel] = core::WithTimeout(core::Context(), 5s);
    int seen = 0;
    while (seen < occurrences) {
      auto f = sub_->Receive(ctx);
      if (!f || !*f) break;
      frames_.push_back(*f);
      if ((*f)->event && (*f)->event->type == type) seen++;
    }
    return frames_;
  }
  std::vector<std::string> Types() const {
    std::vector<std::string> out;
    for (const auto& f : frames_) out.push_back(f->event ? f->event->type : f->kind);
    return out;
  }

 private:
  std::shared_ptr<sse::Subscriber> sub_;
  std::vector<sse::FramePtr> frames_;
};

struct Fixture {
  store::MemoryStore store;
  sse::Bus bus{1000};
  approvals::Broker broker;
  models::Bot bot;
  models::Thread thread;
  models::Message message;
  Fixture() {
    bot.id = "bot_1";
    bot.approvalMode = "auto";
    bot.model.model = "model-x";
    thread.id = "th_1";
    thread.botId = "bot_1";
    message.id = "msg_1";
    message.threadId = "th_1";
    message.content = "hi";
    (void)store.SaveThread(core::Context(), &thread);
  }
};

TEST(Turns, EchoTurnStreamsAndStoresReply) {
  Fixture fx;
  Recorder rec(fx.bus);
  TurnManager tm(&fx.store, &fx.bus, &fx.broker, nullptr);
  auto handle = tm.StartTurn(core::Context(), fx.bot, fx.thread, fx.message);
  auto frames = rec.Until("turn.completed");
  EXPECT_EQ(rec.Types(), (std::vector<std::string>{"turn.started", "content.delta", "content.delta", "content.delta",
                                                   "content.delta", "content.delta", "content.delta", "content.delta",
                                                   "message", "turn.completed"}));
  std::string text;
  for (const auto& f : frames) {
    if (f->event && f->event->type == "content.delta") text += f->event->delta;
  }
  EXPECT_EQ(text, "Torvex IDE received your message: hi");
  const auto& started = frames.front()->event;
  EXPECT_EQ(started->provider, "model-x");
  EXPECT_EQ(started->turnId.rfind("turn_", 0), 0u);
  const auto& stored = frames[8]->message;
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->role, "assistant");
  EXPECT_EQ(stored->source, "echo");
  EXPECT_EQ(stored->sentInTurn, started->turnId);
  EXPECT_EQ(frames[8]->threadId, "th_1");
  EXPECT_EQ(frames.back()->event->ok, std::optional<bool>(true));
  auto outcome = handle->Wait(core::Context());
  ASSERT_TRUE(outcome && outcome->reply);
  EXPECT_EQ(fx.store.GetMessages(core::Context(), "th_1", 0)->size(), 1u);
  EXPECT_EQ(fx.store.GetThread(core::Context(), "th_1")->activeLeafId, stored->id);
}

// untilEnded blocks until ctx ends and answers why, as a driver that waits
// on its context mid-turn does.
core::Error untilEnded(const core::Context& ctx) {
  core::Mutex mu;
  core::CondVar cv;
  core::UniqueLock lock(mu);
  for (;;) {
    if (auto r = core::Wait(ctx, cv, lock); !r) return r.error();
  }
}

// Scripted drivers for the outcomes the manager must classify.
class ScriptDriver : public Driver {
 public:
  std::function<TurnResult(const core::Context&)> run;
  TurnResult ExecuteTurn(const core::Context& ctx, const models::Bot&, const models::Thread&, const models::Message&,
                         sse::Bus*, approvals::Broker*) override {
    return run(ctx);
  }
};

// A turn that has streamed its first chunk and then waits for its context:
// a stop always lands mid-stream, however slow the test thread is.
TEST(Turns, StopMidStreamStoresNothing) {
  Fixture fx;
  Recorder rec(fx.bus);
  ScriptDriver midStream;
  midStream.run = [&](const core::Context& ctx) -> TurnResult {
    auto e = models::NewEvent("content.delta");
    e.threadId = "th_1";
    e.delta = "Torvex";
    fx.bus.BroadcastRuntimeEvent(std::move(e));
    return {std::nullopt, untilEnded(ctx)};
  };
  TurnManager tm(&fx.store, &fx.bus, &fx.broker, &midStream);
  auto handle = tm.StartTurn(core::Context(), fx.bot, fx.thread, fx.message);
  rec.Until("content.delta");
  EXPECT_TRUE(tm.StopTurn("th_1"));
  EXPECT_FALSE(tm.StopTurn("th_1")) << "a stopped turn is no longer registered";
  auto frames = rec.Until("turn.completed");
  const auto& done = frames.back()->event;
  EXPECT_EQ(done->ok, std::optional<bool>(false));
  EXPECT_EQ(done->message, "stopped");
  auto outcome = handle->Wait(core::Context());
  ASSERT_TRUE(outcome && outcome->err);
  EXPECT_TRUE(core::Is(*outcome->err, core::ErrCanceled));
  EXPECT_TRUE(fx.store.GetMessages(core::Context(), "th_1", 0)->empty());
}

// The echo driver itself stops at its context: cancelled before its first
// chunk, it streams nothing and answers the cancellation.
TEST(Turns, EchoStopsAtItsContext) {
  Fixture fx;
  Recorder rec(fx.bus);
  auto [ctx, cancel] = core::WithCancel(core::Context());
  cancel();
  EchoDriver echo;
  TurnResult r = echo.ExecuteTurn(ctx, fx.bot, fx.thread, fx.message, &fx.bus, &fx.broker);
  EXPECT_FALSE(r.reply.has_value());
  ASSERT_TRUE(r.err.has_value());
  EXPECT_TRUE(core::Is(*r.err, core::ErrCanceled));
  models::RuntimeEvent marker = models::NewEvent("test.marker");
  fx.bus.BroadcastRuntimeEvent(marker);
  rec.Until("test.marker");
  EXPECT_EQ(rec.Types(), std::vector<std::string>{"test.marker"}) << "no chunk went out";
}

TEST(Turns, OutcomeTable) {
  models::Message partial;
  partial.content = "half an ans";
  models::Message blank;
  blank.content = " \n\t";
  models::Message empty;
  struct Case {
    const char* name;
    std::function<TurnResult(const core::Context&)> run;
    bool stopFirst;
    std::vector<std::string> types;
    size_t stored;
    bool storedStopped;
  } cases[] = {
      {"nothing at all",
       [](const core::Context&) { return TurnResult{}; },
       false,
       {"turn.started", "turn.completed"},
       0,
       false},
      {"empty content is still stored",
       [&](const core::Context&) { return TurnResult{empty, std::nullopt}; },
       false,
       {"turn.started", "message", "turn.completed"},
       1,
       false},
      {"failure discards the reply",
       [&](const core::Context&) { return TurnResult{partial, core::Error("model exploded")}; },
       false,
       {"turn.started", "runtime.error"},
       0,
       false},
      {"stopped keeps partial text",
       [&](const core::Context& ctx) { return TurnResult{partial, untilEnded(ctx)}; },
       true,
       {"turn.started", "message", "turn.completed"},
       1,
       true},
      {"stopped blank partial stores nothing",
       [&](const core::Context& ctx) { return TurnResult{blank, untilEnded(ctx)}; },
       true,
       {"turn.started", "turn.completed"},
       0,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx;
    Recorder rec(fx.bus);
    ScriptDriver d;
    d.run = c.run;
    TurnManager tm(&fx.store, &fx.bus, &fx.broker, &d);
    tm.StartTurn(core::Context(), fx.bot, fx.thread, fx.message);
    rec.Until("turn.started");
    if (c.stopFirst) tm.StopTurn("th_1");
    tm.WaitIdleForTest();
    rec.Until(c.types.back());
    EXPECT_EQ(rec.Types(), c.types);
    auto msgs = *fx.store.GetMessages(core::Context(), "th_1", 0);
    ASSERT_EQ(msgs.size(), c.stored);
    if (c.stored) {
      EXPECT_EQ(msgs[0].stopped, c.storedStopped);
    }
  }
}

TEST(Turns, NewerMessageReplacesRunningTurn) {
  Fixture fx;
  Recorder rec(fx.bus);
  ScriptDriver d;
  std::atomic<int> calls{0};
  d.run = [&](const core::Context& ctx) -> TurnResult {
    if (calls++ == 0) {
      return TurnResult{std::nullopt, untilEnded(ctx)};
    }
    models::Message m;
    m.content = "second";
    return TurnResult{m, std::nullopt};
  };
  TurnManager tm(&fx.store, &fx.bus, &fx.broker, &d);
  auto first = tm.StartTurn(core::Context(), fx.bot, fx.thread, fx.message);
  rec.Until("turn.started");
  auto second = tm.StartTurn(core::Context(), fx.bot, fx.thread, fx.message);
  auto o1 = first->Wait(core::Context());
  auto o2 = second->Wait(core::Context());
  ASSERT_TRUE(o1 && o2);
  EXPECT_TRUE(o1->err.has_value());
  ASSERT_TRUE(o2->reply.has_value());
  EXPECT_EQ(o2->reply->content, "second");
  // The first turn finished after being replaced: it must not have removed
  // the second one's registration (the second may have finished too).
  tm.WaitIdleForTest();
  EXPECT_FALSE(tm.StopTurn("th_1"));
}

TEST(Turns, ManualEchoAsksFirst) {
  struct Case {
    const char* behavior;
    const char* lastType;
    const char* error;
  } cases[] = {
      {"allow", "turn.completed", nullptr},
      {"deny", "runtime.error", "action was denied by user"},
      {"Allow", "runtime.error", "action was denied by user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.behavior);
    Fixture fx;
    fx.bot.approvalMode = "manual";
    fx.bot.cwd = "/w";
    Recorder rec(fx.bus);
    TurnManager tm(&fx.store, &fx.bus, &fx.broker, nullptr);
    auto handle = tm.StartTurn(core::Context(), fx.bot, fx.thread, fx.message);
    auto frames = rec.Until("request.opened");
    const auto& req = frames.back()->event->request;
    ASSERT_TRUE(req);
    EXPECT_EQ(req->tool, "bash");
    EXPECT_EQ(req->summary, "Run a shell command");
    EXPECT_EQ(req->command->command, "echo 'turn executed for: hi'");
    EXPECT_EQ(req->command->cwd, "/w");
    EXPECT_EQ(req->requestId.rfind("req_", 0), 0u);
    models::ApprovalResolution res{req->requestId, c.behavior, "ada", ""};
    ASSERT_TRUE(fx.broker.Resolve(&res).has_value());
    auto outcome = handle->Wait(core::Context());
    ASSERT_TRUE(outcome);
    rec.Until(c.lastType);
    if (c.error) {
      ASSERT_TRUE(outcome->err);
      EXPECT_EQ(outcome->err->Text(), c.error);
      EXPECT_EQ(rec.Types().back(), "runtime.error");
    } else {
      EXPECT_TRUE(outcome->reply);
    }
  }
}

// The command a manual echo turn asks to run is what the person approves:
// whatever the message holds, it must be one echo of it, run by a real
// shell, never a command the message wrote.
TEST(Turns, ManualEchoCommandIsOneEchoOfTheMessage) {
  const std::string messages[] = {"it's a test'; touch PWNED; echo 'x", "$(touch PWNED) `touch PWNED` \\ \"", "''"};
  for (const auto& text : messages) {
    SCOPED_TRACE(text);
    Fixture fx;
    fx.bot.approvalMode = "manual";
    fx.message.content = text;
    Recorder rec(fx.bus);
    TurnManager tm(&fx.store, &fx.bus, &fx.broker, nullptr);
    auto handle = tm.StartTurn(core::Context(), fx.bot, fx.thread, fx.message);
    auto frames = rec.Until("request.opened");
    const auto& req = frames.back()->event->request;
    ASSERT_TRUE(req && req->command);
    const std::string command = req->command->command;
    tm.StopTurn("th_1");
    (void)handle->Wait(core::Context());
    if (text == messages[0]) {
      EXPECT_EQ(command, "echo 'turn executed for: it'\\''s a test'\\''; touch PWNED; echo '\\''x'");
    }
    core::testing::TempDir dir("torvex-echo");
    std::string out;
    platform::ProcessOptions opts;
    opts.argv = {"bash", "-c", command};
    opts.dir = dir.path();
    auto status = platform::Run(core::Context(), opts, [&](std::string_view b) { out += b; }, nullptr);
    ASSERT_TRUE(status && status->Success());
    EXPECT_EQ(out, "turn executed for: " + text + "\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "PWNED"));
  }
}

TEST(Turns, StopWhileWaitingForApprovalWithdrawsRequest) {
  Fixture fx;
  fx.bot.approvalMode = "manual";
  Recorder rec(fx.bus);
  TurnManager tm(&fx.store, &fx.bus, &fx.broker, nullptr);
  auto handle = tm.StartTurn(core::Context(), fx.bot, fx.thread, fx.message);
  rec.Until("request.opened");
  EXPECT_EQ(fx.broker.ListPending().size(), 1u);
  tm.StopTurn("th_1");
  auto outcome = handle->Wait(core::Context());
  ASSERT_TRUE(outcome && outcome->err);
  EXPECT_TRUE(fx.broker.ListPending().empty());
  auto frames = rec.Until("turn.completed");
  EXPECT_EQ(frames.back()->event->message, "stopped");
}

// A bot's folder was checked when it was saved, but the folder may have
// become a link that leads out since: each turn confines it again, and the
// driver only ever sees the resolved folder inside the workspace.
TEST(Turns, EachTurnWorksInsideTheWorkspace) {
  core::testing::TempDir outside("torvex-outside");
  core::testing::TempDir ws("torvex-ws");
  std::filesystem::create_directories(ws / "sub");
  std::filesystem::create_directories(ws / "was-a-folder");
  std::filesystem::remove(ws / "was-a-folder");
  std::filesystem::create_directory_symlink(outside.path(), ws / "was-a-folder");
  std::filesystem::create_directory_symlink(ws / "sub", ws / "inner-link");
  struct Case {
    std::string cwd;
    std::string sees;  // the folder the driver is given; empty: the turn fails unrun
  } cases[] = {
      {ws.path(), ws.path()},    {"", ws.path()},      {"sub", ws / "sub"}, {ws / "inner-link", ws / "sub"},
      {ws / "was-a-folder", ""}, {outside.path(), ""}, {"/", ""},           {"..", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cwd);
    Fixture fx;
    fx.bot.cwd = c.cwd;
    Recorder rec(fx.bus);
    std::optional<std::string> seen;
    struct FolderDriver : Driver {
      std::optional<std::string>* seen;
      TurnResult ExecuteTurn(const core::Context&, const models::Bot& bot, const models::Thread&,
                             const models::Message&, sse::Bus*, approvals::Broker*) override {
        *seen = bot.cwd;
        return {};
      }
    } d;
    d.seen = &seen;
    TurnManager tm(&fx.store, &fx.bus, &fx.broker, &d);
    tm.ConfineTo(ws.path());
    auto handle = tm.StartTurn(core::Context(), fx.bot, fx.thread, fx.message);
    auto outcome = handle->Wait(core::Context());
    ASSERT_TRUE(outcome);
    if (c.sees.empty()) {
      EXPECT_FALSE(seen) << "the driver ran in " << *seen;
      ASSERT_TRUE(outcome->err);
      EXPECT_NE(outcome->err->Text().find("cwd must be the workspace or a folder inside it"), std::string::npos)
          << outcome->err->Text();
      rec.Until("runtime.error");
      EXPECT_EQ(rec.Types(), (std::vector<std::string>{"turn.started", "runtime.error"}));
    } else {
      EXPECT_FALSE(outcome->err) << outcome->err->Text();
      EXPECT_EQ(seen, c.sees);
    }
  }
}

}  // namespace
}  // namespace driver
