#include "cmd/torvex-ide/launch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "pkg/core/filepath.h"
#include "pkg/core/testing/files.h"
#include "pkg/core/testing/temp_dir.h"
#include "pkg/core/testing/wait_for.h"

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
    const char* host;
    const char* origin;
    const char* site;
    bool want;
  } cases[] = {
      {"127.0.0.1:4000", "", "", true},
      {"127.0.0.1:4000", "http://127.0.0.1:4000", "", true},
      {"127.0.0.1:4000", "http://127.0.0.1:4000", "same-origin", true},
      {"localhost:4000", "http://localhost:4000", "", true},
      {"127.0.0.1:4000", "http://127.0.0.1:4001", "", false},
      {"127.0.0.1:4000", "http://localhost:4000", "", false},
      {"127.0.0.1:4000", "", "same-site", false},
      {"127.0.0.1:4000", "", "cross-site", false},
      {"127.0.0.1:4000", "http://127.0.0.1:4000", "none", false},
      {"127.0.0.1:4000", "http://[bad", "", false},
      {"127.0.0.1:4000", "null", "", false},
      // A rebound name arrives as Host and Origin both: they agree, but
      // neither is the listener.
      {"evil.example:4000", "http://evil.example:4000", "", false},
      {"127.0.0.2:4000", "http://127.0.0.2:4000", "same-origin", false},
      // Through a port forward the window's origin names the forwarded
      // port, as its Host does; a page of another local port still differs
      // from the Host it sends to.
      {"127.0.0.1:9000", "http://127.0.0.1:9000", "same-origin", true},
      {"[::1]:9000", "http://[::1]:9000", "", true},
      {"LOCALHOST:9000", "http://LOCALHOST:9000", "", true},
      {"127.0.0.1:9000", "http://127.0.0.1:4000", "", false},
      {"localhost:9000", "http://localhost:4000", "same-origin", false},
      {"127.0.0.1:9000", "http://localhost:9000", "", false},
      // The listener speaks plain http only.
      {"127.0.0.1:4000", "https://127.0.0.1:4000", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " | " + c.origin + " | " + c.site);
    platform::http::Request r;
    r.host = c.host;
    if (*c.origin) r.header.Set("Origin", c.origin);
    if (*c.site) r.header.Set("Sec-Fetch-Site", c.site);
    EXPECT_EQ(sameOrigin(r), c.want);
  }
}

mode_t modeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST(LaunchPage, PrivateFileThatLeadsToTheURL) {
  core::testing::TempDir tmp("launchpage");
  const std::string url = "http://127.0.0.1:4000/#c=" + std::string(64, 'a');
  // A folder that exists with a wider mode is narrowed; a missing one is
  // made private.
  const std::string wide = tmp.path() + "/wide";
  ASSERT_EQ(::mkdir(wide.c_str(), 0755), 0);
  for (const std::string& dir : {wide, tmp.path() + "/new/er"}) {
    SCOPED_TRACE(dir);
    auto page = LaunchPage::Write(dir, url);
    ASSERT_TRUE(page.has_value()) << page.error().Text();
    EXPECT_EQ(core::filepath::Dir(page->Path()), dir);
    EXPECT_TRUE(isLaunchPageName(core::filepath::Base(page->Path()))) << page->Path();
    EXPECT_EQ(modeOf(page->Path()), 0600u);
    EXPECT_EQ(modeOf(dir), 0700u);
    EXPECT_EQ(page->FileURL(), "file://" + page->Path());

    const std::string html = core::testing::ReadFile(page->Path());
    EXPECT_NE(html.find("<meta http-equiv=\"refresh\" content=\"0;url=" + url + "\">"), std::string::npos) << html;
    EXPECT_NE(html.find("location.replace(\"" + url + "\")"), std::string::npos) << html;

    const std::string path = page->Path();
    {
      auto gone = std::move(*page);
    }
    EXPECT_FALSE(std::filesystem::exists(path)) << "the page goes with its holder";
  }
  EXPECT_EQ(modeOf(tmp.path() + "/new"), 0700u);

  // Two pages of one folder (two windows, two runs) never share a name.
  auto a = LaunchPage::Write(wide, url);
  auto b = LaunchPage::Write(wide, url);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->Path(), b->Path());

  EXPECT_EQ(LaunchPage::Write("", url).error().Text(), "no folder for the launch page");
}

