#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/approvals/broker.h"
#include "pkg/core/crypto.h"
#include "pkg/core/ids.h"
#include "pkg/core/testing/wait_for.h"
#include "pkg/hunt/controller.h"
#include "pkg/hunt/internal/policy_text.h"
#include "pkg/hunt/testing/hunt_testing.h"
#include "pkg/workspace/file.h"
#include "pkg/workspace/path_lock.h"

namespace hunt {
namespace {

using namespace hunt::testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr auto kUnit = std::chrono::nanoseconds(10s);

// A real broker with the controller installed as its auto policy, over a
// temporary workspace with src/app.txt (10 bytes).
class PolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(ws_ / "src/app.txt", "0123456789");
    ctl_ = make();
    broker_.SetAutoPolicy(ctl_.get());
  }
  void TearDown() override { broker_.SetAutoPolicy(nullptr); }

  std::unique_ptr<Controller> make(int64_t undoCap = 0) {
    Config c;
    c.UndoCap = undoCap;
    c.Root = ws_.path();
    c.Project = "proj";
    c.StatePath = settings_ / "state.json";
    c.Bus = &bus_;
    c.Audit = audit_.Sink();
    c.Now = clock_.Fn();
    c.Unit = kUnit;
    return Controller::New(c);
  }

  static models::ApprovalRequest edit(const std::string& path, const std::string& modified) {
    models::ApprovalRequest r;
    r.requestId = core::NewID("edit_");
    r.requestType = "permission";
    r.tool = "propose_edit";
    r.summary = "propose_edit: Edit " + path;
    models::EditProposal e;
    e.path = path;
    e.modified = modified;
    r.edit = e;
    return r;
  }
  models::ApprovalRequest shell(const std::string& command, std::string summary = "") {
    models::ApprovalRequest r;
    r.requestId = core::NewID("tool_appr_bash_");
    r.requestType = "permission";
    r.tool = "bash";
    r.summary = summary.empty() ? "bash: " + command : summary;
    r.command = models::ShellCommand{command, ws_.path()};
    return r;
  }
  // reg registers req and tells whether the mode let it pass.
  bool reg(models::ApprovalRequest& req) {
    auto ch = broker_.Register(&req);
    EXPECT_TRUE(ch.has_value());
    return req.autoApprover == "Honey Torvex";
  }
  void allow(const std::string& id) {
    models::ApprovalResolution res{id, "allow", "operator", ""};
    ASSERT_TRUE(broker_.Resolve(&res).has_value());
  }
  void deny(const std::string& id) {
    models::ApprovalResolution res{id, "deny", "operator", ""};
    ASSERT_TRUE(broker_.Resolve(&res).has_value());
  }
  Batch batch() { return *ctl_->State().batch; }
  void start() { ASSERT_TRUE(ctl_->Start(120, "you").has_value()); }

  TempDir ws_;
  TempDir settings_;
  sse::Bus bus_;
  AuditLog audit_;
  FakeClock clock_;
  approvals::Broker broker_;
  std::unique_ptr<Controller> ctl_;
};

TEST_F(PolicyTest, NothingPassesWithoutARunningBatch) {
  auto req = edit("src/app.txt", "new\n");
  EXPECT_FALSE(reg(req));
  EXPECT_FALSE(req.hunt.has_value());
  EXPECT_EQ(broker_.ListPending().size(), 1u);

  start();
  clock_.Advance(120 * kUnit);  // past the end, before the timer has run
  auto late = edit("src/app.txt", "new\n");
  EXPECT_FALSE(reg(late));
  EXPECT_FALSE(late.hunt.has_value());
  EXPECT_TRUE(batch().asked.empty());
  EXPECT_EQ(batch().skipped, 0);
}

