#include "pkg/acp/records.h"

#include <gtest/gtest.h>

namespace acp {
namespace {

TEST(RecordsTest, SessionUpdatesAreReadMemberByMember) {
  struct Case {
    const char* name;
    const char* params;
    std::string wantKind;
    bool wantContent;
    std::string wantStatus;
  };
  const Case cases[] = {
      {"a chunk",
       R"({"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"hi"}}})",
       "agent_message_chunk", true, ""},
      {"a tool update whose content is a list",
       R"({"sessionId":"s","update":{"sessionUpdate":"tool_call_update","toolCallId":"t1","status":"completed","content":[{"type":"content","content":{"type":"text","text":"x"}}]}})",
       "tool_call_update", false, "completed"},
      {"a member of the wrong type stays empty",
       R"({"sessionId":"s","update":{"sessionUpdate":"tool_call","title":7,"status":"pending"}})", "tool_call", false,
       "pending"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto n = DecodeSessionNotification(*core::json::Parse(c.params));
    ASSERT_TRUE(n) << n.error().Text();
    EXPECT_EQ(n->sessionId, "s");
    EXPECT_EQ(n->update.sessionUpdate, c.wantKind);
    EXPECT_EQ(n->update.content.has_value(), c.wantContent);
    EXPECT_EQ(n->update.status, c.wantStatus);
  }
  EXPECT_FALSE(DecodeSessionNotification(*core::json::Parse(R"({"sessionId":"s"})")));
  EXPECT_FALSE(DecodeSessionNotification(*core::json::Parse(R"([1])")));
}

TEST(RecordsTest, NewSessionCarriesTheProtocolsServerShapes) {
  models::ConnectedApp cmd;
  cmd.name = "files";
  cmd.command = "node";
  cmd.args = {"server.mjs"};
  cmd.env = {{"B", "2"}, {"A", "1"}};
  models::ConnectedApp url;
  url.name = "remote";
  url.mcpUrl = "http://127.0.0.1:9/mcp";
  EXPECT_EQ(core::json::ToWire(NewSessionParams("", {})), R"({"cwd":"","mcpServers":[]})");
  EXPECT_EQ(core::json::ToWire(NewSessionParams("/w", {cmd, url})),
            R"({"cwd":"/w","mcpServers":[{"name":"files","command":"node","args":["server.mjs"],)"
            R"("env":[{"name":"A","value":"1"},{"name":"B","value":"2"}]},)"
            R"({"type":"http","name":"remote","url":"http://127.0.0.1:9/mcp","headers":[]}]})");
}

TEST(RecordsTest, WrittenRecordsLeaveOutEmptyMembers) {
  InitializeRequest init;
  init.protocolVersion = 1;
  init.clientCapabilities = ClientCapabilities{FSCapabilities{true, true}, false};
  init.clientInfo = Implementation{"torvex", "Project Torvex", "0.2.0-mr2"};
  EXPECT_EQ(core::json::Marshal(init),
            R"({"protocolVersion":1,"clientCapabilities":{"fs":{"readTextFile":true,"writeTextFile":true}},)"
            R"("clientInfo":{"name":"torvex","title":"Project Torvex","version":"0.2.0-mr2"}})");
  EXPECT_EQ(core::json::Marshal(RequestPermissionResponse{{"cancelled", ""}}),
            R"({"outcome":{"outcome":"cancelled"}})");
}

}  // namespace
}  // namespace acp
