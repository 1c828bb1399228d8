#include "pkg/mcp/stdio_transport.h"

#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/core/testing/temp_dir.h"
#include "pkg/core/testing/wait_for.h"
#include "pkg/mcp/client.h"
#include "pkg/platform/testing/process_testing.h"

namespace mcp {
namespace {

using namespace std::chrono_literals;

// A server written in bash: each case gives the loop body run per line.
class StdioTransportTest : public ::testing::Test {
 protected:
  std::unique_ptr<StdioTransport> mustStart(const std::string& script, std::map<std::string, std::string> env = {}) {
    std::string path = dir_ / "server.sh";
    std::ofstream(path) << script;
    auto t = NewStdioTransport(core::Context::Background(), "bash", {path}, env, dir_.path());
    EXPECT_TRUE(t.has_value()) << t.error().Text();
    return t ? std::move(*t) : nullptr;
  }

  static JSONRPCRequest request(std::string method, std::string id = "") {
    JSONRPCRequest r;
    r.method = std::move(method);
    r.id.text = std::move(id);
    return r;
  }

  core::testing::TempDir dir_{"mcp-stdio"};
};

// Answers each request with its id written as a JSON string.
constexpr const char* kStringIdEcho = R"(while IFS= read -r line; do
  if [[ $line =~ \"id\":([0-9]+) ]]; then
    printf '{"jsonrpc":"2.0","id":"%s","result":{"n":%s}}\n' "${BASH_REMATCH[1]}" "${BASH_REMATCH[1]}"
  fi
done
)";

TEST_F(StdioTransportTest, NumbersRequestsFromOneAndMatchesStringIdsByContent) {
  auto t = mustStart(kStringIdEcho);
  ASSERT_TRUE(t);
  core::Context ctx;
  for (const char* want : {"1", "2"}) {
    auto r = t->Send(ctx, request("ping"));
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->id.text, std::string("\"") + want + "\"");
    EXPECT_EQ(r->result.text, std::string("{\"n\":") + want + "}");
  }
  auto kept = t->Send(ctx, request("ping", "41"));
  ASSERT_TRUE(kept.has_value()) << kept.error().Text();
  EXPECT_EQ(kept->id.text, "\"41\"");
}

TEST_F(StdioTransportTest, ServerRequestsAndStrayAnswersAreNeverTakenForTheAnswer) {
  auto t = mustStart(R"(IFS= read -r line
printf '%s\n' '{"jsonrpc":"2.0","id":1,"method":"roots/list"}' '{"jsonrpc":"2.0","method":"notifications/message","params":{}}' \
  '{"jsonrpc":"2.0","id":99,"result":{"stray":true}}' 'not json' '' '{"jsonrpc":"2.0","id":1,"result":{"real":true}}'
IFS= read -r line
)");
  ASSERT_TRUE(t);
  auto r = t->Send(core::Context::Background(), request("tools/list"));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->result.text, R"({"real":true})");
}

TEST_F(StdioTransportTest, ErrorAnswersAreErrorsAndTheCallersContextEndsTheWait) {
  auto t = mustStart(R"(IFS= read -r line
printf '%s\n' '{"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found"}}'
while IFS= read -r line; do :; done
)");
  ASSERT_TRUE(t);
  auto failed = t->Send(core::Context::Background(), request("nope"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "Method not found");
  EXPECT_TRUE(core::Is(failed.error(), ErrJSONRPC));

  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 100ms);
  auto silent = t->Send(ctx, request("ping"));
  ASSERT_FALSE(silent.has_value());
  EXPECT_TRUE(core::Is(silent.error(), core::ErrDeadlineExceeded));
  cancel();
}

TEST_F(StdioTransportTest, ALineOverTheLimitClosesTheTransport) {
  auto t = mustStart(R"(IFS= read -r line
head -c 10485761 /dev/zero | tr '\0' a
printf '\n'
while IFS= read -r line; do :; done
)");
  ASSERT_TRUE(t);
  auto r = t->Send(core::Context::Background(), request("ping"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(core::Is(r.error(), ErrTransportClosed));
  auto again = t->Send(core::Context::Background(), request("ping"));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Text(), "mcp transport is closed");
}

// deep prints JSON nested 600 levels deep, more than the reader takes.
constexpr const char* kDeep = R"(deep() { printf '%*s' 600 '' | tr ' ' '['; printf '%*s' 600 '' | tr ' ' ']'; }
)";

// A deadline far past any real answer: a call still waiting for an answer
// it will never get runs into it.
constexpr auto kLongWait = 30s;

TEST_F(StdioTransportTest, AnAnswerTooDeepToReadFailsItsCallAtOnce) {
  auto t = mustStart(std::string(kDeep) + R"sh(IFS= read -r line
printf '{"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2024-11-05","serverInfo":%s}}\n' "$(deep)"
while IFS= read -r line; do :; done
)sh");
  ASSERT_TRUE(t);
  Client c(std::move(t), "app");
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), kLongWait);
  auto r = c.Initialize(ctx);
  cancel();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(),
            "initialize handshake failed: failed to decode response: invalid JSON: " + core::json::ErrTooDeep.Text());
  EXPECT_TRUE(core::Is(r.error(), core::json::ErrTooDeep));
  EXPECT_FALSE(c.IsInitialized());
}