TEST_F(PolicyTest, ARoutineEditPassesAndIsRecordedWithItsSnapshot) {
  Events events(bus_);
  start();
  auto req = edit("src/app.txt", "new content\n");
  EXPECT_TRUE(reg(req));
  EXPECT_EQ(req.autoApprover, "Honey Torvex");
  EXPECT_THAT(broker_.ListPending(), IsEmpty());
  EXPECT_EQ(broker_.AutoCount(), 1u);

  Batch b = batch();
  EXPECT_EQ(b.skipped, 1);
  ASSERT_EQ(b.files.size(), 1u);
  EXPECT_EQ(b.files[0].path, "src/app.txt");
  EXPECT_TRUE(b.files[0].existed);
  EXPECT_EQ(b.files[0].before, "");     // the view never carries the snapshot
  EXPECT_EQ(b.files[0].afterHash, "");  // nor the hash
  ASSERT_EQ(b.activity.size(), 1u);
  EXPECT_EQ(b.activity[0].kind, "skipped");
  EXPECT_EQ(b.activity[0].what, "Edit src/app.txt");
  EXPECT_EQ(b.activity[0].state, "Skipped");
  EXPECT_THAT(b.requests, ElementsAre(req.requestId));
  EXPECT_EQ(b.dirtyGen, 1);
  EXPECT_TRUE(b.codeDirty);
  EXPECT_THAT(b.dirty, ElementsAre(::testing::Field(&DirtyFile::path, "src/app.txt")));

  // The state file keeps what the view leaves out.
  std::string file = ReadFile(settings_ / "state.json");
  EXPECT_THAT(file, HasSubstr("\"before\":\"0123456789\""));
  EXPECT_THAT(file, HasSubstr("\"afterHash\":\"" + core::SHA256Hex("new content\n") + "\""));
  std::string view = core::json::Marshal(ctl_->State());
  EXPECT_THAT(view, Not(HasSubstr("before")));
  EXPECT_THAT(view, Not(HasSubstr("afterHash")));

  auto entry = audit_.WaitFor("approval.auto");
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->actor, "Honey Torvex");
  EXPECT_EQ(entry->details, "Skipped routine approval: Edit src/app.txt");
  ASSERT_TRUE(events.Next("hunt.state").has_value());
  auto ev = events.Next("hunt.activity");
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(StateOf(*ev).batch->skipped, 1);
  EXPECT_THAT(ev->message, Not(HasSubstr("0123456789")));
}

TEST_F(PolicyTest, ProjectCodeAsksAfterWritesUntilAPersonApprovesARun) {
  start();
  auto first = shell("npm run build");
  EXPECT_TRUE(reg(first));  // nothing written yet

  auto e = edit("src/app.txt", "v2\n");
  ASSERT_TRUE(reg(e));
  auto run = shell("npm run build");
  EXPECT_FALSE(reg(run));
  ASSERT_TRUE(run.hunt.has_value());
  EXPECT_EQ(run.hunt->category, "run_code");
  EXPECT_EQ(run.hunt->label, "Running code it wrote");
  EXPECT_THAT(run.hunt->files, ElementsAre("src/app.txt"));
  ASSERT_EQ(broker_.ListPending().size(), 1u);
  EXPECT_EQ(broker_.ListPending()[0].hunt->category, "run_code");
  Batch b = batch();
  ASSERT_EQ(b.asked.size(), 1u);
  EXPECT_EQ(b.asked[0].gen, 1);
  EXPECT_EQ(b.asked[0].outcome, "waiting");
  EXPECT_EQ(b.activity.back().what, "Asked you · npm run build");
  EXPECT_EQ(b.activity.back().state, "Waiting");

  allow(run.requestId);
  b = batch();
  EXPECT_FALSE(b.codeDirty);
  EXPECT_THAT(b.dirty, IsEmpty());
  EXPECT_EQ(b.approvedGen, 1);
  EXPECT_EQ(b.runOpenAt, clock_.Now());
  EXPECT_EQ(b.asked[0].outcome, "approved");
  EXPECT_EQ(b.activity.back().state, "Approved");

  auto next = shell("npm run build");
  EXPECT_TRUE(reg(next));

  // An edit that passes while the approved run may still be going is
  // noted, and the next run of project code asks again.
  auto during = edit("src/other.txt", "x\n");
  ASSERT_TRUE(reg(during));
  b = batch();
  EXPECT_THAT(b.editedDuringRun, ElementsAre("src/other.txt"));
  EXPECT_EQ(b.activity.back().kind, "note");
  EXPECT_EQ(b.activity.back().what, "Edited while an approved run was running · src/other.txt");
  EXPECT_EQ(b.activity.back().state, "Next run asks");
  auto again = shell("npm run build");
  EXPECT_FALSE(reg(again));
  EXPECT_EQ(again.hunt->category, "run_code");
  EXPECT_THAT(again.hunt->files, ElementsAre("src/other.txt"));
}

TEST_F(PolicyTest, TheApprovedRunWindowClosesAtTheFirstManualRunOrAfterFifteenMinutes) {
  start();
  for (const char* closer : {"run", "time"}) {
    SCOPED_TRACE(closer);
    auto e = edit("src/app.txt", std::string("v-") + closer + "\n");
    ASSERT_TRUE(reg(e));
    auto run = shell("npm run build");
    ASSERT_FALSE(reg(run));
    allow(run.requestId);
    ASSERT_TRUE(batch().runOpenAt.has_value());
    if (std::string(closer) == "run") {
      broker_.NoteDone("read_file");  // not a run: the window stays
      ASSERT_TRUE(batch().runOpenAt.has_value());
      broker_.NoteDone("bash");
      EXPECT_FALSE(batch().runOpenAt.has_value());
    } else {
      clock_.Advance(15 * kUnit + 1ns);
    }
    size_t before = batch().editedDuringRun.size();
    auto after = edit("src/late.txt", std::string("l-") + closer + "\n");
    ASSERT_TRUE(reg(after));
    EXPECT_EQ(batch().editedDuringRun.size(), before);
    EXPECT_NE(batch().activity.back().kind, "note");
  }
}

