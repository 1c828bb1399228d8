#include "pkg/tools/registry.h"

#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/approvals/ask.h"
#include "pkg/core/gotext.h"
#include "pkg/tools/internal/write_seam.h"
#include "pkg/tools/testing/tools_testing.h"
#include "pkg/workspace/safe_path.h"

namespace tools {
namespace {

using testing::WorkspaceTest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

ToolResult textResult(std::string output) {
  ToolResult r;
  r.output = std::move(output);
  return r;
}

std::vector<std::string> names(const std::vector<ToolSpec>& specs) {
  std::vector<std::string> out;
  for (const auto& s : specs) out.push_back(s.name);
  return out;
}

// A tool of the test's own: not read-only, so the gate always asks.
class ScriptedTool : public Tool {
 public:
  ScriptedTool(std::string name, std::function<core::Result<ToolResult>()> run, bool selfApproving = false)
      : name_(std::move(name)), run_(std::move(run)), self_(selfApproving) {}
  core::Result<ToolResult> Execute(const core::Context& ctx, std::string_view) override {
    lastCtx = ctx;
    return run_();
  }
  ToolSpec Spec() const override { return {name_, "test tool", core::json::Json::object()}; }
  bool SelfApproving() const override { return self_; }
  core::Context lastCtx;

 private:
  std::string name_;
  std::function<core::Result<ToolResult>()> run_;
  bool self_;
};

class RegistryTest : public WorkspaceTest {};

TEST_F(RegistryTest, SpecsAreSortedWhateverTheOrder) {
  auto chat = chatRegistry();
  EXPECT_EQ(names(chat->Specs()),
            (std::vector<std::string>{"bash", "grep", "list_files", "read_file", "search_replace", "write_file"}));

  auto agent =
      Registry::NewAgentRegistry(workspace::Folder::Open(ws_), &bot_, &thread_, "turn_1", &broker_, &bus_, nullptr);
  EXPECT_EQ(names(agent->Specs()), (std::vector<std::string>{"bash", "grep", "list_files", "propose_change_set",
                                                             "propose_edit", "read_file"}));
  struct NoChecks : ChecksRunner {
    std::vector<CheckCommand> CheckList() override { return {}; }
    core::Result<ChecksReport> RunChecksAndWait(const core::Context&, const std::string&, const std::string&,
                                                const std::string&) override {
      return ChecksReport{};
    }
  } runner;
  auto withChecks =
      Registry::NewAgentRegistry(workspace::Folder::Open(ws_), &bot_, &thread_, "turn_1", &broker_, &bus_, &runner);
  EXPECT_EQ(names(withChecks->Specs()), (std::vector<std::string>{"bash", "grep", "list_files", "propose_change_set",
                                                                  "propose_edit", "read_file", "run_checks"}));
  EXPECT_EQ(chat->Exec().checks, nullptr);

  // Registration order does not matter, and a name registered twice keeps the last tool.
  Registry r(workspace::Folder::Open(ws_), ExecContext{});
  for (const char* n : {"zeta", "Alpha", "beta", "alpha"}) {
    r.Register(std::make_shared<ScriptedTool>(n, [] { return ToolResult{}; }));
  }
  auto second = std::make_shared<ScriptedTool>("beta", [] { return textResult("second"); });
  r.Register(second);
  EXPECT_EQ(names(r.Specs()), (std::vector<std::string>{"Alpha", "alpha", "beta", "zeta"}));
  EXPECT_EQ(r.Get("beta"), second);
  EXPECT_EQ(r.Get("nope"), nullptr);
}

TEST_F(RegistryTest, SpecsOfTheFileAndShellTools) {
  auto chat = chatRegistry();
  std::map<std::string, std::string> got;
  for (const auto& s : chat->Specs()) got[s.name] = s.description + " " + core::json::ToWire(s.parameters);
  EXPECT_EQ(got["read_file"],
            "Read a file inside the workspace, optionally specifying 1-based start line and max lines. "
            R"({"properties":{"limit":{"type":"integer"},"offset":{"type":"integer"},"path":{"type":"string"}},)"
            R"("required":["path"],"type":"object"})");
  EXPECT_EQ(got["write_file"],
            "Create or overwrite a file inside the workspace and return the resulting diff. "
            R"({"properties":{"content":{"type":"string"},"path":{"type":"string"}},"required":["path","content"],)"
            R"("type":"object"})");
  EXPECT_EQ(got["search_replace"],
            "Replace an exact string occurrence inside a workspace file and return the resulting diff. "
            R"({"properties":{"new_string":{"type":"string"},"old_string":{"type":"string"},"path":{"type":"string"},)"
            R"("replace_all":{"type":"boolean"}},"required":["path","old_string","new_string"],"type":"object"})");
  EXPECT_EQ(got["list_files"],
            "List files in a workspace directory (skips .git and node_modules). "
            R"({"properties":{"limit":{"type":"integer"},"path":{"type":"string"}},"type":"object"})");
  EXPECT_EQ(got["grep"],
            "Search for a regex pattern in workspace files. "
            R"({"properties":{"limit":{"type":"integer"},"path":{"type":"string"},"pattern":{"type":"string"}},)"
            R"("required":["pattern"],"type":"object"})");
  EXPECT_EQ(got["bash"],
            "Execute a shell command inside the workspace directory. "
            R"({"properties":{"command":{"type":"string"},"timeout_seconds":{"type":"integer"}},)"
            R"("required":["command"],"type":"object"})");
}

// The gate's decision for each kind of call, seen through NeedsApproval and
// through ExecuteAuto in a turn without a broker (where asking fails with
// the reason).
TEST_F(RegistryTest, DecisionsWithoutBroker) {
  put("a.txt", "hello\n");
  models::Bot manual = bot_;
  manual.approvalMode = "manual";
  const std::string stop12 =
      R"((?i)\.torvex/tokens?\b|code-torvex/session-token|\bsession-token\b|application_default_credentials)";
  struct Case {
    const models::Bot* bot;
    std::string tool;
    std::string args;
    bool needs;
    std::string err;  // "" when the call runs
  } cases[] = {
      {&bot_, "read_file", R"({"path":"a.txt"})", false, ""},
      {&manual, "read_file", R"({"path":"a.txt"})", false, ""},
      {nullptr, "read_file", R"({"path":"a.txt"})", false, ""},
      {&bot_, "list_files", "", false, ""},
      {&bot_, "grep", R"({"pattern":"hello"})", false, ""},
      {&bot_, "read_file", R"({"path":".torvex/token"})", true,
       "tool \"read_file\" denied: stop-listed command pattern: " + stop12 + " (no approval broker configured)"},
      {&bot_, "grep", R"({"pattern":"TORVEX_TOKEN"})", true,
       R"(tool "grep" denied: stop-listed command pattern: (?i)/api/(?:waits|approvals|studio/waits)/[^\s"']*/(?:resolve|decide|approve)|\bTORVEX_TOKENS?\b (no approval broker configured))"},
      {&bot_, "write_file", R"({"path":"b.txt","content":"x"})", true,
       R"(tool "write_file" denied: auto mode only auto-approves read-only tools (no approval broker configured))"},
      {&manual, "search_replace", R"({"path":"a.txt","old_string":"h","new_string":"j"})", true,
       R"(tool "search_replace" denied: bot approval mode is manual (no approval broker configured))"},
      {nullptr, "bash", R"({"command":"ls"})", true,
       R"(tool "bash" denied: unspecified bot policy (no approval broker configured))"},
      {&bot_, "write_file", R"({"path":"../x","content":"x"})", false, R"(path escapes workspace root: "../x")"},
      {&bot_, "read_file", R"({"path":"../../etc/passwd"})", false,
       R"(path escapes workspace root: "../../etc/passwd")"},
      {&bot_, "bash", R"({"command":"git -c core.pager=less log"})", true,
       "refused: `git -c core.pager` makes git run another program. Run that program directly instead, so it is "
       "reviewed on its own."},
      {&bot_, "bash", "{not json", true,
       R"(tool "bash" denied: auto mode only auto-approves read-only tools (no approval broker configured))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args);
    auto r = Registry::NewRegistry(workspace::Folder::Open(ws_), c.bot, &thread_, "turn_1", nullptr, &bus_, nullptr);
    EXPECT_EQ(r->NeedsApproval(c.tool, c.args), c.needs);
    auto out = r->ExecuteAuto(core::Context::Background(), c.tool, c.args);
    if (c.err.empty()) {
      EXPECT_FALSE(out.err.has_value()) << out.err->Text();
      ASSERT_TRUE(out.result.has_value());
      EXPECT_FALSE(out.result->isError);
      continue;
    }
    ASSERT_TRUE(out.err.has_value());
    EXPECT_EQ(out.err->Text(), c.err);
    ASSERT_TRUE(out.result.has_value());
    EXPECT_EQ(out.result->output, c.err);
    EXPECT_TRUE(out.result->isError);
    EXPECT_FALSE(out.autoApproved);
    EXPECT_FALSE(r->LastAuto());
  }
  EXPECT_EQ(get("b.txt"), "");
  EXPECT_EQ(bus_.CurrentCursor(), "run:0") << "a refusal broadcast a frame";
}

TEST_F(RegistryTest, NeedsApprovalOfOtherTools) {
  auto agent =
      Registry::NewAgentRegistry(workspace::Folder::Open(ws_), &bot_, &thread_, "turn_1", &broker_, &bus_, nullptr);
  struct Case {
    std::string tool;
    std::string args;
    bool needs;
  } cases[] = {
      {"propose_edit", R"({"path":"a.txt","new_string":"x"})", true},
      {"propose_edit", R"({"path":"../x","new_string":"x"})", false},
      // Not path-checked by the gate: the tool refuses it itself.
      {"propose_change_set", R"({"edits":[{"path":"../x"}]})", true},
      {"bash", R"({"command":"ls"})", true},
      {"no_such_tool", "{}", true},
      {"Read", "{}", false},  // read-only by name even when not registered
      {"READ", "{}", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args);
    EXPECT_EQ(agent->NeedsApproval(c.tool, c.args), c.needs);
  }
  EXPECT_TRUE(broker_.ListPending().empty());
}

TEST_F(RegistryTest, UnknownToolIsOnlyAnError) {
  auto r = chatRegistry();
  auto out = r->ExecuteAuto(core::Context::Background(), "no\"pe", "{}");
  ASSERT_TRUE(out.err.has_value());
  EXPECT_EQ(out.err->Text(), R"(unknown tool "no\"pe")");
  EXPECT_FALSE(out.result.has_value());
}

TEST_F(RegistryTest, OperatorAllowsAWriteAfterSeeingIt) {
  auto r = chatRegistry();
  CallOutcome out;
  {
    auto op = answerNext("allow");
    out =
        r->ExecuteAuto(core::Context::Background(), "write_file", R"({"path":"notes/a.txt","content":"hi\nthere\n"})");
  }
  ASSERT_FALSE(out.err.has_value()) << out.err->Text();
  EXPECT_EQ(out.result->output, "Wrote notes/a.txt (9 bytes)");
  EXPECT_EQ(get("notes/a.txt"), "hi\nthere\n");
  EXPECT_FALSE(out.autoApproved);
  EXPECT_FALSE(r->LastAuto());

  ASSERT_TRUE(opened_.has_value());
  const auto& req = *opened_;
  EXPECT_TRUE(req.requestId.starts_with("tool_appr_write_file_")) << req.requestId;
  EXPECT_EQ(req.threadId, "th_1");
  EXPECT_EQ(req.botId, "bot_1");
  EXPECT_EQ(req.requestType, "permission");
  EXPECT_EQ(req.tool, "write_file");
  EXPECT_EQ(req.summary, "write_file: notes/a.txt");
  ASSERT_TRUE(req.command.has_value());
  EXPECT_EQ(req.command->command, "write_file: notes/a.txt");
  EXPECT_EQ(req.command->cwd, ws_);
  EXPECT_TRUE(req.autoApprover.empty());
  // The operator saw the exact change, in the form of an edit proposal.
  ASSERT_TRUE(req.edit.has_value());
  EXPECT_EQ(req.edit->path, "notes/a.txt");
  EXPECT_TRUE(req.edit->isNew);
  EXPECT_EQ(req.edit->original, "");
  EXPECT_EQ(req.edit->modified, "hi\nthere\n");
  EXPECT_EQ(req.edit->unified, "--- /dev/null\n+++ b/notes/a.txt\n@@ -0,0 +1,2 @@\n+hi\n+there\n");
  EXPECT_EQ(req.edit->added, 2);
  EXPECT_EQ(req.edit->removed, 0);
  EXPECT_EQ(out.result->unifiedDiff, req.edit->unified);
  // The broker tells the policy after it delivered the decision, so the
  // tool's run may be reported first: compare without order.
  EXPECT_THAT(policy_.Events(),
              ::testing::UnorderedElementsAre("decided " + req.requestId + " allow operator", "done write_file"));
}

TEST_F(RegistryTest, RequestOpenedFrame) {
  auto r = chatRegistry();
  {
    auto op = answerNext("deny");
    (void)r->ExecuteAuto(core::Context::Background(), "bash", R"({"command":"echo hi"})");
  }
  sse::FramePtr frame;
  // The one frame of the call: the bus holds it in its ring for a new subscriber.
  auto sub = bus_.Subscribe("run:0");
  ASSERT_TRUE(sub.has_value());
  ASSERT_EQ(sub->replay.size(), 1u);
  frame = sub->replay[0];
  EXPECT_EQ(frame->kind, "runtime");
  EXPECT_EQ(frame->threadId, "th_1");
  ASSERT_TRUE(frame->event.has_value());
  const auto& ev = *frame->event;
  EXPECT_TRUE(ev.eventId.starts_with("evt_"));
  EXPECT_EQ(ev.provider, "grok-test");
  EXPECT_EQ(ev.threadId, "th_1");
  EXPECT_EQ(ev.turnId, "turn_1");
  EXPECT_EQ(ev.type, "request.opened");
  EXPECT_EQ(ev.createdAt.size(), 20u);
  ASSERT_TRUE(ev.request.has_value());
  EXPECT_EQ(ev.request->summary, "bash: echo hi");
  EXPECT_FALSE(ev.request->edit.has_value()) << "only writers carry their change";
}

TEST_F(RegistryTest, DenialReachesTheModel) {
  put("a.txt", "one\n");
  auto r = chatRegistry();
  CallOutcome out;
  {
    auto op = answerNext("deny");
    out = r->ExecuteAuto(core::Context::Background(), "write_file", R"({"path":"a.txt","content":"two\n"})");
  }
  ASSERT_TRUE(out.err.has_value());
  EXPECT_EQ(out.err->Text(), R"(tool "write_file" denied by operator)");
  EXPECT_TRUE(core::Is(*out.err, ErrDeniedByOperator));
  ASSERT_TRUE(out.result.has_value());
  EXPECT_EQ(out.result->output, R"(tool "write_file" denied by operator)");
  EXPECT_TRUE(out.result->isError);
  EXPECT_EQ(get("a.txt"), "one\n");
  ASSERT_TRUE(opened_ && opened_->edit);
  EXPECT_EQ(opened_->edit->unified, "--- a/a.txt\n+++ b/a.txt\n@@ -1,1 +1,1 @@\n-one\n+two\n");
  for (const auto& e : policy_.Events()) EXPECT_FALSE(e.starts_with("done")) << "a refused call did not run";
}

TEST_F(RegistryTest, TheOperatorsNoteReachesTheModelWithTheDenial) {
  auto r = chatRegistry();
  CallOutcome out;
  {
    auto op = answerNext("deny", {}, "use rg instead of grep -r");
    out = r->ExecuteAuto(core::Context::Background(), "bash", R"({"command":"grep -r foo ."})");
  }
  ASSERT_TRUE(out.err.has_value());
  EXPECT_EQ(out.err->Text(), R"(tool "bash" denied by operator; the operator's note: use rg instead of grep -r)");
  EXPECT_TRUE(core::Is(*out.err, ErrDeniedByOperator));
  ASSERT_TRUE(out.result.has_value());
  EXPECT_EQ(out.result->output, out.err->Text());
}

// The note given with an approval is the model's to read after what the
// tool did, whether it succeeded or failed.
TEST_F(RegistryTest, TheOperatorsNoteReachesTheModelWithTheApproval) {
  struct Case {
    std::string name, tool, args, answer;
    std::string want;  // the output the model reads
  } cases[] = {
      {"a command", "bash", R"({"command":"printf hi"})", "next time use echo",
       "hi\n\nThe operator approved this with a note: next time use echo"},
      {"a failed command", "bash", R"({"command":"exit 3"})", "fine if it fails",
       "exit status 3\n[exit error: exit status 3]\n\nThe operator approved this with a note: fine if it fails"},
      {"no note", "bash", R"({"command":"printf hi"})", "", "hi"},
      // Last: a write announces the written file after it ran.
      {"a write", "write_file", R"({"path":"n.txt","content":"x"})", " keep it ",
       "Wrote n.txt (1 bytes)\n\nThe operator approved this with a note: keep it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = chatRegistry();
    CallOutcome out;
    {
      auto op = answerNext("allow", {}, c.answer);
      out = r->ExecuteAuto(core::Context::Background(), c.tool, c.args);
    }
    ASSERT_FALSE(out.err.has_value()) << out.err->Text();
    ASSERT_TRUE(out.result.has_value());
    EXPECT_EQ(out.result->output, c.want);
  }
}

TEST_F(RegistryTest, TimeOutKeepsItsCause) {
  bot_.approvalTimeout = 1;
  auto r = chatRegistry();
  auto start = std::chrono::steady_clock::now();
  auto out = r->ExecuteAuto(core::Context::Background(), "bash", R"({"command":"echo hi"})");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(out.err.has_value());
  EXPECT_EQ(out.err->Text(), R"(tool "bash" denied: approval request timed out)");
  EXPECT_TRUE(core::Is(*out.err, approvals::ErrRequestTimedOut));
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 10s);
  EXPECT_TRUE(broker_.ListPending().empty());
  auto events = policy_.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].ends_with(" cancelled timeout")) << events[0];
}

TEST_F(RegistryTest, StoppedTurnWithdrawsTheRequest) {
  auto r = chatRegistry();
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  std::jthread stopper([this, c = cancel] {
    if (nextEvent()) c();
  });
  auto out = r->ExecuteAuto(ctx, "bash", R"({"command":"echo hi"})");
  ASSERT_TRUE(out.err.has_value());
  EXPECT_EQ(out.err->Text(), R"(tool "bash" denied: context canceled)");
  EXPECT_TRUE(core::Is(*out.err, core::ErrCanceled));
  EXPECT_TRUE(broker_.ListPending().empty());
  auto events = policy_.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].ends_with(" cancelled context_canceled")) << events[0];
}

