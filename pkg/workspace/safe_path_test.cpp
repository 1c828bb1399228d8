#include "pkg/workspace/safe_path.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "pkg/core/gotext.h"
#include "pkg/core/testing/temp_dir.h"

namespace workspace {
namespace {

namespace fs = std::filesystem;

// A workspace with real links, beside a folder outside it:
//   base/outside/secret.txt
//   base/ws/real/f.txt, base/ws/file.txt
//   base/ws/in -> real               a link inside that stays inside
//   base/ws/out -> ../outside        a link inside that leads out
//   base/ws/outabs -> base/outside   the same, absolute
//   base/ws/dangling -> missing
//   base/ws/loop -> loop
//   base/wslink -> ws                the workspace given through a link
class SafePathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = tmp_.path();
    ws_ = base_ + "/ws";
    fs::create_directories(ws_ + "/real");
    fs::create_directories(base_ + "/outside");
    std::ofstream(base_ + "/outside/secret.txt") << "secret";
    std::ofstream(ws_ + "/real/f.txt") << "inside";
    std::ofstream(ws_ + "/file.txt") << "file";
    fs::create_symlink("real", ws_ + "/in");
    fs::create_symlink("../outside", ws_ + "/out");
    fs::create_symlink(base_ + "/outside", ws_ + "/outabs");
    fs::create_symlink("missing", ws_ + "/dangling");
    fs::create_symlink("loop", ws_ + "/loop");
    fs::create_symlink("ws", base_ + "/wslink");
  }
  core::testing::TempDir tmp_{"safepath"};
  std::string base_;
  std::string ws_;
};

std::string escapeText(std::string_view detail) { return "path escapes workspace root: " + std::string(detail); }
std::string q(std::string_view s) { return core::Quote(s); }

struct Case {
  std::string name;
  std::string cwd;
  std::string path;
  std::string want;     // the resolved path, when wantErr is empty
  std::string wantErr;  // the exact error text
  bool escape = false;  // the error wraps ErrPathEscapesRoot
};

void runCases(const std::vector<Case>& cases, bool write) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + ": cwd=" + c.cwd + " path=" + q(c.path));
    auto got = write ? ResolveSafeWritePath(c.cwd, c.path) : ResolveSafePath(c.cwd, c.path);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().Text(), c.wantErr);
      EXPECT_EQ(core::Is(got.error(), ErrPathEscapesRoot), c.escape);
    }
  }
}

TEST_F(SafePathTest, ResolveSafePath) {
  const std::string link = base_ + "/wslink";
  const std::string nul("a\0b", 3);
  runCases(
      {
          {"empty path names the root", ws_, "", ws_, "", false},
          {"dot", ws_, ".", ws_, "", false},
          {"plain file", ws_, "file.txt", ws_ + "/file.txt", "", false},
          {"dot-dot inside", ws_, "a/../b", ws_ + "/b", "", false},
          {"dot-dot out", ws_, "a/../../x", "", escapeText(q("a/../../x")), true},
          {"parent", ws_, "../x", "", escapeText(q("../x")), true},
          {"backslashes are quoted twice", ws_, "../a\\b", "", escapeText(q("../a\\b")), true},
          {"absolute inside", ws_, ws_ + "/real/./f.txt", ws_ + "/real/f.txt", "", false},
          {"absolute elsewhere", ws_, base_ + "/outside/secret.txt", "", escapeText(q(base_ + "/outside/secret.txt")),
           true},
          {"new file in new folders", ws_, "new/dir/f.txt", ws_ + "/new/dir/f.txt", "", false},
          {"link out", ws_, "out/secret.txt", "", escapeText(q("out/secret.txt")), true},
          {"link out, absolute target", ws_, "outabs/secret.txt", "", escapeText(q("outabs/secret.txt")), true},
          {"link out, missing tail", ws_, "out/new/x", "", escapeText(q("out/new/x")), true},
          {"link out itself", ws_, "out", "", escapeText(q("out")), true},
          {"link in", ws_, "in/f.txt", ws_ + "/real/f.txt", "", false},
          {"link in itself", ws_, "in", ws_ + "/real", "", false},
          {"link in, missing tail", ws_, "in/new/g.txt", ws_ + "/real/new/g.txt", "", false},
          {"dangling link", ws_, "dangling", "", escapeText(q("dangling") + " is a dangling symlink"), true},
          {"dangling link on the way", ws_, "dangling/x", "", escapeText(q("dangling/x") + " is a dangling symlink"),
           true},
          {"link loop", ws_, "loop", "", escapeText(q("loop") + " is a dangling symlink"), true},
          {"workspace through a link, link spelling", link, link + "/real/f.txt", link + "/real/f.txt", "", false},
          {"workspace through a link, resolved spelling", link, ws_ + "/real/f.txt", link + "/real/f.txt", "", false},
          {"workspace through a link, relative", link, "in/f.txt", link + "/real/f.txt", "", false},
          {"workspace through a link, empty path", link, "", link, "", false},
          {"case-different spelling", ws_, base_ + "/WS/real/f.txt", "", escapeText(q(base_ + "/WS/real/f.txt")), true},
          {"root at the top of the volume", "/", "etc", "", escapeText(q("etc")), true},
          {"root at the top of the volume, itself", "/", "", "/", "", false},
          {"NUL", ws_, nul, "", "invalid path " + q(nul), false},
          {"empty cwd", "", "x", "", "workspace cwd is required", false},
          {"missing cwd", ws_ + "/nope", "x", "", "invalid cwd: lstat " + ws_ + "/nope: no such file or directory",
           false},
          {"cwd through a file", ws_ + "/file.txt/sub", "x", "", "invalid cwd: not a directory", false},
      },
      false);
}

