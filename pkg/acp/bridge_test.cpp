#include "pkg/acp/bridge.h"

#include <filesystem>
#include <future>

#include <gtest/gtest.h>

#include "pkg/core/testing/files.h"
#include "pkg/core/testing/temp_dir.h"
#include "pkg/core/testing/wait_for.h"

namespace acp {
namespace {

using namespace std::chrono_literals;

std::vector<PermissionOption> opts(std::initializer_list<const char*> kinds) {
  std::vector<PermissionOption> out;
  int i = 0;
  for (const char* k : kinds) out.push_back({fmt::format("o{}", i++), k, k});
  return out;
}

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bot_.id = "bot_1";
    bot_.cwd = "/w";
    bot_.model.model = "m-1";
    bot_.approvalTimeout = 60;
    thread_.id = "th_1";
  }
  ApprovalBridge bridge() { return ApprovalBridge{&bot_, &thread_, "turn_acp_1", nullptr, &broker_}; }

  // decideNext resolves the next pending request with behavior, returning
  // its id.
  std::string decideNext(const std::string& behavior) {
    std::string requestId;
    core::testing::Eventually([&] {
      auto pending = broker_.ListPending();
      if (pending.empty()) return false;
      models::ApprovalResolution res;
      res.requestId = pending.front().requestId;
      res.behavior = behavior;
      res.source = "ada";
      EXPECT_TRUE(broker_.Resolve(&res));
      requestId = res.requestId;
      return true;
    });
    return requestId;
  }

  models::Bot bot_;
  models::Thread thread_;
  approvals::Broker broker_;
};