TEST_F(RegistryTest, AutoApprovedRunIsAnnouncedAndReported) {
  policy_.approve = true;
  auto r = chatRegistry();
  auto out = r->ExecuteAuto(core::Context::Background(), "bash", R"({"command":"echo hi"})");
  ASSERT_FALSE(out.err.has_value()) << out.err->Text();
  EXPECT_EQ(out.result->output, "hi\n");
  EXPECT_TRUE(out.autoApproved);
  EXPECT_TRUE(r->LastAuto());
  auto ev = nextEvent();
  ASSERT_TRUE(ev && ev->request);
  EXPECT_EQ(ev->type, "request.opened");
  EXPECT_EQ(ev->request->autoApprover, "Honey Torvex");
  EXPECT_EQ(policy_.Events(), (std::vector<std::string>{"ran bash | bash: echo hi | ok | hi\n"}));

  // An unknown tool leaves LastAuto as it was; a refusal clears it.
  (void)r->ExecuteAuto(core::Context::Background(), "nope", "{}");
  EXPECT_TRUE(r->LastAuto());
  (void)r->ExecuteAuto(core::Context::Background(), "write_file", R"({"path":"../x"})");
  EXPECT_FALSE(r->LastAuto());
}

TEST_F(RegistryTest, AutoApprovedRunReportsItsCutOutput) {
  policy_.approve = true;
  const std::string longLine = std::string(150, 'a') + "\u00e9\u00e9\u00e9\u00e9\u00e9" + std::string(20, 'b');
  struct Case {
    std::string name;
    std::function<core::Result<ToolResult>()> run;
    std::string want;
  } cases[] = {
      {"deploy_ok", [] { return textResult(std::string(3000, 'x')); }, "ok | " + std::string(2000, 'x')},
      {"deploy_flagged", [] { return ToolResult{"bad", std::nullopt, "", true}; }, "failed | bad"},
      {"deploy_err", [&] { return core::Fail(core::Error("  " + longLine + "\nsecond line")); },
       "failed | " + std::string(150, 'a') + "\u00e9\u00e9\u00e9\u00e9\u00e9" + std::string(5, 'b') + "\u2026"},
      {"deploy_short_err", [] { return core::Fail(core::Error("short\r\nmore")); }, "failed | short\r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Registry r(workspace::Folder::Open(ws_), ExecContext{&bot_, &thread_, "turn_1", &broker_, &bus_, nullptr});
    r.Register(std::make_shared<ScriptedTool>(c.name, c.run));
    auto out = r.ExecuteAuto(core::Context::Background(), c.name, "{}");
    EXPECT_TRUE(out.autoApproved);
    auto events = policy_.Events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), "ran " + c.name + " | " + c.name + " | " + c.want);
  }
}

