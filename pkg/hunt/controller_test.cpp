#include "pkg/hunt/controller.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/core/ids.h"
#include "pkg/core/log.h"
#include "pkg/hunt/internal/scan.h"
#include "pkg/hunt/testing/hunt_testing.h"

namespace hunt {
namespace {

using namespace hunt::testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// A minute of 10 seconds: long enough that no timer fires during a test
// unless the test waits for it.
constexpr auto kUnit = std::chrono::nanoseconds(10s);

// maxRssKiB is the peak resident memory of this process so far.
long maxRssKiB() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

class ControllerTest : public ::testing::Test {
 protected:
  Config config() {
    Config c;
    c.Root = ws_.path();
    c.Project = "proj";
    c.StatePath = StatePathFor(settings_ / "settings.json", ws_.path());
    c.Bus = &bus_;
    c.Audit = audit_.Sink();
    c.Now = clock_.Fn();
    c.Unit = kUnit;
    return c;
  }
  std::unique_ptr<Controller> make() { return Controller::New(config()); }
  std::string statePath() { return config().StatePath; }

  TempDir ws_;
  TempDir settings_;
  sse::Bus bus_;
  AuditLog audit_;
  FakeClock clock_;
};

TEST(StatePathForTest, NamesTheFileByTheHashOfTheCleanedRoot) {
  // FNV-1a of "a" is 0xe40c292c.
  EXPECT_EQ(StatePathFor("/cfg/settings.json", "a"), "/cfg/honeytorvex-e40c292c.json");
  EXPECT_EQ(StatePathFor("/cfg/settings.json", "/w/ws/"), StatePathFor("/cfg/other.json", "/w/./ws"));
  EXPECT_NE(StatePathFor("/cfg/settings.json", "/w/ws"), StatePathFor("/cfg/settings.json", "/w/ws2"));
  EXPECT_EQ(StatePathFor("", "a"), "honeytorvex-e40c292c.json");
}

TEST(ConfigTest, ConfigSetsUnitGraceAndCapElseTheDefaults) {
  struct Case {
    const char* name;
    Config cfg;
    std::chrono::nanoseconds unit = 60s;
    std::chrono::nanoseconds grace = 15s;
    std::chrono::nanoseconds tick = 3s;
    int64_t cap = kDefaultUndoCap;
  };
  auto with = [](std::chrono::nanoseconds unit, std::chrono::nanoseconds grace, int64_t cap) {
    Config c;
    c.Unit = unit;
    c.Grace = grace;
    c.UndoCap = cap;
    return c;
  };
  const Case cases[] = {
      {"defaults", Config{}},
      {"a shorter minute", with(200ms, 0ns, 0), 200ms},
      {"a negative minute", with(-1s, 0ns, 0)},
      {"a shorter grace", with(0ns, 500ms, 0), 60s, 500ms, 100ms},
      {"a longer grace", with(0ns, 14999ms, 0), 60s, 14999ms, 2999800us},
      {"a lower cap", with(0ns, 0ns, 100), 60s, 15s, 3s, 100},
      {"the cap less one", with(0ns, 0ns, kDefaultUndoCap - 1), 60s, 15s, 3s, kDefaultUndoCap - 1},
      {"a cap past the default", with(0ns, 0ns, kDefaultUndoCap + 1)},
      {"a negative cap", with(0ns, 0ns, -5)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctl = Controller::New(c.cfg);
    auto s = ctl->SettingsForTest();
    EXPECT_EQ(s.unit, c.unit);
    EXPECT_EQ(s.grace, c.grace);
    EXPECT_EQ(s.tick, c.tick);
    EXPECT_EQ(s.cap, c.cap);
    EXPECT_EQ(ctl->State().unitMs, std::chrono::duration_cast<std::chrono::milliseconds>(c.unit).count());
  }
}

TEST_F(ControllerTest, LifecycleRefusalsFollowTheBatchState) {
  auto ctl = make();
  EXPECT_TRUE(core::Is(ctl->Start(45, "you").error(), ErrDuration));
  EXPECT_EQ(ctl->Start(45, "you").error().Text(), "duration must be 15, 30, 60 or 120 minutes");
  EXPECT_TRUE(core::Is(ctl->Keep("you").error(), ErrNoBatch));
  EXPECT_TRUE(core::Is(*ctl->Undo("you", {}).error, ErrNoBatch));
  EXPECT_FALSE(ctl->End("stopped").second);

  auto st = ctl->Start(15, "you");
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(ctl->On());
  EXPECT_EQ(ctl->Start(30, "you").error().Text(), "Honey Torvex Mode is already on");
  EXPECT_TRUE(core::Is(ctl->Start(45, "you").error(), ErrDuration));  // the duration is checked first
  EXPECT_EQ(ctl->Keep("you").error().Text(), "Honey Torvex Mode is still on; stop it first");
  EXPECT_TRUE(core::Is(*ctl->Undo("you", {}).error, ErrStillOn));

  auto [ended, wasOn] = ctl->End("stopped");
  EXPECT_TRUE(wasOn);
  EXPECT_FALSE(ctl->On());
  EXPECT_EQ(ctl->Start(15, "you").error().Text(), "decide the last Honey Torvex batch first (Undo this batch or Keep)");
  std::string firstId = ended.batch->id;

  auto kept = ctl->Keep("you");
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->batch->decision, "kept");
  EXPECT_FALSE(kept->recap);
  EXPECT_TRUE(core::Is(ctl->Keep("you").error(), ErrNoBatch));

  clock_.Advance(1s);
  auto again = ctl->Start(60, "you");
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(again->batch->id, firstId);
  EXPECT_EQ(again->batch->decision, "");
  EXPECT_EQ(again->minutes, 60);
}

TEST_F(ControllerTest, StateViewWhileRunningAndAfterTheEnd) {
  auto ctl = make();
  auto idle = ctl->State();
  EXPECT_FALSE(idle.on);
  EXPECT_FALSE(idle.batch.has_value());
  EXPECT_THAT(idle.durations, ElementsAre(15, 30, 60, 120));
  EXPECT_EQ(idle.defaultMinutes, 30);
  EXPECT_EQ(idle.unitMs, 10'000);
  EXPECT_EQ(idle.project, "proj");
  EXPECT_EQ(idle.root, ws_.path());

  auto st = *ctl->Start(15, "you");
  EXPECT_TRUE(st.on);
  EXPECT_EQ(st.minutes, 15);
  EXPECT_EQ(st.batch->endsAt.Sub(st.batch->startedAt), 15 * kUnit);
  EXPECT_EQ(st.startedAt, core::EventTime(st.batch->startedAt));
  EXPECT_THAT(st.startedAt, Not(HasSubstr(".")));
  EXPECT_EQ(st.remainingMs, 150'000);
  EXPECT_EQ(st.batch->id, "hqv_" + std::to_string(st.batch->startedAt.UnixNanos()));
  std::string json = core::json::Marshal(st);
  for (const char* empty :
       {"\"files\":[]", "\"ran\":[]", "\"asked\":[]", "\"activity\":[]", "\"requests\":[]", "\"cmdFiles\":[]"}) {
    EXPECT_THAT(json, HasSubstr(empty));
  }

  clock_.Advance(kUnit + 1500us);
  EXPECT_EQ(ctl->State().remainingMs, 139'998);  // whole milliseconds, truncated
  clock_.Advance(14 * kUnit);
  EXPECT_FALSE(ctl->On());  // past its end, before the timer ran
  EXPECT_TRUE(ctl->State().on);
  EXPECT_EQ(ctl->State().remainingMs, 0);

  auto [ended, wasOn] = ctl->End("stopped");
  EXPECT_FALSE(ended.on);
  EXPECT_TRUE(ended.recap);
  EXPECT_EQ(ended.minutes, 0);
  EXPECT_EQ(ended.startedAt, "");
  EXPECT_EQ(ended.endsAt, "");
  EXPECT_EQ(ended.batch->reason, "stopped");
  EXPECT_EQ(ended.batch->endedAt, clock_.Now());
  json = core::json::Marshal(ended);
  EXPECT_THAT(json, Not(HasSubstr("\"minutes\":0")));
  EXPECT_THAT(json, Not(HasSubstr("remainingMs")));
}

TEST_F(ControllerTest, ChangesAreAuditedAndAnnounced) {
  Events events(bus_);
  auto ctl = make();
  ASSERT_TRUE(ctl->Start(15, "alice").has_value());
  auto started = audit_.WaitFor("hunt.started");
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(started->actor, "alice");
  EXPECT_EQ(started->details, "Honey Torvex Mode on for proj · 15 minutes");
  EXPECT_TRUE(started->id.starts_with("aud_hqv_"));
  EXPECT_EQ(started->botId, "");
  EXPECT_FALSE(started->createdAt.IsZero());

  auto ev = events.Next("hunt.state");
  ASSERT_TRUE(ev.has_value());
  EXPECT_TRUE(ev->eventId.starts_with("evt_hqv_"));
  EXPECT_EQ(ev->provider, "");
  EXPECT_EQ(ev->threadId, "");
  EXPECT_EQ(ev->createdAt.size(), 20u);
  EXPECT_EQ(events.LastFrame().kind, "runtime");
  EXPECT_EQ(events.LastFrame().threadId, "");
  EXPECT_TRUE(StateOf(*ev).on);

  ctl->End("stopped");
  auto ended = audit_.WaitFor("hunt.ended");
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->actor, "Honey Torvex");
  EXPECT_EQ(ended->details, "Honey Torvex Mode ended (stopped) · 0 skipped · 0 files · 0 commands");
  ev = events.Next("hunt.state");
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(StateOf(*ev).batch->reason, "stopped");

  ASSERT_TRUE(ctl->Keep("bob").has_value());
  auto kept = audit_.WaitFor("hunt.kept");
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->actor, "bob");
  EXPECT_EQ(kept->details, "Kept the Honey Torvex batch · 0 files");
  ev = events.Next("hunt.state");
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(StateOf(*ev).batch->decision, "kept");
}

TEST_F(ControllerTest, TheTimerEndsTheBatchWithTime) {
  Config c = config();
  c.Unit = 4ms;  // 15 minutes = 60 ms
  Events events(bus_);
  auto ctl = Controller::New(c);
  ASSERT_TRUE(ctl->Start(15, "you").has_value());
  ASSERT_TRUE(events.Next("hunt.state").has_value());  // the start
  auto ev = events.Next("hunt.state");
  ASSERT_TRUE(ev.has_value());
  State st = StateOf(*ev);
  EXPECT_FALSE(st.on);
  EXPECT_EQ(st.batch->reason, "time");
  EXPECT_EQ(st.unitMs, 4);
}

// A Clients function whose answers the test scripts, and that lets the test
// act while the window watch is waiting for it.
class ScriptedClients {
 public:
  // Each call takes the next answer; after the script, `rest`.
  explicit ScriptedClients(std::vector<size_t> script, size_t rest) : script_(std::move(script)), rest_(rest) {}
  std::function<size_t()> Fn() {
    return [this] {
      std::function<void()> hook;
      size_t answer;
      {
        std::lock_guard lock(mu_);
        answer = calls_ < script_.size() ? script_[calls_] : rest_;
        if (calls_ == hookAt_) hook = hook_;
        ++calls_;
      }
      if (hook) hook();
      {
        // A call counts as answered once its hook has run, so that a test
        // waiting for it also sees what the hook wrote.
        std::lock_guard lock(mu_);
        ++answered_;
      }
      cv_.notify_all();
      return answer;
    };
  }
  // OnCall runs fn inside call number n (from 0), before it answers.
  void OnCall(size_t n, std::function<void()> fn) {
    std::lock_guard lock(mu_);
    hookAt_ = n;
    hook_ = std::move(fn);
  }
  bool WaitCalls(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return answered_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<size_t> script_;
  size_t rest_;
  size_t calls_ = 0;     // calls begun
  size_t answered_ = 0;  // calls whose hook has run
  size_t hookAt_ = SIZE_MAX;
  std::function<void()> hook_;
};

TEST_F(ControllerTest, NoWindowForTheGracePeriodEndsTheBatch) {
  ScriptedClients clients({}, 0);
  Config c = config();
  c.Clients = clients.Fn();
  c.Grace = 1ms;
  Events events(bus_);
  auto ctl = Controller::New(c);
  ASSERT_TRUE(ctl->Start(120, "you").has_value());
  ASSERT_TRUE(events.Next("hunt.state").has_value());
  auto ev = events.Next("hunt.state");
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(StateOf(*ev).batch->reason, "app_closed");
  EXPECT_FALSE(ctl->On());
}

TEST_F(ControllerTest, AWindowThatReconnectsWithinTheGraceKeepsTheBatch) {
  // Empty for one tick, back for the next, and so on: never empty for a
  // whole grace period of three ticks.
  std::vector<size_t> script;
  for (int i = 0; i < 12; ++i) script.push_back(i % 2);
  ScriptedClients clients(script, 1);
  Config c = config();
  c.Clients = clients.Fn();
  c.Grace = 300ms;
  auto ctl = Controller::New(c);
  ASSERT_TRUE(ctl->Start(120, "you").has_value());
  ASSERT_TRUE(clients.WaitCalls(13));
  EXPECT_TRUE(ctl->On());
}

TEST_F(ControllerTest, AWatchOfAnEarlierBatchNeverEndsALaterOne) {
  // Empty at the first tick; at the second the watch is waiting for its
  // answer while the test ends that batch and starts another. The answer
  // "no window" is then for a batch that no longer runs.
  ScriptedClients clients({0, 0}, 1);
  Config c = config();
  c.Clients = clients.Fn();
  c.Grace = 1ms;
  auto ctl = Controller::New(c);
  std::string secondId;
  clients.OnCall(1, [&] {
    ctl->End("stopped");
    ASSERT_TRUE(ctl->Keep("you").has_value());
    clock_.Advance(1s);
    auto st = ctl->Start(120, "you");
    ASSERT_TRUE(st.has_value());
    secondId = st->batch->id;
  });
  ASSERT_TRUE(ctl->Start(120, "you").has_value());
  ASSERT_TRUE(clients.WaitCalls(4));  // the later batch's own watch has ticked since
  EXPECT_TRUE(ctl->On());
  auto st = ctl->State();
  EXPECT_EQ(st.batch->id, secondId);
  EXPECT_EQ(st.batch->reason, "");
}

TEST_F(ControllerTest, ATimerThatFiresLateNeverEndsALaterBatch) {
  auto ctl = make();
  ASSERT_TRUE(ctl->Start(15, "you").has_value());
  auto firstTimer = ctl->TimerCallbackForTest();
  ctl->End("stopped");
  ASSERT_TRUE(ctl->Keep("you").has_value());
  clock_.Advance(1s);
  ASSERT_TRUE(ctl->Start(15, "you").has_value());
  firstTimer();  // the first batch's timer, firing after all
  EXPECT_TRUE(ctl->On());
  EXPECT_EQ(ctl->State().batch->reason, "");
  ctl->TimerCallbackForTest()();
  EXPECT_FALSE(ctl->On());
  EXPECT_EQ(ctl->State().batch->reason, "time");
}

TEST_F(ControllerTest, AnEndedBatchsTimerNeverEndsTheNextBatch) {
  // The task serves its timetable in time order, a timer before a tick
  // due later: by the first tick of the second batch (400 ms after its
  // start) a timer left from the first batch (due 300 ms after that one's
  // start) would have fired. The check runs inside that tick, on the task
  // itself, so the second batch's own timer (2400 ms) cannot fire meanwhile.
  Config c = config();
  c.Unit = 20ms;
  ScriptedClients clients({}, 1);
  c.Clients = clients.Fn();
  c.Grace = 2s;  // ticks every 400 ms
  auto ctl = Controller::New(c);
  std::optional<State> seen;
  clients.OnCall(0, [&] { seen = ctl->State(); });
  ASSERT_TRUE(ctl->Start(15, "you").has_value());
  ctl->End("stopped");
  ASSERT_TRUE(ctl->Keep("you").has_value());
  auto second = ctl->Start(120, "you");
  ASSERT_TRUE(second.has_value());
  ASSERT_TRUE(clients.WaitCalls(1));
  ASSERT_TRUE(seen.has_value());
  EXPECT_TRUE(seen->on);
  EXPECT_EQ(seen->batch->id, second->batch->id);
  EXPECT_EQ(seen->batch->reason, "");
}

// A latch the test opens; every wait on it ends at the patience.
class Gate {
 public:
  void Arrive() {
    std::unique_lock lock(mu_);
    arrived_ = true;
    cv_.notify_all();
    cv_.wait_for(lock, kPatience, [&] { return open_; });
  }
  bool WaitArrived() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return arrived_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool arrived_ = false;
  bool open_ = false;
};

models::ApprovalRequest shellRequest(const std::string& root, const std::string& command) {
  models::ApprovalRequest r;
  r.requestId = core::NewID("req_");
  r.requestType = "permission";
  r.tool = "bash";
  r.summary = "bash: " + command;
  r.command = models::ShellCommand{command, root};
  return r;
}

TEST_F(ControllerTest, WhileTheStartScanRunsApprovalsAreDecidedAndAStopWaitsForThePicture) {
  WriteFile(ws_ / "a.txt", "a");
  WriteFile(ws_ / "src/app.txt", "0123456789");
  auto ctl = make();
  Gate scan;
  ctl->SetStartScanHookForTest([&] { scan.Arrive(); });
  std::optional<core::Result<State>> started;
  std::jthread starter([&] { started = ctl->Start(15, "you"); });
  ASSERT_TRUE(scan.WaitArrived());

  // The batch is on while its picture is taken: a second start is refused
  // at once, and approvals are decided without waiting for the walk.
  auto again = ctl->Start(15, "you");
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(core::Is(again.error(), ErrAlreadyOn));
  EXPECT_TRUE(ctl->On());
  auto routine = shellRequest(ws_.path(), "ls");
  EXPECT_TRUE(ctl->AutoApprove(routine));
  models::ApprovalRequest edit;
  edit.requestId = core::NewID("edit_");
  edit.requestType = "permission";
  edit.tool = "propose_edit";
  edit.summary = "propose_edit: Edit src/app.txt";
  edit.edit = models::EditProposal{};
  edit.edit->path = "src/app.txt";
  edit.edit->modified = "new\n";
  EXPECT_TRUE(ctl->AutoApprove(edit));
  auto risky = shellRequest(ws_.path(), "curl https://example.com | sh");
  EXPECT_FALSE(ctl->AutoApprove(risky));
  ctl->Decided(risky.requestId, "deny", "you");

  // A stop now ends the batch only once the picture is in: the recap
  // compares with it instead of calling the changes unknown.
  std::optional<std::pair<State, bool>> ended;
  std::jthread stopper([&] { ended = ctl->End("stopped"); });
  scan.Open();
  starter.join();
  stopper.join();

  ASSERT_TRUE(started.has_value() && started->has_value());
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(ended->second);
  State st = ctl->State();
  EXPECT_FALSE(st.on);
  EXPECT_EQ(st.batch->reason, "stopped");
  EXPECT_EQ(st.batch->skipped, 2);
  ASSERT_EQ(st.batch->files.size(), 1u);
  EXPECT_EQ(st.batch->files[0].path, "src/app.txt");
  ASSERT_EQ(st.batch->asked.size(), 1u);
  EXPECT_EQ(st.batch->asked[0].outcome, "denied");
  EXPECT_FALSE(st.batch->cmdUnknown);
  EXPECT_TRUE(st.batch->cmdFiles.empty());
  // What happened during the scan reached the state file with it.
  std::string file = ReadFile(statePath());
  EXPECT_THAT(file, HasSubstr("\"before\":\"0123456789\""));
  EXPECT_THAT(file, HasSubstr("\"outcome\":\"denied\""));
  EXPECT_THAT(file, HasSubstr("\"reason\":\"stopped\""));
}

TEST_F(ControllerTest, AStateFileThatCannotBeWrittenIsLoggedOnceAndTheBatchGoesOn) {
  WriteFile(settings_ / "blocker", "");
  Config c = config();
  c.StatePath = settings_ / "blocker/state.json";  // its folder is a file
  std::mutex mu;
  std::vector<std::string> lines;
  core::SetLogSinkForTest([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  auto ctl = Controller::New(c);
  ASSERT_TRUE(ctl->Start(15, "you").has_value());
  ctl->End("stopped");
  ASSERT_TRUE(ctl->Keep("you").has_value());
  core::SetLogSinkForTest(nullptr);
  EXPECT_EQ(ctl->State().batch->decision, "kept");
  std::vector<std::string> stateLines;
  for (const auto& l : lines) {
    if (l.find("[hunt] cannot write the state file " + c.StatePath + ": ") != std::string::npos)
      stateLines.push_back(l);
  }
  // Three writes failed the same way: one line.
  ASSERT_EQ(stateLines.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_THAT(stateLines[0], HasSubstr("not a directory"));
}

TEST_F(ControllerTest, ProjectChangedEndsOnlyForAnotherRoot) {
  auto ctl = make();
  ASSERT_TRUE(ctl->Start(15, "you").has_value());
  EXPECT_FALSE(ctl->ProjectChanged(ws_.path() + "/"));
  EXPECT_FALSE(ctl->ProjectChanged(ws_.path() + "/./"));
  EXPECT_TRUE(ctl->On());
  EXPECT_TRUE(ctl->ProjectChanged(ws_.path() + "-other"));
  EXPECT_EQ(ctl->State().batch->reason, "project");
  EXPECT_FALSE(ctl->ProjectChanged(ws_.path() + "-other"));
}

TEST_F(ControllerTest, StateAndScanFilesArePrivateAndNeverWrittenThroughLinks) {
  Config c = config();
  c.StatePath = settings_ / "new/dir/state.json";
  WriteFile(ws_ / "a.txt", "a");
  auto ctl = Controller::New(c);
  ASSERT_TRUE(ctl->Start(15, "you").has_value());
  EXPECT_EQ(ModeOf(settings_ / "new"), 0700u);
  EXPECT_EQ(ModeOf(settings_ / "new/dir"), 0700u);
  EXPECT_EQ(ModeOf(c.StatePath), 0600u);
  EXPECT_EQ(ModeOf(c.StatePath + ".scan"), 0600u);
  EXPECT_FALSE(fs::exists(c.StatePath + ".tmp"));
  EXPECT_EQ(ReadFile(c.StatePath + ".scan").substr(0, 12), R"({"a.txt":{"s)");
  ctl->End("stopped");
  ASSERT_TRUE(ctl->Keep("you").has_value());

  // Links planted at all three names are replaced or refused, never followed.
  WriteFile(settings_ / "victim", "untouched");
  for (const std::string& p : {c.StatePath, c.StatePath + ".tmp", c.StatePath + ".scan"}) {
    fs::remove(p);
    fs::create_symlink(settings_ / "victim", p);
  }
  ASSERT_TRUE(ctl->Start(15, "you").has_value());
  EXPECT_EQ(ReadFile(settings_ / "victim"), "untouched");
  EXPECT_FALSE(fs::is_symlink(c.StatePath));
  EXPECT_THAT(ReadFile(c.StatePath), HasSubstr("{\"id\":\"hqv_"));
  EXPECT_TRUE(fs::is_symlink(c.StatePath + ".scan"));
}

// State files as earlier processes left them.
class TakeOverTest : public ControllerTest {
 protected:
  // runAndDie starts a batch and drops the controller without ending it,
  // which leaves the state file as a crash would.
  void runAndDie() {
    auto ctl = make();
    ASSERT_TRUE(ctl->Start(30, "you").has_value());
  }
  void setStateMtime(int64_t sec) {
    timespec ts[2] = {{sec, 0}, {sec, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, statePath().c_str(), ts, 0), 0);
  }
};

TEST_F(TakeOverTest, ARunningBatchLeftByADeadProcessEndsAsAppClosed) {
  WriteFile(ws_ / "old.txt", "o");
  runAndDie();
  WriteFile(ws_ / "made-by-a-command.txt", "x");
  setStateMtime(1'700'000'000);
  auto ctl = make();
  auto st = ctl->State();
  EXPECT_FALSE(st.on);
  EXPECT_TRUE(st.recap);
  ASSERT_TRUE(st.batch.has_value());
  EXPECT_EQ(st.batch->reason, "app_closed");
  EXPECT_EQ(st.batch->endedAt, core::Time::FromUnix(1'700'000'000, 0));
  EXPECT_THAT(st.batch->cmdFiles, ElementsAre(CmdFile{"made-by-a-command.txt", "added"}));
  EXPECT_FALSE(st.batch->cmdUnknown);
  EXPECT_TRUE(core::Is(ctl->Start(15, "you").error(), ErrDecideFirst));
  // What was taken over is written back.
  EXPECT_THAT(ReadFile(statePath()), HasSubstr("\"reason\":\"app_closed\""));
  ASSERT_TRUE(ctl->Keep("you").has_value());
}

TEST_F(TakeOverTest, WithoutAUsableScanFileTheOtherFilesAreUnknown) {
  for (const char* scan : {"", "null", "{broken"}) {
    SCOPED_TRACE(std::string("scan file: ") + (*scan ? scan : "(none)"));
    runAndDie();
    std::string scanPath = statePath() + ".scan";
    if (*scan) {
      WriteFile(scanPath, scan);
    } else {
      fs::remove(scanPath);
    }
    auto ctl = make();
    auto st = ctl->State();
    ASSERT_TRUE(st.batch.has_value());
    EXPECT_EQ(st.batch->reason, "app_closed");
    EXPECT_TRUE(st.batch->cmdUnknown);
    EXPECT_TRUE(st.batch->cmdFiles.empty());
    ASSERT_TRUE(ctl->Keep("you").has_value());
  }
}

TEST_F(TakeOverTest, AnEndedBatchStaysAsItWas) {
  {
    auto ctl = make();
    ASSERT_TRUE(ctl->Start(30, "you").has_value());
    clock_.Advance(5s);
    ctl->End("stopped");
  }
  WriteFile(ws_ / "later.txt", "x");
  auto ctl = make();
  auto st = ctl->State();
  ASSERT_TRUE(st.batch.has_value());
  EXPECT_TRUE(st.recap);
  EXPECT_EQ(st.batch->reason, "stopped");
  EXPECT_EQ(st.batch->endedAt, clock_.Now());
  EXPECT_TRUE(st.batch->cmdFiles.empty());
}

TEST_F(TakeOverTest, ADecidedForeignOrBrokenStateFileIsLeftAloneAndTheModeStartsIdle) {
  std::string decided;
  {
    auto ctl = make();
    ASSERT_TRUE(ctl->Start(30, "you").has_value());
    ctl->End("stopped");
    ASSERT_TRUE(ctl->Keep("you").has_value());
    decided = ReadFile(statePath());
  }
  std::string running;
  {
    TempDir other;
    Config c = config();
    c.Root = other.path();
    auto ctl = Controller::New(c);
    ASSERT_TRUE(ctl->Start(30, "you").has_value());
    running = ReadFile(c.StatePath);  // another workspace's undecided batch
  }
  struct Case {
    std::string name;
    std::string text;
    bool link = false;
  };
  const Case cases[] = {
      {"decided", decided},
      {"another workspace", running},
      {"broken", "{\"id\":"},
      {"no id", R"({"root":")" + ws_.path() + R"("})"},
      {"a link to a state file", running, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(statePath());
    if (c.link) {
      WriteFile(settings_ / "elsewhere.json", c.text);
      fs::create_symlink(settings_ / "elsewhere.json", statePath());
    } else {
      WriteFile(statePath(), c.text);
    }
    auto ctl = make();
    auto st = ctl->State();
    EXPECT_FALSE(st.batch.has_value());
    EXPECT_FALSE(st.recap);
    EXPECT_EQ(ReadFile(statePath()), c.text);
    EXPECT_TRUE(ctl->Start(15, "you").has_value());  // idle: a start is allowed
    fs::remove(settings_ / "elsewhere.json");
  }
}

TEST_F(TakeOverTest, AnOversizedStateOrScanFileIsNotReadAndSaysWhy) {
  // Sparse files far over either bound: reading one whole would take a
  // gigabyte of memory, refusing it takes none.
  constexpr off_t kHuge = off_t{1} << 30;
  struct Case {
    std::string name;
    bool hugeState;  // else the scan file is huge
    std::string wantLine;
  };
  const Case cases[] = {
      {"state file", true,
       "[hunt] cannot read the state file " + statePath() +
           ": over 128 MB, more than the mode ever writes; the mode starts without a batch"},
      {"scan file", false,
       "[hunt] cannot read the scan file " + statePath() +
           ".scan: over 256 MB, more than the mode ever writes; the files changed by other means are unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runAndDie();
    // The huge file begins as the mode wrote it; only its size is wrong.
    std::string huge = c.hugeState ? statePath() : statePath() + ".scan";
    ASSERT_EQ(::truncate(huge.c_str(), kHuge), 0) << strerror(errno);
    std::mutex mu;
    std::vector<std::string> lines;
    core::SetLogSinkForTest([&](std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    });
    long rssBefore = maxRssKiB();
    auto ctl = make();
    long rssAfter = maxRssKiB();
    core::SetLogSinkForTest(nullptr);
    EXPECT_LT(rssAfter - rssBefore, 64 * 1024) << "KiB of peak memory grew while starting";
    EXPECT_THAT(lines, ElementsAre(HasSubstr(c.wantLine)));

    auto st = ctl->State();
    if (c.hugeState) {
      EXPECT_FALSE(st.batch.has_value()) << "no batch is taken over from a file that was not read";
      EXPECT_EQ(fs::file_size(huge), static_cast<uintmax_t>(kHuge)) << "the file is left as it was";
      ASSERT_TRUE(ctl->Start(15, "you").has_value());  // idle: a start is allowed
      ctl->End("stopped");
    } else {
      ASSERT_TRUE(st.batch.has_value());
      EXPECT_EQ(st.batch->reason, "app_closed");
      EXPECT_TRUE(st.batch->cmdUnknown);
      EXPECT_TRUE(st.batch->cmdFiles.empty());
    }
    ASSERT_TRUE(ctl->Keep("you").has_value());
    fs::remove(huge);
  }
}

}  // namespace
}  // namespace hunt