TEST_F(BridgeTest, PermissionAnswersFollowModeDecisionAndOptions) {
  struct Case {
    const char* name;
    const char* mode;
    const char* kind;
    std::vector<PermissionOption> options;
    const char* decision;  // nullptr: nobody is asked
    std::string wantOutcome;
    std::string wantOption;
  };
  const Case cases[] = {
      {"auto read with allow answers at once", "auto", "read", opts({"reject_once", "allow_once"}), nullptr, "selected",
       "o1"},
      {"auto read without allow asks", "auto", "read", opts({"reject_once"}), "allow", "selected", "o0"},
      {"manual read asks", "manual", "read", opts({"allow_always", "allow_once"}), "allow", "selected", "o1"},
      {"allowed custom options take the first", "manual", "edit", opts({"custom", "custom"}), "allow", "selected",
       "o0"},
      {"denied picks reject_once before reject_always", "manual", "edit",
       opts({"allow_once", "reject_always", "reject_once"}), "deny", "selected", "o2"},
      {"denied without a reject option is cancelled", "manual", "edit", opts({"allow_once"}), "deny", "cancelled", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bot_.approvalMode = c.mode;
    RequestPermissionRequest req;
    req.toolCall.toolCallId = "call/1:a";
    req.toolCall.kind = c.kind;
    req.toolCall.title = "Look";
    req.options = c.options;
    auto answer =
        std::async(std::launch::async, [&] { return bridge().HandlePermission(core::Context::Background(), req); });
    if (c.decision != nullptr) {
      std::string id = decideNext(c.decision);
      EXPECT_EQ(id.rfind("acp_perm_call1a_", 0), 0u) << id;
    }
    auto got = answer.get();
    EXPECT_EQ(got.outcome.outcome, c.wantOutcome);
    EXPECT_EQ(got.outcome.optionId, c.wantOption);
    EXPECT_TRUE(broker_.ListPending().empty());
  }
}

// In auto mode a read or search passes unasked only when everything it
// names, in its input or its locations, lies inside the workspace.
TEST_F(BridgeTest, AutoModeAsksBeforeReadingOutsideTheWorkspace) {
  core::testing::TempDir ws;
  core::testing::TempDir outside;
  core::testing::WriteFile(ws / "a.txt", "inside\n");
  core::testing::WriteFile(outside / "secret.txt", "not yours\n");
  std::filesystem::create_symlink(outside.path(), ws / "out");
  bot_.cwd = ws.path();
  bot_.approvalMode = "auto";
  struct Case {
    const char* name;
    const char* kind;
    Json input;
    std::vector<std::string> locations;
    bool asks;
  };
  const Case cases[] = {
      {"read of a workspace file", "read", {{"path", "a.txt"}}, {}, false},
      {"read of a workspace file by its absolute path", "read", Json::object(), {ws / "a.txt"}, false},
      {"search of the workspace", "search", {{"path", "."}}, {ws.path()}, false},
      {"read of a file elsewhere", "read", {{"file_path", outside / "secret.txt"}}, {}, true},
      {"read whose location is elsewhere", "read", {{"path", "a.txt"}}, {outside / "secret.txt"}, true},
      {"search of /etc", "search", {{"path", "/etc"}}, {}, true},
      {"search located in /etc", "search", Json::object(), {"/etc"}, true},
      {"read through a link out", "read", {{"path", "out/secret.txt"}}, {}, true},
      {"read of the parent folder", "read", Json::object(), {"../"}, true},
      {"read in the home folder", "read", {{"path", "~/notes.txt"}}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RequestPermissionRequest req;
    req.toolCall.toolCallId = "look_1";
    req.toolCall.kind = c.kind;
    req.toolCall.title = "Look";
    req.toolCall.rawInput = c.input;
    for (const auto& l : c.locations) req.toolCall.locations.push_back({l, 0});
    req.options = opts({"reject_once", "allow_once"});
    auto answer =
        std::async(std::launch::async, [&] { return bridge().HandlePermission(core::Context::Background(), req); });
    if (c.asks) decideNext("deny");
    auto got = answer.get();
    EXPECT_EQ(got.outcome.outcome, "selected");
    EXPECT_EQ(got.outcome.optionId, c.asks ? "o0" : "o1");
    EXPECT_TRUE(broker_.ListPending().empty());
  }
}

// A command the agent runs (its kinds "execute", or a title "bash") is
// asked about with the command as its text, which the auto-approve mode
// reads; the summary keeps the agent's own title.
TEST_F(BridgeTest, ACommandIsAskedAboutWithTheCommandItRuns) {
  struct Case {
    const char* kind;
    const char* title;
    Json input;
    std::string wantTool, wantSummary, wantCommand;
  };
  const Case cases[] = {
      {"execute", "Run ls", Json{{"command", "ls -la"}}, "execute", "Run ls: ls -la", "ls -la"},
      {"", "bash", Json{{"command", "git status"}}, "bash", "bash: git status", "git status"},
      {"execute", "Run it", Json::object(), "execute", "Run it", "Run it"},
      {"edit", "Write", Json{{"command", "x"}, {"path", "a.txt"}}, "edit", "Write: x: a.txt", "Write: x: a.txt"},
  };
  bot_.approvalMode = "manual";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wantSummary);
    RequestPermissionRequest req;
    req.toolCall.toolCallId = "call_1";
    req.toolCall.kind = c.kind;
    req.toolCall.title = c.title;
    req.toolCall.rawInput = c.input;
    req.options = opts({"allow_once", "reject_once"});
    auto answer =
        std::async(std::launch::async, [&] { return bridge().HandlePermission(core::Context::Background(), req); });
    models::ApprovalRequest seen;
    core::testing::Eventually([&] {
      auto pending = broker_.ListPending();
      if (pending.empty()) return false;
      seen = pending.front();
      return true;
    });
    decideNext("deny");
    answer.get();
    EXPECT_EQ(seen.tool, c.wantTool);
    EXPECT_EQ(seen.summary, c.wantSummary);
    ASSERT_TRUE(seen.command.has_value());
    EXPECT_EQ(seen.command->command, c.wantCommand);
  }
}

TEST_F(BridgeTest, PermissionWithoutBrokerRejects) {
  bot_.approvalMode = "manual";
  RequestPermissionRequest req;
  req.toolCall.toolCallId = "c";
  req.options = opts({"allow_once", "reject_once"});
  ApprovalBridge b{&bot_, &thread_, "t", nullptr, nullptr};
  auto got = b.HandlePermission(core::Context::Background(), req);
  EXPECT_EQ(got.outcome.optionId, "o1");
}

TEST_F(BridgeTest, GateAsksEvenInAutoModeAndWordsItsRefusals) {
  bot_.approvalMode = "auto";
  auto allowed = std::async(std::launch::async, [&] {
    return bridge().Gate(core::Context::Background(), "write_file", "write_file: a (1 bytes)");
  });
  const std::string decided = decideNext("allow");
  EXPECT_EQ(decided.rfind("acp_write_", 0), 0u);
  auto a = allowed.get();
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, decided);

  auto denied =
      std::async(std::launch::async, [&] { return bridge().Gate(core::Context::Background(), "write_file", "s"); });
  decideNext("deny");
  auto d = denied.get();
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Text(), "write_file denied by operator");

  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  auto stopped = std::async(std::launch::async, [&, c = ctx] { return bridge().Gate(c, "write_file", "s"); });
  ASSERT_TRUE(core::testing::Eventually([&] { return !broker_.ListPending().empty(); }));
  cancel();
  auto s = stopped.get();
  ASSERT_FALSE(s);
  EXPECT_TRUE(core::Is(s.error(), core::ErrCanceled));
  EXPECT_EQ(s.error().Text(), "write_file denied: context canceled");

  ApprovalBridge none{&bot_, &thread_, "t", nullptr, nullptr};
  EXPECT_EQ(none.Gate(core::Context::Background(), "write_file", "s").error().Text(),
            "write_file denied: no approval broker configured");
}