TEST_F(PolicyTest, TheCodeRuleReadsTheSummaryAndTheCommandText) {
  start();
  auto e = edit("src/app.txt", "v2\n");
  ASSERT_TRUE(reg(e));
  struct Case {
    std::string summary;
    std::string command;
    bool passes;
    std::string category;
  };
  const Case cases[] = {
      {"bash: ls src", "ls src", true, ""},
      {"bash: npm run build", "npm run build", false, "run_code"},
      {"bash: list the sources", "npm run build", false, "run_code"},
      {"", "npm run build", false, "run_code"},
      {"bash: npm run build", "ls src", false, "run_code"},
      {"bash: ./run.sh", "./run.sh", false, "run_code"},  // not routine, and it runs code
      {"bash: git push", "git push", false, "push"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.summary + " | " + c.command);
    auto req = shell(c.command, c.summary.empty() ? "" : c.summary);
    if (c.summary.empty()) req.summary = "";
    EXPECT_EQ(reg(req), c.passes);
    if (!c.passes) {
      ASSERT_TRUE(req.hunt.has_value());
      EXPECT_EQ(req.hunt->category, c.category);
    }
  }
  // Before any write the script asks as a step that is not routine.
  ctl_->End("stopped");
  ASSERT_TRUE(ctl_->Keep("you").has_value());
  start();
  auto script = shell("./run.sh");
  EXPECT_FALSE(reg(script));
  EXPECT_EQ(script.hunt->category, "other");
  EXPECT_EQ(script.hunt->label, "Not a routine step");
}

TEST_F(PolicyTest, EditsBeyondTheUndoCapAsk) {
  broker_.SetAutoPolicy(nullptr);
  ctl_ = make(100);
  broker_.SetAutoPolicy(ctl_.get());
  WriteFile(ws_ / "a.txt", std::string(60, 'a'));
  WriteFile(ws_ / "b.txt", std::string(60, 'b'));
  WriteFile(ws_ / "c.txt", std::string(30, 'c'));
  WriteFile(ws_ / "d.txt", std::string(60, 'd'));
  start();

  auto a = edit("a.txt", "A\n");
  EXPECT_TRUE(reg(a));
  auto b = edit("b.txt", "B\n");
  EXPECT_FALSE(reg(b));
  EXPECT_EQ(b.hunt->category, "undo_full");
  EXPECT_EQ(b.hunt->label, "Too big to undo");
  auto a2 = edit("a.txt", "A again\n");
  EXPECT_TRUE(reg(a2));  // a snapshot taken once costs nothing more
  auto c = edit("c.txt", "C\n");
  EXPECT_TRUE(reg(c));  // each request is measured by itself
  auto d = edit("d.txt", "D\n");
  EXPECT_FALSE(reg(d));

  Batch batch = this->batch();
  EXPECT_TRUE(batch.undoFull);
  int notes = 0;
  for (const auto& act : batch.activity) {
    if (act.kind == "note") {
      ++notes;
      EXPECT_EQ(act.what, "Undo is full (100 bytes). Further writes will ask.");
      EXPECT_EQ(act.state, "Undo full");
    }
  }
  EXPECT_EQ(notes, 1);
  ASSERT_EQ(batch.files.size(), 2u);
  EXPECT_EQ(batch.files[0].path, "a.txt");
  EXPECT_EQ(batch.files[1].path, "c.txt");
}

TEST_F(PolicyTest, AnAskShowsFiveFilesAndCountsTheRest) {
  start();
  models::ApprovalRequest req;
  req.requestId = "cset_1";
  req.requestType = "permission";
  req.tool = "propose_change_set";
  req.summary = "propose_change_set: seven files";
  models::ChangeSet cs;
  for (const char* p : {"Makefile", "src/1.txt", "src/2.txt", "src/3.txt", "src/4.txt", "src/5.txt", "src/6.txt"}) {
    models::EditProposal e;
    e.path = p;
    e.modified = "x\n";
    cs.files.push_back(e);
  }
  req.changeSet = cs;
  EXPECT_FALSE(reg(req));
  EXPECT_EQ(req.hunt->category, "build");
  EXPECT_EQ(req.hunt->label, "Build and test files");
  EXPECT_THAT(req.hunt->files, ElementsAre("Makefile", "src/1.txt", "src/2.txt", "src/3.txt", "src/4.txt"));
  EXPECT_EQ(req.hunt->more, 2);
  EXPECT_EQ(batch().asked[0].files.size(), 7u);
  EXPECT_EQ(
      core::json::Marshal(*req.hunt),
      R"({"category":"build","label":"Build and test files","files":["Makefile","src/1.txt","src/2.txt","src/3.txt","src/4.txt"],"more":2})");

  // Approved by a person, the edit counts as the agent's write.
  allow(req.requestId);
  EXPECT_EQ(batch().dirtyGen, 1);
  EXPECT_EQ(batch().dirty.size(), 7u);
  EXPECT_TRUE(batch().codeDirty);
  EXPECT_TRUE(batch().files.empty());  // and is not the mode's to undo
}

