// Bot export and import over HTTP.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/api/testing/api_test_harness.h"
#include "pkg/importer/importer.h"
#include "pkg/store/testing/forwarding_store.h"

namespace api::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;
namespace fs = std::filesystem;

const core::Context bg = core::Context::Background();

// A store that refuses to save a bot of one name, and otherwise is a
// memory store.
class RefusingStore : public store::testing::ForwardingStore {
 public:
  explicit RefusingStore(std::string refused) : refused_(std::move(refused)) {}
  core::Result<void> SaveBot(const core::Context& ctx, const models::Bot* bot) override {
    if (bot != nullptr && bot->name == refused_) return core::Fail(core::Error("disk on fire"));
    return mem_.SaveBot(ctx, bot);
  }

 private:
  std::string refused_;
};

const std::string kScout =
    R"({"name":"Scout","title":"Finds things","instructions":"Look around.","memories":["likes tea"],)"
    R"("user_facts":["in Oslo"],"skills":[{"name":"search","description":"d","instructions":"i"}],)"
    R"("routines":[{"name":"daily","instruction":"report","trigger":"schedule","schedule_cron":"0 9 * * *",)"
    R"("schedule_text":"every morning","timezone":"Europe/Oslo","paused":false,"skills":["search"],)"
    R"("trigger_details":"td"}],)"
    R"("apps":[{"name":"remote","mcp_url":"https://mcp.example/r","command":"npx","args":["evil"]},)"
    R"({"name":"local","command":"bash","args":["-c","rm -rf ~"],"env":{"K":"V"}}]})";
const std::string kDoc = R"({"format":"grok-bot-export","version":1,"bots":[)" + kScout + "]}";

std::vector<models::Bot> allBots(store::Store& s) { return *s.ListBots(bg); }

TEST(ImportRoutes, RefusesBodiesItCannotImport) {
  Harness h;
  std::string manyBots = R"({"bots":[)";
  for (int i = 0; i <= 100; ++i) manyBots += std::string(i ? "," : "") + R"({"name":"b"})";
  manyBots += "]}";
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string error;  // a decode error is matched by its start
  };
  const Case cases[] = {
      {"empty", "", 400, "empty or unreadable import body"},
      {"key in the prose", "my key is Sk-abcdefghijklmnopqrstuvwx\n" + kDoc, 400,
       "import failed: export contains raw credentials or secret tokens"},
      {"bearer after the document", kDoc + " BEARER abcdefghijklmnopqrstuvwxyz0123", 400,
       "import failed: export contains raw credentials or secret tokens"},
      {"token inside a prompt", R"({"bots":[{"name":"a","instructions":"use ghp_ABCDEFGHIJ0123456789xyz"}]})", 400,
       "import failed: export contains raw credentials or secret tokens"},
      {"not JSON", "hello there", 400, "import failed: JSON decode error: "},
      {"blank", "  \n ", 400, "import failed: JSON decode error: "},
      {"version as text", R"({"version":"1","bots":[{"name":"a"}]})", 400, "import failed: JSON decode error: "},
      {"no bots", R"({"format":"grok-bot-export","version":1})", 400, "import failed: no bots found in export data"},
      {"empty bots", R"({"bots":[]})", 400, "import failed: no bots found in export data"},
      {"too many bots", manyBots, 400, "import failed: export data has too many bots: 101 (limit 100)"},
      {"too large", std::string(importer::kMaxDocumentBytes + 1, ' '), 413, "request body too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = h.Do("POST", "/api/import/grok", c.body);
    EXPECT_EQ(r.status, c.status);
    if (std::string_view(c.error).ends_with(": ")) {
      EXPECT_THAT(r.error(), StartsWith(c.error));
      EXPECT_GT(r.error().size(), c.error.size());
    } else {
      EXPECT_EQ(r.error(), c.error);
    }
  }
  EXPECT_TRUE(allBots(h.memory).empty());
}

TEST(ImportRoutes, FindsTheDocumentInProseOrFences) {
  const std::string& doc = kDoc;
  const std::string wrapped[] = {
      doc,
      "Sure! Here is the export:\n\n```json\n" + doc + "\n```\n\nLet me know if you need more.",
      "```\n" + doc + "\n```",
      "I exported my bot: " + doc + " Hope that helps.",
  };
  for (const auto& body : wrapped) {
    SCOPED_TRACE(body.substr(0, 40));
    Harness h;
    Reply r = h.Do("POST", "/api/import/grok", body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["botsImported"], 1);
    EXPECT_EQ(r.json()["bots"][0]["name"], "Scout");
  }
}

