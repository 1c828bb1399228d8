#include "pkg/tools/checks_tool.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "pkg/platform/process.h"
#include "pkg/tools/agent_env.h"
#include "pkg/tools/testing/tools_testing.h"

namespace tools {
namespace {

using testing::WorkspaceTest;

// A runner of the test's own that really runs its checks with bash, as the
// studio does, and reports failing Go-style test names.
class BashChecks : public ChecksRunner {
 public:
  BashChecks(std::string dir, std::vector<CheckCommand> checks) : dir_(std::move(dir)), checks_(std::move(checks)) {}
  std::vector<CheckCommand> CheckList() override { return checks_; }
  core::Result<ChecksReport> RunChecksAndWait(const core::Context& ctx, const std::string& botId,
                                              const std::string& threadId, const std::string& startedBy) override {
    calledWith = botId + "|" + threadId + "|" + startedBy;
    if (!busy.empty()) return core::Fail(core::Error(busy));
    ChecksReport report;
    for (const auto& c : checks_) {
      report.total++;
      platform::ProcessOptions o;
      o.argv = {"bash", "-c", c.command};
      o.env = AgentEnv();
      o.dir = dir_;
      o.mergeStderr = true;
      std::string out;
      auto st = platform::Run(ctx, o, [&](std::string_view s) { out += s; }, nullptr);
      if (!st) return core::Fail(st.error());
      if (st->Success()) {
        report.passed++;
        continue;
      }
      FailedCheck f{c.title, c.command, st->exited ? st->code : 1, {}, out};
      re2::StringPiece in(out);
      std::string name;
      while (RE2::FindAndConsume(&in, "--- FAIL: (\\S+)", &name)) f.tests.push_back(name);
      report.failed.push_back(std::move(f));
    }
    return report;
  }
  std::string busy;
  std::string calledWith;