TEST_F(PolicyTest, EachActivityLineTakesTheOutcomeOfItsOwnRequest) {
  start();
  auto one = shell("./run.sh");
  auto two = shell("./run.sh");
  auto three = shell("./run.sh");
  ASSERT_FALSE(reg(one));
  ASSERT_FALSE(reg(two));
  ASSERT_FALSE(reg(three));
  deny(one.requestId);
  auto states = [&] {
    std::vector<std::string> out;
    for (const auto& a : batch().activity) out.push_back(a.state);
    return out;
  };
  EXPECT_THAT(states(), ElementsAre("Denied", "Waiting", "Waiting"));

  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  auto ch = broker_.Wait(ctx, two.requestId, 1ms);
  EXPECT_TRUE(core::Is(ch.error(), approvals::ErrRequestTimedOut));
  cancel();
  EXPECT_TRUE(broker_.Wait(ctx, three.requestId, 0ns).error().Text() == "context canceled");
  EXPECT_THAT(states(), ElementsAre("Denied", "Expired", "Expired"));
  Batch b = batch();
  EXPECT_EQ(b.asked[0].outcome, "denied");
  EXPECT_EQ(b.asked[1].outcome, "expired");
  EXPECT_EQ(b.asked[2].outcome, "expired");

  // Outcomes still reach a batch that has ended.
  auto four = shell("./run.sh");
  ASSERT_FALSE(reg(four));
  ctl_->End("stopped");
  allow(four.requestId);
  EXPECT_EQ(batch().asked[3].outcome, "approved");
  EXPECT_THAT(states(), ElementsAre("Denied", "Expired", "Expired", "Approved"));
}

TEST_F(PolicyTest, RunsAreReadFromTheirReports) {
  struct Case {
    std::string tool;
    std::string summary;
    bool ok;
    std::string output;
    std::string what;
    int64_t exit;
    std::string detail;
    std::string line;
    std::string state;
    std::optional<Checks> checks;
  };
  const Case cases[] = {
      {"run_checks", "run_checks", true, "Ran checks · 4 of 4 passed\nall good", "Ran checks", 0,
       "Ran checks · 4 of 4 passed", "Ran checks · 4 of 4 passed", "Verified", Checks{4, 4, true}},
      {"run_checks", "run_checks", true, "  Checks failed: 1 of 4\n3 of 4 checks passed.\n", "Ran checks", 0,
       "Checks failed: 1 of 4", "Ran checks · 3 of 4 passed", "3 of 4 passed", Checks{3, 4, false}},
      {"run_checks", "run_checks", true, "Checks failed\n4 of 4 checks passed.", "Ran checks", 0, "Checks failed",
       "Ran checks · 4 of 4 passed", "4 of 4 passed", Checks{4, 4, false}},
      {"run_checks", "run_checks", false, "Checks failed\n3 of 4 checks passed.", "Ran checks", 1, "Checks failed",
       "Ran checks · 3 of 4 passed", "3 of 4 passed", Checks{3, 4, false}},
      {"run_checks", "run_checks", true, "nothing to count", "Ran checks", 0, "nothing to count",
       "Ran checks · 0 of 0 passed", "0 of 0 passed", Checks{0, 0, false}},
      {"bash", "bash: npm test", false, "FAIL\nexit status 2", "npm test", 2, "", "Ran npm test", "exit 2", {}},
      {"bash", "bash: npm test", false, "killed", "npm test", 1, "", "Ran npm test", "exit 1", {}},
      {"bash", "bash: ls", true, "a\nb", "ls", 0, "", "Ran ls", "Skipped", {}},
  };
  start();
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    broker_.NoteRan(c.tool, c.summary, c.ok, c.output);
    Batch b = batch();
    ASSERT_EQ(b.ran.size(), ++n);
    const RanRec& r = b.ran.back();
    EXPECT_EQ(r.tool, c.tool);
    EXPECT_EQ(r.what, c.what);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.exit, c.exit);
    EXPECT_EQ(r.detail, c.detail);
    EXPECT_EQ(r.at, clock_.Now());
    EXPECT_EQ(b.activity.back().what, c.line);
    EXPECT_EQ(b.activity.back().state, c.state);
    EXPECT_EQ(b.activity.back().kind, c.tool == "run_checks" ? "checks" : "ran");
    if (c.checks) {
      ASSERT_TRUE(b.checks.has_value());
      EXPECT_EQ(b.checks->passed, c.checks->passed);
      EXPECT_EQ(b.checks->total, c.checks->total);
      EXPECT_EQ(b.checks->ok, c.checks->ok);
    }
  }
  // A run that finishes after the end is still recorded; after the
  // decision it is not.
  ctl_->End("stopped");
  broker_.NoteRan("bash", "bash: ls", true, "");
  EXPECT_EQ(batch().ran.size(), n + 1);
  ASSERT_TRUE(ctl_->Keep("you").has_value());
  broker_.NoteRan("bash", "bash: ls", true, "");
  EXPECT_EQ(batch().ran.size(), n + 1);
}

