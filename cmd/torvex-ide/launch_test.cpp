#include "cmd/torvex-ide/launch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "pkg/core/testing/temp_dir.h"

namespace ide {
namespace {

using namespace std::chrono_literals;

TEST(LaunchCodes, SingleUseAndExpiry) {
  auto now = std::chrono::system_clock::time_point(1000s);
  LaunchCodes codes("torvex_tok_x", [&] { return now; });
  auto code = codes.issue();
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(code->size(), 64u);
  EXPECT_EQ(codes.redeem(*code), (std::pair<std::string, bool>{"torvex_tok_x", true}));
  EXPECT_FALSE(codes.redeem(*code).second) << "a code works once";

  auto late = *codes.issue();
  auto edge = *codes.issue();
  now += 120s;
  EXPECT_TRUE(codes.redeem(edge).second) << "still good at the instant of expiry";
  now += 1s;
  EXPECT_FALSE(codes.redeem(late).second);
  EXPECT_EQ(codes.PendingForTest(), 0u) << "the expired code is purged";
  EXPECT_FALSE(codes.redeem("").second);
}

TEST(LaunchCodes, SameOriginTable) {
  struct Case {
    const char* origin;
    const char* site;
    bool want;
  } cases[] = {
      {"", "", true},
      {"http://127.0.0.1:4000", "", true},
      {"http://127.0.0.1:4000", "same-origin", true},
      {"http://127.0.0.1:4001", "", false},
      {"http://localhost:4000", "", false},
      {"", "same-site", false},
      {"", "cross-site", false},
      {"http://127.0.0.1:4000", "none", false},
      {"http://[bad", "", false},
      {"null", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.origin) + " | " + c.site);
    platform::http::Request r;
    r.host = "127.0.0.1:4000";
    if (*c.origin) r.header.Set("Origin", c.origin);
    if (*c.site) r.header.Set("Sec-Fetch-Site", c.site);
    EXPECT_EQ(sameOrigin(r), c.want);
  }
}

TEST(TokenFile, WritesExactlyTheTokenPrivately) {
  core::testing::TempDir tmp("tokfile");
  std::filesystem::path dir = tmp.path();
  auto path = dir / "deep" / "er" / "token";
  std::string token = "torvex_tok_" + std::string(48, 'a');
  ASSERT_TRUE(writeTokenFile(path.string(), token).has_value());
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), token + "\n");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "deep").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A link planted at the path is replaced, never followed.
  auto victim = dir / "victim";
  {
    std::ofstream(victim) << "keep";
  }
  std::filesystem::remove(path);
  std::filesystem::create_symlink(victim, path);
  ASSERT_TRUE(writeTokenFile(path.string(), token).has_value());
  std::ifstream v(victim);
  std::string kept;
  v >> kept;
  EXPECT_EQ(kept, "keep");
  EXPECT_FALSE(std::filesystem::is_symlink(path));

  EXPECT_EQ(writeTokenFile("", token).error().Text(), "no token file path");
}

}  // namespace
}  // namespace ide