TEST_F(RegistryTest, SelfApprovingToolBypassesTheGate) {
  policy_.approve = true;
  Registry r(workspace::Folder::Open(ws_), ExecContext{&bot_, &thread_, "turn_1", &broker_, &bus_, nullptr});
  const ExecContext* exec = &r.Exec();
  std::shared_ptr<ScriptedTool> tool;
  tool = std::make_shared<ScriptedTool>(
      "self_asker",
      [&]() -> core::Result<ToolResult> {
        models::ApprovalRequest req;
        req.requestId = "self_1";
        req.requestType = "permission";
        req.tool = "self_asker";
        TRY(exec->approvals->Register(&req));
        approvals::MarkAuto(tool->lastCtx, req);
        return textResult("did it");
      },
      true);
  r.Register(tool);
  EXPECT_TRUE(r.NeedsApproval("self_asker", "{}"));
  auto out = r.ExecuteAuto(core::Context::Background(), "self_asker", "{}");
  ASSERT_FALSE(out.err.has_value());
  EXPECT_EQ(out.result->output, "did it");
  EXPECT_TRUE(out.autoApproved);
  EXPECT_TRUE(r.LastAuto());
  EXPECT_TRUE(policy_.Events().empty()) << "nothing is reported for self-approving tools";
  EXPECT_EQ(bus_.CurrentCursor(), "run:0") << "the gate itself announced nothing";

  // A request approved by someone else's auto policy does not mark this call.
  policy_.approve = false;
  tool->lastCtx = core::Context::Background();
  Registry plain(workspace::Folder::Open(ws_), ExecContext{&bot_, &thread_, "turn_1", &broker_, &bus_, nullptr});
  plain.Register(std::make_shared<ScriptedTool>("quiet", [] { return textResult("ok"); }, true));
  EXPECT_FALSE(plain.ExecuteAuto(core::Context::Background(), "quiet", "{}").autoApproved);
}

