#include "pkg/tools/change_set.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "pkg/core/json.h"
#include "pkg/planner/testing/source_texts.h"
#include "pkg/tools/agent_tools.h"
#include "pkg/tools/testing/edit_testing.h"

namespace tools {
namespace {

using testing::ApproveAll;
using testing::EditToolTest;
namespace fs = std::filesystem;

std::string setArgs(std::string title, const std::vector<EditArgs>& edits, std::string why = "") {
  return core::json::Marshal(ChangeSetArgs{std::move(title), std::move(why), edits});
}

// x becomes y in an existing file; a path under new/ is created holding y.
std::vector<EditArgs> xToY(const std::vector<std::string>& paths) {
  std::vector<EditArgs> out;
  for (const auto& p : paths) {
    if (p.starts_with("new/")) {
      out.push_back({p, "", "y\n", ""});
    } else {
      out.push_back({p, "x", "y", ""});
    }
  }
  return out;
}

TEST(ChangeSetSpec, DescribesTheToolToTheModel) {
  ProposeChangeSetTool tool(workspace::Folder::Open("."), nullptr);
  ToolSpec spec = tool.Spec();
  EXPECT_EQ(spec.name, "propose_change_set");
  EXPECT_TRUE(tool.SelfApproving());
  EXPECT_TRUE(spec.description.starts_with("Propose related changes to 2 to 8 files as one change set"));
  EXPECT_EQ(core::json::ToWire(spec.parameters),
            R"({"properties":{"edits":{"items":{"properties":{)"
            R"("new_string":{"description":"Replacement text","type":"string"},)"
            R"("old_string":{"description":"Exact text to replace; empty to create a new file","type":"string"},)"
            R"("path":{"description":"Workspace-relative path","type":"string"},)"
            R"("why":{"description":"One line: why this file changes","type":"string"}},)"
            R"("required":["path","new_string"],"type":"object"},"type":"array"},)"
            R"("title":{"description":"Short summary, like a commit subject","type":"string"},)"
            R"("why":{"description":"One line: why these changes","type":"string"}},)"
            R"("required":["title","edits"],"type":"object"})");
}

TEST(AcceptedSet, ReadsTheOperatorsAnswer) {
  std::vector<models::EditProposal> files(3);
  files[0].path = "a.txt";
  files[1].path = "b.txt";
  files[2].path = "src/c.txt";
  using S = std::set<std::string>;
  const S all{"a.txt", "b.txt", "src/c.txt"};
  struct Case {
    std::string answer;
    S want;
  } cases[] = {
      {"", all},
      {"not json", all},
      {"[\"a.txt\"]", all},
      {"null", all},
      {"{}", all},
      {R"({"note":"looks fine"})", all},
      {R"({"accept":null,"reject":null})", all},
      {R"({"accept":"a.txt"})", all},
      {R"({"accept":["a.txt"],"reject":[1]})", all},
      {R"({"accept":["a.txt"]} trailing)", all},
      {R"({"accept":[]})", S{}},
      {R"({"accept":["b.txt","nope.txt"]})", S{"b.txt"}},
      {R"({"reject":["b.txt"],"note":"not this one"})", S{"a.txt", "src/c.txt"}},
      {R"({"accept":["a.txt","b.txt"],"reject":["b.txt"]})", S{"a.txt"}},
      {R"({"accept":[],"reject":["a.txt","b.txt"]})", S{}},
      {R"({"ACCEPT":["src/c.txt"]})", S{"src/c.txt"}},
      {R"({"accept":["./a.txt","B.TXT"]})", S{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    EXPECT_EQ(AcceptedSet(files, c.answer), c.want);
  }
}

class ChangeSetTest : public EditToolTest {
 public:
  void SetUp() override {
    EditToolTest::SetUp();
    tool_ = NewChangeSetTool(*registry_);
  }
  std::shared_ptr<Tool> tool_;
};

TEST_F(ChangeSetTest, RefusalsProposeNothing) {
  put("a.txt", "x\n");
  put("b.txt", "x\n");
  put("a.go", "package a\n");
  fs::create_symlink(outside_ + "/t.txt", ws_ + "/link.txt");
  std::vector<EditArgs> nine = xToY({"a.txt", "b.txt", "new/1", "new/2", "new/3", "new/4", "new/5", "new/6", "new/7"});
  expectRefusals(
      *tool_,
      {
          {.args = "[", .want = "propose_change_set invalid args: ", .prefix = true},
          {R"({"title":"t"})", "propose_change_set: a change set has 2 to 8 files; use propose_edit for one file"},
          {setArgs("t", xToY({"a.txt"})),
           "propose_change_set: a change set has 2 to 8 files; use propose_edit for one file"},
          {setArgs("t", nine), "propose_change_set: 9 files is more than 8; split the request"},
          {setArgs(" \n ", xToY({"a.txt", "b.txt"})), "propose_change_set: a title is required"},
          {setArgs("t", {{"a.txt", "x", "y", ""}, {"../x", "", "y", ""}}),
           "propose_change_set: ../x: path escapes workspace root; nothing was proposed", true},
          {setArgs("t", {{"a.txt", "x", "y", ""}, {"link.txt", "", "y", ""}}),
           "propose_change_set: link.txt: path escapes workspace root; nothing was proposed", true},
          {setArgs("t", {{"a.txt", "x", "y", ""}, {"a.go", "package b", "package c", ""}}),
           "propose_change_set: old_string was not found in a.go; read the file and quote it exactly; nothing was "
           "proposed"},
          {setArgs("t", {{"a.txt", "x", "y", ""}, {".git/HEAD", "", "y", ""}}),
           "propose_change_set: .git/HEAD is git's own data; edit working files only; nothing was proposed"},
          // The same file twice, by another spelling and by its absolute path.
          {setArgs("t", {{"a.txt", "x", "y", ""}, {"b.txt", "x", "y", ""}, {"./a.txt", "x", "z", ""}}),
           "propose_change_set: a.txt appears twice; put all of a file's changes in one edit"},
          {setArgs("t", {{"a.txt", "x", "y", ""}, {ws_ + "/a.txt", "x", "z", ""}}),
           "propose_change_set: a.txt appears twice; put all of a file's changes in one edit"},
      });
  EXPECT_EQ(get("a.txt"), "x\n");
  EXPECT_FALSE(fs::exists(ws_ + "/new"));
}

TEST_F(ChangeSetTest, PrepareKeepsFirstLinesAndOrder) {
  put("a.txt", "x\n");
  ProposeChangeSetTool tool(workspace::Folder::Open(ws_), nullptr);
  std::string title(121, 't');
  auto set =
      tool.Prepare(core::Context::Background(),
                   setArgs(title + "\nmore", {{"new/b.txt", "", "y\n", "b first\nb second"}, {"a.txt", "x", "y", ""}},
                           "why first\nwhy second"));
  ASSERT_TRUE(set.has_value()) << set.error().Text();
  EXPECT_EQ(set->title, std::string(120, 't') + "\u2026");
  EXPECT_EQ(set->why, "why first");
  ASSERT_EQ(set->files.size(), 2u);
  EXPECT_EQ(set->files[0].path, "new/b.txt");
  EXPECT_TRUE(set->files[0].isNew);
  EXPECT_EQ(set->files[0].why, "b first");
  EXPECT_EQ(set->files[1].path, "a.txt");
  EXPECT_EQ(set->files[1].modified, "y\n");
}

struct Ending {
  std::string name;
  std::vector<std::string> paths;
  int64_t approvalTimeout = 0;
  std::function<void(EditToolTest*, const models::ApprovalRequest&, const core::CancelFunc&)> act;
  std::vector<std::string> words;  // per file
  std::string kind;
  std::string wantOutput;  // empty: the call fails with wantErr
  std::string wantErr;
  const core::Error* cause = nullptr;
};

std::function<void(EditToolTest*, const models::ApprovalRequest&, const core::CancelFunc&)> decide(
    std::string behavior, std::string answer = "", std::function<void(EditToolTest*)> before = nullptr) {
  return [=](EditToolTest* t, const models::ApprovalRequest& req, const core::CancelFunc&) {
    if (before) before(t);
    models::ApprovalResolution res{req.requestId, behavior, "operator", answer};
    ASSERT_TRUE(t->broker_.Resolve(&res).has_value());
  };
}

TEST_F(ChangeSetTest, Endings) {
  const std::string rejectLine = "The user rejected some files; don't re-propose them unless asked.\n";
  const std::string checksLine = "Verify the applied files with run_checks.\n";
  Ending cases[] = {
      {"allow without answer",
       {"a.txt", "new/b.txt"},
       0,
       decide("allow"),
       {"applied", "applied"},
       "approved",
       "Changed 2 of 2 files \u00b7 a.txt, new/b.txt \u00b7 approved by you\nChange set \"T\".\n"
       "- a.txt: applied (+1 \u22121)\n- new/b.txt: applied (+1 \u22120)\n" +
           checksLine,
       "",
       nullptr},
      {"reject one of three",
       {"a.txt", "b.txt", "c.txt"},
       0,
       decide("allow", R"({"reject":["b.txt"],"note":"no"})"),
       {"applied", "rejected", "applied"},
       "approved",
       "Changed 2 of 3 files \u00b7 a.txt, c.txt \u00b7 approved by you \u00b7 1 rejected\nChange set \"T\".\n"
       "- a.txt: applied (+1 \u22121)\n- b.txt: rejected (+1 \u22121)\n- c.txt: applied (+1 \u22121)\n" +
           rejectLine + checksLine + "\nThe operator approved this with a note: no\n",
       "",
       nullptr},
      {"one of two stale",
       {"a.txt", "b.txt"},
       0,
       decide("allow", "", [](EditToolTest* t) { t->put("a.txt", "x changed\n"); }),
       {"stale", "applied"},
       "approved",
       "Changed 1 of 2 files \u00b7 b.txt \u00b7 approved by you \u00b7 1 not applied (changed after it was "
       "proposed)\nChange set \"T\".\n- a.txt: stale (+1 \u22121)\n- b.txt: applied (+1 \u22121)\n" +
           checksLine,
       "",
       nullptr},
      {"one cannot be written",
       {"a.txt", "new/b.txt"},
       0,
       decide("allow", "", [](EditToolTest* t) { t->put("new", "a file where the folder goes\n"); }),
       {"applied", "failed"},
       "approved",
       "Changed 1 of 2 files \u00b7 a.txt \u00b7 approved by you \u00b7 1 couldn't be written\nChange set \"T\".\n"
       "- a.txt: applied (+1 \u22121)\n- new/b.txt: failed (+1 \u22120)\n" +
           checksLine,
       "",
       nullptr},
      {"folder swapped for a link out",
       {"d/a.txt", "b.txt"},
       0,
       decide("allow", "",
              [](EditToolTest* t) {
                fs::rename(t->ws_ + "/d", t->ws_ + "/d.orig");
                fs::create_symlink(t->outside_, t->ws_ + "/d");
              }),
       {"failed", "applied"},
       "approved",
       "Changed 1 of 2 files \u00b7 b.txt \u00b7 approved by you \u00b7 1 couldn't be written\nChange set \"T\".\n"
       "- d/a.txt: failed (+1 \u22121)\n- b.txt: applied (+1 \u22121)\n" +
           checksLine,
       "",
       nullptr},
      {"every accepted file stale",
       {"a.txt", "new/b.txt", "c.txt"},
       0,
       decide("allow", R"({"accept":["a.txt","new/b.txt"]})",
              [](EditToolTest* t) {
                t->put("a.txt", "x changed\n");
                t->put("new/b.txt", "theirs\n");
              }),
       {"stale", "stale", "rejected"},
       "approved",
       "",
       "the file changed after the edit was proposed (a.txt, new/b.txt); nothing was written, propose it again",
       &ErrFileChanged},
      {"stale before failed in the error",
       {"new/a.txt", "b.txt"},
       0,
       decide("allow", "",
              [](EditToolTest* t) {
                t->put("new", "blocks the folder\n");
                t->put("b.txt", "x changed\n");
              }),
       {"failed", "stale"},
       "approved",
       "",
       "the file changed after the edit was proposed (b.txt, new/a.txt); nothing was written, propose it again",
       &ErrFileChanged},
      {"accept none, reject both",
       {"a.txt", "b.txt"},
       0,
       decide("allow", R"({"accept":[],"reject":["a.txt","b.txt"]})"),
       {"rejected", "rejected"},
       "denied",
       "",
       "change set of 2 files denied by operator",
       &ErrDeniedByOperator},
      {"deny",
       {"a.txt", "b.txt", "c.txt"},
       0,
       decide("deny", R"({"accept":["a.txt"]})"),
       {"rejected", "rejected", "rejected"},
       "denied",
       "",
       "change set of 3 files denied by operator",
       &ErrDeniedByOperator},
      {"time-out",
       {"a.txt", "b.txt"},
       1,
       [](EditToolTest*, const models::ApprovalRequest&, const core::CancelFunc&) {},
       {"rejected", "rejected"},
       "timeout",
       "",
       "change set of 2 files not approved: approval request timed out",
       &approvals::ErrRequestTimedOut},
      {"turn stopped",
       {"a.txt", "b.txt"},
       0,
       [](EditToolTest*, const models::ApprovalRequest&, const core::CancelFunc& cancel) { cancel(); },
       {"rejected", "rejected"},
       "cancelled",
       "",
       "change set of 2 files not approved: context canceled",
       &core::ErrCanceled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    emptyWorkspace();
    for (const char* p : {"a.txt", "b.txt", "c.txt", "d/a.txt"}) put(p, "x\n");
    std::ofstream(outside_ + "/a.txt") << "x\n";
    bot_.approvalTimeout = c.approvalTimeout;
    auto [ctx, cancel] = core::WithCancel(core::Context::Background());
    Run r = run(
        *tool_, setArgs("T", xToY(c.paths)),
        [&, act = c.act, cancel](const models::ApprovalRequest& req) { act(this, req, cancel); }, ctx);
    cancel();

    if (c.wantOutput.empty()) {
      ASSERT_FALSE(r.result->has_value());
      EXPECT_EQ(r.err().Text(), c.wantErr);
      EXPECT_TRUE(core::Is(r.err(), *c.cause));
    } else {
      ASSERT_TRUE(r.result->has_value()) << r.err().Text();
      EXPECT_EQ(r.ok().output, c.wantOutput);
      EXPECT_FALSE(r.ok().diff.has_value());
      EXPECT_TRUE(r.ok().unifiedDiff.empty());
    }

    ASSERT_TRUE(r.opened.has_value());
    EXPECT_TRUE(r.opened->requestId.starts_with("cset_"));
    EXPECT_EQ(r.opened->tool, "propose_change_set");
    EXPECT_EQ(r.opened->summary, "Change " + std::to_string(c.paths.size()) + " files: T");
    ASSERT_TRUE(r.opened->changeSet.has_value());
    EXPECT_EQ(r.opened->changeSet->files.size(), c.paths.size());

    std::vector<std::string> wantTypes{"request.opened", "agent.changeset.outcome", "request.resolved"};
    std::vector<FileResult> wantFiles;
    for (size_t i = 0; i < c.paths.size(); ++i) {
      bool isNew = c.paths[i].starts_with("new/");
      wantFiles.push_back({c.paths[i], c.words[i], 1, isNew ? 0 : 1});
      if (c.words[i] == "applied") {
        wantTypes.push_back("agent.file.edited");
        EXPECT_EQ(get(c.paths[i]), "y\n") << c.paths[i];
      } else {
        EXPECT_NE(get(c.paths[i]), "y\n") << c.paths[i];
      }
    }
    EXPECT_EQ(r.types(), wantTypes);
    const auto* outcome = r.find("agent.changeset.outcome");
    ASSERT_NE(outcome, nullptr);
    EXPECT_EQ(outcome->summary, "T");
    EXPECT_EQ(outcome->output, r.opened->requestId);
    std::string wantMessage = "{\"files\":[";
    for (size_t i = 0; i < wantFiles.size(); ++i) {
      if (i > 0) wantMessage += ",";
      wantMessage += core::json::Marshal(wantFiles[i]);
    }
    wantMessage += "],\"kind\":\"" + c.kind + "\",\"title\":\"T\"}";
    EXPECT_EQ(outcome->message, wantMessage);
    EXPECT_EQ(r.find("request.resolved")->summary, c.kind + " change set");
    size_t edited = 0;
    for (const auto& e : r.events) {
      EXPECT_EQ(e.provider, "gemini-test");
      EXPECT_EQ(e.threadId, "th_1");
      EXPECT_EQ(e.turnId, "turn_7");
      if (e.type != "agent.file.edited") continue;
      while (edited < c.words.size() && c.words[edited] != "applied") edited++;
      ASSERT_LT(edited, c.paths.size());
      EXPECT_EQ(e.summary, c.paths[edited]);
      EXPECT_EQ(e.output, r.opened->requestId);
      edited++;
    }
    EXPECT_TRUE(broker_.ListPending().empty());
    std::ifstream out(outside_ + "/a.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(out), std::istreambuf_iterator<char>()), "x\n");
  }
}

TEST_F(ChangeSetTest, FileResultWireForm) {
  EXPECT_EQ(core::json::Marshal(FileResult{"a.txt", "applied", 2, 0}),
            R"({"path":"a.txt","result":"applied","added":2,"removed":0})");
}

TEST_F(ChangeSetTest, AutoPolicyApprovalNamesThePolicy) {
  ApproveAll policy;
  broker_.SetAutoPolicy(&policy);
  registry_->Register(tool_);
  put("a.txt", "x\n");
  put("b.txt", "x\n");
  CallOutcome outcome;
  Run r = run(
      [&] {
        outcome = registry_->ExecuteAuto(core::Context::Background(), "propose_change_set",
                                         setArgs("Both", xToY({"a.txt", "b.txt"})));
        return core::Result<ToolResult>(outcome.result.value_or(ToolResult{}));
      },
      nullptr);
  ASSERT_FALSE(outcome.err.has_value()) << outcome.err->Text();
  EXPECT_TRUE(outcome.autoApproved);
  ASSERT_TRUE(outcome.result.has_value());
  EXPECT_TRUE(outcome.result->output.starts_with(
      "Changed 2 of 2 files \u00b7 a.txt, b.txt \u00b7 skipped approval (Honey Torvex)\n"))
      << outcome.result->output;
  EXPECT_EQ(r.opened->autoApprover, "Honey Torvex");
  EXPECT_EQ(get("a.txt"), "y\n");
  EXPECT_EQ(get("b.txt"), "y\n");
}

TEST_F(ChangeSetTest, AStoppedTurnEndsTheDiffsAndAsksNothing) {
  std::mt19937_64 rng(6);
  const std::string a = planner::testing::DenseText(rng, 100'000), b = planner::testing::DenseText(rng, 100'000);
  put("a.txt", "x\n");
  put("b.txt", a);
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  cancel();
  Run r = run(*tool_, setArgs("T", {{"a.txt", "x", "y", ""}, {"b.txt", a, b, ""}}), neverAsked(), ctx);
  ASSERT_FALSE(r.result->has_value());
  EXPECT_TRUE(core::Is(r.err(), core::ErrCanceled)) << r.err().Text();
  EXPECT_EQ(r.err().Text(), "propose_change_set: context canceled; nothing was proposed");
  EXPECT_TRUE(r.events.empty());
  EXPECT_TRUE(broker_.ListPending().empty());
  EXPECT_EQ(get("b.txt"), a);
}

TEST_F(ChangeSetTest, WithoutABrokerNothingIsWritten) {
  put("a.txt", "x\n");
  put("b.txt", "x\n");
  ProposeChangeSetTool tool(workspace::Folder::Open(ws_), nullptr);
  Run r = run(tool, setArgs("T", xToY({"a.txt", "b.txt"})), neverAsked());
  ASSERT_FALSE(r.result->has_value());
  EXPECT_EQ(r.err().Text(),
            "propose_change_set: changes need a person to approve them, and no approval broker is configured; "
            "nothing was written");
  EXPECT_TRUE(r.events.empty());
  EXPECT_EQ(get("a.txt"), "x\n");
}

}  // namespace
}  // namespace tools
