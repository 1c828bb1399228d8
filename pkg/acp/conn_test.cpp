#include "pkg/acp/conn.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>

#include <gtest/gtest.h>

namespace acp {
namespace {

using namespace std::chrono_literals;

// AgentSide is the far end of an in-memory stream pair: what it writes the
// Conn reads, and it reads what the Conn writes.
class AgentSide {
 public:
  AgentSide() {
    int toConn[2], fromConn[2];
    EXPECT_EQ(::pipe2(toConn, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(fromConn, O_CLOEXEC), 0);
    connIn_ = toConn[0];
    agentOut_ = toConn[1];
    agentIn_ = fromConn[0];
    connOut_ = fromConn[1];
  }
  ~AgentSide() {
    for (int fd : {connIn_, agentOut_, agentIn_, connOut_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  int connIn() const { return connIn_; }
  int connOut() const { return connOut_; }

  void Send(std::string_view line) {
    std::string l(line);
    l.push_back('\n');
    ASSERT_EQ(::write(agentOut_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }
  // EndOutput closes what the Conn reads, as an agent that exits.
  void EndOutput() {
    ::close(agentOut_);
    agentOut_ = -1;
  }
  // Next reads the next line the Conn wrote, or "" after 5 s.
  Json Next() {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (true) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        auto j = core::json::Parse(line);
        return j ? *j : Json(line);
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Json();
      pollfd p{agentIn_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return Json();
      char chunk[4096];
      ssize_t n = ::read(agentIn_, chunk, sizeof chunk);
      if (n <= 0) return Json();
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  int connIn_, agentOut_, agentIn_, connOut_;
  std::string buf_;
};

struct ScriptedHandler : Handler {
  std::mutex mu;
  std::vector<std::string> notes;
  std::function<HandlerResult(const core::Context&, const std::string&, const Json&)> onRequest;

  void HandleNotification(const core::Context&, const std::string& method, const Json& params) override {
    std::lock_guard lock(mu);
    notes.push_back(method + " " + params.dump());
  }
  HandlerResult HandleRequest(const core::Context& ctx, const std::string& method, const Json& params) override {
    if (onRequest) return onRequest(ctx, method, params);
    return std::optional<Json>{};
  }
};

TEST(ConnTest, RequestIdsCountFromOneAsNumbersAndResponsesMatchByNumber) {
  AgentSide agent;
  Conn conn(agent.connIn(), agent.connOut(), nullptr);
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  conn.Start(ctx);

  auto first = std::async(std::launch::async, [&] { return conn.CallRaw(ctx, "initialize", Json{{"a", 1}}); });
  Json req1 = agent.Next();
  EXPECT_EQ(req1.dump(), R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"a":1}})");
  // The string "1" is not the call 1: the call keeps waiting.
  agent.Send(R"({"jsonrpc":"2.0","id":"1","result":{"wrong":true}})");
  agent.Send(R"({"jsonrpc":"2.0","id":1,"result":{"ok":true}})");
  auto r1 = first.get();
  ASSERT_TRUE(r1) << r1.error().Text();
  EXPECT_EQ(r1->dump(), R"({"ok":true})");

  auto second = std::async(std::launch::async, [&] { return conn.CallRaw(ctx, "session/new", Json()); });
  Json req2 = agent.Next();
  EXPECT_EQ(req2.dump(), R"({"jsonrpc":"2.0","id":2,"method":"session/new"})");
  agent.Send(R"({"jsonrpc":"2.0","id":2,"result":null})");
  ASSERT_TRUE(second.get());
  cancel();
}

struct StopReasonTarget {
  std::string stopReason = "untouched";
};
constexpr auto JsonFields(const StopReasonTarget*) {
  return std::make_tuple(core::json::Field("stopReason", &StopReasonTarget::stopReason));
}

TEST(ConnTest, CallDecodesOrFailsByTheResponse) {
  struct Case {
    const char* name;
    const char* response;
    std::string wantErr;  // a fragment; "" for success
    std::string wantTarget;
    int64_t wantCode = 0;
  };
  const Case cases[] = {
      {"null result leaves the target", R"({"id":1,"result":null})", "", "untouched"},
      {"no result leaves the target", R"({"id":1})", "", "untouched"},
      {"a result decodes", R"({"id":1,"result":{"stopReason":"end_turn"}})", "", "end_turn"},
      {"error wins over result", R"({"id":1,"result":{},"error":{"code":-32000,"message":"boom"}})",
       "acp rpc error (-32000): boom", "untouched", -32000},
      {"undecodable result", R"({"id":1,"result":{"stopReason":7}})", "unmarshal result for m: ", "untouched"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentSide agent;
    Conn conn(agent.connIn(), agent.connOut(), nullptr);
    conn.Start(core::Context::Background());
    StopReasonTarget target;
    auto call =
        std::async(std::launch::async, [&] { return conn.Call(core::Context::Background(), "m", Json(), &target); });
    ASSERT_FALSE(agent.Next().is_null());
    agent.Send(c.response);
    auto r = call.get();
    if (c.wantErr.empty()) {
      EXPECT_TRUE(r) << r.error().Text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().Text().find(c.wantErr), std::string::npos) << r.error().Text();
      if (c.wantCode != 0) {
        const RPCError* rpc = core::As<RPCError>(r.error());
        ASSERT_NE(rpc, nullptr);
        EXPECT_EQ(rpc->code, c.wantCode);
      }
    }
    EXPECT_EQ(target.stopReason, c.wantTarget);
  }
}

TEST(ConnTest, AgentRequestsAreAnsweredWithTheirOwnId) {
  struct Case {
    const char* name;
    bool withHandler;
    const char* request;
    std::string wantAnswer;
  };
  const Case cases[] = {
      {"string id, no value gives {}", true, R"({"jsonrpc":"2.0","id":"abc","method":"x/y","params":{}})",
       R"({"jsonrpc":"2.0","id":"abc","result":{}})"},
      {"number id, an error", true, R"({"jsonrpc":"2.0","id":7,"method":"fail","params":{}})",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32602,"message":"bad"}})"},
      {"null id is still a request", true, R"({"jsonrpc":"2.0","id":null,"method":"x/y"})",
       R"({"jsonrpc":"2.0","id":null,"result":{}})"},
      {"no handler", false, R"({"jsonrpc":"2.0","id":3,"method":"fs/read_text_file"})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"method \"fs/read_text_file\" not handled"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentSide agent;
    ScriptedHandler h;
    h.onRequest = [](const core::Context&, const std::string& method, const Json&) -> HandlerResult {
      if (method == "fail") return std::unexpected(RPCError{kInvalidParams, "bad", Json()});
      return std::optional<Json>{};
    };
    Conn conn(agent.connIn(), agent.connOut(), c.withHandler ? &h : nullptr);
    conn.Start(core::Context::Background());
    agent.Send(c.request);
    EXPECT_EQ(agent.Next().dump(), c.wantAnswer);
  }
}

TEST(ConnTest, NotificationsArriveInOrderAndJunkLinesAreSkipped) {
  AgentSide agent;
  ScriptedHandler h;
  Conn conn(agent.connIn(), agent.connOut(), &h);
  conn.Start(core::Context::Background());
  agent.Send(R"({"jsonrpc":"2.0","method":"session/update","params":{"n":1}})");
  agent.Send("");
  agent.Send("plain text, not JSON");
  agent.Send("{\"jsonrpc\":\"2.0\",\"method\":\"session/update\",\"params\":{\"n\":2}}\r");
  agent.Send(R"({"jsonrpc":"2.0","id":99,"result":{}})");  // answers no call
  // A request after them is answered only after they were applied in order.
  agent.Send(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  EXPECT_EQ(agent.Next().dump(), R"({"jsonrpc":"2.0","id":1,"result":{}})");
  std::lock_guard lock(h.mu);
  EXPECT_EQ(h.notes, (std::vector<std::string>{R"(session/update {"n":1})", R"(session/update {"n":2})"}));
}

TEST(ConnTest, ClosingFailsWaitingAndLaterCalls) {
  AgentSide agent;
  Conn conn(agent.connIn(), agent.connOut(), nullptr);
  conn.Start(core::Context::Background());
  auto call = std::async(std::launch::async, [&] { return conn.CallRaw(core::Context::Background(), "m", Json()); });
  ASSERT_FALSE(agent.Next().is_null());
  conn.Close();
  conn.Close();
  auto r = call.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::Is(r.error(), ErrConnClosed));
  EXPECT_EQ(r.error().Text(), "acp connection closed");
  auto later = conn.CallRaw(core::Context::Background(), "m", Json());
  ASSERT_FALSE(later);
  EXPECT_TRUE(core::Is(later.error(), ErrConnClosed));
  EXPECT_TRUE(core::Is(conn.Notify("n", Json()).error(), ErrConnClosed));
}

TEST(ConnTest, TheAgentsEndOfOutputClosesTheConnection) {
  AgentSide agent;
  Conn conn(agent.connIn(), agent.connOut(), nullptr);
  conn.Start(core::Context::Background());
  auto call = std::async(std::launch::async, [&] { return conn.CallRaw(core::Context::Background(), "m", Json()); });
  ASSERT_FALSE(agent.Next().is_null());
  agent.EndOutput();
  auto r = call.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::Is(r.error(), ErrConnClosed));
}

TEST(ConnTest, ALineOverTheLimitEndsTheConnection) {
  AgentSide agent;
  Conn conn(agent.connIn(), agent.connOut(), nullptr);
  conn.Start(core::Context::Background());
  auto call = std::async(std::launch::async, [&] { return conn.CallRaw(core::Context::Background(), "m", Json()); });
  ASSERT_FALSE(agent.Next().is_null());
  std::string huge(kMaxLine + 1, 'x');
  std::thread writer([&] { agent.Send(huge); });
  auto r = call.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::Is(r.error(), ErrConnClosed));
  agent.EndOutput();
  writer.join();
}

TEST(ConnTest, ACallEndsWithItsContext) {
  AgentSide agent;
  Conn conn(agent.connIn(), agent.connOut(), nullptr);
  conn.Start(core::Context::Background());
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  auto call = std::async(std::launch::async, [&, c = ctx] { return conn.CallRaw(c, "m", Json()); });
  ASSERT_FALSE(agent.Next().is_null());
  cancel();
  auto r = call.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::Is(r.error(), core::ErrCanceled));
  EXPECT_FALSE(conn.Closed());
}

TEST(ConnTest, RequestsBeyondTheWorkerBoundGetAnError) {
  AgentSide agent;
  ScriptedHandler h;
  core::Mutex mu;
  core::CondVar cv;
  size_t blocked = 0;
  bool release = false;
  h.onRequest = [&](const core::Context& ctx, const std::string&, const Json&) -> HandlerResult {
    core::UniqueLock lock(mu);
    ++blocked;
    cv.NotifyAll();
    while (!release) {
      if (!core::Wait(ctx, cv, lock)) break;  // the connection is closing
    }
    return std::optional<Json>{Json{{"done", true}}};
  };
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  {
    Conn conn(agent.connIn(), agent.connOut(), &h);
    conn.Start(ctx);
    for (size_t i = 1; i <= kMaxRequestWorkers; ++i) {
      agent.Send(fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"slow"}})", i));
    }
    {
      core::UniqueLock lock(mu);
      const auto deadline = core::Clock::now() + 10s;
      while (blocked != kMaxRequestWorkers) {
        ASSERT_TRUE(core::WaitUntil(core::Context::Background(), cv, lock, deadline))
            << blocked << " of " << kMaxRequestWorkers << " requests reached the handler";
      }
    }
    agent.Send(R"({"jsonrpc":"2.0","id":"extra","method":"slow"})");
    Json busy = agent.Next();
    EXPECT_EQ(busy["id"], "extra");
    EXPECT_EQ(busy["error"]["code"], kInternalError);
    {
      core::MutexLock lock(mu);
      release = true;
    }
    cv.NotifyAll();
    for (size_t i = 0; i < kMaxRequestWorkers; ++i) EXPECT_EQ(agent.Next()["result"]["done"], true);
    cancel();
  }
}

}  // namespace
}  // namespace acp