TEST(LaunchPage, FileURLEscapesEachElement) {
  core::testing::TempDir tmp("launchpage");
  const std::string dir = tmp.path() + "/a b#c%d";
  auto page = LaunchPage::Write(dir, "http://127.0.0.1:1/#c=00");
  ASSERT_TRUE(page.has_value()) << page.error().Text();
  EXPECT_EQ(page->FileURL(), "file://" + tmp.path() + "/a%20b%23c%25d/" + core::filepath::Base(page->Path()));
}

TEST(LaunchPage, NamesTheSweepKnows) {
  struct Case {
    const char* name;
    bool want;
  } cases[] = {
      {"launch-0123456789abcdef.html", true},
      {"launch-0123456789abcdef.html.tmp", true},
      {"launch-.html", false},
      {"launch-x.htm", false},
      {"settings.json", false},
      {"xlaunch-0123.html", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isLaunchPageName(c.name), c.want);
  }
}

// keepPageFor writes a launch page for code in dir, leaves it to codes and
// answers its path.
std::string keepPageFor(LaunchCodes& codes, const std::string& dir, const std::string& code) {
  auto page = LaunchPage::Write(dir, "http://127.0.0.1:1/#c=" + code);
  EXPECT_TRUE(page.has_value());
  std::string path = page->Path();
  codes.keepPage(code, std::move(*page));
  return path;
}

TEST(LaunchCodes, APageGoesWithItsCode) {
  core::testing::TempDir tmp("launchpage");
  auto now = std::chrono::system_clock::time_point(1000s);
  LaunchCodes codes("torvex_tok_x", [&] { return now; });
  auto pageFor = [&](const std::string& code) { return keepPageFor(codes, tmp.path(), code); };

  const std::string used = *codes.issue();
  const std::string usedPage = pageFor(used);
  const std::string other = *codes.issue();
  const std::string otherPage = pageFor(other);
  EXPECT_TRUE(std::filesystem::exists(usedPage));
  EXPECT_FALSE(codes.redeem(std::string(64, 'f')).second);
  EXPECT_TRUE(std::filesystem::exists(usedPage)) << "a wrong code leaves every page";
  EXPECT_TRUE(codes.redeem(used).second);
  EXPECT_FALSE(std::filesystem::exists(usedPage)) << "redeemed: its page is gone";
  EXPECT_TRUE(std::filesystem::exists(otherPage)) << "another code's page stays";

  // A page for a code that is already gone goes at once.
  EXPECT_FALSE(std::filesystem::exists(pageFor(used)));

  // Found expired: the page goes with the code.
  now += 121s;
  EXPECT_FALSE(codes.redeem(other).second);
  EXPECT_FALSE(std::filesystem::exists(otherPage));

  // At shutdown every page goes.
  const std::string last = pageFor(*codes.issue());
  codes.dropPages();
  EXPECT_FALSE(std::filesystem::exists(last));
}

TEST(LaunchCodes, APageGoesOnItsOwnOnceItsCodeExpires) {
  core::testing::TempDir tmp("launchpage");
  std::atomic<std::chrono::system_clock::time_point> now{std::chrono::system_clock::time_point(1000s)};
  LaunchCodes codes("torvex_tok_x", [&] { return now.load(); });
  auto pageFor = [&](const std::string& code) { return keepPageFor(codes, tmp.path(), code); };
  const std::string first = *codes.issue();
  const std::string firstPage = pageFor(first);
  now = now.load() + 60s;
  const std::string second = *codes.issue();
  const std::string secondPage = pageFor(second);

  // No exchange comes: the first code's page goes as the code expires,
  // the younger code's page stays.
  now = now.load() + 61s;
  EXPECT_TRUE(core::testing::Eventually([&] { return !std::filesystem::exists(firstPage); }))
      << "the page of the expired code is still on disk";
  EXPECT_TRUE(std::filesystem::exists(secondPage));
  EXPECT_TRUE(codes.redeem(second).second);
  EXPECT_FALSE(std::filesystem::exists(secondPage));
  EXPECT_FALSE(codes.redeem(first).second);

  // The sweeper still serves pages kept after it went idle.
  const std::string third = *codes.issue();
  const std::string thirdPage = pageFor(third);
  now = now.load() + 121s;
  EXPECT_TRUE(core::testing::Eventually([&] { return !std::filesystem::exists(thirdPage); }));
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