TEST_F(SafePathTest, ResolveSafeWritePath) {
  const std::string link = base_ + "/wslink";
  const std::string nul("in\0b", 4);
  runCases(
      {
          {"empty path skips the link test", ws_, "", ws_, "", false},
          {"new file", ws_, "new/dir/f.txt", ws_ + "/new/dir/f.txt", "", false},
          {"through a folder link", ws_, "in/f.txt", ws_ + "/real/f.txt", "", false},
          {"the link itself", ws_, "in", "", escapeText("refusing to write through symlink " + q("in")), true},
          {"the link itself, absolute", ws_, ws_ + "/in", "",
           escapeText("refusing to write through symlink " + q(ws_ + "/in")), true},
          {"dangling link as target", ws_, "dangling", "",
           escapeText("refusing to write through symlink " + q("dangling")), true},
          {"dangling link on the way", ws_, "dangling/x", "", escapeText(q("dangling/x") + " is a dangling symlink"),
           true},
          {"link out on the way", ws_, "out/x", "", escapeText(q("out/x")), true},
          {"workspace through a link", link, "real/f.txt", link + "/real/f.txt", "", false},
          {"parent", ws_, "../x", "", escapeText(q("../x")), true},
          // The NUL test comes before the link test could see a shortened name.
          {"NUL after a link's name", ws_, nul, "", "invalid path " + q(nul), false},
          {"empty cwd", "", "x", "", "workspace cwd is required", false},
      },
      true);
}

TEST_F(SafePathTest, ResolveSafeKeepsTheOpenParts) {
  auto sp = ResolveSafeWrite(base_ + "/wslink", "in/new/g.txt");
  ASSERT_TRUE(sp.has_value()) << sp.error().Text();
  EXPECT_EQ(sp->path, base_ + "/wslink/real/new/g.txt");
  EXPECT_EQ(sp->root, base_ + "/wslink");
  EXPECT_EQ(sp->realRoot, ws_);
  EXPECT_EQ(sp->rel, "real/new/g.txt");
  EXPECT_EQ(sp->arg, "in/new/g.txt");

  auto rootItself = ResolveSafe(ws_, "");
  ASSERT_TRUE(rootItself.has_value());
  EXPECT_EQ(rootItself->rel, "");
}

TEST_F(SafePathTest, RelativeCwdIsMadeAbsolute) {
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(base_.c_str()), 0);
  auto got = ResolveSafePath("ws", "real/f.txt");
  auto escaped = ResolveSafePath("ws", "../outside/secret.txt");
  ASSERT_EQ(chdir(old), 0);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, ws_ + "/real/f.txt");
  ASSERT_FALSE(escaped.has_value());
  EXPECT_TRUE(core::Is(escaped.error(), ErrPathEscapesRoot));
}

}  // namespace
}  // namespace workspace
