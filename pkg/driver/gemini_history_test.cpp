#include <gtest/gtest.h>

#include "pkg/driver/internal/gemini.h"

namespace driver::internal {
namespace {

models::Message msg(std::string role, std::string content, std::string id = "") {
  models::Message m;
  m.id = std::move(id);
  m.role = std::move(role);
  m.content = std::move(content);
  return m;
}

// texts renders contents as "role:text" rows.
std::vector<std::string> texts(const std::vector<Content>& contents) {
  std::vector<std::string> out;
  for (const auto& c : contents) out.push_back(c.role + ":" + c.parts.at(0).text);
  return out;
}

TEST(BuildContents, OnlyTheCurrentMessage) {
  auto cur = msg("user", "hi", "msg_2");
  auto [contents, st] = buildContents({cur}, cur, kHistoryBudget);
  EXPECT_EQ(texts(contents), (std::vector<std::string>{"user:hi"}));
  EXPECT_EQ(st.Sent, 0);
  EXPECT_EQ(st.Dropped, 0);
  EXPECT_EQ(st.Tokens, 0);
}

TEST(BuildContents, SkipsToolNotesBlanksAndTheCurrentMessage) {
  std::vector<models::Message> earlier = {msg("user", "one", "m1"),      msg("tool", "Read `a`", "m2"),
                                          msg("assistant", "two", "m3"), msg("assistant", "   ", "m4"),
                                          msg("system", "x", "m5"),      msg("user", "now", "cur")};
  auto [contents, st] = buildContents(earlier, msg("user", "now", "cur"), kHistoryBudget);
  EXPECT_EQ(texts(contents), (std::vector<std::string>{"user:one", "model:two", "user:now"}));
  EXPECT_EQ(st.Sent, 2);
  EXPECT_EQ(st.Dropped, 0) << "skipped messages are not dropped ones";
  EXPECT_EQ(st.Tokens, estimateTokens(3) * 2);
}

TEST(BuildContents, AnUnansweredUserMessageJoinsTheCurrentOne) {
  auto [contents, st] = buildContents({msg("user", "first", "m1")}, msg("user", "second", "m2"), kHistoryBudget);
  EXPECT_EQ(texts(contents), (std::vector<std::string>{"user:first\n\nsecond"}));
  EXPECT_EQ(st.Sent, 1);
}

TEST(BuildContents, ACurrentMessageWithoutIdIsNotSentTwice) {
  auto [contents, st] =
      buildContents({msg("assistant", "a", "m0"), msg("user", "again", "m1")}, msg("user", "again"), kHistoryBudget);
  EXPECT_EQ(texts(contents), (std::vector<std::string>{"user:again"}))
      << "the stored copy goes, then the assistant reply cannot open the conversation";
  EXPECT_EQ(st.Dropped, 1);
}

TEST(BuildContents, LongMessagesAreCutAtTheirByteBudget) {
  const std::string marker(kTrimMarker);
  const struct {
    size_t size;
    bool cut;
  } cases[] = {{5990, false}, {6000, true}, {7000, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::vector<models::Message> earlier = {msg("user", std::string(c.size, 'a'), "m1"), msg("assistant", "ok", "m2")};
    auto [contents, st] = buildContents(earlier, msg("user", "next", "m3"), kHistoryBudget);
    ASSERT_EQ(contents.size(), 3u);
    const std::string& sent = contents[0].parts[0].text;
    if (c.cut) {
      EXPECT_EQ(sent, std::string(6000, 'a') + marker);
      EXPECT_EQ(st.Trimmed, 1);
      EXPECT_EQ(estimateTokens(sent.size()), 1513);
    } else {
      EXPECT_EQ(sent.size(), c.size);
      EXPECT_EQ(st.Trimmed, 0);
    }
  }
}

TEST(BuildContents, ACutNeverSplitsACharacter) {
  // 5999 ASCII bytes and a two-byte "é": byte 6000 falls inside it.
  std::string text = std::string(5999, 'a') + "é";
  auto [contents, st] =
      buildContents({msg("user", text, "m1"), msg("assistant", "ok", "m2")}, msg("user", "n", "m3"), kHistoryBudget);
  EXPECT_EQ(contents[0].parts[0].text, std::string(5999, 'a') + std::string(kTrimMarker));
}

TEST(BuildContents, FortyMessagesAtMostAndTheConversationOpensWithTheUser) {
  std::vector<models::Message> earlier;
  for (int i = 0; i < 50; ++i)
    earlier.push_back(msg(i % 2 == 0 ? "user" : "assistant", "m" + std::to_string(i), "id" + std::to_string(i)));
  auto [contents, st] = buildContents(earlier, msg("user", "now", "cur"), kHistoryBudget);
  // The newest 40 are m10..m49; m10 is a user message, so all 40 stay.
  EXPECT_EQ(st.Sent, 40);
  EXPECT_EQ(st.Dropped, 10);
  EXPECT_EQ(contents.front().parts[0].text, "m10");

  earlier.pop_back();  // now the newest 40 start with an assistant reply (m9)
  auto [c2, st2] = buildContents(earlier, msg("user", "now", "cur"), kHistoryBudget);
  EXPECT_EQ(st2.Sent, 39);
  EXPECT_EQ(st2.Dropped, 10);
  EXPECT_EQ(c2.front().role, "user");
  EXPECT_EQ(c2.front().parts[0].text, "m10");
}

TEST(BuildContents, StopsAtTheTokenBudget) {
  // Each 4000-byte message costs 1004: five fit in 6000, the sixth does not.
  std::vector<models::Message> earlier;
  for (int i = 0; i < 8; ++i)
    earlier.push_back(msg(i % 2 == 0 ? "user" : "assistant", std::string(4000, 'a' + i), "id" + std::to_string(i)));
  auto [contents, st] = buildContents(earlier, msg("user", "now", "cur"), kHistoryBudget);
  // Newest five are 3..7, opening with an assistant reply (3), which goes.
  EXPECT_EQ(st.Sent, 4);
  EXPECT_EQ(st.Dropped, 4);
  EXPECT_EQ(st.Tokens, 4 * 1004);
  EXPECT_LE(st.Tokens, kHistoryBudget);
}

TEST(SystemPrompt, FallbacksAndTheLeftOutLine) {
  models::Bot bot;
  WorkspaceContext ws;
  ws.Root = "/home/me/calc";
  HistoryStats st;
  std::string p = systemPrompt(bot, ws, st);
  EXPECT_TRUE(p.starts_with(
      "You are a coding agent working inside Code Torvex.\n\nWorkspace context:\n- Repository: calc\n"
      "- No file is open in the editor.\n- The workspace root is the current directory for every tool.\n\n"
      "Use read_file, list_files and grep"))
      << p;
  EXPECT_EQ(p.find("left out"), std::string::npos);

  bot.systemPrompt = "Be brief.";
  ws = {"/r", "torvex", "main", "src/a.go"};
  st.Dropped = 3;
  p = systemPrompt(bot, ws, st);
  EXPECT_TRUE(
      p.starts_with("Be brief.\n\nWorkspace context:\n- Repository: torvex\n- Branch: main\n"
                    "- Open in the editor: src/a.go (the user may mean this file when they say \"this file\")\n"
                    "- The workspace root is the current directory for every tool.\n"
                    "- 3 older messages of this conversation were left out to save tokens.\n\n"))
      << p;
  EXPECT_TRUE(p.ends_with("Keep answers short unless asked for more."));
}

}  // namespace
}  // namespace driver::internal