TEST_F(RegistryTest, ExecFlagIsRefusedBeforeAnyRequest) {
  auto r = chatRegistry();
  // Only bash is registered by the program; the other shell names are
  // screened all the same when some registry holds them.
  r->Register(std::make_shared<ScriptedTool>("shell", [] { return textResult("ran"); }));
  r->Register(std::make_shared<ScriptedTool>("run_command", [] { return textResult("ran"); }));
  for (const char* name : {"bash", "shell", "run_command"}) {
    SCOPED_TRACE(name);
    auto out = r->ExecuteAuto(core::Context::Background(), name, R"({"command":"find . -exec rm {} ;"})");
    ASSERT_TRUE(out.err.has_value());
    EXPECT_TRUE(out.err->Text().starts_with("refused: `find -exec` makes find run another program."))
        << out.err->Text();
    ASSERT_TRUE(out.result.has_value());
    EXPECT_TRUE(out.result->isError);
    EXPECT_EQ(out.result->output, out.err->Text());
  }
  EXPECT_TRUE(broker_.ListPending().empty());
  EXPECT_EQ(bus_.CurrentCursor(), "run:0");
}

TEST_F(RegistryTest, BashWithBadJsonIsAskedAboutByName) {
  auto r = chatRegistry();
  CallOutcome out;
  {
    auto op = answerNext("allow");
    out = r->ExecuteAuto(core::Context::Background(), "bash", "{not json");
  }
  ASSERT_TRUE(opened_.has_value());
  EXPECT_EQ(opened_->summary, "bash");
  ASSERT_TRUE(out.err.has_value());
  EXPECT_TRUE(out.err->Text().starts_with("bash invalid args: ")) << out.err->Text();
}

