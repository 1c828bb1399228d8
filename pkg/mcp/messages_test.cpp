#include "pkg/mcp/messages.h"

#include <gtest/gtest.h>

namespace mcp {
namespace {

TEST(Messages, EnvelopesAreWrittenInWireOrderWithRawMembersVerbatim) {
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  JSONRPCRequest withParams{"2.0", RawMessage{"7"}, "tools/list", RawMessage{"{ \"a\" : 1 }"}};
  JSONRPCRequest bare{"2.0", RawMessage{"\"x\""}, "ping", {}};
  JSONRPCResponse failed{"2.0", RawMessage{"3"}, {}, JSONRPCError{-32601, "Method not found", RawMessage{"[1]"}}};
  JSONRPCResponse ok{"2.0", RawMessage{"3"}, RawMessage{"{}"}, std::nullopt};
  Case cases[] = {
      {"request with params", EncodeRequest(withParams),
       R"({"jsonrpc":"2.0","id":7,"method":"tools/list","params":{ "a" : 1 }})"},
      {"request without params", EncodeRequest(bare), R"({"jsonrpc":"2.0","id":"x","method":"ping"})"},
      {"notification has no id", EncodeNotification({"2.0", "notifications/initialized", {}}),
       R"({"jsonrpc":"2.0","method":"notifications/initialized"})"},
      {"error answer", EncodeResponse(failed),
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"Method not found","data":[1]}})"},
      {"result answer", EncodeResponse(ok), R"({"jsonrpc":"2.0","id":3,"result":{}})"},
      {"html-sensitive text is escaped", EncodeRequest({"2.0", RawMessage{"1"}, "a<b>&", {}}),
       R"({"jsonrpc":"2.0","id":1,"method":"a\u003cb\u003e\u0026"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(Messages, InitializeParamsHoldExactlyTheirThreeMembers) {
  InitializeParams p;
  p.protocolVersion = "2024-11-05";
  p.capabilities.roots = RootsCapability{true};
  p.clientInfo = {"torvex", "0.2.0-mr2"};
  EXPECT_EQ(core::json::Marshal(p), R"({"protocolVersion":"2024-11-05","capabilities":{"roots":{"listChanged":true}},)"
                                    R"("clientInfo":{"name":"torvex","version":"0.2.0-mr2"}})");
}

TEST(Messages, ParseMessageKeepsRawMembersAndTellsRequestsFromAnswers) {
  auto m = ParseMessage(R"({"jsonrpc":"2.0", "ID": 4 ,"result":{ "x" : [1, 2] }})");
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  EXPECT_FALSE(m->hasMethod);
  EXPECT_TRUE(m->hasId);
  EXPECT_EQ(m->response.id.text, "4");
  EXPECT_EQ(m->response.result.text, R"({ "x" : [1, 2] })");

  auto req = ParseMessage(R"({"jsonrpc":"2.0","id":0,"method":"roots/list"})");
  ASSERT_TRUE(req.has_value());
  EXPECT_TRUE(req->hasMethod);
  EXPECT_EQ(req->method, "roots/list");

  auto nullId = ParseMessage(R"({"jsonrpc":"2.0","id":null,"result":{}})");
  ASSERT_TRUE(nullId.has_value());
  EXPECT_FALSE(nullId->hasId);

  auto err = ParseMessage(R"({"jsonrpc":"2.0","id":1,"error":{"code":-1,"message":"boom"}})");
  ASSERT_TRUE(err.has_value());
  ASSERT_TRUE(err->response.error.has_value());
  EXPECT_EQ(AsError(*err->response.error).Text(), "boom");
  EXPECT_TRUE(core::Is(AsError(*err->response.error), ErrJSONRPC));

  EXPECT_FALSE(ParseMessage("[1]").has_value());
  EXPECT_FALSE(ParseMessage("{\"jsonrpc\":2}").has_value());
  EXPECT_FALSE(ParseMessage("{not json").has_value());
}

TEST(Messages, UnreadableAnswerIDNamesTheCallAMessageWasMeantToAnswer) {
  // Deeper than the JSON reader takes, so ParseMessage refuses each case.
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  struct Case {
    const char* what;
    std::string text;
    std::optional<std::string> want;  // the raw id; "" when unknown
  } cases[] = {
      {"deep result", R"({"jsonrpc":"2.0","id":7,"result":)" + deep + "}", "7"},
      {"id after the deep member", R"({"result":)" + deep + R"(,"id": "7" })", "\"7\""},
      {"key in other case", R"({"ID":4,"result":)" + deep + "}", "4"},
      {"escaped quote before the id", R"({"a":"\"}","id":9,"result":)" + deep + "}", "9"},
      {"member of the wrong type", R"({"jsonrpc":"2.0","id":3,"error":"boom"})", "3"},
      {"broken after its id", R"({"jsonrpc":"2.0","id":5,"result":{)", "5"},
      {"broken before any id", R"({"jsonrpc":"2.0","result":{)", ""},
      {"a server's deep notification", R"({"jsonrpc":"2.0","method":"notifications/x","params":)" + deep + "}",
       std::nullopt},
      {"a server's request, method last", R"({"id":3,"params":)" + deep + R"(,"method":"roots/list"})", std::nullopt},
      {"read whole, no id", R"({"jsonrpc":"2.0","result":)" + deep + "}", std::nullopt},
      {"null id", R"({"id":null,"result":)" + deep + "}", std::nullopt},
      {"a log line", "server listening on stdio", std::nullopt},
      {"an array", "[" + deep + "]", std::nullopt},
      {"nothing", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.text.empty()) {
      EXPECT_FALSE(ParseMessage(c.text).has_value());
    }
    auto id = UnreadableAnswerID(c.text);
    ASSERT_EQ(id.has_value(), c.want.has_value());
    if (id) {
      EXPECT_EQ(id->text, *c.want);
    }
  }
}

TEST(Messages, IDTextMatchesNumbersByValueAndStringsByContent) {
  struct Case {
    const char* raw;
    const char* want;
  } cases[] = {
      {"7", "7"},         {"7.0", "7"},     {"\"7\"", "7"},
      {"\"abc\"", "abc"}, {"-3", "-3"},     {"18446744073709551615", "18446744073709551615"},
      {"1.5", "1.5"},     {"true", "true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(IDText(RawMessage{c.raw}), c.want);
  }
}

TEST(Messages, ToolsKeepTheirSchemaAsReceived) {
  auto list = DecodeListToolsResult(
      R"({"tools":[{"name":"a","description":"d","inputSchema":{ }},{"name":"b","inputSchema":null}],"nextCursor":"n"})");
  ASSERT_TRUE(list.has_value()) << list.error().Text();
  ASSERT_EQ(list->tools.size(), 2u);
  EXPECT_EQ(list->tools[0].inputSchema.text, "{ }");
  EXPECT_TRUE(list->tools[1].inputSchema.empty());
  EXPECT_EQ(list->nextCursor, "n");
  EXPECT_EQ(EncodeListToolsResult(*list),
            R"({"tools":[{"name":"a","description":"d","inputSchema":{ }},{"name":"b"}],"nextCursor":"n"})");
  EXPECT_EQ(core::json::ToWire(ToolJSON(list->tools[0])), R"({"name":"a","description":"d","inputSchema":{}})");

  auto wrong = DecodeListToolsResult(R"({"tools":[{"name":5}]})");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().Text(), "json: cannot unmarshal number into Go struct field .name of type string");
}

TEST(Messages, CallToolParamsSortArgumentsAndLeaveEmptyOnesOut) {
  auto none = EncodeCallToolParams({"echo", {}});
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, R"({"name":"echo"})");
  auto some = EncodeCallToolParams({"echo", RawMessage{R"({"z":1,"a":{"y":2,"b":3}})"}});
  ASSERT_TRUE(some.has_value());
  EXPECT_EQ(*some, R"({"name":"echo","arguments":{"a":{"b":3,"y":2},"z":1}})");
  EXPECT_FALSE(EncodeCallToolParams({"echo", RawMessage{"[1]"}}).has_value());
}

TEST(Messages, CallToolResultOmitsEmptyMembers) {
  CallToolResult r;
  r.content.push_back({"text", "hi", "", ""});
  EXPECT_EQ(core::json::Marshal(r), R"({"content":[{"type":"text","text":"hi"}]})");
  r.isError = true;
  EXPECT_EQ(core::json::Marshal(r), R"({"content":[{"type":"text","text":"hi"}],"isError":true})");
}

}  // namespace
}  // namespace mcp
