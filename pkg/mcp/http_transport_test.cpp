#include "pkg/mcp/http_transport.h"

#include <condition_variable>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/mcp/client.h"
#include "pkg/mcp/event_stream.h"
#include "pkg/mcp/url_guard.h"
#include "pkg/platform/testing/http_test_client.h"

namespace mcp {
namespace {

namespace http = platform::http;
using platform::testing::TestServer;

TEST(EventStreamReader, FindsTheAnswerToItsId) {
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  const std::string tooDeep = "failed to decode response: invalid JSON: " + core::json::ErrTooDeep.Text();
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::string want;  // the answer's result, or the error text
    bool ok;
  } cases[] = {
      {"split over two data lines",
       {"data: {\"jsonrpc\":\"2.0\",\n", "data: \"id\":3,\"result\":{\"a\":1}}\n\n"},
       "{\"a\":1}",
       true},
      {"no space after the colon", {"data:{\"jsonrpc\":\"2.0\",\"id\":3,\"result\":1}\r\n\r\n"}, "1", true},
      {"comments, other fields, other ids and requests skipped",
       {": hi\nevent: message\nid: 9\nretry: 5\ndata: {\"id\":2,\"result\":0}\n\n",
        "data: {\"id\":3,\"method\":\"roots/list\"}\n\ndata: not json\n\ndata: {\"id\":3,\"result\":\"yes\"}\n\n"},
       "\"yes\"",
       true},
      {"last event without its empty line", {"data: {\"id\": 3 ,\"result\":true}"}, "true", true},
      {"a string id is another id",
       {"data: {\"id\":\"3\",\"result\":1}\n\n"},
       "mcp event stream ended without a response",
       false},
      {"empty stream", {}, "mcp event stream ended without a response", false},
      {"empty method still an answer", {"data: {\"id\":3,\"method\":\"\",\"result\":2}\n\n"}, "2", true},
      {"unreadable messages of others skipped",
       {"data: {\"id\":2,\"result\":" + deep + "}\n\n", "data: {\"method\":\"n\",\"params\":" + deep + "}\n\n",
        "data: [" + deep + "]\n\ndata: {\"id\":3,\"result\":4}\n\n"},
       "4",
       true},
      {"an unreadable answer to this id ends the reading",
       {"data: {\"id\":3,\"result\":" + deep + "}\n\n", "data: {\"id\":3,\"result\":4}\n\n"},
       tooDeep,
       false},
      {"an unreadable last event", {"data: {\"id\":3,\"result\":" + deep + "}"}, tooDeep, false},
      {"broken before its id",
       {"data: {\"result\":{\n\n", "data: {\"id\":3,\"result\":4}\n\n"},
       "failed to decode response: invalid JSON: ",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EventStreamReader r("3");
    for (const auto& ch : c.chunks) r.Feed(ch);
    auto res = r.Finish(std::nullopt);
    if (c.ok) {
      ASSERT_TRUE(res.has_value()) << res.error().Text();
      EXPECT_EQ(res->result.text, c.want);
    } else {
      ASSERT_FALSE(res.has_value());
      if (c.want.ends_with(": ")) {
        EXPECT_TRUE(res.error().Text().starts_with(c.want)) << res.error().Text();
      } else {
        EXPECT_EQ(res.error().Text(), c.want);
      }
    }
  }
}

TEST(EventStreamReader, StopsAtItsLimitAndReportsReadFailures) {
  EventStreamReader small("1", 16);
  EXPECT_TRUE(small.Feed("data: 0123456789abcdef"));
  auto over = small.Finish(std::nullopt);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().Text(), "reading mcp event stream: mcp event stream exceeds 16 bytes");

  EventStreamReader broken("1");
  broken.Feed("data: {\"id\":");
  auto failed = broken.Finish(core::Error("connection reset"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "reading mcp event stream: connection reset");
}

// A scripted MCP endpoint: answers each request by its method and records
// what it received.
struct Recorded {
  std::string method;
  std::string body;
  http::Headers header;
};
class Endpoint {
 public:
  std::function<void(http::ResponseWriter&, const Recorded&)> answer;
  std::vector<Recorded> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  http::Handler handler() {
    return [this](http::ResponseWriter& w, http::Request& r) {
      if (auto read = r.ReadBody(); !read) return w.WriteHeader(400);
      Recorded rec{r.method, r.body, r.header};
      {
        std::lock_guard lock(mu_);
        seen_.push_back(rec);
      }
      answer(w, rec);
    };
  }