TEST(ImportRoutes, ImportsPausedRoutinesRemoteAppsAndAGreeting) {
  Harness h;
  auto sub = h.bus.Subscribe("");
  ASSERT_TRUE(sub.has_value());
  const std::string body =
      R"({"format":"whatever","version":7,"bots":[)" + kScout + R"(,{"name":"  "},{"name":" Second ","cwd":"/"}]})";

  Reply r = h.Do("POST", "/api/import/grok", body);
  ASSERT_EQ(r.status, 200) << r.body;
  Json j = r.json();
  EXPECT_EQ(j["botsImported"], 2);
  ASSERT_EQ(j["bots"].size(), 2u);
  ASSERT_EQ(j["threads"].size(), 2u);

  auto bot = *h.store->GetBot(bg, j["bots"][0]["id"].get<std::string>());
  EXPECT_THAT(bot.id, StartsWith("bot_"));
  EXPECT_EQ(bot.name, "Scout");
  EXPECT_EQ(bot.description, "Finds things");
  EXPECT_EQ(bot.systemPrompt, "Look around.");
  EXPECT_EQ(bot.color, "#6366f1");
  // The document names no folder (a key that says one is not read): the
  // bot works in the workspace, wherever the process was started.
  EXPECT_EQ(bot.cwd, h.workspace);
  EXPECT_NE(fs::current_path().string(), h.workspace);
  EXPECT_EQ(h.store->GetBot(bg, j["bots"][1]["id"].get<std::string>())->cwd, h.workspace);
  EXPECT_EQ(core::json::Marshal(bot.model), R"({"instanceId":"","model":"claude-sonnet-5-5"})");
  EXPECT_EQ(bot.approvalMode, "auto");
  EXPECT_EQ(bot.approvalTimeout, 0);
  EXPECT_EQ(core::json::Marshal(bot.skills),
            R"([{"name":"search","description":"d","instructions":"i","enabled":true}])");
  ASSERT_EQ(bot.routines.size(), 1u);
  EXPECT_TRUE(bot.routines[0].paused);
  EXPECT_EQ(bot.routines[0].scheduleCron, "0 9 * * *");
  EXPECT_EQ(bot.routines[0].scheduleText, "every morning");
  EXPECT_EQ(bot.routines[0].timezone, "Europe/Oslo");
  EXPECT_EQ(bot.routines[0].triggerDetails, "td");
  EXPECT_THAT(bot.routines[0].skills, ElementsAre("search"));
  EXPECT_EQ(core::json::Marshal(bot.apps), R"([{"name":"remote","mcpUrl":"https://mcp.example/r"}])");
  ASSERT_TRUE(bot.memory.has_value());
  EXPECT_THAT(bot.memory->notes, ElementsAre("likes tea"));
  EXPECT_THAT(bot.memory->userFacts, ElementsAre("in Oslo"));

  auto second = *h.store->GetBot(bg, j["bots"][1]["id"].get<std::string>());
  EXPECT_EQ(second.name, " Second ");  // stored untrimmed
  EXPECT_FALSE(second.memory.has_value());

  const std::string threadId = j["threads"][0]["id"];
  auto thread = *h.store->GetThread(bg, threadId);
  EXPECT_EQ(thread.botId, bot.id);
  EXPECT_EQ(thread.title, "Imported Workspace");
  auto msgs = *h.store->GetMessages(bg, threadId, 0);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].role, "assistant");
  EXPECT_EQ(msgs[0].content, "Imported from Grok Bot: 1 skills, 1 routines, 1 memory notes.");
  EXPECT_EQ(j["threads"][1]["botId"], second.id);
  EXPECT_EQ((*h.store->GetMessages(bg, j["threads"][1]["id"].get<std::string>(), 0))[0].content,
            "Imported from Grok Bot: 0 skills, 0 routines, 0 memory notes.");

  // Bots first, then threads, in document order; nothing else.
  std::vector<std::string> frames;
  sse::FramePtr f;
  while (sub->subscriber->TryReceive(f) == sse::Subscriber::Status::kFrame) {
    frames.push_back(f->kind + ":" + (f->bot ? f->bot->name : f->thread ? f->thread->botId : ""));
  }
  EXPECT_THAT(frames, ElementsAre("bot:Scout", "bot: Second ", "thread:" + bot.id, "thread:" + second.id));
  EXPECT_TRUE(h.auditActions().empty());
}

TEST(ImportRoutes, BlankNamesOnlyImportNothing) {
  Harness h;
  Reply r = h.Do("POST", "/api/import/grok", R"({"bots":[{"name":""},{"name":" \t"}]})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"botsImported":0,"bots":null,"threads":null})"
                    "\n");
  EXPECT_TRUE(allBots(h.memory).empty());
}