 private:
  std::string dir_;
  std::vector<CheckCommand> checks_;
};

TEST(ChecksReport, FailingTestsAndFormat) {
  struct Case {
    std::string name;
    ChecksReport report;
    int64_t n;
    std::string unit;
    std::string text;
  } cases[] = {
      {"nothing ran", {}, 0, "check", "Ran checks \u00b7 0 of 0 passed\n"},
      {"all passed", {3, 3, {}, {}}, 0, "check", "Ran checks \u00b7 3 of 3 passed\n"},
      {"two failed checks",
       {3, 1, {{"vet", "go vet ./...", 1, {}, "bad thing\n"}, {"build", "go build", 2, {}, ""}}, {}},
       2,
       "check",
       "Checks failed \u00b7 2 failing checks\n1 of 3 checks passed.\n\nvet failed (exit 1): go vet ./...\nbad "
       "thing\n\nbuild failed (exit 2): go build\n"},
      {"one failing test",
       {2, 1, {{"test", "go test ./...", 1, {"TestA"}, "--- FAIL: TestA"}}, {}},
       1,
       "test",
       "Checks failed \u00b7 1 failing test\n1 of 2 checks passed.\n\ntest failed (exit 1): go test ./...\nFailing "
       "tests: TestA\n--- FAIL: TestA\n"},
      {"tests across checks",
       {2, 0, {{"a", "x", 1, {"T1", "T2"}, ""}, {"b", "y", 1, {"T3"}, ""}}, {}},
       3,
       "test",
       "Checks failed \u00b7 3 failing tests\n0 of 2 checks passed.\n\na failed (exit 1): x\nFailing tests: T1, "
       "T2\n\nb failed (exit 1): y\nFailing tests: T3\n"},
      {"the defaults passed",
       {1, 1, {}, "why"},
       0,
       "check",
       "Ran checks \u00b7 1 of 1 passed\n\nThese were the default checks: why. To run the workspace's own checks, make "
       ".torvex/checks.json a JSON array of objects with \"id\", \"title\" and \"command\".\n"},
      {"the defaults failed",
       {1, 0, {{"vet", "go vet ./...", 1, {}, "bad"}}, "why"},
       1,
       "check",
       "Checks failed \u00b7 1 failing check\n0 of 1 checks passed.\n\nvet failed (exit 1): go vet ./...\nbad\n\nThese "
       "were the default checks: why. To run the workspace's own checks, make .torvex/checks.json a JSON array of "
       "objects with \"id\", \"title\" and \"command\".\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [n, unit] = FailingTests(c.report);
    EXPECT_EQ(n, c.n);
    EXPECT_EQ(unit, c.unit);
    EXPECT_EQ(FormatChecksReport(c.report), c.text);
  }
}

class ChecksToolTest : public WorkspaceTest {};

TEST_F(ChecksToolTest, WithoutARunner) {
  RunChecksTool tool(nullptr);
  EXPECT_EQ(tool.CommandSummary("{}"), "run_checks");
  auto out = tool.ExecuteCall(core::Context::Background(), "{}");
  ASSERT_TRUE(out.err && out.result);
  EXPECT_EQ(out.err->Text(), "no checks are configured for this workspace");
  EXPECT_EQ(out.result->output, "no checks are configured for this workspace");
  EXPECT_TRUE(out.result->isError);
  ExecContext none;
  RunChecksTool empty(&none);
  EXPECT_EQ(empty.ExecuteCall(core::Context::Background(), "{}").err->Text(),
            "no checks are configured for this workspace");
}

TEST_F(ChecksToolTest, RunsThroughTheGateWithTheChecksAsItsCommand) {
  BashChecks runner(ws_, {{"ok", "Passes", "true"},
                          {"unit", "Unit tests", "echo '--- FAIL: TestParse (0.00s)'; echo 'FAIL'; exit 3"},
                          {"home", "Private home", "test \"$HOME\" != \"$REAL_HOME\""}});
  ::setenv("REAL_HOME", ::getenv("HOME") ? ::getenv("HOME") : "", 1);
  auto r =
      Registry::NewAgentRegistry(workspace::Folder::Open(ws_), &bot_, &thread_, "turn_1", &broker_, &bus_, &runner);
  ASSERT_NE(r->Get("run_checks"), nullptr);
  EXPECT_TRUE(r->NeedsApproval("run_checks", "{}"));
  CallOutcome out;
  {
    auto op = answerNext("allow");
    out = r->ExecuteAuto(core::Context::Background(), "run_checks", "{}");
  }
  ::unsetenv("REAL_HOME");
  ASSERT_TRUE(opened_.has_value());
  const std::string joined =
      "true && echo '--- FAIL: TestParse (0.00s)'; echo 'FAIL'; exit 3 && test \"$HOME\" != \"$REAL_HOME\"";
  EXPECT_EQ(opened_->summary, joined);
  EXPECT_EQ(opened_->tool, "run_checks");
  EXPECT_EQ(opened_->command->command, joined);
  // The joined text reads as one shell line that means something else (its
  // "&&" binds to the "echo"s): the request also lists each check as it runs.
  EXPECT_EQ(opened_->command->commands,
            (std::vector<std::string>{"true", "echo '--- FAIL: TestParse (0.00s)'; echo 'FAIL'; exit 3",
                                      "test \"$HOME\" != \"$REAL_HOME\""}));
  ASSERT_FALSE(out.err.has_value()) << out.err->Text();
  EXPECT_FALSE(out.result->isError) << "failures are for the model to read";
  EXPECT_EQ(out.result->output,
            "Checks failed \u00b7 1 failing test\n2 of 3 checks passed.\n\nUnit tests failed (exit 3): echo '--- FAIL: "
            "TestParse (0.00s)'; echo 'FAIL'; exit 3\nFailing tests: TestParse\n--- FAIL: TestParse (0.00s)\nFAIL\n");
  EXPECT_EQ(runner.calledWith, "bot_1|th_1|Builder");
}

TEST_F(ChecksToolTest, RunnerErrorIsBothResultAndError) {
  BashChecks runner(ws_, {{"ok", "Passes", "true"}});
  runner.busy = "checks are already running";
  ExecContext exec{nullptr, nullptr, "t", nullptr, nullptr, &runner};
  RunChecksTool direct(&exec);
  auto out = direct.ExecuteCall(core::Context::Background(), "{}");
  ASSERT_TRUE(out.err && out.result);
  EXPECT_EQ(out.err->Text(), "checks are already running");
  EXPECT_EQ(out.result->output, "checks are already running");
  EXPECT_TRUE(out.result->isError);
  EXPECT_EQ(runner.calledWith, "||");
  EXPECT_EQ(direct.CommandSummary("{}"), "true");
}

}  // namespace
}  // namespace tools