// Checks and commands that a person approved while the batch ran are runs
// of the batch as well: the recap and the ended line count them.
TEST_F(PolicyTest, RunsAPersonApprovedInTheBatchAreCounted) {
  start();
  auto e = edit("src/app.txt", "v2\n");
  ASSERT_TRUE(reg(e));
  auto checks = shell("run_checks");
  checks.requestId = core::NewID("tool_appr_run_checks_");
  checks.tool = "run_checks";
  checks.summary = "run_checks: bash -c true";
  ASSERT_FALSE(reg(checks));
  ASSERT_EQ(checks.hunt->category, "run_code");
  allow(checks.requestId);
  broker_.NoteDone("run_checks", checks.summary, true, "Ran checks · 2 of 2 passed");
  broker_.NoteDone("read_file", "read_file: src/app.txt", true, "v2");  // not a command
  broker_.NoteDone("bash", "bash: npm test", false, "FAIL\nexit status 3");

  Batch b = batch();
  ASSERT_EQ(b.ran.size(), 2u);
  EXPECT_EQ(b.ran[0].tool, "run_checks");
  EXPECT_EQ(b.ran[0].what, "Ran checks");
  EXPECT_EQ(b.ran[0].detail, "Ran checks · 2 of 2 passed");
  ASSERT_TRUE(b.checks.has_value());
  EXPECT_EQ(b.checks->passed, 2);
  EXPECT_EQ(b.checks->total, 2);
  EXPECT_TRUE(b.checks->ok);
  EXPECT_EQ(b.ran[1].what, "npm test");
  EXPECT_EQ(b.ran[1].exit, 3);
  EXPECT_FALSE(b.runOpenAt.has_value()) << "the first run a person approved closes the window";
  ASSERT_GE(b.activity.size(), 2u);
  const Act& checked = b.activity[b.activity.size() - 2];
  EXPECT_EQ(checked.what, "Ran checks · 2 of 2 passed");
  EXPECT_EQ(checked.state, "Verified");
  EXPECT_EQ(b.activity.back().what, "Ran npm test");
  EXPECT_EQ(b.activity.back().state, "exit 3");
  broker_.NoteDone("bash", "bash: ls", true, "a");
  EXPECT_EQ(batch().activity.back().state, "Approved");

  ctl_->End("stopped");
  auto ended = audit_.WaitFor("hunt.ended");
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->details, "Honey Torvex Mode ended (stopped) · 1 skipped · 1 file · 3 commands");
  // After the end a person's run belongs to no batch.
  broker_.NoteDone("bash", "bash: ls", true, "a");
  EXPECT_EQ(batch().ran.size(), 3u);
  ASSERT_TRUE(ctl_->Keep("you").has_value());
  auto kept = audit_.WaitFor("hunt.kept");
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->details, "Kept the Honey Torvex batch · 1 file");
}

// The gate's request for a write of the agent's plain file tools: it asks
// under the mode, and its edit says what the write finds and writes.
models::ApprovalRequest fileWrite(const std::string& path, bool isNew, int64_t added, int64_t removed) {
  models::ApprovalRequest r;
  r.requestId = core::NewID("tool_appr_write_file_");
  r.requestType = "permission";
  r.tool = "write_file";
  r.summary = "write_file: " + path;
  models::EditProposal e;
  e.path = path;
  e.isNew = isNew;
  e.modified = "x\n";
  e.added = added;
  e.removed = removed;
  r.edit = e;
  return r;
}

