#include "pkg/supervisor/cli_process.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "pkg/core/gotext.h"
#include "pkg/core/testing/wait_for.h"
#include "pkg/platform/testing/process_testing.h"
#include "pkg/supervisor/stream.h"
#include "pkg/workspace/folder.h"

namespace supervisor {
namespace {

using namespace std::chrono_literals;
using core::testing::Eventually;
using platform::testing::LiveInGroup;

std::unique_ptr<CLIProcess> mustSpawnShell(const core::Context& ctx, const std::string& script,
                                           std::chrono::nanoseconds timeout = 0ns,
                                           const std::vector<std::string>& env = {}, std::string input = "") {
  auto p = CLIProcess::Spawn(ctx, "sh", {"-c", script}, workspace::Folder(), env, std::move(input), timeout);
  EXPECT_TRUE(p.has_value()) << p.error().Text();
  return p ? std::move(*p) : nullptr;
}

std::string readAll(CLIProcess& p) {
  std::string out;
  char buf[4096];
  while (true) {
    auto n = p.Stdout().Read(core::Context::Background(), buf, sizeof buf);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

TEST(CLIProcess, KeepsTheStartOfALargeErrorOutput) {
  auto p = mustSpawnShell(core::Context::Background(), "head -c 102400 /dev/zero | tr '\\0' x >&2; echo done");
  ASSERT_TRUE(p);
  EXPECT_EQ(readAll(*p), "done\n");
  EXPECT_TRUE(p->Wait().has_value());
  // The copy has read to the end of the stream by the time the child is reaped.
  ASSERT_TRUE(Eventually([&] { return p->Stderr().size() == kStderrLimit; }));
  EXPECT_EQ(p->Stderr(), std::string(kStderrLimit, 'x'));
}

TEST(CLIProcess, WaitDoesNotWaitForAGrandchildHoldingTheOutput) {
  auto p = mustSpawnShell(core::Context::Background(), "sleep 30 & exit 3");
  ASSERT_TRUE(p);
  auto start = std::chrono::steady_clock::now();
  auto st = p->Wait();
  EXPECT_LT(std::chrono::steady_clock::now() - start, core::testing::kPatience) << "not after the grandchild's 30 s";
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "exit status 3");
  // The grandchild stayed in the group: stopping the tree ends it too.
  pid_t group = p->Pid();
  p->KillTree();
  EXPECT_TRUE(Eventually([&] { return LiveInGroup(group) == 0; }));
}

TEST(CLIProcess, KillTreeStopsEveryProcessOfTheGroup) {
  auto p = mustSpawnShell(core::Context::Background(), "sleep 30 & sleep 30 & echo up; wait");
  ASSERT_TRUE(p);
  char buf[8];
  auto n = p->Stdout().Read(core::Context::Background(), buf, sizeof buf);
  ASSERT_TRUE(n.has_value());
  pid_t group = p->Pid();
  ASSERT_TRUE(Eventually([&] { return LiveInGroup(group) == 3; }));
  p->KillTree();
  EXPECT_TRUE(Eventually([&] { return LiveInGroup(group) == 0; }));
  auto st = p->Wait();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "signal: killed");
  p->KillTree();  // harmless after the exit
}

TEST(CLIProcess, TheTimeoutAndTheCallersContextKillTheChild) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds timeout;
    bool cancelCaller;
  };
  for (const Case& c : {Case{"timeout", 200ms, false}, Case{"caller stopped", 0ns, true}}) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = core::WithCancel(core::Context::Background());
    auto p = mustSpawnShell(ctx, "sleep 30 & sleep 30", c.timeout);
    ASSERT_TRUE(p);
    if (c.cancelCaller) cancel();
    auto st = p->Wait();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), "signal: killed");
    EXPECT_TRUE(Eventually([&] { return LiveInGroup(p->Pid()) == 0; }));
    cancel();
  }
}

TEST(CLIProcess, InputArrivesOnStandardInputAndThenItsEnd) {
  const std::string big(3 << 20, 'p');  // far past a pipe's buffer and one argument's limit
  struct Case {
    const char* what;
    const char* script;
    std::string input;
    std::string want;
  } cases[] = {
      {"read to the end", "wc -c", big, std::to_string(big.size()) + "\n"},
      {"nothing given is an end at once", "wc -c", "", "0\n"},
      // Much output before any input is read: neither side may stall.
      {"written before it reads", "head -c 1048576 /dev/zero | tr '\\0' o; wc -c", big,
       std::string(1 << 20, 'o') + std::to_string(big.size()) + "\n"},
      // A child that never reads leaves us alive, with its own status.
      {"never read", "echo gone", big, "gone\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto p = mustSpawnShell(core::Context::Background(), c.script, 0ns, {}, c.input);
    ASSERT_TRUE(p);
    EXPECT_EQ(core::TrimSpace(readAll(*p)), core::TrimSpace(c.want));
    EXPECT_TRUE(p->Wait().has_value());
  }
}

TEST(CLIProcess, AStopEndsAnInputTheChildDoesNotRead) {
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  auto p = mustSpawnShell(ctx, "echo up; sleep 30", 0ns, {}, std::string(1 << 20, 'p'));
  ASSERT_TRUE(p);
  char buf[8];
  ASSERT_TRUE(p->Stdout().Read(core::Context::Background(), buf, sizeof buf).has_value());
  cancel();
  // The destructor joins the feeder: it must have let go.
  p.reset();
}

TEST(CLIProcess, EnvironmentIsInheritedOnlyWhenNoneIsGiven) {
  ::setenv("TORVEX_SUPERVISOR_PROBE", "inherited", 1);
  auto inherited = mustSpawnShell(core::Context::Background(), "echo \"[$TORVEX_SUPERVISOR_PROBE]\"");
  ASSERT_TRUE(inherited);
  EXPECT_EQ(readAll(*inherited), "[inherited]\n");
  EXPECT_TRUE(inherited->Wait().has_value());
  auto given =
      mustSpawnShell(core::Context::Background(), "echo \"[$TORVEX_SUPERVISOR_PROBE]\"", 0ns, {"PATH=/usr/bin:/bin"});
  ASSERT_TRUE(given);
  EXPECT_EQ(readAll(*given), "[]\n");
  EXPECT_TRUE(given->Wait().has_value());
  ::unsetenv("TORVEX_SUPERVISOR_PROBE");
}

TEST(CLIProcess, SpawnFailuresAreWorded) {
  struct Case {
    std::string binary;
    std::string dir;
    std::string want;
  };
  for (const Case& c : {
           Case{"", "", "binary path must not be empty"},
           Case{"torvex-no-such-agent", "",
                "start process error: exec: \"torvex-no-such-agent\": executable file not found in $PATH"},
           Case{"sh", "/nonexistent/folder",
                "start process error: invalid cwd: lstat /nonexistent: no such file or directory"},
       }) {
    SCOPED_TRACE(c.binary + " in " + c.dir);
    auto p = CLIProcess::Spawn(core::Context::Background(), c.binary, {"-c", "true"}, workspace::Folder::Open(c.dir),
                               {}, "", 0ns);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().Text(), c.want);
  }
}

}  // namespace
}  // namespace supervisor