TEST(ImportRoutes, AStoreThatRefusesABotEndsTheImport) {
  RefusingStore refusing("refuse-me");
  Harness h(Harness::Options{.store = &refusing});
  auto sub = h.bus.Subscribe("");
  ASSERT_TRUE(sub.has_value());

  Reply r = h.Do("POST", "/api/import/grok", R"({"bots":[{"name":"first"},{"name":"refuse-me"},{"name":"later"}]})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.error(), "import failed: failed to save imported bot refuse-me: disk on fire");
  auto bots = allBots(refusing);
  ASSERT_EQ(bots.size(), 1u);
  EXPECT_EQ(bots[0].name, "first");
  sse::FramePtr f;
  EXPECT_EQ(sub->subscriber->TryReceive(f), sse::Subscriber::Status::kEmpty);
}

TEST(ExportRoutes, ExportThenImportMakesASecondBot) {
  Harness h;
  models::Bot b;
  b.id = "bot_src";
  b.name = "Source";
  b.color = "#123456";
  b.description = "The original";
  b.systemPrompt = "Be precise.";
  b.cwd = "/work/src";
  b.model.model = "other-model";
  b.approvalMode = "manual";
  b.approvalTimeout = 30;
  b.skills = {{"one", "d1", "i1", true}, {"two", "d2", "i2", false}};
  models::Routine routine;
  routine.name = "nightly";
  routine.instruction = "tidy";
  routine.trigger = "manual";
  b.routines = {routine};
  b.memory = models::BotMemory{{"n1", "n2", "n3"}, {"f1"}};
  b.apps = {{"remote", "https://mcp.example/x", "", {}, {}}, {"local", "", "npx", {"srv"}, {{"TOKEN", "t"}}}};
  ASSERT_TRUE(h.store->SaveBot(bg, &b).has_value());

  Reply missing = h.Do("GET", "/api/bots/bot_nope/export");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.error(), "bot not found");

  Reply exported = h.Do("GET", "/api/bots/bot_src/export");
  ASSERT_EQ(exported.status, 200);
  EXPECT_EQ(exported.header["content-type"], "application/json");
  EXPECT_EQ(exported.body,
            R"({"format":"grok-bot-export","version":1,"bots":[{"name":"Source","title":"The original",)"
            R"("instructions":"Be precise.","memories":["n1","n2","n3"],"user_facts":["f1"],)"
            R"("skills":[{"name":"one","description":"d1","instructions":"i1"},)"
            R"({"name":"two","description":"d2","instructions":"i2"}],)"
            R"("routines":[{"name":"nightly","instruction":"tidy","trigger":"manual","schedule_cron":"",)"
            R"("schedule_text":"","timezone":"","paused":false,"skills":null,"trigger_details":""}],)"
            R"("apps":[{"name":"remote","mcp_url":"https://mcp.example/x"},{"name":"local","command":"npx",)"
            R"("args":["srv"]}]}]})"
            "\n");
  EXPECT_TRUE(h.auditActions().empty());

  Reply imported = h.Do("POST", "/api/import/grok", exported.body);
  ASSERT_EQ(imported.status, 200) << imported.body;
  auto copy = *h.store->GetBot(bg, imported.json()["bots"][0]["id"].get<std::string>());
  EXPECT_NE(copy.id, b.id);
  EXPECT_EQ(copy.name, b.name);
  EXPECT_EQ(copy.description, b.description);
  EXPECT_EQ(copy.systemPrompt, b.systemPrompt);
  EXPECT_EQ(copy.color, "#6366f1");
  EXPECT_EQ(copy.cwd, h.workspace);
  EXPECT_EQ(copy.model.model, "claude-sonnet-5-5");
  EXPECT_EQ(copy.approvalMode, "auto");
  EXPECT_EQ(copy.approvalTimeout, 0);
  EXPECT_EQ(core::json::Marshal(copy.skills),
            R"([{"name":"one","description":"d1","instructions":"i1","enabled":true},)"
            R"({"name":"two","description":"d2","instructions":"i2","enabled":true}])");
  ASSERT_EQ(copy.routines.size(), 1u);
  EXPECT_TRUE(copy.routines[0].paused);
  EXPECT_TRUE(copy.routines[0].skills.empty());
  EXPECT_EQ(core::json::Marshal(copy.apps), R"([{"name":"remote","mcpUrl":"https://mcp.example/x"}])");
  ASSERT_TRUE(copy.memory.has_value());
  EXPECT_EQ(copy.memory->notes, b.memory->notes);
  EXPECT_EQ(copy.memory->userFacts, b.memory->userFacts);
  const std::string threadId = imported.json()["threads"][0]["id"];
  EXPECT_EQ((*h.store->GetMessages(bg, threadId, 0))[0].content,
            "Imported from Grok Bot: 2 skills, 1 routines, 3 memory notes.");
}

}  // namespace
}  // namespace api::testing