TEST_F(PolicyTest, WritesAPersonApprovedAreRecordedApartUnderTheirToolAndNotAsCommands) {
  start();
  struct Case {
    std::string path;
    bool isNew;
    int64_t added, removed;
    bool approve;
    bool runOk;
  };
  const Case cases[] = {
      {"notes/a.md", true, 2, 0, true, true},       {"notes/b.md", true, 1, 0, true, true},
      {"src/app.txt", false, 3, 1, true, true},     {"notes/denied.md", true, 4, 0, false, false},
      {"notes/failed.md", true, 5, 0, true, false},  // approved, but its write failed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto req = fileWrite(c.path, c.isNew, c.added, c.removed);
    ASSERT_FALSE(reg(req));
    EXPECT_THAT(batch().approvedWrites, Not(::testing::Contains(::testing::Field(&ApprovedWrite::path, c.path))))
        << "nothing is recorded before a person approves";
    if (!c.approve) {
      deny(req.requestId);
      continue;
    }
    allow(req.requestId);
    if (c.runOk) WriteFile(ws_ / c.path, "written\n");
    broker_.NoteDone("write_file", req.summary, c.runOk, c.runOk ? "wrote" : "write_file: conflict");
  }

  Batch b = batch();
  EXPECT_THAT(b.files, IsEmpty()) << "the mode itself wrote nothing";
  EXPECT_EQ(b.skipped, 0);
  ASSERT_EQ(b.approvedWrites.size(), 3u);
  for (size_t i = 0; i < 3; i++) {
    SCOPED_TRACE(cases[i].path);
    EXPECT_EQ(b.approvedWrites[i].path, cases[i].path);
    EXPECT_EQ(b.approvedWrites[i].tool, "write_file");
    EXPECT_EQ(b.approvedWrites[i].isNew, cases[i].isNew);
    EXPECT_EQ(b.approvedWrites[i].added, cases[i].added);
    EXPECT_EQ(b.approvedWrites[i].removed, cases[i].removed);
    EXPECT_EQ(b.approvedWrites[i].at, clock_.Now());
    EXPECT_THAT(b.approvedWrites[i].requestId, ::testing::StartsWith("tool_appr_write_file_"));
  }

  // The end's comparison leaves them out of the files changed by commands;
  // a file a command made is still there.
  WriteFile(ws_ / "build/out.txt", "made\n");
  auto [ended, wasOn] = ctl_->End("stopped");
  ASSERT_TRUE(wasOn);
  EXPECT_THAT(ended.batch->cmdFiles, ElementsAre(CmdFile{"build/out.txt", "added"}));
  EXPECT_EQ(ended.batch->approvedWrites.size(), 3u);
  // The state file keeps them for a recap after a restart.
  EXPECT_THAT(ReadFile(settings_ / "state.json"), HasSubstr("\"approvedWrites\":[{"));
}

TEST_F(PolicyTest, AFilesLineCountsAreThoseOfTheAgentsWriteNotOfLaterChanges) {
  WriteFile(ws_ / "notes/todo.md", "one\n");
  start();
  auto e = edit("notes/todo.md", "one\ntwo\nthree\n");
  ASSERT_TRUE(reg(e));
  WriteFile(ws_ / "notes/todo.md", "one\ntwo\nthree\n");  // the agent's write lands
  Batch b = batch();
  ASSERT_EQ(b.files.size(), 1u);
  EXPECT_EQ(b.files[0].added, 2);
  EXPECT_EQ(b.files[0].removed, 0);
  EXPECT_FALSE(b.files[0].changedSince);

  // The operator types a line after it: the file changed since, and the
  // run's counts stay what the run wrote.
  WriteFile(ws_ / "notes/todo.md", "one\ntwo\nthree\nmine\n");
  b = batch();
  EXPECT_TRUE(b.files[0].changedSince);
  EXPECT_EQ(b.files[0].added, 2);
  EXPECT_EQ(b.files[0].removed, 0);

  // A second skipped edit of the file counts from the first one's before.
  auto again = edit("notes/todo.md", "two\n");
  ASSERT_TRUE(reg(again));
  b = batch();
  EXPECT_EQ(b.files[0].added, 1);
  EXPECT_EQ(b.files[0].removed, 1);
  auto [ended, wasOn] = ctl_->End("stopped");
  ASSERT_TRUE(wasOn);
  EXPECT_EQ(ended.batch->files[0].added, 1);
  EXPECT_EQ(ended.batch->files[0].removed, 1);
}