// The gate reads a call's arguments the way the tool will: a key in another
// case still names the member, so the operator is asked about, and the
// checks refuse, exactly what would run.
TEST_F(RegistryTest, GateReadsArgumentsAsTheToolDoes) {
  struct Case {
    std::string tool;
    std::string args;
    std::string asked;    // the summary the operator sees; empty: refused before any request
    std::string refusal;  // the start of the refusal's text
  } cases[] = {
      {"bash", R"({"Command":"echo hi"})", "bash: echo hi", ""},
      {"grep", R"({"Pattern":"session-token"})", "grep: session-token", ""},
      {"bash", R"({"command":5,"path":"a.txt"})", "bash: a.txt", ""},
      {"read_file", R"({"PATH":"../outside/x"})", "", "path escapes workspace root"},
      {"bash", R"({"COMMAND":"find . -exec rm {} ;"})", "", "refused: `find -exec` makes find run another program."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args);
    opened_.reset();
    auto r = chatRegistry();
    CallOutcome out;
    if (!c.asked.empty()) {
      auto op = answerNext("deny");
      out = r->ExecuteAuto(core::Context::Background(), c.tool, c.args);
    } else {
      const std::string before = bus_.CurrentCursor();
      out = r->ExecuteAuto(core::Context::Background(), c.tool, c.args);
      EXPECT_EQ(bus_.CurrentCursor(), before) << "nobody was asked";
    }
    ASSERT_TRUE(out.err.has_value());
    if (!c.asked.empty()) {
      ASSERT_TRUE(opened_.has_value());
      EXPECT_EQ(opened_->summary, c.asked);
      ASSERT_TRUE(opened_->command.has_value());
      EXPECT_EQ(opened_->command->command, c.asked);
      EXPECT_TRUE(core::Is(*out.err, ErrDeniedByOperator)) << out.err->Text();
    } else {
      EXPECT_TRUE(out.err->Text().starts_with(c.refusal)) << out.err->Text();
      ASSERT_TRUE(out.result.has_value());
      EXPECT_TRUE(out.result->isError);
    }
  }
  EXPECT_TRUE(broker_.ListPending().empty());
}

