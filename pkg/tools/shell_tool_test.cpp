#include "pkg/tools/shell_tool.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "pkg/core/testing/wait_for.h"
#include "pkg/platform/testing/process_testing.h"
#include "pkg/tools/agent_env.h"
#include "pkg/tools/testing/tools_testing.h"
#include "pkg/workspace/file.h"
#include "pkg/workspace/folder.h"

namespace tools {
namespace {

using testing::WorkspaceTest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

using platform::testing::LiveInGroup;

class ShellToolTest : public WorkspaceTest {
 protected:
  CallOutcome run(const std::string& args, const core::Context& ctx = core::Context::Background()) {
    ShellTool tool(workspace::Folder::Open(ws_));
    return tool.ExecuteCall(ctx, args);
  }
  static std::string cmd(const std::string& command, int timeout = 0) {
    core::json::Json j = core::json::Json::object();
    j["command"] = command;
    if (timeout != 0) j["timeout_seconds"] = timeout;
    return j.dump();
  }
};

TEST_F(ShellToolTest, Outcomes) {
  struct Case {
    std::string command;
    std::string output;
    bool isError;
  } cases[] = {
      {"echo hi", "hi\n", false},
      {"printf a; printf b >&2; printf c", "abc", false},
      {"pwd", ws_ + "\n", false},
      {"cat; echo end", "end\n", false},
      {"exit 3", "exit status 3\n[exit error: exit status 3]", true},
      {"echo out; exit 2", "out\n\n[exit error: exit status 2]", true},
      {"kill -9 $$", "signal: killed\n[exit error: signal: killed]", true},
      {"no-such-command-for-torvex 2>/dev/null", "exit status 127\n[exit error: exit status 127]", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto out = run(cmd(c.command));
    EXPECT_FALSE(out.err.has_value());
    ASSERT_TRUE(out.result.has_value());
    EXPECT_EQ(out.result->output, c.output);
    EXPECT_EQ(out.result->isError, c.isError);
  }
}

TEST_F(ShellToolTest, BadCallsAndRefusals) {
  struct Case {
    std::string args;
    std::string err;
    bool withResult;
  } cases[] = {
      {R"({"command":1})", "bash invalid args: ", false},
      {R"({"command":"ls","timeout_seconds":"5"})", "bash invalid args: ", false},
      {"{}", "bash: command is required", false},
      {R"({"command":"rg --pre=cat x"})",
       "refused: `rg --pre` makes rg run another program. Run that program directly instead, so it is reviewed on its "
       "own.",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto out = run(c.args);
    ASSERT_TRUE(out.err.has_value());
    EXPECT_TRUE(out.err->Text().starts_with(c.err)) << out.err->Text();
    EXPECT_EQ(out.result.has_value(), c.withResult);
    if (c.withResult) {
      EXPECT_EQ(out.result->output, out.err->Text());
      EXPECT_TRUE(out.result->isError);
    }
  }
  ShellTool tool(workspace::Folder::Open(ws_));
  auto plain = tool.Execute(core::Context::Background(), "{}");
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error().Text(), "bash: command is required");
}

TEST_F(ShellToolTest, UnusableFolderIsAFailedRun) {
  const workspace::Folder missing = workspace::Folder::Open(ws_ + "/missing");
  ASSERT_NE(missing.error(), nullptr);
  ShellTool tool(missing);
  auto out = tool.ExecuteCall(core::Context::Background(), cmd("pwd"));
  ASSERT_TRUE(out.result.has_value());
  const std::string why = missing.error()->Text();
  EXPECT_TRUE(why.starts_with("invalid cwd: ")) << why;
  EXPECT_EQ(out.result->output, why + "\n[exit error: " + why + "]");
  EXPECT_TRUE(out.result->isError);
  EXPECT_FALSE(out.err.has_value());
}

// The bot's folder was confined (opened beneath the workspace) before the
// call; then it was moved away and a link to a folder outside the
// workspace put in its place. The command still runs in the folder that
// was confined.
TEST_F(ShellToolTest, RunsInTheConfinedFolderAfterItsNameWasSwapped) {
  fs::create_directories(ws_ + "/sub");
  auto sub = workspace::ConfineFolder(ws_, "sub");
  ASSERT_TRUE(sub.has_value()) << sub.error().Text();
  fs::rename(ws_ + "/sub", ws_ + "/kept");
  fs::create_directory_symlink(outside_, ws_ + "/sub");

  ShellTool tool(*sub);
  auto out = tool.ExecuteCall(core::Context::Background(), cmd("pwd -P; touch made-here"));
  ASSERT_TRUE(out.result.has_value());
  EXPECT_EQ(out.result->output, fs::canonical(ws_ + "/kept").string() + "\n");
  EXPECT_FALSE(out.result->isError);
  EXPECT_TRUE(fs::exists(ws_ + "/kept/made-here"));
  EXPECT_FALSE(fs::exists(outside_ + "/made-here"));
}

TEST_F(ShellToolTest, OutputCap) {
  struct Case {
    std::string command;
    std::string want;
  } cases[] = {
      {"head -c 65536 /dev/zero | tr '\\0' a", std::string(65536, 'a')},
      {"head -c 65537 /dev/zero | tr '\\0' a", std::string(65536, 'a') + "\n...[output truncated at 64KiB]"},
      // The cap does not stop the command: it runs to its own end and code.
      {"head -c 300000 /dev/zero | tr '\\0' a; echo end; exit 4",
       std::string(65536, 'a') + "\n...[output truncated at 64KiB]\n[exit error: exit status 4]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto out = run(cmd(c.command));
    ASSERT_TRUE(out.result.has_value());
    EXPECT_EQ(out.result->output, c.want);
  }
}

TEST_F(ShellToolTest, LimitedBufferCountsEveryByte) {
  internal::limitedBuffer buf(4);
  EXPECT_EQ(buf.Write("ab"), 2u);
  EXPECT_EQ(buf.Write("cd"), 2u);
  EXPECT_FALSE(buf.truncated());
  EXPECT_EQ(buf.String(), "abcd");
  EXPECT_EQ(buf.Write(""), 0u);
  EXPECT_FALSE(buf.truncated());
  EXPECT_EQ(buf.Write("e"), 1u);
  EXPECT_TRUE(buf.truncated());
  EXPECT_EQ(buf.String(), "abcd\n...[output truncated at 64KiB]");
}

TEST_F(ShellToolTest, TimeLimits) {
  struct Case {
    int64_t given;
    std::chrono::seconds want;
  } cases[] = {{0, 30s}, {-5, 30s}, {1, 1s}, {120, 120s}, {121, 120s}, {500, 120s}};
  for (const auto& c : cases) EXPECT_EQ(internal::shellTimeLimit(c.given), c.want) << c.given;
}

TEST_F(ShellToolTest, DeadlineKillsBackgroundGrandchildren) {
  auto start = std::chrono::steady_clock::now();
  auto out = run(cmd("echo $$; sleep 1000 & sleep 1000", 1));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 10s);
  ASSERT_TRUE(out.result.has_value());
  EXPECT_TRUE(out.result->isError);
  const std::string& text = out.result->output;
  EXPECT_TRUE(text.ends_with("\n\n[exit error: signal: killed]")) << text;
  long pgid = std::stol(text);
  EXPECT_TRUE(core::testing::Eventually([&] { return LiveInGroup(pgid) == 0; }))
      << "a process of the command outlived the call";
}

TEST_F(ShellToolTest, StoppedTurnEndsTheCommand) {
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  std::jthread stopper([this, c = cancel] {
    // Stop the turn once the command has shown it runs.
    core::testing::Eventually([&] { return fs::exists(ws_ + "/started"); });
    c();
  });
  auto out = run(cmd("touch started; sleep 1000", 100), ctx);
  ASSERT_TRUE(out.result.has_value());
  EXPECT_EQ(out.result->output, "signal: killed\n[exit error: signal: killed]");
}

TEST_F(ShellToolTest, CommandsSeeTheScrubbedEnvironmentAndPrivateHome) {
  ::setenv("TORVEX_TOKEN", "tok", 1);
  ::setenv("GITHUB_TOKEN", "gh", 1);
  ::setenv("AWS_SECRET_ACCESS_KEY", "aws", 1);
  ::setenv("GOFLAGS", "-mod=mod", 1);
  auto out =
      run(cmd("echo \"T=${TORVEX_TOKEN-unset} G=${GITHUB_TOKEN-unset} A=${AWS_SECRET_ACCESS_KEY-unset} "
              "F=$GOFLAGS H=$HOME C=$XDG_CONFIG_HOME\"; test -d \"$XDG_STATE_HOME\" && echo state"));
  ::unsetenv("TORVEX_TOKEN");
  ::unsetenv("GITHUB_TOKEN");
  ::unsetenv("AWS_SECRET_ACCESS_KEY");
  ::unsetenv("GOFLAGS");
  const std::string home = AgentHome();
  ASSERT_FALSE(home.empty());
  ASSERT_TRUE(out.result.has_value());
  EXPECT_EQ(out.result->output, "T=unset G=unset A=unset F=-mod=mod H=" + home + " C=" + home + "/.config\nstate\n");
}

}  // namespace
}  // namespace tools
