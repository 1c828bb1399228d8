#include "pkg/tools/propose_edit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "pkg/core/gotext.h"
#include "pkg/core/json.h"
#include "pkg/planner/testing/source_texts.h"
#include "pkg/tools/agent_tools.h"
#include "pkg/tools/testing/edit_testing.h"
#include "pkg/workspace/safe_path.h"

namespace tools {
namespace {

using testing::ApproveAll;
using testing::EditToolTest;
namespace fs = std::filesystem;

std::string editArgs(std::string path, std::string oldString, std::string newString, std::string why = "") {
  return core::json::Marshal(EditArgs{std::move(path), std::move(oldString), std::move(newString), std::move(why)});
}

TEST(FirstLineOf, KeepsTheFirstLineCutToCodePoints) {
  struct Case {
    std::string in;
    size_t n;
    std::string want;
  } cases[] = {
      {"  fix the parser  \nand more", 200, "fix the parser  "},
      {"one\r\ntwo", 200, "one\r"},
      {"\n\n  second line first\nthird", 200, "second line first"},
      {std::string(200, 'a'), 200, std::string(200, 'a')},
      {std::string(201, 'a'), 200, std::string(200, 'a') + "\u2026"},
      {"\u00e9\u00e9\u00e9", 2, "\u00e9\u00e9\u2026"},
      {"\u00e9\u00e9", 2, "\u00e9\u00e9"},
      {"   ", 10, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(FirstLineOf(c.in, c.n), c.want);
  }
}

TEST(ProposeEditSpec, DescribesTheToolToTheModel) {
  ProposeEditTool tool(workspace::Folder::Open("."), nullptr);
  ToolSpec spec = tool.Spec();
  EXPECT_EQ(spec.name, "propose_edit");
  EXPECT_TRUE(tool.SelfApproving());
  EXPECT_TRUE(spec.description.starts_with("Propose a change to one file in the workspace."));
  EXPECT_EQ(core::json::ToWire(spec.parameters),
            R"({"properties":{"new_string":{"description":"Replacement text","type":"string"},)"
            R"("old_string":{"description":"Exact text to replace; empty to create a new file","type":"string"},)"
            R"("path":{"description":"Workspace-relative path","type":"string"},)"
            R"("why":{"description":"One line: why this change","type":"string"}},)"
            R"("required":["path","new_string"],"type":"object"})");
}

class ProposeEditTest : public EditToolTest {
 protected:
  void SetUp() override {
    EditToolTest::SetUp();
    tool_ = NewProposeEditTool(*registry_);
  }
  std::shared_ptr<Tool> tool_;
};

TEST_F(ProposeEditTest, RefusalsRegisterNothing) {
  put("a.txt", "one\ntwo\none\n");
  put("big.txt", std::string(kMaxEditBytes + 1, 'x'));
  put("edge.txt", std::string(kMaxEditBytes - 1, 'x') + "y");
  put("bin.dat", std::string("ab\0cd", 5));
  put(".git/config", "[core]\n");
  fs::create_symlink(outside_ + "/secret.txt", ws_ + "/link.txt");
  expectRefusals(
      *tool_, {
                  {.args = "{", .want = "propose_edit invalid args: ", .prefix = true},
                  {editArgs("  ", "", "x"), "propose_edit: path is required"},
                  {editArgs("../x.txt", "", "x"), "path escapes workspace root: \"../x.txt\"", true},
                  {editArgs("link.txt", "", "x"),
                   "path escapes workspace root: refusing to write through symlink \"link.txt\"", true},
                  {editArgs(".", "", "x"), "propose_edit: \".\" is not a file in the workspace"},
                  {editArgs(".git/config", "[core]", "[x]"),
                   "propose_edit: .git/config is git's own data; edit working files only"},
                  {editArgs(".git", "", "x"), "propose_edit: .git is git's own data; edit working files only"},
                  {editArgs("missing.txt", "old", "new"), "propose_edit: missing.txt does not exist"},
                  {editArgs("big.txt", "x", "y"), "propose_edit: big.txt is larger than 256 KiB; edit a smaller file"},
                  {editArgs("bin.dat", "ab", "x"), "propose_edit: bin.dat is a binary file"},
                  {editArgs("a.txt", "", "x"),
                   "propose_edit: a.txt already exists; quote the exact text to replace in old_string"},
                  {editArgs("a.txt", "three", "3"),
                   "propose_edit: old_string was not found in a.txt; read the file and quote it exactly"},
                  {editArgs("a.txt", "one", "1"),
                   "propose_edit: old_string matches 2 places in a.txt; include more surrounding text"},
                  {editArgs("a.txt", "two", "two"), "propose_edit: that change leaves a.txt as it is"},
                  {editArgs("edge.txt", "y", "yz"), "propose_edit: the result would be larger than 256 KiB"},
                  {editArgs("new.txt", "", std::string(kMaxEditBytes + 1, 'n')),
                   "propose_edit: the result would be larger than 256 KiB"},
                  {editArgs("a.txt/b", "", "x"), "open " + ws_ + "/a.txt/b: not a directory"},
              });
  EXPECT_EQ(get("a.txt"), "one\ntwo\none\n");
  EXPECT_FALSE(fs::exists(ws_ + "/new.txt"));
}

TEST_F(ProposeEditTest, PrepareComputesTheProposal) {
  put("a.txt", "alpha\nbeta\ngamma\n");
  put("edge.txt", std::string(kMaxEditBytes - 1, 'x') + "y");
  put(".github/workflows/ci.yml", "on: push\n");
  ProposeEditTool tool(workspace::Folder::Open(ws_), nullptr);
  struct Case {
    std::string args;
    models::EditProposal want;
  } cases[] = {
      {editArgs("a.txt", "beta\n", "BETA\nbeta2\n", "rename beta\nsecond line"),
       {"a.txt", false, "alpha\nbeta\ngamma\n", "alpha\nBETA\nbeta2\ngamma\n",
        "--- a/a.txt\n+++ b/a.txt\n@@ -1,3 +1,4 @@\n alpha\n-beta\n+BETA\n+beta2\n gamma\n", 2, 1, "rename beta"}},
      {editArgs("./sub/../new.txt", "", "hi\n"),
       {"new.txt", true, "", "hi\n", "--- /dev/null\n+++ b/new.txt\n@@ -0,0 +1,1 @@\n+hi\n", 1, 0, ""}},
      {editArgs(ws_ + "/empty.txt", "", ""), {"empty.txt", true, "", "", "", 0, 0, ""}},
      {editArgs(".github/workflows/ci.yml", "push", "pull_request"),
       {".github/workflows/ci.yml", false, "on: push\n", "on: pull_request\n",
        "--- a/.github/workflows/ci.yml\n+++ b/.github/workflows/ci.yml\n@@ -1,1 +1,1 @@\n-on: push\n+on: "
        "pull_request\n",
        1, 1, ""}},
      {editArgs("edge.txt", "y", "z"),
       {"edge.txt", false, std::string(kMaxEditBytes - 1, 'x') + "y", std::string(kMaxEditBytes - 1, 'x') + "z", "", 1,
        1, ""}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.args.substr(0, 80));
    auto got = tool.Prepare(core::Context::Background(), c.args);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    const auto& p = got->proposal;
    EXPECT_EQ(p.path, c.want.path);
    EXPECT_EQ(p.isNew, c.want.isNew);
    EXPECT_EQ(p.original, c.want.original);
    EXPECT_EQ(p.modified, c.want.modified);
    if (c.want.path != "edge.txt") {
      EXPECT_EQ(p.unified, c.want.unified);
    }
    EXPECT_EQ(p.added, c.want.added);
    EXPECT_EQ(p.removed, c.want.removed);
    EXPECT_EQ(p.why, c.want.why);
    EXPECT_EQ(got->path, ws_ + "/" + c.want.path);
  }
  EXPECT_FALSE(fs::exists(ws_ + "/new.txt"));
}

TEST_F(ProposeEditTest, AllowWritesAndKeepsTheMode) {
  put("run.sh", "#!/bin/sh\necho old\n");
  fs::permissions(ws_ + "/run.sh", static_cast<fs::perms>(0750));
  Run r = run(*tool_, editArgs("run.sh", "echo old", "echo new", "say new"), allow());
  ASSERT_TRUE(r.result->has_value()) << r.err().Text();
  EXPECT_EQ(get("run.sh"), "#!/bin/sh\necho new\n");
  EXPECT_EQ(modeOf("run.sh"), 0750u);

  const ToolResult& res = r.ok();
  EXPECT_EQ(res.output, "Applied the approved edit to run.sh (+1 \u22121).");
  EXPECT_FALSE(res.isError);
  ASSERT_TRUE(res.diff.has_value());
  EXPECT_EQ(res.diff->path, "run.sh");
  EXPECT_FALSE(res.diff->isNew);
  ASSERT_TRUE(res.diff->hunks.has_value());
  EXPECT_EQ(res.diff->hunks->size(), 1u);
  EXPECT_EQ(res.unifiedDiff, "--- a/run.sh\n+++ b/run.sh\n@@ -1,2 +1,2 @@\n #!/bin/sh\n-echo old\n+echo new\n");

  ASSERT_TRUE(r.opened.has_value());
  const models::ApprovalRequest& req = *r.opened;
  EXPECT_TRUE(req.requestId.starts_with("edit_"));
  EXPECT_EQ(req.threadId, "th_1");
  EXPECT_EQ(req.botId, "bot_1");
  EXPECT_EQ(req.requestType, "permission");
  EXPECT_EQ(req.tool, "propose_edit");
  EXPECT_EQ(req.summary, "Edit run.sh");
  ASSERT_TRUE(req.edit.has_value());
  EXPECT_EQ(req.edit->why, "say new");
  EXPECT_EQ(req.edit->unified, res.unifiedDiff);
  EXPECT_TRUE(req.autoApprover.empty());

  EXPECT_EQ(r.types(), (std::vector<std::string>{"request.opened", "agent.edit.outcome", "request.resolved",
                                                 "agent.file.edited"}));
  for (const auto& e : r.events) {
    SCOPED_TRACE(e.type);
    EXPECT_EQ(e.provider, "gemini-test");
    EXPECT_EQ(e.threadId, "th_1");
    EXPECT_EQ(e.turnId, "turn_7");
    EXPECT_TRUE(e.eventId.starts_with("evt_"));
    EXPECT_EQ(e.createdAt.size(), 20u);
  }
  const auto* outcome = r.find("agent.edit.outcome");
  EXPECT_EQ(outcome->message, "approved");
  EXPECT_EQ(outcome->summary, "run.sh");
  EXPECT_EQ(outcome->output, req.requestId);
  EXPECT_EQ(r.find("request.resolved")->summary, "approved run.sh");
  EXPECT_FALSE(r.find("request.resolved")->resolution.has_value());
  EXPECT_EQ(r.find("agent.file.edited")->summary, "run.sh");
  EXPECT_EQ(r.find("agent.file.edited")->output, req.requestId);
  EXPECT_TRUE(broker_.ListPending().empty());
}

// A note given with the approval is the agent's to read, whatever the
// write then does; one given with nothing reads as before.
TEST_F(ProposeEditTest, TheOperatorsNoteReachesTheModelWithTheApproval) {
  struct Case {
    std::string name;
    std::string answer;
    bool staleMeanwhile;
    std::string want;  // the output, or the error's text
  } cases[] = {
      {"applied", " keep the old name in a comment ", false,
       "Applied the approved edit to a.txt (+1 \u22121).\n\nThe operator approved this with a note: keep the old "
       "name in a comment"},
      {"applied without a note", "", false, "Applied the approved edit to a.txt (+1 \u22121)."},
      {"changed meanwhile", "then rename b too", true,
       "the file changed after the edit was proposed (a.txt); nothing was written, propose it again\n\nThe operator "
       "approved this with a note: then rename b too"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put("a.txt", "old text\n");
    Decide decide = allow(c.answer);
    if (c.staleMeanwhile) {
      decide = [this, then = decide](const models::ApprovalRequest& req) {
        put("a.txt", "old text, edited\n");
        then(req);
      };
    }
    Run r = run(*tool_, editArgs("a.txt", "old", "new"), decide);
    if (c.staleMeanwhile) {
      ASSERT_FALSE(r.result->has_value());
      EXPECT_EQ(r.err().Text(), c.want);
      EXPECT_TRUE(core::Is(r.err(), ErrFileChanged));
    } else {
      ASSERT_TRUE(r.result->has_value()) << r.err().Text();
      EXPECT_EQ(r.ok().output, c.want);
    }
  }
}

TEST_F(ProposeEditTest, NewFileGetsDefaultModesAndFolders) {
  Run r = run(*tool_, editArgs("deep/er/new.txt", "", "hello\n"), allow());
  ASSERT_TRUE(r.result->has_value()) << r.err().Text();
  EXPECT_EQ(r.opened->summary, "Create deep/er/new.txt");
  EXPECT_EQ(get("deep/er/new.txt"), "hello\n");
  EXPECT_EQ(modeOf("deep/er/new.txt"), 0644u);
  EXPECT_EQ(modeOf("deep"), 0755u);
  EXPECT_EQ(modeOf("deep/er"), 0755u);
  EXPECT_EQ(r.ok().output, "Applied the approved edit to deep/er/new.txt (+1 \u22120).");
  EXPECT_TRUE(r.ok().diff->isNew);
  EXPECT_EQ(r.ok().unifiedDiff, "--- /dev/null\n+++ b/deep/er/new.txt\n@@ -0,0 +1,1 @@\n+hello\n");
}

TEST_F(ProposeEditTest, EndingsOtherThanAWrite) {
  struct Case {
    std::string name;
    std::string path;
    std::string oldString;
    int64_t approvalTimeout;
    // What the operator (or the world) does once the request is open;
    // cancel ends the call's context.
    std::function<void(EditToolTest*, const models::ApprovalRequest&, const core::CancelFunc& cancel)> act;
    std::string outcome;
    std::string wantErr;
    const core::Error* cause;
  };
  auto resolve = [](std::string behavior) {
    return [behavior](EditToolTest* t, const models::ApprovalRequest& req, const core::CancelFunc&) {
      models::ApprovalResolution res{req.requestId, behavior, "operator", ""};
      ASSERT_TRUE(t->broker_.Resolve(&res).has_value());
    };
  };
  auto thenAllow = [resolve](std::function<void(EditToolTest*)> change) {
    return [change, resolve](EditToolTest* t, const models::ApprovalRequest& req, const core::CancelFunc& c) {
      change(t);
      resolve("allow")(t, req, c);
    };
  };
  Case cases[] = {
      {"deny", "a.txt", "old", 0, resolve("deny"), "denied", "edit of a.txt denied by operator", &ErrDeniedByOperator},
      {"allow in other case", "a.txt", "old", 0, resolve("Allow"), "denied", "edit of a.txt denied by operator",
       &ErrDeniedByOperator},
      {"changed meanwhile", "a.txt", "old", 0,
       thenAllow([](EditToolTest* t) { t->put("a.txt", "old text, edited\n"); }), "stale",
       "the file changed after the edit was proposed (a.txt); nothing was written, propose it again", &ErrFileChanged},
      {"removed meanwhile", "a.txt", "old", 0, thenAllow([](EditToolTest* t) { fs::remove(t->ws_ + "/a.txt"); }),
       "stale", "the file changed after the edit was proposed (a.txt); nothing was written, propose it again",
       &ErrFileChanged},
      {"new file appeared", "n/new.txt", "", 0, thenAllow([](EditToolTest* t) { t->put("n/new.txt", "theirs\n"); }),
       "stale", "the file changed after the edit was proposed (n/new.txt); nothing was written, propose it again",
       &ErrFileChanged},
      {"folder blocked", "sub/new.txt", "", 0, thenAllow([](EditToolTest* t) { t->put("sub", "a file\n"); }), "failed",
       "mkdir " + ws_ + "/sub: not a directory", nullptr},
      {"folder swapped for a link out", "d/a.txt", "old", 0, thenAllow([](EditToolTest* t) {
         fs::rename(t->ws_ + "/d", t->ws_ + "/d.orig");
         fs::create_symlink(t->outside_, t->ws_ + "/d");
       }),
       "failed", "path escapes workspace root: \"d/a.txt\"", &workspace::ErrPathEscapesRoot},
      {"file swapped for a link", "a.txt", "old", 0, thenAllow([](EditToolTest* t) {
         fs::remove(t->ws_ + "/a.txt");
         fs::create_symlink(t->outside_ + "/a.txt", t->ws_ + "/a.txt");
       }),
       "failed", "path escapes workspace root: refusing to write through symlink \"a.txt\"",
       &workspace::ErrPathEscapesRoot},
      {"time-out", "a.txt", "old", 1, [](EditToolTest*, const models::ApprovalRequest&, const core::CancelFunc&) {},
       "timeout", "edit of a.txt not approved: approval request timed out", &approvals::ErrRequestTimedOut},
      {"turn stopped", "a.txt", "old", 0,
       [](EditToolTest*, const models::ApprovalRequest&, const core::CancelFunc& cancel) { cancel(); }, "cancelled",
       "edit of a.txt not approved: context canceled", &core::ErrCanceled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    emptyWorkspace();
    put("a.txt", "old text\n");
    put("d/a.txt", "old text\n");
    std::ofstream(outside_ + "/a.txt") << "old text\n";
    bot_.approvalTimeout = c.approvalTimeout;
    auto [ctx, cancel] = core::WithCancel(core::Context::Background());
    Run r = run(
        *tool_, editArgs(c.path, c.oldString, "new text"),
        [&, act = c.act, cancel](const models::ApprovalRequest& req) { act(this, req, cancel); }, ctx);
    cancel();
    ASSERT_FALSE(r.result->has_value());
    EXPECT_EQ(r.err().Text(), c.wantErr);
    if (c.cause != nullptr) {
      EXPECT_TRUE(core::Is(r.err(), *c.cause));
    }
    EXPECT_EQ(r.types(), (std::vector<std::string>{"request.opened", "agent.edit.outcome", "request.resolved"}));
    ASSERT_NE(r.find("agent.edit.outcome"), nullptr);
    EXPECT_EQ(r.find("agent.edit.outcome")->message, c.outcome);
    EXPECT_EQ(r.find("agent.edit.outcome")->summary, c.path);
    EXPECT_EQ(r.find("agent.edit.outcome")->output, r.opened->requestId);
    EXPECT_EQ(r.find("request.resolved")->summary, c.outcome + " " + c.path);
    EXPECT_TRUE(broker_.ListPending().empty());
    std::ifstream out(outside_ + "/a.txt");
    std::string outsideText((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
    EXPECT_EQ(outsideText, "old text\n");
    EXPECT_NE(get(c.path), "new text text\n");
    EXPECT_NE(get(c.path), "new text");
  }
}

TEST_F(ProposeEditTest, ChangesBetweenCheckAndWriteAreNotOverwritten) {
  struct Case {
    std::string name;
    std::string path;
    std::string oldString;
    std::function<void(ProposeEditTest*, const std::string& path)> meanwhile;
    ApplyResult want;
    std::string wantText;  // the file afterwards
  } cases[] = {
      {"nothing happens", "a.txt", "old", nullptr, ApplyResult::kApplied, "new text text\n"},
      {"saved by rename", "a.txt", "old",
       [](ProposeEditTest*, const std::string& path) {
         std::ofstream(path + ".tmp") << "theirs\n";
         fs::rename(path + ".tmp", path);
       },
       ApplyResult::kStale, "theirs\n"},
      {"swapped for a link", "a.txt", "old",
       [](ProposeEditTest* t, const std::string& path) {
         fs::remove(path);
         fs::create_symlink(t->outside_ + "/a.txt", path);
       },
       ApplyResult::kStale, "outside\n"},
      {"new file, nothing happens", "n/new.txt", "", nullptr, ApplyResult::kApplied, "new text"},
      {"new file created meanwhile", "n/new.txt", "",
       [](ProposeEditTest*, const std::string& path) {
         fs::create_directories(fs::path(path).parent_path());
         std::ofstream(path) << "theirs\n";
       },
       ApplyResult::kStale, "theirs\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    emptyWorkspace();
    put("a.txt", "old text\n");
    std::ofstream(outside_ + "/a.txt") << "outside\n";
    auto prepared = PrepareEdit(core::Context::Background(), workspace::Folder::Open(ws_),
                                EditArgs{c.path, c.oldString, "new text", ""});
    ASSERT_TRUE(prepared.has_value()) << prepared.error().Text();
    SetApplyHookForTest([&](const std::string& path) {
      EXPECT_EQ(path, ws_ + "/" + c.path);
      if (c.meanwhile) c.meanwhile(this, path);
    });
    ApplyOutcome out = ApplyEditProposal(workspace::Folder::Open(ws_), prepared->proposal);
    SetApplyHookForTest(nullptr);
    EXPECT_EQ(out.result, c.want) << (out.err ? out.err->Text() : "");
    EXPECT_EQ(get(c.path), c.wantText);
    std::ifstream outside(outside_ + "/a.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(outside), std::istreambuf_iterator<char>()), "outside\n");
  }
}

// An approved edit replaces the file: a workspace file that is a hard
// link to a file outside leaves the outside file as it was.
TEST_F(ProposeEditTest, AnApprovedEditNeverReachesAHardLinkedOutsideFile) {
  std::ofstream(outside_ + "/a.txt") << "old text\n";
  ASSERT_EQ(::link((outside_ + "/a.txt").c_str(), (ws_ + "/linked.txt").c_str()), 0);
  auto prepared =
      PrepareEdit(core::Context::Background(), workspace::Folder::Open(ws_), EditArgs{"linked.txt", "old", "new", ""});
  ASSERT_TRUE(prepared.has_value()) << prepared.error().Text();
  ApplyOutcome out = ApplyEditProposal(workspace::Folder::Open(ws_), prepared->proposal);
  EXPECT_EQ(out.result, ApplyResult::kApplied) << (out.err ? out.err->Text() : "");
  EXPECT_EQ(get("linked.txt"), "new text\n");
  std::ifstream outside(outside_ + "/a.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(outside), std::istreambuf_iterator<char>()), "old text\n");
}

TEST_F(ProposeEditTest, AutoPolicyApprovalIsReportedAsAuto) {
  ApproveAll policy;
  broker_.SetAutoPolicy(&policy);
  registry_->Register(tool_);
  put("a.txt", "one\n");
  CallOutcome outcome;
  Run r = run(
      [&] {
        outcome = registry_->ExecuteAuto(core::Context::Background(), "propose_edit", editArgs("a.txt", "one", "two"));
        return core::Result<ToolResult>(outcome.result.value_or(ToolResult{}));
      },
      nullptr);
  ASSERT_FALSE(outcome.err.has_value()) << outcome.err->Text();
  EXPECT_TRUE(outcome.autoApproved);
  EXPECT_TRUE(registry_->LastAuto());
  EXPECT_EQ(get("a.txt"), "two\n");
  ASSERT_TRUE(r.opened.has_value());
  EXPECT_EQ(r.opened->autoApprover, "Honey Torvex");
  EXPECT_EQ(r.types(), (std::vector<std::string>{"request.opened", "agent.edit.outcome", "request.resolved",
                                                 "agent.file.edited"}));
  EXPECT_EQ(r.find("agent.edit.outcome")->message, "approved");
}

TEST_F(ProposeEditTest, AStoppedTurnEndsTheDiffAndAsksNothing) {
  std::mt19937_64 rng(5);
  const std::string a = planner::testing::DenseText(rng, 100'000), b = planner::testing::DenseText(rng, 100'000);
  put("a.txt", a);
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  cancel();
  Run r = run(*tool_, editArgs("a.txt", a, b), neverAsked(), ctx);
  ASSERT_FALSE(r.result->has_value());
  EXPECT_TRUE(core::Is(r.err(), core::ErrCanceled)) << r.err().Text();
  EXPECT_TRUE(r.events.empty());
  EXPECT_TRUE(broker_.ListPending().empty());
  EXPECT_EQ(get("a.txt"), a);
}

TEST_F(ProposeEditTest, WithoutABrokerNothingIsWritten) {
  put("a.txt", "one\n");
  ExecContext noBroker{&bot_, &thread_, "turn_7", nullptr, &bus_, nullptr};
  ProposeEditTool tool(workspace::Folder::Open(ws_), &noBroker);
  Run r = run(tool, editArgs("a.txt", "one", "two"), neverAsked());
  ASSERT_FALSE(r.result->has_value());
  EXPECT_EQ(r.err().Text(),
            "propose_edit: edits need a person to approve them, and no approval broker is configured; nothing was "
            "written");
  EXPECT_TRUE(r.events.empty());
  EXPECT_EQ(get("a.txt"), "one\n");
}

}  // namespace
}  // namespace tools