TEST_F(PolicyTest, UndoRestoresTheAgentsFilesAndLeavesTheRestAlone) {
  WriteFile(ws_ / "src/touched.txt", "before\n");
  WriteFile(ws_ / "src/mine.txt", "operator's\n");
  ::chmod((ws_ / "src/app.txt").c_str(), 0640);
  start();
  auto e1 = edit("src/app.txt", "agent\n");
  auto e2 = edit("src/new.txt", "created\n");
  auto e3 = edit("src/touched.txt", "agent\n");
  auto e4 = edit("src/gone.txt", "made then removed\n");
  for (auto* r : {&e1, &e2, &e3, &e4}) ASSERT_TRUE(reg(*r));
  // The tools write what was approved; then others change things.
  WriteFile(ws_ / "src/app.txt", "agent\n");
  WriteFile(ws_ / "src/new.txt", "created\n");
  WriteFile(ws_ / "src/touched.txt", "the operator's own change\n");
  WriteFile(ws_ / "src/mine.txt", "changed by a command\n");

  EXPECT_TRUE(core::Is(*ctl_->Undo("you", {}).error, ErrStillOn));
  ctl_->End("stopped");
  Batch ended = batch();
  EXPECT_EQ(ended.files[0].added, 1);
  EXPECT_EQ(ended.files[0].removed, 1);
  EXPECT_FALSE(ended.files[0].changedSince);
  EXPECT_TRUE(ended.files[2].changedSince);
  EXPECT_FALSE(ended.files[3].changedSince);  // created and deleted again

  UndoResult res = ctl_->Undo("you", {});
  ASSERT_FALSE(res.error.has_value()) << res.error->Text();
  EXPECT_THAT(res.restored, ElementsAre("src/app.txt", "src/new.txt", "src/gone.txt"));
  EXPECT_EQ(ReadFile(ws_ / "src/app.txt"), "0123456789");
  EXPECT_EQ(ModeOf(ws_ / "src/app.txt"), 0640u);
  EXPECT_FALSE(fs::exists(ws_ / "src/new.txt"));
  EXPECT_EQ(ReadFile(ws_ / "src/touched.txt"), "the operator's own change\n");
  EXPECT_EQ(ReadFile(ws_ / "src/mine.txt"), "changed by a command\n");
  EXPECT_EQ(res.state.batch->decision, "undone");
  EXPECT_THAT(res.state.batch->undoRestored, ElementsAre("src/app.txt", "src/new.txt", "src/gone.txt"));
  EXPECT_THAT(res.state.batch->undoSkipped, ElementsAre("src/touched.txt"));
  auto entry = audit_.WaitFor("hunt.undone");
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->actor, "you");
  EXPECT_EQ(entry->details,
            "Undid the Honey Torvex batch · restored src/app.txt, src/new.txt, src/gone.txt · left src/touched.txt as "
            "it is (changed since)");
  EXPECT_TRUE(core::Is(*ctl_->Undo("you", {}).error, ErrNoBatch));
}

TEST_F(PolicyTest, UndoRestoresAChangedFileWhenAskedTo) {
  start();
  auto e = edit("src/app.txt", "agent\n");
  ASSERT_TRUE(reg(e));
  WriteFile(ws_ / "src/app.txt", "someone else\n");
  ctl_->End("stopped");
  UndoResult res = ctl_->Undo("you", {"src/app.txt"});
  ASSERT_FALSE(res.error.has_value());
  EXPECT_THAT(res.restored, ElementsAre("src/app.txt"));
  EXPECT_EQ(ReadFile(ws_ / "src/app.txt"), "0123456789");
  auto entry = audit_.WaitFor("hunt.undone");
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->details, "Undid the Honey Torvex batch · restored src/app.txt");
}

// A save of a file that lands while Undo has checked it and is about to
// restore it: the save waits for the file's lock (as every checked write
// of the program does), so Undo's restore comes first and the save's text
// is what the file keeps, never the other way round.
TEST_F(PolicyTest, ASaveBetweenUndosCheckAndItsRestoreIsKept) {
  start();
  auto e = edit("src/app.txt", "agent\n");
  ASSERT_TRUE(reg(e));
  WriteFile(ws_ / "src/app.txt", "agent\n");
  ctl_->End("stopped");

  auto sp = workspace::ResolveSafeWrite(ws_.path(), "src/app.txt");
  ASSERT_TRUE(sp.has_value());
  std::atomic<bool> saved{false};
  std::jthread saver;
  ctl_->SetBeforeRestoreHookForTest([&](const std::string& path) {
    EXPECT_EQ(path, "src/app.txt");
    saver = std::jthread([&] {
      workspace::PathLock oneWriter(*sp);
      EXPECT_TRUE(workspace::ReplaceFile(*sp, "the operator's save\n").has_value());
      saved = true;
    });
    // The save either lands at once or waits for the lock Undo holds.
    EXPECT_TRUE(core::testing::Eventually([&] { return saved || workspace::PathLock::WaitingForTest() > 0; }));
  });
  UndoResult res = ctl_->Undo("you", {});
  ASSERT_FALSE(res.error.has_value()) << res.error->Text();
  EXPECT_THAT(res.restored, ElementsAre("src/app.txt"));
  saver.join();
  EXPECT_TRUE(saved);
  EXPECT_EQ(ReadFile(ws_ / "src/app.txt"), "the operator's save\n");
}

