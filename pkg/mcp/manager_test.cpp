#include "pkg/mcp/manager.h"

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/core/testing/temp_dir.h"
#include "pkg/core/testing/wait_for.h"
#include "pkg/platform/testing/process_testing.h"

namespace mcp {
namespace {

using namespace std::chrono_literals;

// A bash MCP server: answers initialize, ping and tools/list by id.
constexpr const char* kServer = R"sh(while IFS= read -r line; do
  [[ $line =~ \"id\":([0-9]+) ]] || continue
  id=${BASH_REMATCH[1]}
  case $line in
    *'"initialize"'*) printf '{"jsonrpc":"2.0","id":%s,"result":{"protocolVersion":"2024-11-05","capabilities":{},"serverInfo":{"name":"bash-mcp","version":"9"}}}\n' "$id" ;;
    *'"tools/list"'*) printf '{"jsonrpc":"2.0","id":%s,"result":{"tools":[{"name":"t1"}]}}\n' "$id" ;;
    *) printf '{"jsonrpc":"2.0","id":%s,"result":{}}\n' "$id" ;;
  esac
done
)sh";

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(dir_ / "server.sh") << kServer;
    // bash is not a permitted launcher; a link named "node" to it is, by its last path element.
    std::filesystem::create_symlink("/bin/bash", dir_ / "node");
    mgr_.SetApprovals(&broker_, &store_, nullptr);
  }
  void TearDown() override { mgr_.CloseAll(); }

  models::ConnectedApp stdioApp(std::string name, std::map<std::string, std::string> env = {}) {
    return models::ConnectedApp{
        std::move(name), "", (dir_ / "node").string(), {(dir_ / "server.sh").string()}, std::move(env)};
  }

  // decideNext resolves the next launch request that appears with behavior.
  std::jthread decideNext(std::string behavior) {
    return std::jthread([this, behavior] {
      core::testing::Eventually([&] {
        for (const auto& req : broker_.ListPending()) {
          models::ApprovalResolution res{req.requestId, behavior, "tester", ""};
          (void)broker_.Resolve(&res);
          return true;
        }
        return false;
      });
    });
  }

  std::vector<models::AuditEntry> audits() {
    return store_.ListAudit(core::Context::Background(), "", "", 0).value_or(std::vector<models::AuditEntry>{});
  }

  core::testing::TempDir tmp_{"mcp-manager"};
  std::filesystem::path dir_{tmp_.path()};
  approvals::Broker broker_;
  store::MemoryStore store_;
  Manager mgr_;
};

TEST(AppFingerprint, HashesTheDefinitionWithoutTheName) {
  models::ConnectedApp a{"one", "", "npx", {"-y", "srv"}, {{"B", "2"}, {"A", "1"}}};
  models::ConnectedApp b = a;
  b.name = "two";
  EXPECT_EQ(AppFingerprint(a), AppFingerprint(b));
  EXPECT_EQ(AppFingerprint(a).size(), 64u);
  // sha256 of {"command":"npx","args":["-y","srv"],"env":[["A","1"],["B","2"]],"url":""}
  EXPECT_EQ(AppFingerprint(a), "b2503ead4fe9435f192844295ed5a293685d8fabf0d56e1cc524dce293bb2162");
  b.env["A"] = "changed";
  EXPECT_NE(AppFingerprint(a), AppFingerprint(b));
}

TEST_F(ManagerTest, LaunchersAreJudgedByTheirLastPathElement) {
  struct Case {
    const char* command;
    bool allowed;
  } cases[] = {
      {"/usr/local/bin/NPX", true},
      {"C:\\Tools\\Python3", true},
      {"uvx", true},
      {"docker", true},
      {"node.exe", false},
      {"bash", false},
      {"/usr/bin/nodejs", false},
  };
  Manager noBroker;  // without a broker an allowed launcher stops at the approval
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto r = noBroker.GetOrCreateClient(core::Context::Background(), "bot_1", {"app", "", c.command, {}, {}}, "");
    ASSERT_FALSE(r.has_value());
    if (c.allowed) {
      EXPECT_TRUE(core::Is(r.error(), ErrLaunchApprovalRequired)) << r.error().Text();
      EXPECT_EQ(r.error().Text(), "stdio app requires human approval before first start for app");
    } else {
      EXPECT_TRUE(core::Is(r.error(), ErrCommandNotAllowed));
      EXPECT_EQ(r.error().Text(), std::string("command is not in permitted MCP server commands allowlist: \"") +
                                      c.command + "\" (permitted: npx, node, python, python3, uvx, docker)");
    }
  }
}

