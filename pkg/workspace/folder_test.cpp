#include "pkg/workspace/folder.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/core/context.h"
#include "pkg/core/testing/temp_dir.h"
#include "pkg/workspace/file.h"
#include "pkg/workspace/safe_path.h"
#include "pkg/workspace/walk.h"

namespace workspace {
namespace {

namespace fs = std::filesystem;

void put(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
std::string get(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A bot's folder ws/sub beside ws/swap, a link to a folder outside the
// workspace that looks the same but holds other texts.
class FolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ws_ = tmp_ / "ws";
    outside_ = tmp_ / "outside";
    for (const std::string& d : {ws_ + "/sub/d", outside_ + "/d"}) fs::create_directories(d);
    put(ws_ + "/sub/f.txt", "inside");
    put(ws_ + "/sub/d/g.txt", "inside");
    put(outside_ + "/f.txt", "OUTSIDE");
    put(outside_ + "/d/g.txt", "OUTSIDE");
    put(outside_ + "/only-outside.txt", "OUTSIDE");
    fs::create_symlink(outside_, ws_ + "/swap");
  }
  core::testing::TempDir tmp_{"folder"};
  std::string ws_, outside_;
};

TEST_F(FolderTest, ConfinedFolderResolvesBeneathItself) {
  auto sub = ConfineFolder(ws_, "sub");
  ASSERT_TRUE(sub.has_value()) << sub.error().Text();
  EXPECT_EQ(sub->path(), ws_ + "/sub");
  auto sp = ResolveSafe(*sub, "d/g.txt");
  ASSERT_TRUE(sp.has_value()) << sp.error().Text();
  EXPECT_EQ(sp->path, ws_ + "/sub/d/g.txt");
  EXPECT_EQ(sp->rel, "d/g.txt");
  EXPECT_EQ(ReadAll(*sp).value_or(""), "inside");

  auto swapped = ConfineFolder(ws_, "swap");
  ASSERT_FALSE(swapped.has_value());
  EXPECT_TRUE(swapped.error().Text().starts_with("cwd must be the workspace or a folder inside it"))
      << swapped.error().Text();

  auto up = ResolveSafe(*sub, "../swap/f.txt");
  ASSERT_FALSE(up.has_value());
  EXPECT_TRUE(core::Is(up.error(), ErrPathEscapesRoot));
  EXPECT_EQ(ResolveSafe(Folder(), "x").error().Text(), "workspace cwd is required");
}

// A folder the program may not open for reading (the workspace without
// the right to read or to search it, a folder inside without the right to
// read it or in a workspace it may not search) is refused as unreadable;
// a link that leads out stays an escape even when what it leads to cannot
// be looked at.
TEST_F(FolderTest, AFolderThatCannotBeReadIsRefusedAsUnreadableNotAsAnEscape) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads files whatever their mode";
  fs::create_directories(outside_ + "/closed");
  fs::create_symlink(outside_ + "/closed/x", ws_ + "/deep");
  fs::permissions(outside_ + "/closed", fs::perms::none);
  auto deep = ConfineFolder(ws_, "deep");
  ASSERT_FALSE(deep.has_value());
  EXPECT_TRUE(core::Is(deep.error(), ErrPathEscapesRoot)) << deep.error().Text();
  EXPECT_FALSE(core::Is(deep.error(), ErrUnreadable)) << deep.error().Text();

  using P = fs::perms;
  const P none = P::none, wx = P::owner_write | P::owner_exec, rw = P::owner_read | P::owner_write, x = P::owner_exec;
  struct Case {
    std::string chmodded;
    P mode;
    std::string folder, opened;
  };
  const std::string sub = ws_ + "/sub";
  for (const Case& c : {Case{ws_, none, "", ws_}, Case{ws_, wx, "", ws_}, Case{ws_, rw, "", ws_},
                        Case{ws_, x, ws_, ws_}, Case{ws_, none, "sub", sub}, Case{ws_, rw, sub, sub},
                        Case{sub, none, "sub", sub}, Case{sub, wx, sub, sub}, Case{sub, x, "sub", sub}}) {
    SCOPED_TRACE(c.chmodded + " " + std::to_string(static_cast<int>(c.mode)) + " " + c.folder);
    fs::permissions(c.chmodded, c.mode);
    auto got = ConfineFolder(ws_, c.folder);
    fs::permissions(c.chmodded, P::owner_all);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(core::Is(got.error(), ErrUnreadable)) << got.error().Text();
    EXPECT_EQ(got.error().Text(), "cannot read the workspace: open " + c.opened + ": permission denied");
  }
  EXPECT_TRUE(ConfineFolder(ws_, "sub").has_value()) << "readable again";
}

// While another process swaps the bot's folder for the link again and
// again (a real folder always in place at the name), every read, listing
// and write through the folder opened once stays in the folder it opened.
TEST_F(FolderTest, AFolderSwappedForALinkWhileInUseKeepsEveryAccessInside) {
  auto sub = ConfineFolder(ws_, "sub");
  ASSERT_TRUE(sub.has_value()) << sub.error().Text();

  std::atomic<bool> done{false};
  std::atomic<int> swaps{0};
  std::thread swapper([&] {
    const std::string a = ws_ + "/sub", b = ws_ + "/swap";
    while (!done.load()) {
      if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
    }
    // Back as it was, so that what landed where can be told.
    if (swaps.load() % 2 == 1) ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
  });

  constexpr int kRounds = 200;
  int outsideSeen = 0;
  for (int i = 0; i < kRounds; ++i) {
    for (const char* name : {"f.txt", "d/g.txt"}) {
      auto sp = ResolveSafe(*sub, name);
      if (!sp) continue;  // a refusal is safe; only outside text is not
      if (auto text = ReadAll(*sp); text && *text != "inside") ++outsideSeen;
    }
    if (auto start = ResolveSafe(*sub, ".")) {
      (void)Walk(core::Context::Background(), *start, {}, [&](const WalkEntry& e) {
        if (e.name == "only-outside.txt") ++outsideSeen;
        return Visit::kContinue;
      });
    }
    if (auto sp = ResolveSafeWrite(*sub, fmt::format("d/w{}.txt", i))) (void)ReplaceFile(*sp, "written");
  }
  done = true;
  swapper.join();
  ASSERT_GT(swaps.load(), 0);

  EXPECT_EQ(outsideSeen, 0);
  int inside = 0;
  for (const auto& e : fs::directory_iterator(ws_ + "/sub/d")) inside += e.path().filename().string().starts_with("w");
  EXPECT_EQ(inside, kRounds);
  for (const auto& e : fs::recursive_directory_iterator(outside_)) {
    EXPECT_FALSE(e.path().filename().string().starts_with("w")) << "written outside: " << e.path();
  }
  EXPECT_EQ(get(outside_ + "/f.txt"), "OUTSIDE");
}

}  // namespace
}  // namespace workspace