TEST_F(PolicyTest, AFailedUndoReportsEveryFileAndLeavesTheBatchUndecided) {
  WriteFile(ws_ / "sub/x.txt", "x\n");
  start();
  auto e1 = edit("src/app.txt", "agent\n");
  auto e2 = edit("sub/x.txt", "agent\n");
  ASSERT_TRUE(reg(e1));
  ASSERT_TRUE(reg(e2));
  fs::remove_all(ws_ / "sub");
  WriteFile(ws_ / "sub", "a file where the folder was");
  ctl_->End("stopped");
  size_t audits = audit_.Entries().size();

  UndoResult res = ctl_->Undo("you", {"sub/x.txt"});
  ASSERT_TRUE(res.error.has_value());
  EXPECT_THAT(res.error->Text(), HasSubstr("could not restore sub/x.txt: "));
  EXPECT_THAT(res.restored, ElementsAre("src/app.txt"));
  EXPECT_EQ(ReadFile(ws_ / "src/app.txt"), "0123456789");
  Batch b = batch();
  EXPECT_EQ(b.decision, "");
  EXPECT_EQ(audit_.Entries().size(), audits);
  EXPECT_THAT(ReadFile(settings_ / "state.json"), Not(HasSubstr("undone")));

  fs::remove(ws_ / "sub");
  res = ctl_->Undo("you", {"sub/x.txt"});
  ASSERT_FALSE(res.error.has_value()) << res.error->Text();
  EXPECT_THAT(res.restored, ElementsAre("src/app.txt", "sub/x.txt"));
  EXPECT_EQ(ReadFile(ws_ / "sub/x.txt"), "x\n");
}

TEST_F(PolicyTest, AFileUndoCouldNotPutBackAsksInsteadOfPassing) {
  WriteFile(ws_ / "latin1.txt", "caf\xe9\n");
  ASSERT_EQ(::mkdir((ws_ / "adir").c_str(), 0755), 0);
  start();
  for (const char* path : {"latin1.txt", "adir", "../outside.txt"}) {
    SCOPED_TRACE(path);
    auto e = edit(path, "x\n");
    EXPECT_FALSE(reg(e));
    ASSERT_TRUE(e.hunt.has_value());
  }
  EXPECT_TRUE(batch().files.empty());
  EXPECT_EQ(batch().skipped, 0);
}

TEST(PolicyTextTest, ChangedSince) {
  auto rec = [](bool existed, std::string before, std::string agent) {
    return FileRec{"p", existed, std::move(before), 0, 0, agent.empty() ? "" : core::SHA256Hex(agent), false};
  };
  struct Case {
    std::string name;
    FileRec f;
    std::string content;
    bool exists;
    bool want;
  };
  const Case cases[] = {
      {"holds the agent's text", rec(true, "old", "new"), "new", true, false},
      {"changed by the operator", rec(true, "old", "new"), "other", true, true},
      {"edited back to the old text", rec(true, "old", "new"), "old", true, false},
      {"deleted after an edit", rec(true, "old", "new"), "", false, true},
      {"created, then deleted", rec(false, "", "new"), "", false, false},
      {"created, then changed", rec(false, "", "new"), "other", true, true},
      {"no hash", rec(true, "old", ""), "other", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(internal::changedSince(c.f, c.content, c.exists), c.want);
  }
}

TEST(PolicyTextTest, SizeWordsAndLabels) {
  EXPECT_EQ(internal::sizeWords(16'777'216), "16 MB");
  EXPECT_EQ(internal::sizeWords(100), "100 bytes");
  EXPECT_EQ(internal::sizeWords(1024), "1 KB");
  EXPECT_EQ(internal::sizeWords(1536), "1536 bytes");
  EXPECT_EQ(internal::sizeWords(3 * 1'048'576 + 1024), "3073 KB");
  EXPECT_EQ(internal::categoryLabel("prod_db"), "The production database");
  EXPECT_EQ(internal::categoryLabel("other"), "Not a routine step");
  EXPECT_EQ(internal::categoryLabel("unheard-of"), "Not a routine step");
  EXPECT_EQ(internal::countWords(1, "command"), "1 command");
  EXPECT_EQ(internal::countWords(0, "command"), "0 commands");
  EXPECT_EQ(internal::countWords(2, "file"), "2 files");
  EXPECT_EQ(core::SHA256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace hunt
