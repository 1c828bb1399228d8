#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "cmd/torvex-ide/desktop_entry.h"
#include "cmd/torvex-ide/resolve.h"
#include "cmd/torvex-ide/version.h"
#include "cmd/torvex-ide/window.h"
#include "pkg/core/testing/temp_dir.h"

namespace ide {
namespace {

TEST(Startup, VersionLine) {
  struct Case {
    BuildInfo b;
    const char* want;
  } cases[] = {
      {{"0.3.0-code-torvex", "", ""}, "code-torvex 0.3.0-code-torvex"},
      {{"0.3.0-code-torvex", "unknown", "unknown"}, "code-torvex 0.3.0-code-torvex"},
      {{"1.0", "0123456789abcdef0123456789abcdef01234567", "2026-12-15T23:00:00Z"},
       "code-torvex 1.0 (0123456789abcdef0123456789abcdef01234567) 2026-12-15T23:00:00Z"},
      {{"1.0", "", "2026-12-15T23:00:00Z"}, "code-torvex 1.0 2026-12-15T23:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(versionLine(c.b), c.want);
  }
}

TEST(Startup, GuiDefaultCwd) {
  struct Case {
    const char* path;
    bool want;
  } cases[] = {
      {"/", true},
      {"//", true},
      {"C:\\Windows\\System32", true},
      {"/mnt/c/WINDOWS", true},
      {"/x/windows/", true},
      {"/home/ada", false},
      {"C:\\", false},
      {"/windowsx", false},
      {"/a/system32", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(isGUIDefaultCwd(c.path), c.want);
  }
}

// Runs a check with the working directory and HOME changed, restoring both.
class WorkingDir {
 public:
  WorkingDir(const char* cwd, const char* home) {
    char buf[PATH_MAX];
    old_ = getcwd(buf, sizeof buf);
    oldHome_ = getenv("HOME") ? getenv("HOME") : "";
    EXPECT_EQ(chdir(cwd), 0);
    setenv("HOME", home, 1);
  }
  ~WorkingDir() {
    (void)chdir(old_.c_str());
    setenv("HOME", oldHome_.c_str(), 1);
  }

 private:
  std::string old_, oldHome_;
};

TEST(Startup, ResolveWorkspace) {
  WorkingDir wd("/tmp", "/home/ada");
  struct Case {
    std::string flag;
    std::vector<std::string> pos;
    std::string want;
  } cases[] = {
      {"/srv/repo", {"/other"}, "/srv/repo"}, {"rel/../x", {}, "/tmp/x"}, {"", {"/other"}, "/tmp"},
      {".", {"  /p/q/  "}, "/p/q"},           {".", {"   "}, "/tmp"},     {".", {}, "/tmp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flag);
    EXPECT_EQ(*resolveWorkspace(c.flag, c.pos), c.want);
  }
  WorkingDir root("/", "/home/ada");
  EXPECT_EQ(*resolveWorkspace(".", {}), "/home/ada") << "a launcher's / becomes the home directory";
  EXPECT_EQ(*resolveWorkspace("", {}), "/") << "an explicit empty flag skips the launcher test";
}

// A workspace start-up can list is taken; anything else is refused with the
// system's own words, a folder without the right to read or to search it
// among them.
TEST(Startup, CheckWorkspace) {
  core::testing::TempDir tmp("startup");
  const std::string ws = tmp / "ws", file = tmp / "file";
  ASSERT_TRUE(std::filesystem::create_directory(ws));
  std::ofstream(file) << "x";
  EXPECT_TRUE(checkWorkspace(ws).has_value());
  EXPECT_EQ(checkWorkspace(tmp / "missing").error().Text(),
            "lstat " + (tmp / "missing") + ": no such file or directory");
  EXPECT_EQ(checkWorkspace(file).error().Text(), "open " + file + ": not a directory");

  if (::geteuid() == 0) GTEST_SKIP() << "root reads files whatever their mode";
  using P = std::filesystem::perms;
  for (P mode : {P::none, P::owner_write | P::owner_exec, P::owner_read | P::owner_write, P::owner_exec}) {
    SCOPED_TRACE(static_cast<int>(mode));
    std::filesystem::permissions(ws, mode);
    auto got = checkWorkspace(ws);
    std::filesystem::permissions(ws, P::owner_all);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), "open " + ws + ": permission denied");
  }
  std::filesystem::permissions(ws, P::owner_read | P::owner_exec);
  EXPECT_TRUE(checkWorkspace(ws).has_value()) << "a folder it may read but not change is a workspace";
}

TEST(Startup, SessionUserPrefersFlagThenEnv) {
  setenv("TORVEX_USER", "  Env User ", 1);
  EXPECT_EQ(sessionUser("  Flag User "), "Flag User");
  EXPECT_EQ(sessionUser("   "), "Env User");
  unsetenv("TORVEX_USER");
  EXPECT_FALSE(sessionUser("").empty());
}

TEST(Startup, BrowserCommand) {
  auto none = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  auto only = [](std::string have) {
    return [have](const std::string& n) -> std::optional<std::string> {
      if (n == have) return "/usr/bin/" + n;
      return std::nullopt;
    };
  };
  std::string url = "http://127.0.0.1:1/#c=abc";
  auto chromium = browserCommandFor("linux", url, only("chromium"));
  ASSERT_TRUE(chromium);
  EXPECT_EQ(chromium->program, "/usr/bin/chromium");
  EXPECT_EQ(chromium->args, (std::vector<std::string>{"--app=" + url, "--new-window"}));
  auto xdg = browserCommandFor("linux", url, only("xdg-open"));
  ASSERT_TRUE(xdg);
  EXPECT_EQ(xdg->program, "/usr/bin/xdg-open");
  EXPECT_EQ(xdg->args, std::vector<std::string>{url});
  EXPECT_FALSE(browserCommandFor("linux", url, none));
  EXPECT_EQ(browserCommandFor("darwin", url, none)->program, "open");
  EXPECT_EQ(browserCommandFor("windows", url, none)->args,
            (std::vector<std::string>{"url.dll,FileProtocolHandler", url}));
}

TEST(Startup, DesktopEntry) {
  EXPECT_EQ(desktopEntryText("/usr/local/bin/torvex-ide"),
            "[Desktop Entry]\nType=Application\nName=Code Torvex\nComment=MR2 Agentic IDE\n"
            "Exec=/usr/local/bin/torvex-ide\nTerminal=false\nCategories=Development;IDE;\n");
  std::string quoted = desktopEntryText("/opt/My Apps/torvex$1");
  EXPECT_NE(quoted.find("Exec=\"/opt/My Apps/torvex\\\\$1\"\n"), std::string::npos) << quoted;
}

}  // namespace
}  // namespace ide