// Arguments that are no JSON object give the tool's one error, and the gate
// adds none of its own.
TEST_F(RegistryTest, MalformedArgumentsGiveTheToolsOneError) {
  auto r = chatRegistry();
  for (const char* args : {"", "{not json", "[]", R"("read")", "42", R"({"path":5})", R"({"path":["a"]})"}) {
    SCOPED_TRACE(args);
    auto out = r->ExecuteAuto(core::Context::Background(), "read_file", args);
    ASSERT_TRUE(out.err.has_value());
    EXPECT_TRUE(out.err->Text().starts_with("read_file invalid args: ")) << out.err->Text();
    EXPECT_FALSE(out.result.has_value()) << "the tool's own error, not a refusal";
  }
  EXPECT_EQ(bus_.CurrentCursor(), "run:0");
}

TEST_F(RegistryTest, ApprovedWriteBindsToTheShownChange) {
  struct Case {
    std::string name;
    std::string tool;
    std::string args;
    std::function<void()> meanwhile;
  } cases[] = {
      {"content changed", "write_file", R"({"path":"a.txt","content":"new\n"})",
       [this] { put("a.txt", "someone else\n"); }},
      {"file appeared", "write_file", R"({"path":"b.txt","content":"new\n"})",
       [this] { put("b.txt", "someone else\n"); }},
      {"file removed", "search_replace", R"({"path":"a.txt","old_string":"old","new_string":"new"})",
       [this] { fs::remove(ws_ + "/a.txt"); }},
      {"replaced by a link", "search_replace", R"({"path":"a.txt","old_string":"old","new_string":"new"})",
       [this] {
         put("real.txt", "old\n");
         fs::remove(ws_ + "/a.txt");
         fs::create_symlink("real.txt", ws_ + "/a.txt");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    emptyWorkspace();
    put("a.txt", "old\n");
    auto r = chatRegistry();
    CallOutcome out;
    {
      auto op = answerNext("allow", [&](const models::ApprovalRequest&) { c.meanwhile(); });
      out = r->ExecuteAuto(core::Context::Background(), c.tool, c.args);
    }
    ASSERT_TRUE(out.err.has_value());
    if (c.name == "replaced by a link") {
      EXPECT_TRUE(core::Is(*out.err, workspace::ErrPathEscapesRoot)) << out.err->Text();
    } else {
      EXPECT_TRUE(core::Is(*out.err, ErrFileChanged)) << out.err->Text();
      EXPECT_TRUE(out.err->Text().starts_with(c.tool + ": the file changed after the edit was proposed ("))
          << out.err->Text();
    }
    EXPECT_NE(get(c.name == "replaced by a link" ? "real.txt" : "a.txt"), "new\n");
    EXPECT_NE(get("b.txt"), "new\n");
  }
}

// The file may change in the very instant between the approved write's
// check and the write: the write then lands nowhere, neither bringing back
// a file renamed away nor replacing one put in its place.
TEST_F(RegistryTest, ApprovedWriteLosesNoRaceBetweenCheckAndWrite) {
  struct Case {
    std::string name;
    std::string tool;
    std::string args;
    std::function<void()> meanwhile;
    std::map<std::string, std::string> want;  // files after the call; "" for a file that must not exist
  } cases[] = {
      {"renamed away",
       "search_replace",
       R"({"path":"d/f.txt","old_string":"old","new_string":"new"})",
       [this] { fs::rename(ws_ + "/d/f.txt", ws_ + "/d/g.txt"); },
       {{"d/f.txt", ""}, {"d/g.txt", "old\n"}}},
      {"another file put in its place",
       "search_replace",
       R"({"path":"d/f.txt","old_string":"old","new_string":"new"})",
       [this] {
         put("d/other.txt", "old\n");
         fs::rename(ws_ + "/d/other.txt", ws_ + "/d/f.txt");
       },
       {{"d/f.txt", "old\n"}, {"d/other.txt", ""}}},
      {"a new file appeared",
       "write_file",
       R"({"path":"d/new.txt","content":"new\n"})",
       [this] { put("d/new.txt", "someone else\n"); },
       {{"d/new.txt", "someone else\n"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    emptyWorkspace();
    put("d/f.txt", "old\n");
    auto r = chatRegistry();
    internal::BetweenCheckAndWriteHook() = [&](const std::string&) { c.meanwhile(); };
    CallOutcome out;
    {
      auto op = answerNext("allow");
      out = r->ExecuteAuto(core::Context::Background(), c.tool, c.args);
    }
    internal::BetweenCheckAndWriteHook() = nullptr;
    ASSERT_TRUE(out.err.has_value());
    EXPECT_TRUE(core::Is(*out.err, ErrFileChanged)) << out.err->Text();
    EXPECT_TRUE(out.err->Text().starts_with(c.tool + ": the file changed after the edit was proposed (d/"))
        << out.err->Text();
    for (const auto& [rel, text] : c.want) {
      EXPECT_EQ(fs::exists(ws_ + "/" + rel), !text.empty()) << rel;
      if (!text.empty()) {
        EXPECT_EQ(get(rel), text) << rel;
      }
    }
  }
}

// Every write the gate let through tells the windows which file changed,
// once it is on disk; a write that did not land tells nothing.
TEST_F(RegistryTest, ApprovedWritesAnnounceTheWrittenFile) {
  put("a.txt", "old\n");
  auto r = chatRegistry();
  {
    auto op = answerNext("allow");
    auto out =
        r->ExecuteAuto(core::Context::Background(), "write_file", R"({"path":"notes/../notes/b.txt","content":"b\n"})");
    ASSERT_FALSE(out.err.has_value()) << out.err->Text();
  }
  ASSERT_TRUE(opened_.has_value());
  auto edited = nextEvent();
  ASSERT_TRUE(edited.has_value());
  EXPECT_EQ(edited->type, "agent.file.edited");
  EXPECT_EQ(edited->summary, "notes/b.txt");
  EXPECT_EQ(edited->output, opened_->requestId);
  EXPECT_EQ(edited->threadId, "th_1");
  EXPECT_EQ(edited->turnId, "turn_1");
  EXPECT_EQ(edited->provider, "grok-test");
  EXPECT_TRUE(edited->eventId.starts_with("evt_"));

  // Approved by the auto policy: announced the same way.
  policy_.approve = true;
  auto out = r->ExecuteAuto(core::Context::Background(), "search_replace",
                            R"({"path":"a.txt","old_string":"old","new_string":"new"})");
  ASSERT_FALSE(out.err.has_value()) << out.err->Text();
  auto opened = nextEvent();
  ASSERT_TRUE(opened && opened->request);
  EXPECT_EQ(opened->type, "request.opened");
  edited = nextEvent();
  ASSERT_TRUE(edited.has_value());
  EXPECT_EQ(edited->type, "agent.file.edited");
  EXPECT_EQ(edited->summary, "a.txt");
  EXPECT_EQ(edited->output, opened->request->requestId);
  EXPECT_EQ(get("a.txt"), "new\n");
  policy_.approve = false;

  // Denied, or stale when allowed: nothing was written, nothing announced.
  const std::string since = bus_.CurrentCursor();
  {
    auto op = answerNext("deny");
    (void)r->ExecuteAuto(core::Context::Background(), "write_file", R"({"path":"a.txt","content":"x\n"})");
  }
  {
    auto op = answerNext("allow", [this](const models::ApprovalRequest&) { put("a.txt", "someone else\n"); });
    auto stale = r->ExecuteAuto(core::Context::Background(), "write_file", R"({"path":"a.txt","content":"x\n"})");
    ASSERT_TRUE(stale.err.has_value());
  }
  auto sub = bus_.Subscribe(since);
  ASSERT_TRUE(sub.has_value());
  std::vector<std::string> types;
  for (const auto& f : sub->replay) types.push_back(f->event ? f->event->type : f->kind);
  EXPECT_EQ(types, (std::vector<std::string>{"request.opened", "request.opened"}));
  bus_.Unsubscribe(*sub->subscriber);
}

TEST_F(RegistryTest, WriterFailuresComeBeforeAnyRequest) {
  put("a.txt", "x x\n");
  auto r = chatRegistry();
  struct Case {
    std::string tool;
    std::string args;
    std::string err;
  } cases[] = {
      {"search_replace", R"({"path":"a.txt","old_string":"y","new_string":"z"})",
       "search_replace: old_string not found in a.txt"},
      {"search_replace", R"({"path":"a.txt","old_string":"x","new_string":"z"})",
       "search_replace: old_string matched 2 times in a.txt; set replace_all=true or provide more context"},
      {"search_replace", R"({"path":"a.txt","old_string":"","new_string":"z"})",
       "search_replace: old_string must not be empty"},
      {"write_file", R"({"path":1})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto out = r->ExecuteAuto(core::Context::Background(), c.tool, c.args);
    ASSERT_TRUE(out.err.has_value());
    if (!c.err.empty()) {
      EXPECT_EQ(out.err->Text(), c.err);
    } else {
      EXPECT_TRUE(out.err->Text().starts_with("write_file invalid args: ")) << out.err->Text();
    }
    EXPECT_FALSE(out.result.has_value()) << "the tool's own error passes unchanged";
  }
  EXPECT_TRUE(broker_.ListPending().empty());
  EXPECT_EQ(bus_.CurrentCursor(), "run:0");
}

}  // namespace
}  // namespace tools
