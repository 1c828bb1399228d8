#include "pkg/importer/importer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace importer {
namespace {

using ::testing::HasSubstr;

TEST(CleanAndExtractJSON, FindsTheObjectInProseAndFences) {
  struct Case {
    const char* name;
    std::string raw;
    std::string want;
  };
  const Case cases[] = {
      {"bare object", R"({"bots":[]})", R"({"bots":[]})"},
      {"white space trimmed", "  \n{\"a\":1}\n\t ", R"({"a":1})"},
      {"fence marked json", "Here it is:\n```json\n{\"a\": {\"b\": 1}}\n```\nEnjoy!", R"({"a": {"b": 1}})"},
      {"fence without word", "x ```{\"a\":1}``` y", R"({"a":1})"},
      {"leftmost fence wins", "```json\n{\"first\":1}\n```\n```json\n{\"second\":2}\n```", R"({"first":1})"},
      // The object ends at the first "}" that the closing fence follows.
      {"object spans lines", "```json\n{\n  \"a\": \"}\"\n}\n```", "{\n  \"a\": \"}\"\n}"},
      {"between sentences", "I exported this: {\"a\": {\"b\": 2}} and that's all.", R"({"a": {"b": 2}})"},
      {"first open to last close", "{a} middle {b}", "{a} middle {b}"},
      {"close before open", "} nothing {", "} nothing {"},
      {"no braces: unchanged", "  just words  ", "  just words  "},
      {"empty", "", ""},
      {"unclosed fence falls back to braces", "```json\n{\"a\":1}\n", R"({"a":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CleanAndExtractJSON(c.raw), c.want);
  }
}

TEST(ContainsCredential, MatchesSecretShapesInAnyCase) {
  const std::string twenty = "abcdefghij0123456789";
  const std::string twentyFive = "abcdefghij0123456789_-.xy";
  struct Case {
    std::string text;
    bool want;
  };
  const Case cases[] = {
      {"key sk-" + twenty, true},
      {"key SK-" + twenty, true},
      {"key sk-" + twenty.substr(1), false},
      {"ghp_" + twenty, true},
      {"GHP_" + twenty + "more", true},
      {"ghp_" + twenty.substr(1), false},
      {"Authorization: Bearer " + twentyFive, true},
      {"bearer\n\t" + twentyFive, true},
      {"Bearer " + twentyFive.substr(1), false},
      {"Bearer" + twentyFive, false},  // the blank is required
      {"sk-" + twenty.substr(0, 10) + "\xff" + twenty.substr(10), false},
      {"a plain prompt about sk- keys", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ContainsCredential(c.text), c.want);
  }
}

TEST(ParseGrokExport, RefusesWhatCannotBeImported) {
  std::string manyBots = R"({"bots":[)";
  for (size_t i = 0; i <= kMaxBots; ++i) manyBots += std::string(i ? "," : "") + R"({"name":"b"})";
  manyBots += "]}";
  std::string manySkills = R"({"bots":[{"name":"a"},{"name":"b","skills":[)";
  for (size_t i = 0; i <= kMaxItemsPerList; ++i) manySkills += std::string(i ? "," : "") + R"({"name":"s"})";
  manySkills += "]}]}";
  const std::string longName(kMaxNameBytes + 1, 'n');
  struct Case {
    const char* name;
    std::string raw;
    std::string want;  // a fragment of the error
  };
  const Case cases[] = {
      {"credential in the prose", "ghp_abcdefghij0123456789 {\"bots\":[{\"name\":\"a\"}]}",
       "export contains raw credentials or secret tokens"},
      {"not JSON", "hello", "JSON decode error: "},
      {"trailing text after the object", R"({"bots":[{"name":"a"}]} x {"y":1})", "JSON decode error: "},
      {"version as text", R"({"version":"1","bots":[{"name":"a"}]})", "JSON decode error: "},
      {"format as number", R"({"format":7,"bots":[{"name":"a"}]})", "JSON decode error: "},
      {"no bots key", R"({"format":"grok-bot-export"})", "no bots found in export data"},
      {"empty bots", R"({"bots":[]})", "no bots found in export data"},
      {"too many bots", manyBots, "export data has too many bots: 101 (limit 100)"},
      {"too many skills", manySkills, "bot 2 has too many skills: 501 (limit 500)"},
      {"long bot name", R"({"bots":[{"name":")" + longName + R"("}]})", "bot 1: bot name too long: 257 bytes"},
      {"long app name", R"({"bots":[{"name":"a","apps":[{"name":")" + longName + R"("}]}]})",
       "bot 1: app name too long"},
      {"too large", std::string(kMaxDocumentBytes + 1, ' '), "export data too large: 4194305 bytes (limit 4194304)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = ParseGrokExport(c.raw);
    ASSERT_FALSE(doc.has_value());
    EXPECT_THAT(doc.error().Text(), HasSubstr(c.want));
    if (std::string_view(c.want).ends_with(": ")) {
      EXPECT_TRUE(doc.error().Text().starts_with(c.want));
    }
  }
}

TEST(ParseGrokExport, ReadsKeysInAnyCaseAndIgnoresUnknownOnes) {
  auto doc = ParseGrokExport(
      R"({"FORMAT":"something else","Version":7,"Bots":[{"Name":"n","USER_FACTS":["f"],"extra":{"x":1},)"
      R"("description":"ignored","routines":[{"name":"r","skills":null}]}]})");
  ASSERT_TRUE(doc.has_value()) << doc.error().Text();
  EXPECT_EQ(doc->format, "something else");
  EXPECT_EQ(doc->version, 7);
  ASSERT_EQ(doc->bots.size(), 1u);
  EXPECT_EQ(doc->bots[0].name, "n");
  EXPECT_EQ(doc->bots[0].user_facts, std::vector<std::string>{"f"});
  ASSERT_EQ(doc->bots[0].routines.size(), 1u);
  EXPECT_FALSE(doc->bots[0].routines[0].skills.has_value());
}

TEST(ImportGrokBots, EveryBotWorksInTheCallersFolderWhateverTheDocumentSays) {
  store::MemoryStore store;
  auto result = ImportGrokBots(core::Context::Background(), store,
                               R"({"bots":[{"name":"a","cwd":"/etc"},{"name":"b","Cwd":".."},{"name":"c"}]})", "/ws");
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  ASSERT_TRUE(result->bots.has_value());
  ASSERT_EQ(result->bots->size(), 3u);
  for (const auto& bot : *result->bots) {
    EXPECT_EQ(bot.cwd, "/ws") << bot.name;
    EXPECT_EQ(store.GetBot(core::Context::Background(), bot.id)->cwd, "/ws") << bot.name;
  }
}

TEST(ExportBot, WritesTheFormatsKeysInOrder) {
  models::Bot bot;
  bot.id = "bot_1";
  bot.name = "Helper";
  bot.color = "#000000";
  bot.description = "Helps";
  bot.systemPrompt = "Be kind";
  bot.cwd = "/w";
  bot.skills = {{"s1", "d1", "i1", false}};
  models::Routine r;
  r.name = "daily";
  r.instruction = "sum up";
  r.trigger = "manual";
  r.paused = false;
  bot.routines = {r};
  bot.apps = {{"remote", "https://mcp.example/x", "", {}, {}},
              {"local", "", "npx", {"-y", "srv"}, {{"TOKEN", "secret"}}}};

  EXPECT_EQ(core::json::Marshal(ExportBot(bot)),
            R"({"format":"grok-bot-export","version":1,"bots":[{"name":"Helper","title":"Helps",)"
            R"("instructions":"Be kind","skills":[{"name":"s1","description":"d1","instructions":"i1"}],)"
            R"("routines":[{"name":"daily","instruction":"sum up","trigger":"manual","schedule_cron":"",)"
            R"("schedule_text":"","timezone":"","paused":false,"skills":null,"trigger_details":""}],)"
            R"("apps":[{"name":"remote","mcp_url":"https://mcp.example/x"},)"
            R"({"name":"local","command":"npx","args":["-y","srv"]}]}]})");

  bot.memory = models::BotMemory{{"n1"}, {"f1"}};
  bot.skills.clear();
  bot.routines.clear();
  bot.apps.clear();
  EXPECT_EQ(core::json::Marshal(ExportBot(bot)),
            R"({"format":"grok-bot-export","version":1,"bots":[{"name":"Helper","title":"Helps",)"
            R"("instructions":"Be kind","memories":["n1"],"user_facts":["f1"]}]})");
}

}  // namespace
}  // namespace importer