TEST_F(StdioTransportTest, AnUnreadableAnswerFailsTheCallItNamesOrEveryCallWhenItNamesNone) {
  // Two calls at a time: first a log line, a server's deep notification and
  // a deep answer to call 2, then call 1's answer; then, for calls 3 and 4,
  // a message that breaks off before its id.
  auto t = mustStart(std::string(kDeep) + R"sh(IFS= read -r a; IFS= read -r b
echo 'server ready'
printf '{"jsonrpc":"2.0","method":"notifications/message","params":%s}\n' "$(deep)"
printf '{"jsonrpc":"2.0","id":2,"result":%s}\n' "$(deep)"
printf '{"jsonrpc":"2.0","id":1,"result":{"ok":true}}\n'
IFS= read -r a; IFS= read -r b
printf '{"jsonrpc":"2.0","result":{"x":[\n'
while IFS= read -r line; do :; done
)sh");
  ASSERT_TRUE(t);
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), kLongWait);
  auto both = [&] {
    std::vector<core::Result<JSONRPCResponse>> out(2, core::Fail(core::Error("not run")));
    std::thread other([&] { out[1] = t->Send(ctx, request("ping")); });
    out[0] = t->Send(ctx, request("ping"));
    other.join();
    return out;
  };
  const std::string deepFailure = "failed to decode response: invalid JSON: " + core::json::ErrTooDeep.Text();

  auto first = both();
  int answered = 0;
  for (const auto& r : first) {
    if (r) {
      answered++;
      EXPECT_EQ(r->result.text, R"({"ok":true})");
    } else {
      EXPECT_EQ(r.error().Text(), deepFailure);
    }
  }
  EXPECT_EQ(answered, 1) << "call 1 answered, call 2 failed";

  for (const auto& r : both()) {
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Text().starts_with("failed to decode response: invalid JSON: ")) << r.error().Text();
    EXPECT_FALSE(core::Is(r.error(), core::ErrDeadlineExceeded)) << r.error().Text();
  }
  cancel();
}