 private:
  std::mutex mu_;
  std::vector<Recorded> seen_;
};

std::string idOf(const std::string& body) {
  auto m = ParseMessage(body);
  return m ? m->response.id.text : "";
}

JSONRPCRequest request(std::string method) {
  JSONRPCRequest r;
  r.method = std::move(method);
  return r;
}

TEST(HTTPTransport, SessionAndProtocolHeadersFollowTheServerAndCloseEndsTheSession) {
  Endpoint ep;
  ep.answer = [](http::ResponseWriter& w, const Recorded& r) {
    if (r.method == "DELETE") return w.WriteHeader(200);
    if (idOf(r.body).empty()) return w.WriteHeader(202);
    w.Header().Set("Content-Type", "application/json");
    w.Header().Set("Mcp-Session-Id", "sess-1");
    w.Write("{\"jsonrpc\":\"2.0\",\"id\":" + idOf(r.body) +
            ",\"result\":{\"protocolVersion\":\"2025-06-18\",\"capabilities\":{},\"serverInfo\":{\"name\":\"s\","
            "\"version\":\"1\"}}}");
  };
  TestServer srv(ep.handler());
  Client c(NewHTTPTransport(srv.URL("/mcp"), SafeHTTPClient(std::chrono::seconds(5))), "app");
  auto init = c.Initialize(core::Context::Background());
  ASSERT_TRUE(init.has_value()) << init.error().Text();
  ASSERT_TRUE(c.Ping(core::Context::Background()).has_value());
  ASSERT_TRUE(c.Close().has_value());

  auto seen = ep.seen();
  ASSERT_EQ(seen.size(), 4u);  // initialize, notifications/initialized, ping, DELETE
  EXPECT_EQ(seen[0].header.Get("Accept"), "application/json, text/event-stream");
  EXPECT_EQ(seen[0].header.Get("Content-Type"), "application/json");
  EXPECT_FALSE(seen[0].header.Has("MCP-Protocol-Version"));
  EXPECT_FALSE(seen[0].header.Has("Mcp-Session-Id"));
  EXPECT_EQ(idOf(seen[0].body), "1");
  EXPECT_EQ(seen[1].body, R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(seen[2].header.Get("MCP-Protocol-Version"), "2025-06-18");
  EXPECT_EQ(seen[2].header.Get("Mcp-Session-Id"), "sess-1");
  EXPECT_EQ(idOf(seen[2].body), "2");
  EXPECT_EQ(seen[3].method, "DELETE");
  EXPECT_EQ(seen[3].header.Get("Mcp-Session-Id"), "sess-1");
}

TEST(HTTPTransport, CloseWithoutASessionSendsNothing) {
  Endpoint ep;
  ep.answer = [](http::ResponseWriter& w, const Recorded&) { w.WriteHeader(500); };
  TestServer srv(ep.handler());
  auto t = NewHTTPTransport(srv.URL("/mcp"), SafeHTTPClient(std::chrono::seconds(5)));
  ASSERT_TRUE(t->Close().has_value());
  EXPECT_TRUE(ep.seen().empty());
  auto r = t->Send(core::Context::Background(), request("ping"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "mcp transport is closed");
}

TEST(HTTPTransport, AnswersThatAreNotAResult) {
  struct Case {
    const char* name;
    std::function<void(http::ResponseWriter&, const Recorded&)> answer;
    const char* want;
  } cases[] = {
      {"redirect",
       [](http::ResponseWriter& w, const Recorded&) {
         w.Header().Set("Location", "http://127.0.0.1:1/");
         w.WriteHeader(307);
         w.Write("  moved along  \n");
       },
       "mcp http server returned status 307: moved along"},
      {"server error body cut to 2048 bytes",
       [](http::ResponseWriter& w, const Recorded&) {
         w.WriteHeader(500);
         w.Write(std::string(3000, 'x'));
       },
       nullptr},
      {"json-rpc error answer",
       [](http::ResponseWriter& w, const Recorded& r) {
         w.Header().Set("Content-Type", "application/json");
         w.Write("{\"jsonrpc\":\"2.0\",\"id\":" + idOf(r.body) +
                 ",\"error\":{\"code\":-32601,\"message\":\"no such method\"}}");
       },
       "no such method"},
      {"empty json body",
       [](http::ResponseWriter& w, const Recorded&) { w.Header().Set("Content-Type", "application/json"); },
       "failed to decode response: EOF"},
      {"event stream answering a string id",
       [](http::ResponseWriter& w, const Recorded&) {
         w.Header().Set("Content-Type", "text/event-stream; charset=utf-8");
         w.Write("data: {\"jsonrpc\":\"2.0\",\"id\":\"1\",\"result\":{}}\n\n");
       },
       "mcp event stream ended without a response"},
      {"json body over 16 MiB",
       [](http::ResponseWriter& w, const Recorded&) {
         w.Header().Set("Content-Type", "application/json");
         w.Write("{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":\"" + std::string(kMaxHTTPBody, 'a') + "\"}");
       },
       "failed to decode response: mcp http answer exceeds 16777216 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Endpoint ep;
    ep.answer = c.answer;
    TestServer srv(ep.handler());
    auto t = NewHTTPTransport(srv.URL("/mcp"), SafeHTTPClient(std::chrono::seconds(20)));
    auto r = t->Send(core::Context::Background(), request("tools/list"));
    ASSERT_FALSE(r.has_value());
    if (c.want != nullptr) {
      EXPECT_EQ(r.error().Text(), c.want);
    } else {
      EXPECT_EQ(r.error().Text(), "mcp http server returned status 500: " + std::string(2048, 'x'));
    }
    EXPECT_EQ(ep.seen().size(), 1u) << "no request is repeated or redirected";
  }
}

TEST(HTTPTransport, UnauthorizedAnswerKeepsItsChallengeThroughWrapping) {
  Endpoint ep;
  ep.answer = [](http::ResponseWriter& w, const Recorded&) {
    w.Header().Set("WWW-Authenticate", "Bearer resource_metadata=\"http://127.0.0.1/.well-known/x\"");
    w.WriteHeader(401);
  };
  TestServer srv(ep.handler());
  Client c(NewHTTPTransport(srv.URL("/mcp"), SafeHTTPClient(std::chrono::seconds(5))), "app");
  auto r = c.Initialize(core::Context::Background());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "initialize handshake failed: mcp server requires authorization (401)");
  EXPECT_TRUE(core::Is(r.error(), ErrUnauthorized));
  auto u = AsUnauthorized(r.error());
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->WWWAuthenticate, "Bearer resource_metadata=\"http://127.0.0.1/.well-known/x\"");
  EXPECT_FALSE(AsUnauthorized(core::Error("other")).has_value());
}

TEST(HTTPTransport, StreamedAnswerIsFoundAmongServerMessages) {
  Endpoint ep;
  ep.answer = [](http::ResponseWriter& w, const Recorded& r) {
    w.Header().Set("Content-Type", "text/event-stream");
    std::string id = idOf(r.body);
    w.Write("data: {\"jsonrpc\":\"2.0\",\"id\":" + id + ",\"method\":\"roots/list\"}\n\n");
    w.Flush();
    w.Write("data: {\"jsonrpc\":\"2.0\",\"id\":" + id + ",\n");
    w.Write("data: \"result\":{\"tools\":[{\"name\":\"echo\",\"inputSchema\":{ }}]}}\n\n");
  };
  TestServer srv(ep.handler());
  Client c(NewHTTPTransport(srv.URL("/mcp"), SafeHTTPClient(std::chrono::seconds(5))), "app");
  auto tools = c.ListTools(core::Context::Background());
  ASSERT_TRUE(tools.has_value()) << tools.error().Text();
  ASSERT_EQ(tools->size(), 1u);
  EXPECT_EQ((*tools)[0].name, "echo");
  EXPECT_EQ((*tools)[0].inputSchema.text, "{ }");
}

TEST(HTTPTransport, AStreamedAnswerTooDeepToReadFailsTheCallWhileTheStreamStaysOpen) {
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  struct Case {
    const char* what;
    std::string event;  // what the server streams before it falls silent
  } cases[] = {
      {"deep result", "data: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"content\":" + deep + "}}\n\n"},
      {"deep notification first, then a message broken before its id",
       "data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\",\"params\":" + deep +
           "}\n\ndata: {\"jsonrpc\":\"2.0\",\"result\":{\"content\":[}\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The server keeps the stream open until the test is done with it, as
    // one that still has more to say would.
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    Endpoint ep;
    ep.answer = [&](http::ResponseWriter& w, const Recorded&) {
      w.Header().Set("Content-Type", "text/event-stream");
      w.Write(c.event);
      w.Flush();
      std::unique_lock lock(mu);
      cv.wait_for(lock, std::chrono::seconds(60), [&] { return done; });
    };
    TestServer srv(ep.handler());
    Client client(NewHTTPTransport(srv.URL("/mcp"), SafeHTTPClient(std::chrono::seconds(60))), "app");
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::seconds(30));
    auto r = client.CallTool(ctx, "echo", {});
    cancel();
    {
      std::lock_guard lock(mu);
      done = true;
    }
    cv.notify_all();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Text().starts_with("tools/call \"echo\" failed: failed to decode response: invalid JSON: "))
        << r.error().Text();
    EXPECT_FALSE(core::Is(r.error(), core::ErrDeadlineExceeded)) << r.error().Text();
  }
}

TEST(HTTPTransport, NetworkFailuresKeepTheirCause) {
  auto t = NewHTTPTransport("http://127.0.0.1:" + std::to_string(platform::testing::ClosedPort()) + "/mcp",
                            SafeHTTPClient(std::chrono::seconds(5)));
  auto r = t->Send(core::Context::Background(), request("ping"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Text().starts_with("http transport error: Post ")) << r.error().Text();
  EXPECT_NE(r.error().Text().find("connection refused"), std::string::npos) << r.error().Text();
}

}  // namespace
}  // namespace mcp