TEST(ToolSummaryTest, PartsComeFromTitleAndInput) {
  struct Case {
    const char* name;
    std::string title;
    const char* input;  // nullptr: absent
    std::string want;
  };
  const Case cases[] = {
      {"title and command", "Run", R"({"command":"make test","path":"x"})", "Run: make test: x"},
      {"input only", "", R"({"file_path":"a.txt"})", "a.txt"},
      {"input of no known key is its own text", "", R"({"q":1})", R"({"q":1})"},
      {"not an object", "", R"("ls")", R"("ls")"},
      {"nothing gives the id", "", nullptr, "call_9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json input = c.input == nullptr ? Json() : *core::json::Parse(c.input);
    EXPECT_EQ(extractToolSummary("call_9", c.title, input), c.want);
  }
}

TEST(UpdateMappingTest, UpdatesBecomeEventsByKind) {
  struct Case {
    const char* name;
    const char* update;
    std::string wantType;  // "" for none
    std::string wantStreamKind, wantDelta, wantItemType, wantSummary;
    std::optional<bool> wantOk;
  };
  const Case cases[] = {
      {"message chunk", R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"hi"}})",
       "content.delta", "assistant_text", "hi", "", "", std::nullopt},
      {"thought chunk", R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"hm"}})",
       "content.delta", "reasoning_text", "hm", "", "", std::nullopt},
      {"chunk without content", R"({"sessionUpdate":"agent_message_chunk"})", "", "", "", "", "", std::nullopt},
      {"tool call", R"({"sessionUpdate":"tool_call","toolCallId":"t1","title":"Read a"})", "item.started", "", "",
       "tool", "Read a", std::nullopt},
      {"tool failed", R"({"sessionUpdate":"tool_call_update","toolCallId":"t1","status":"failed","content":[]})",
       "item.completed", "", "", "tool", "", false},
      {"tool in progress", R"({"sessionUpdate":"tool_call_update","toolCallId":"t1","status":"in_progress"})", "", "",
       "", "", "", std::nullopt},
      {"plan",
       R"({"sessionUpdate":"plan","entries":[{"content":"a","priority":"high","status":"pending"},{"content":"b","priority":"low","status":"pending"}]})",
       "item.started", "", "", "plan", "Plan updated (2 steps)", std::nullopt},
      {"other kinds", R"({"sessionUpdate":"current_mode_update","currentModeId":"x"})", "", "", "", "", "",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto n = DecodeSessionNotification(Json{{"sessionId", "s"}, {"update", *core::json::Parse(c.update)}});
    ASSERT_TRUE(n);
    auto e = MapSessionUpdateToRuntimeEvent("th", "turn_acp_1", "m-1", &*n);
    if (c.wantType.empty()) {
      EXPECT_FALSE(e.has_value());
      continue;
    }
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->type, c.wantType);
    EXPECT_EQ(e->provider, "m-1");
    EXPECT_EQ(e->threadId, "th");
    EXPECT_EQ(e->turnId, "turn_acp_1");
    EXPECT_EQ(e->streamKind, c.wantStreamKind);
    EXPECT_EQ(e->delta, c.wantDelta);
    EXPECT_EQ(e->itemType, c.wantItemType);
    EXPECT_EQ(e->summary, c.wantSummary);
    EXPECT_EQ(e->ok, c.wantOk);
  }
  EXPECT_FALSE(MapSessionUpdateToRuntimeEvent("th", "t", "p", nullptr));
}

TEST(SafeIDTest, KeepsIdentifierCharactersUpTo64) {
  EXPECT_EQ(SafeID("call/1:a_b-c é"), "call1a_b-c");
  EXPECT_EQ(SafeID(std::string(70, 'x')).size(), 64u);
  EXPECT_EQ(SafeID("/:"), "");
}

}  // namespace
}  // namespace acp