TEST_F(StdioTransportTest, ServerEndingFailsPendingCalls) {
  auto t = mustStart("IFS= read -r line\nexit 0\n");
  ASSERT_TRUE(t);
  auto r = t->Send(core::Context::Background(), request("ping"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(core::Is(r.error(), ErrTransportClosed));
}

TEST_F(StdioTransportTest, CloseEndsTheWholeGroupAndReapsTheChild) {
  auto t = mustStart("sleep 1000 &\nsleep 1000 &\nwhile IFS= read -r line; do :; done\n");
  ASSERT_TRUE(t);
  pid_t pgid = t->Pid();
  using core::testing::Eventually;
  using platform::testing::LiveInGroup;
  ASSERT_TRUE(Eventually([&] { return LiveInGroup(pgid) == 3; })) << LiveInGroup(pgid) << " in the group";
  ASSERT_TRUE(t->Close().has_value());
  // The kill reaches every member at once, but a killed orphan stays
  // visible (running its exit, then a zombie until the sandbox's slow
  // reaper gets to it) for a while after Close returns: zombies do not
  // count, and the rest must be gone by the deadline.
  EXPECT_TRUE(Eventually([&] { return LiveInGroup(pgid) == 0; })) << LiveInGroup(pgid) << " left in the group";
  // The direct child was reaped by Close: no zombie of ours is left.
  EXPECT_EQ(::waitpid(pgid, nullptr, WNOHANG), -1);
  EXPECT_TRUE(t->Close().has_value());
  auto r = t->Send(core::Context::Background(), request("ping"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(core::Is(r.error(), ErrTransportClosed));
}

TEST_F(StdioTransportTest, ChildGetsScrubbedEnvironmentWithTheAppsValuesWinning) {
  ::setenv("TORVEX_TOKEN", "secret-token", 1);
  ::setenv("MCP_TEST_KEEP", "kept", 1);
  ::setenv("MCP_TEST_OVERRIDE", "ours", 1);
  auto t = mustStart(R"sh(IFS= read -r line
printf '{"jsonrpc":"2.0","id":1,"result":{"token":"%s","keep":"%s","override":"%s","dir":"%s"}}\n' \
  "${TORVEX_TOKEN-unset}" "$MCP_TEST_KEEP" "$MCP_TEST_OVERRIDE" "$(pwd -P)"
)sh",
                     {{"MCP_TEST_OVERRIDE", "app"}});
  ::unsetenv("TORVEX_TOKEN");
  ASSERT_TRUE(t);
  auto r = t->Send(core::Context::Background(), request("ping"));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  std::string dir = std::filesystem::canonical(dir_.path()).string();
  EXPECT_EQ(r->result.text, R"({"token":"unset","keep":"kept","override":"app","dir":")" + dir + R"("})");
}

TEST(StdioTransport, StartFailures) {
  auto empty = NewStdioTransport(core::Context::Background(), "", {}, {}, "");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Text(), "command is required for stdio transport");
  auto missing = NewStdioTransport(core::Context::Background(), "no-such-mcp-server-xyz", {}, {}, "");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(),
            "failed to start mcp process: exec: \"no-such-mcp-server-xyz\": executable file not found in $PATH");
}

// Descriptors run out for real: the process's limit is lowered and filled
// up to the free ones a case leaves, so that the input pipe or the output
// pipe is the one that cannot be made.
TEST(StdioTransport, APipeThatCannotBeMadeIsNamed) {
  struct Case {
    int free;
    const char* want;
  } cases[] = {
      {0, "stdin pipe error: pipe: too many open files"},
      {2, "stdout pipe error: pipe: too many open files"},
  };
  // One start with descriptors to spare first: a sanitized build checks
  // each dynamic type once, probing memory through a pipe, and with the
  // table full that probe would fail and read as a bad object.
  const core::Context ctx = core::Context::Background();
  {
    auto warm = NewStdioTransport(ctx, "cat", {}, {}, "");
    ASSERT_TRUE(warm.has_value()) << warm.error().Text();
    (void)(*warm)->Close();
    ASSERT_FALSE(NewStdioTransport(ctx, "no-such-mcp-server-xyz", {}, {}, "").has_value());
  }
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    rlimit low = saved;
    low.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> held;
    for (int fd; (fd = ::dup(0)) >= 0;) held.push_back(fd);
    ASSERT_EQ(errno, EMFILE);
    ASSERT_GE(held.size(), 2u);
    for (int i = 0; i < c.free; ++i) {
      ::close(held.back());
      held.pop_back();
    }
    auto t = NewStdioTransport(ctx, "cat", {}, {}, "");
    for (int fd : held) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().Text(), c.want);
  }
}

}  // namespace
}  // namespace mcp