TEST_F(ManagerTest, LaunchRequestShowsWhatTheEnvironmentLoadsButNoOtherValue) {
  auto app = stdioApp("a", {{"NODE_OPTIONS", "--require /x/evil.js"},
                            {"API_KEY", "s3cret"},
                            {"Path", "/opt/evil:/usr/bin"},
                            {"LD_PRELOAD", "/x/hook.so"}});
  models::ApprovalRequest seen;
  std::jthread decider([&] {
    core::testing::Eventually([&] {
      for (const auto& req : broker_.ListPending()) {
        seen = req;
        models::ApprovalResolution res{req.requestId, "deny", "tester", ""};
        (void)broker_.Resolve(&res);
        return true;
      }
      return false;
    });
  });
  auto r = mgr_.GetOrCreateClient(core::Context::Background(), "bot_1", app, dir_.string());
  decider.join();
  ASSERT_FALSE(r.has_value());
  const std::string cmd = app.command + " " + app.args[0];
  const std::string env =
      R"(API_KEY,LD_PRELOAD="/x/hook.so",NODE_OPTIONS="--require /x/evil.js",Path="/opt/evil:/usr/bin")";
  EXPECT_EQ(seen.summary, "Authorize launch of MCP stdio app \"a\" (" + cmd + "; env: " + env + "; config " +
                              AppFingerprint(app).substr(0, 12) + ")");
  ASSERT_TRUE(seen.command.has_value());
  EXPECT_EQ(seen.command->command,
            R"(LD_PRELOAD="/x/hook.so" NODE_OPTIONS="--require /x/evil.js" Path="/opt/evil:/usr/bin" )" + cmd);
  EXPECT_EQ(seen.summary.find("s3cret"), std::string::npos);
}

TEST_F(ManagerTest, ApprovedLaunchIsReusedAndDenialsAreAudited) {
  core::Context ctx;
  {
    auto decider = decideNext("deny");
    auto r = mgr_.GetOrCreateClient(ctx, "bot_1", stdioApp("a"), dir_.string());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "launch of stdio app \"a\" was denied by operator");
  }
  auto deny = audits();
  ASSERT_EQ(deny.size(), 1u);
  EXPECT_EQ(deny[0].action, "approval.deny");
  EXPECT_EQ(deny[0].actor, "tester");
  EXPECT_EQ(deny[0].details, "Launch of MCP stdio app \"a\" denied: <nil>");

  std::shared_ptr<Client> c1;
  {
    auto decider = decideNext("allow");
    auto r = mgr_.GetOrCreateClient(ctx, "bot_1", stdioApp("a"), dir_.string());
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    c1 = *r;
  }
  EXPECT_EQ(c1->ServerInfo().name, "bash-mcp");
  auto again = mgr_.GetOrCreateClient(ctx, "bot_1", stdioApp("a"), dir_.string());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, c1) << "reused after a ping, without asking";
  EXPECT_TRUE(broker_.ListPending().empty());
  auto allow = audits();
  ASSERT_EQ(allow.size(), 2u);
  EXPECT_EQ(allow[1].action, "approval.allow");
  EXPECT_EQ(allow[1].details, "Launch of MCP stdio app \"a\" (config " + AppFingerprint(stdioApp("a")).substr(0, 12) +
                                  ") approved by tester");
  EXPECT_EQ(mgr_.GetClient("bot_1", "a"), c1);
}

TEST_F(ManagerTest, ForgettingAnAppTouchesExactlyThatApp) {
  core::Context ctx;
  using AppId = std::pair<std::string, std::string>;
  std::map<AppId, std::shared_ptr<Client>> made;
  for (auto [bot, app] : {std::pair{"b", "a"}, {"b", "a:b"}, {"b:a", "x"}, {"other", "a"}}) {
    auto decider = decideNext("allow");
    auto r = mgr_.GetOrCreateClient(ctx, bot, stdioApp(app), dir_.string());
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    made[AppId(bot, app)] = *r;
  }
  mgr_.ForgetApp("b", "a");
  EXPECT_FALSE(made[AppId("b", "a")]->IsInitialized());
  EXPECT_EQ(mgr_.GetClient("b", "a"), nullptr);
  for (auto [bot, app] : {std::pair{"b", "a:b"}, {"b:a", "x"}, {"other", "a"}}) {
    SCOPED_TRACE(std::string(bot) + " " + app);
    EXPECT_TRUE(made[AppId(bot, app)]->IsInitialized());
    EXPECT_EQ(mgr_.GetClient(bot, app), made[AppId(bot, app)]);
    // Their approvals stay: no new request.
    auto r = mgr_.GetOrCreateClient(ctx, bot, stdioApp(app), dir_.string());
    ASSERT_TRUE(r.has_value()) << r.error().Text();
  }
  EXPECT_TRUE(broker_.ListPending().empty());
}

TEST_F(ManagerTest, ToolsAndCallsFailCleanlyForWhatTheBotLacks) {
  models::Bot bot;
  bot.id = "bot_1";
  bot.cwd = dir_.string();
  bot.apps = {{"bad", "", "", {}, {}}, {"meta", "http://metadata/x", "", {}, {}}};
  auto listed = mgr_.ListToolsForBot(core::Context::Background(), &bot);
  ASSERT_TRUE(listed.has_value());
  EXPECT_TRUE(listed->empty());
  EXPECT_EQ(mgr_.ListToolsForBot(core::Context::Background(), nullptr).error().Text(), "bot is nil");

  auto missing = mgr_.CallTool(core::Context::Background(), &bot, "nope", "t", {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(core::Is(missing.error(), ErrAppNotFound));
  EXPECT_EQ(missing.error().Text(), "connected app not found: nope on bot bot_1");
  auto bad = mgr_.CallTool(core::Context::Background(), &bot, "bad", "t", {});
  EXPECT_EQ(bad.error().Text(), "app must specify either command (stdio) or mcpUrl (http) for bad");
  auto meta = mgr_.CallTool(core::Context::Background(), &bot, "meta", "t", {});
  EXPECT_EQ(meta.error().Text(), "mcp http destination is not permitted: host \"metadata\"");
}

}  // namespace
}  // namespace mcp
