#include "pkg/tools/agent_env.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/core/context.h"
#include "pkg/core/testing/env_var.h"
#include "pkg/core/testing/temp_dir.h"
#include "pkg/core/unique_fd.h"
#include "pkg/platform/process.h"
#include "pkg/tools/testing/tools_testing.h"

namespace tools {
namespace {

namespace fs = std::filesystem;

bool has(const std::vector<std::string>& env, const std::string& entry) {
  return std::find(env.begin(), env.end(), entry) != env.end();
}

using core::testing::EnvVar;

TEST(AgentEnv, Scrub) {
  struct Case {
    std::string entry;
    bool lenient;  // kept by the lenient form
    bool strict;   // kept by the strict form
  } cases[] = {
      {"TORVEX_TOKEN=a", false, false},
      {"TORVEX_TOKENS=a", false, false},
      {"TORVEX_SESSION_TOKEN=a", false, false},
      {"TORVEX_QARVO_TOKEN=a", false, false},
      {"QARVO_STUB_TOKEN=a", false, false},
      {"TORVEX_TOKENSX=a", true, false},
      {"torvex_token=a", true, false},
      {"GITHUB_TOKEN=a", true, false},
      {"my_api_key=a", true, false},
      {"SESSIONNAME=a", true, false},
      {"AUTHOR=a", true, false},
      {"X_AUTH=a", true, false},
      {"MY_AUTHORITY=a", true, true},
      {"DB_PASSWORD=a", true, false},
      {"SSH_AUTH_SOCK=/tmp/s", true, false},
      {"SERVICE_PAT=a", true, false},
      {"AWS_REGION=eu", true, false},
      {"npm_config_cache=/c", true, false},
      {"DATABASE_URL=pg://", true, false},
      {"PGPASSWORD=a", true, false},
      {"PGHOST=h", true, true},
      {"PATH=/usr/bin", true, true},
      {"TEMP=/tmp", true, true},
      {"GOFLAGS=-mod=mod", true, true},
      {"X=TOKEN", true, true},
      {"GITHUB_TOKEN", true, false},  // no "=": the whole entry is the name
      {"PLAIN", true, true},
  };
  std::vector<std::string> env;
  for (const auto& c : cases) env.push_back(c.entry);
  auto lenient = internal::scrubEnv(env, false);
  auto strict = internal::scrubEnv(env, true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(has(lenient, c.entry), c.lenient);
    EXPECT_EQ(has(strict, c.entry), c.strict);
  }
  // Order is kept.
  EXPECT_EQ(strict, (std::vector<std::string>{"MY_AUTHORITY=a", "PGHOST=h", "PATH=/usr/bin", "TEMP=/tmp",
                                              "GOFLAGS=-mod=mod", "X=TOKEN", "PLAIN"}));
}

TEST(AgentEnv, HomeIsMadeOnceAndPrivate) {
  std::vector<std::string> seen(8);
  {
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = AgentHome(); });
  }
  const std::string home = seen[0];
  ASSERT_FALSE(home.empty());
  for (const auto& s : seen) EXPECT_EQ(s, home);
  std::string tmp = ::getenv("TMPDIR") ? ::getenv("TMPDIR") : "/tmp";
  EXPECT_EQ(fs::path(home).parent_path(), fs::path(tmp));
  EXPECT_TRUE(fs::path(home).filename().string().starts_with("torvex-agent-home-"));
  for (const char* sub : {"", "/.config", "/.cache", "/.local/share", "/.local/state"}) {
    SCOPED_TRACE(sub);
    struct stat st{};
    ASSERT_EQ(::stat((home + sub).c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
}

// The homes of runs that ended without removing theirs go at the next
// start; a live run's home, a link, a file and other names stay.
TEST(AgentEnv, LeftoverHomesNobodyHoldsAreSwept) {
  core::testing::TempDir dir;
  const fs::path root = dir.path();
  fs::create_directories(root / "torvex-agent-home-dead01/.cache/x");
  std::ofstream(root / "torvex-agent-home-dead01/.cache/x/f") << "x";
  fs::create_directories(root / "outside");
  std::ofstream(root / "outside/keep") << "keep";
  // A link inside a leftover is removed as a link; what it leads to stays.
  fs::create_directory_symlink(root / "outside", root / "torvex-agent-home-dead01/out");
  fs::create_directories(root / "torvex-agent-home-live01");
  fs::create_directory_symlink(root / "outside", root / "torvex-agent-home-link01");
  std::ofstream(root / "torvex-agent-home-file01") << "f";
  fs::create_directories(root / "torvex-agent-home-longer-name");
  fs::create_directories(root / "other-folder");
  // A live run holds its home: a descriptor of it with an exclusive lock.
  core::UniqueFd live(::open((root / "torvex-agent-home-live01").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(live);
  ASSERT_EQ(::flock(live.get(), LOCK_EX | LOCK_NB), 0);

  EXPECT_EQ(RemoveLeftoverAgentHomes(root.string()), 1);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(root)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left,
            (std::vector<std::string>{"other-folder", "outside", "torvex-agent-home-file01", "torvex-agent-home-link01",
                                      "torvex-agent-home-live01", "torvex-agent-home-longer-name"}));
  EXPECT_TRUE(fs::exists(root / "outside/keep"));

  // Once its run ended (the lock goes with its descriptor), it goes too.
  live.reset();
  EXPECT_EQ(RemoveLeftoverAgentHomes(root.string()), 1);
  EXPECT_FALSE(fs::exists(root / "torvex-agent-home-live01"));
  EXPECT_EQ(RemoveLeftoverAgentHomes((root / "missing").string()), 0);
}

TEST(AgentEnv, HomeOverrides) {
  const std::string home = AgentHome();
  ASSERT_FALSE(home.empty());
  struct Case {
    std::string name;
    std::vector<std::pair<const char*, const char*>> own;  // this process's variables
    std::vector<std::string> want;                         // present afterwards
    std::vector<std::string> absent;                       // names that must not be set
  } cases[] = {
      {"defaults from home and cache",
       {{"HOME", "/h"},
        {"XDG_CACHE_HOME", nullptr},
        {"GOPATH", nullptr},
        {"GOMODCACHE", nullptr},
        {"GOCACHE", nullptr},
        {"npm_config_cache", nullptr},
        {"CARGO_HOME", nullptr},
        {"RUSTUP_HOME", nullptr},
        {"PIP_CACHE_DIR", nullptr}},
       {"GOPATH=/h/go", "GOMODCACHE=/h/go/pkg/mod", "npm_config_cache=/h/.npm", "CARGO_HOME=/h/.cargo",
        "RUSTUP_HOME=/h/.rustup", "GOCACHE=/h/.cache/go-build", "PIP_CACHE_DIR=/h/.cache/pip"},
       {}},
      {"own values win",
       {{"HOME", "/h"},
        {"XDG_CACHE_HOME", "/c"},
        {"GOPATH", "/gp"},
        {"GOMODCACHE", nullptr},
        {"GOCACHE", nullptr},
        {"npm_config_cache", "/npm"},
        {"CARGO_HOME", "/cargo"},
        {"RUSTUP_HOME", nullptr},
        {"PIP_CACHE_DIR", "/pip"}},
       {"GOPATH=/gp", "GOMODCACHE=/gp/pkg/mod", "npm_config_cache=/npm", "CARGO_HOME=/cargo", "RUSTUP_HOME=/h/.rustup",
        "GOCACHE=/c/go-build", "PIP_CACHE_DIR=/pip"},
       {}},
      {"no user home",
       {{"HOME", ""}, {"XDG_CACHE_HOME", "/c"}, {"GOPATH", nullptr}, {"GOCACHE", nullptr}, {"PIP_CACHE_DIR", nullptr}},
       {"GOCACHE=/c/go-build", "PIP_CACHE_DIR=/c/pip"},
       {"GOPATH", "GOMODCACHE", "npm_config_cache", "CARGO_HOME", "RUSTUP_HOME"}},
      {"relative cache folder is unknown",
       {{"HOME", ""}, {"XDG_CACHE_HOME", "rel"}},
       {},
       {"GOCACHE", "PIP_CACHE_DIR", "GOPATH"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<EnvVar>> vars;
    for (const auto& [k, v] : c.own) vars.push_back(std::make_unique<EnvVar>(k, v));
    auto env = internal::withAgentHome({"HOME=/given", "OTHER=1", "XDG_CONFIG_HOME=/given"});
    ASSERT_GE(env.size(), 2u);
    EXPECT_EQ(env[0], "OTHER=1") << "entries that no override replaces come first, in order";
    for (const auto& w : c.want) EXPECT_TRUE(has(env, w)) << w;
    for (const auto& e : env) {
      for (const auto& a : c.absent) EXPECT_FALSE(e.starts_with(a + "=")) << e;
      EXPECT_FALSE(e.ends_with("=/given")) << e;
    }
    EXPECT_TRUE(has(env, "HOME=" + home));
    EXPECT_TRUE(has(env, "XDG_CONFIG_HOME=" + home + "/.config"));
    EXPECT_TRUE(has(env, "XDG_CACHE_HOME=" + home + "/.cache"));
    EXPECT_TRUE(has(env, "XDG_DATA_HOME=" + home + "/.local/share"));
    EXPECT_TRUE(has(env, "XDG_STATE_HOME=" + home + "/.local/state"));
  }
}

TEST(AgentEnv, StrictAndLenientForms) {
  EnvVar tok("TORVEX_TOKEN", "t");
  EnvVar gh("GITHUB_TOKEN", "g");
  EnvVar npm("npm_config_cache", "/npm-cache");
  EnvVar home("HOME", "/operator");
  auto strict = AgentEnv();
  auto lenient = WithoutTorvexTokens();
  EXPECT_FALSE(has(strict, "TORVEX_TOKEN=t"));
  EXPECT_FALSE(has(lenient, "TORVEX_TOKEN=t"));
  EXPECT_FALSE(has(strict, "GITHUB_TOKEN=g"));
  EXPECT_TRUE(has(lenient, "GITHUB_TOKEN=g"));
  EXPECT_TRUE(has(lenient, "HOME=/operator"));
  EXPECT_FALSE(has(strict, "HOME=/operator"));
  EXPECT_TRUE(has(strict, "HOME=" + AgentHome()));
  // Scrubbed as a credential name, back through its override.
  EXPECT_TRUE(has(strict, "npm_config_cache=/npm-cache"));
}

TEST(AgentEnv, GitMonitorIsSwitchedOff) {
  struct Case {
    std::string name;
    std::vector<std::string> env;
    std::vector<std::string> want;
  } cases[] = {
      {"none given",
       {"PATH=/bin"},
       {"PATH=/bin", "GIT_CONFIG_COUNT=1", "GIT_CONFIG_KEY_0=core.fsmonitor", "GIT_CONFIG_VALUE_0=false"}},
      {"after the operator's own",
       {"GIT_CONFIG_COUNT=1", "GIT_CONFIG_KEY_0=user.name", "GIT_CONFIG_VALUE_0=Op", "PATH=/bin"},
       {"GIT_CONFIG_KEY_0=user.name", "GIT_CONFIG_VALUE_0=Op", "PATH=/bin", "GIT_CONFIG_COUNT=2",
        "GIT_CONFIG_KEY_1=core.fsmonitor", "GIT_CONFIG_VALUE_1=false"}},
      {"a leftover past the count is replaced",
       {"GIT_CONFIG_COUNT=0", "GIT_CONFIG_KEY_0=core.fsmonitor", "GIT_CONFIG_VALUE_0=./hook"},
       {"GIT_CONFIG_COUNT=1", "GIT_CONFIG_KEY_0=core.fsmonitor", "GIT_CONFIG_VALUE_0=false"}},
      {"a count git would refuse is replaced",
       {"GIT_CONFIG_COUNT=x", "GIT_CONFIG_KEY_3=a.b", "GIT_CONFIG_VALUE_3=c", "HOME=/h"},
       {"HOME=/h", "GIT_CONFIG_COUNT=1", "GIT_CONFIG_KEY_0=core.fsmonitor", "GIT_CONFIG_VALUE_0=false"}},
      {"a negative count is replaced",
       {"GIT_CONFIG_COUNT=-1"},
       {"GIT_CONFIG_COUNT=1", "GIT_CONFIG_KEY_0=core.fsmonitor", "GIT_CONFIG_VALUE_0=false"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(internal::withGitGuards(c.env), c.want);
  }
}

// A repository whose own config names a file system monitor: git status
// run with the agent's environment does not start it, while the same
// command with the operator's environment does (so the repository is live).
class AgentEnvGitTest : public testing::TempWorkspaceTest {
 protected:
  AgentEnvGitTest() : TempWorkspaceTest("agent-env") {}

  platform::ExitStatus git(const std::vector<std::string>& args, std::optional<std::vector<std::string>> env) {
    platform::ProcessOptions opts;
    opts.argv = {"git"};
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    opts.dir = ws_;
    opts.env = std::move(env);
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::seconds(30));
    auto st = platform::Run(ctx, opts, nullptr, nullptr);
    cancel();
    EXPECT_TRUE(st.has_value());
    return st.value_or(platform::ExitStatus{});
  }
};

TEST_F(AgentEnvGitTest, RepositoryMonitorDoesNotStart) {
  const std::string marker = base_ + "/monitor-ran";
  std::ofstream(base_ + "/monitor.sh") << "#!/bin/sh\n: > '" << marker << "'\n";
  fs::permissions(base_ + "/monitor.sh", fs::perms::owner_all);
  put("a.txt", "a");
  ASSERT_TRUE(git({"init", "-q", "."}, std::nullopt).Success());
  ASSERT_TRUE(git({"add", "a.txt"}, std::nullopt).Success());
  ASSERT_TRUE(git({"config", "core.fsmonitor", base_ + "/monitor.sh"}, std::nullopt).Success());

  EXPECT_TRUE(git({"status", "--short"}, AgentEnv()).Success());
  EXPECT_FALSE(fs::exists(marker)) << "the agent's git started the repository's monitor";

  EXPECT_TRUE(git({"status", "--short"}, WithoutTorvexTokens()).Success());
  EXPECT_TRUE(fs::exists(marker)) << "the repository's monitor never runs: the test proves nothing";
}

}  // namespace
}  // namespace tools
