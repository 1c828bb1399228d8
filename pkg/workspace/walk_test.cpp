#include "pkg/workspace/walk.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/core/testing/temp_dir.h"

namespace workspace {
namespace {

namespace fs = std::filesystem;

class WalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ws_ = base_ + "/ws";
    fs::create_directories(base_ + "/outside");
    put(base_ + "/outside/secret.txt");
    for (const char* p : {"b.txt", "a/z.txt", "a/y/x.txt", "c.txt", ".git/HEAD", "node_modules/m/i.js",
                          "sub/target/t.o", "sub/s.txt"}) {
      put(ws_ + "/" + p);
    }
    fs::create_symlink(base_ + "/outside", ws_ + "/link");
  }
  static void put(const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << "x";
  }

  std::vector<std::string> walk(std::string_view start, const WalkOptions& opts, Visit onDir = Visit::kContinue) {
    auto sp = ResolveSafe(ws_, start);
    EXPECT_TRUE(sp.has_value());
    std::vector<std::string> seen;
    auto r = Walk(core::Context::Background(), *sp, opts, [&](const WalkEntry& e) {
      seen.push_back(std::string(e.path) + (e.type == EntryType::kDir ? "/" : e.type == EntryType::kLink ? "@" : ""));
      return e.type == EntryType::kDir ? onDir : Visit::kContinue;
    });
    EXPECT_TRUE(r.has_value());
    return seen;
  }

  core::testing::TempDir tmp_{"walk"};
  std::string base_ = tmp_.path();
  std::string ws_;
};

TEST_F(WalkTest, VisitsInByteOrderSkippingBulkyFoldersAndNeverEnteringLinks) {
  WalkOptions files;
  WalkOptions dirs;
  dirs.visitDirs = true;
  WalkOptions own;
  own.skipDir = [](std::string_view name) { return name == "a" || name == ".git"; };
  struct Case {
    std::string name;
    std::string start;
    const WalkOptions* opts;
    Visit onDir;
    std::vector<std::string> want;
  } cases[] = {
      {"files", ".", &files, Visit::kContinue, {"a/y/x.txt", "a/z.txt", "b.txt", "c.txt", "link@", "sub/s.txt"}},
      {"with folders",
       ".",
       &dirs,
       Visit::kContinue,
       {"a/", "a/y/", "a/y/x.txt", "a/z.txt", "b.txt", "c.txt", "link@", "sub/", "sub/s.txt"}},
      {"folders skipped by the visitor", ".", &dirs, Visit::kSkip, {"a/", "b.txt", "c.txt", "link@", "sub/"}},
      {"own skip rule",
       ".",
       &own,
       Visit::kContinue,
       {"b.txt", "c.txt", "link@", "node_modules/m/i.js", "sub/s.txt", "sub/target/t.o"}},
      {"below the workspace", "a", &files, Visit::kContinue, {"a/y/x.txt", "a/z.txt"}},
      {"a skipped start", "node_modules", &files, Visit::kContinue, {}},
      {"a file start", "b.txt", &files, Visit::kContinue, {"b.txt"}},
      {"a missing start", "nope", &files, Visit::kContinue, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(walk(c.start, *c.opts, c.onDir), c.want);
  }
}

TEST_F(WalkTest, BudgetAndStopEndTheWalk) {
  auto sp = ResolveSafe(ws_, ".");
  ASSERT_TRUE(sp.has_value());
  WalkOptions opts;
  opts.maxEntries = 3;
  size_t calls = 0;
  auto r = Walk(core::Context::Background(), *sp, opts, [&](const WalkEntry&) {
    ++calls;
    return Visit::kContinue;
  });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->end, WalkEnd::kBudget);
  EXPECT_EQ(r->visited, 3u);
  EXPECT_EQ(calls, 3u);

  opts.maxEntries = 6;  // exactly the number of entries: no budget end
  r = Walk(core::Context::Background(), *sp, opts, [](const WalkEntry&) { return Visit::kContinue; });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->end, WalkEnd::kDone);

  r = Walk(core::Context::Background(), *sp, {}, [](const WalkEntry&) { return Visit::kStop; });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->end, WalkEnd::kStopped);
  EXPECT_EQ(r->visited, 1u);

  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  cancel();
  r = Walk(ctx, *sp, {}, [](const WalkEntry&) { return Visit::kContinue; });
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(core::Is(r.error(), core::ErrCanceled));
}

TEST_F(WalkTest, EntriesCanBeStattedAndOpened) {
  auto sp = ResolveSafe(ws_, "a");
  ASSERT_TRUE(sp.has_value());
  WalkOptions opts;
  opts.statEntries = true;
  std::vector<std::string> texts;
  auto r = Walk(core::Context::Background(), *sp, opts, [&](const WalkEntry& e) {
    EXPECT_NE(e.st, nullptr);
    if (e.st != nullptr) {
      EXPECT_EQ(e.st->st_size, 1);
    }
    auto f = e.Open();
    EXPECT_TRUE(f.has_value());
    if (f) texts.push_back(*ReadUpTo(f->fd(), e.path, 10));
    return Visit::kContinue;
  });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(texts, (std::vector<std::string>{"x", "x"}));
}

// Far deeper than the walker keeps folders open: every level is still
// reached, with few descriptors held.
TEST_F(WalkTest, DeepTreesAreWalkedWhole) {
  std::string dir = ws_ + "/deep";
  std::vector<std::string> want;
  std::string rel = "deep";
  for (int i = 0; i < 40; ++i) {
    put(dir + "/f");
    want.push_back(rel + "/f");
    dir += "/d";
    rel += "/d";
  }
  auto sp = ResolveSafe(ws_, "deep");
  ASSERT_TRUE(sp.has_value());
  std::vector<std::string> seen;
  int maxFd = 0;
  auto r = Walk(core::Context::Background(), *sp, {}, [&](const WalkEntry& e) {
    seen.emplace_back(e.path);
    core::UniqueFd probe(::dup(0));
    maxFd = std::max(maxFd, probe.get());
    return Visit::kContinue;
  });
  ASSERT_TRUE(r.has_value());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(seen, want);
  core::UniqueFd base(::dup(0));
  EXPECT_LT(maxFd - base.get(), 16) << "descriptors held during the walk";
}

// A folder replaced by a link while the walk is below it: the walk never
// goes through the link.
TEST_F(WalkTest, AFolderSwappedForALinkMidWalkLeadsNowhere) {
  std::string dir = ws_ + "/deep";
  for (int i = 0; i < 12; ++i) dir += "/d";
  put(dir + "/f");
  put(ws_ + "/deep/d/zz.txt");
  auto sp = ResolveSafe(ws_, "deep");
  ASSERT_TRUE(sp.has_value());
  std::vector<std::string> seen;
  auto r = Walk(core::Context::Background(), *sp, {}, [&](const WalkEntry& e) {
    seen.emplace_back(e.path);
    if (e.path.ends_with("/f")) {
      fs::rename(ws_ + "/deep/d", ws_ + "/moved");
      fs::create_symlink(base_ + "/outside", ws_ + "/deep/d");
    }
    return Visit::kContinue;
  });
  ASSERT_TRUE(r.has_value());
  for (const auto& p : seen) EXPECT_EQ(p.find("secret"), std::string::npos) << p;
}

}  // namespace
}  // namespace workspace
