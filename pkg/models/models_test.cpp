#include "pkg/models/models.h"

#include <gtest/gtest.h>

#include "pkg/core/testing/library_wire.h"

namespace models {
namespace {

using core::json::Marshal;
using core::json::Unmarshal;

const core::Time kT = core::Time::FromUnix(1767349230, 0);  // 2026-01-02T10:20:30Z

TEST(ModelsJson, RecordsInWireOrderWithOmission) {
  Bot bot;
  bot.id = "bot_1";
  bot.name = "B";
  bot.color = "#4f46e5";
  bot.model.model = "m";
  bot.approvalMode = "manual";
  bot.createdAt = kT;
  bot.updatedAt = kT.Add(std::chrono::milliseconds(500));
  Bot withMemory = bot;
  withMemory.memory = BotMemory{};
  withMemory.approvalTimeout = 30;

  Thread th{"th_1", "bot_1", "T", "", kT, kT};
  Message msg{"msg_1", "th_1", "assistant", "hi <you>", "turn_1", kT, "echo", true};
  AuditEntry aud{"aud_1", "", "", "bot.created", "ada", "", "", kT};

  struct Case {
    const char* name;
    std::string got;
    const char* want;
  } cases[] = {
      {"bot", Marshal(bot),
       R"({"id":"bot_1","name":"B","color":"#4f46e5","systemPrompt":"","cwd":"","model":{"instanceId":"","model":"m"},)"
       R"("approvalMode":"manual","createdAt":"2026-01-02T10:20:30Z","updatedAt":"2026-01-02T10:20:30.5Z"})"},
      {"present empty memory is written", Marshal(withMemory),
       R"({"id":"bot_1","name":"B","color":"#4f46e5","systemPrompt":"","cwd":"","model":{"instanceId":"","model":"m"},)"
       R"("approvalMode":"manual","approvalTimeout":30,"memory":{},"createdAt":"2026-01-02T10:20:30Z",)"
       R"("updatedAt":"2026-01-02T10:20:30.5Z"})"},
      {"thread", Marshal(th),
       R"({"id":"th_1","botId":"bot_1","title":"T","createdAt":"2026-01-02T10:20:30Z","updatedAt":"2026-01-02T10:20:30Z"})"},
      {"message", Marshal(msg),
       R"({"id":"msg_1","threadId":"th_1","role":"assistant","content":"hi \u003cyou\u003e","sentInTurn":"turn_1",)"
       R"("createdAt":"2026-01-02T10:20:30Z","source":"echo","stopped":true})"},
      {"audit", Marshal(aud),
       R"({"id":"aud_1","action":"bot.created","actor":"ada","createdAt":"2026-01-02T10:20:30Z"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(ModelsJson, RuntimeEventsAndFrames) {
  RuntimeEvent outside;
  outside.eventId = "evt_1";
  outside.createdAt = "2026-01-02T10:20:30Z";
  outside.type = "studio.git.changed";
  EXPECT_EQ(
      Marshal(outside),
      R"({"eventId":"evt_1","provider":"","threadId":"","createdAt":"2026-01-02T10:20:30Z","type":"studio.git.changed"})");

  RuntimeEvent stopped = outside;
  stopped.type = "turn.completed";
  stopped.provider = "echo";
  stopped.threadId = "th_1";
  stopped.turnId = "turn_1";
  stopped.ok = false;
  stopped.message = "stopped";
  EXPECT_EQ(
      Marshal(stopped),
      R"({"eventId":"evt_1","provider":"echo","threadId":"th_1","turnId":"turn_1","createdAt":"2026-01-02T10:20:30Z",)"
      R"("type":"turn.completed","ok":false,"message":"stopped"})");

  ServerFrame frame;
  frame.kind = "runtime";
  frame.cursor = "run:3";
  frame.event = outside;
  EXPECT_EQ(Marshal(frame), std::string(R"({"kind":"runtime","cursor":"run:3","event":)") + Marshal(outside) + "}")
      << "an event outside threads gives a frame without threadId";

  ServerFrame hello;
  hello.kind = "hello";
  hello.cursor = "run:0";
  EXPECT_EQ(Marshal(hello), R"({"kind":"hello","cursor":"run:0"})");
  hello.resumed = true;
  EXPECT_EQ(Marshal(hello), R"({"kind":"hello","cursor":"run:0","resumed":true})");
}

TEST(ModelsJson, ApprovalRecords) {
  ApprovalRequest req;
  req.requestId = "req_1";
  req.requestType = "permission";
  req.tool = "bash";
  req.summary = "run";
  req.command = ShellCommand{"ls", "/w"};
  req.createdAt = kT;
  req.autoApprover = "Honey Torvex";
  req.hunt = HuntAsk{"shell", "Runs code", {"a.go"}, 0};
  EXPECT_EQ(Marshal(req),
            R"({"requestId":"req_1","threadId":"","botId":"","requestType":"permission","tool":"bash","summary":"run",)"
            R"("command":{"command":"ls","cwd":"/w"},"createdAt":"2026-01-02T10:20:30Z","auto":"Honey Torvex",)"
            R"("hunt":{"category":"shell","label":"Runs code","files":["a.go"]}})");
  EXPECT_EQ(Marshal(ApprovalResolution{"req_1", "deny", "ada", ""}),
            R"({"requestId":"req_1","behavior":"deny","source":"ada"})");
  for (const char* b : {"deny", "", "Allow", "allow "}) {
    EXPECT_FALSE(Allows(ApprovalResolution{"r", b, "", ""})) << b;
  }
  EXPECT_TRUE(Allows(ApprovalResolution{"r", "allow", "", ""}));
  EditProposal edit{"a.txt", false, "a\n", "b\n", "u", 1, 1, ""};
  EXPECT_EQ(
      Marshal(ChangeSet{"t", "", {edit}}),
      R"({"title":"t","files":[{"path":"a.txt","original":"a\n","modified":"b\n","unified":"u","added":1,"removed":1}]})");
}

TEST(ModelsJson, PatchTellsAbsentFromEmpty) {
  auto p = Unmarshal<PatchBotRequest>(R"({"name":"","approvalTimeout":0,"SYSTEMPROMPT":"s","model":null})");
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  ASSERT_TRUE(p->name.has_value());
  EXPECT_EQ(*p->name, "");
  ASSERT_TRUE(p->approvalTimeout.has_value());
  EXPECT_EQ(*p->approvalTimeout, 0);
  EXPECT_EQ(p->systemPrompt.value_or("?"), "s");
  EXPECT_FALSE(p->model.has_value());
  EXPECT_FALSE(p->color.has_value());
  EXPECT_FALSE(Unmarshal<PatchBotRequest>(R"({"approvalTimeout":"30"})").has_value());
}

TEST(ModelsJson, StatusAndRequests) {
  StatusResponse s{true, "v", "e", {{"zeta", false}, {"alpha", true}}, 0};
  EXPECT_EQ(Marshal(s),
            R"({"ok":true,"version":"v","edition":"e","engines":{"alpha":true,"zeta":false},"uptimeSec":0})");
  auto t = Unmarshal<SendTurnRequest>(R"({"threadid":"th_1","Content":"hi"})");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->threadId, "th_1");
  EXPECT_EQ(t->content, "hi");
  EXPECT_EQ(t->role, "");
}

// The direct writer against the records built as trees and written by the
// library: texts with every kind of character, fields empty and left out.
TEST(ModelsJson, WrittenStraightAsTheTreeWasWritten) {
  const std::string tricky = std::string("caf\xC3\xA9 \xF0\x9F\x98\x80 <b>&</b> \"q\" \\ \x01\x1F\t\r\n\x7F") +
                             "\xE2\x80\xA8\xE2\x80\xA9 bad\xFF\xC3 cut\xE2\x82" + std::string("\0nul", 4);
  Bot full;
  full.id = "bot_" + tricky;
  full.name = tricky;
  full.color = "#fff";
  full.description = tricky;
  full.model = ModelSelection{"inst", "m\xC3", "high", tricky};
  full.approvalMode = "manual";
  full.approvalTimeout = -1;
  full.skills = {Skill{tricky, "", "do", true}, Skill{}};
  full.routines = {Routine{"r", tricky, "t", "* * * * *", "", "", true, {"s", tricky}, ""}};
  full.memory = BotMemory{{tricky, ""}, {}};
  full.apps = {ConnectedApp{"a", "", "cmd", {"-x", tricky}, {{"Z", tricky}, {"A\xFF", ""}}}};
  full.createdAt = kT.Add(std::chrono::nanoseconds(1));
  full.updatedAt = kT;
  Bot empty;

  RuntimeEvent ev = NewEvent("turn.completed");
  ev.delta = tricky;
  ev.ok = false;
  ev.usage = TokenUsage{1, 2, 0};
  ev.request = ApprovalRequest{};
  ev.request->edit = EditProposal{tricky, true, tricky, "", "@@ -1 +1 @@\n", 1, 0, ""};
  ev.request->changeSet = ChangeSet{"t", tricky, {}};
  ev.request->hunt = HuntAsk{"c", "l", {tricky}, 3};
  ev.resolution = ApprovalResolution{"r", "allow", tricky, "{\"a\":1}"};
  ServerFrame frame;
  frame.kind = "runtime";
  frame.resumed = true;
  frame.event = ev;
  frame.message = Message{"msg_1", "th_1", "tool", tricky, "", kT, "", false};
  frame.bot = full;
  frame.thread = Thread{};
  frame.threadId = tricky;
  StatusResponse status{true, tricky, "", {{"z", true}, {"a", false}, {tricky, true}}, 1 << 30};

  auto check = [](const char* name, const auto& v) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Marshal(v), core::testing::LibraryWire(core::json::Encode(v)));
  };
  check("full bot", full);
  check("empty bot", empty);
  check("bots", std::vector<Bot>{full, empty});
  check("no bots", std::vector<Bot>{});
  check("event", ev);
  check("empty event", RuntimeEvent{});
  check("frame", frame);
  check("empty frame", ServerFrame{});
  check("status", status);
  check("audit", AuditEntry{tricky, "", tricky, "a", "", tricky, "", kT});
  check("patch",
        PatchBotRequest{
            std::string(), std::nullopt, tricky, {}, {}, ModelSelection{}, {}, int64_t{0}, std::vector<Skill>{}, {}});
}

TEST(ModelsIds, NewEventStampsIdAndTime) {
  RuntimeEvent e = NewEvent("turn.started");
  EXPECT_EQ(e.eventId.rfind("evt_", 0), 0u);
  EXPECT_EQ(e.createdAt.size(), 20u);
  EXPECT_EQ(NewEvent("hunt.state", "evt_hqv_").eventId.rfind("evt_hqv_", 0), 0u);
}

}  // namespace
}  // namespace models
