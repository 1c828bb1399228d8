/*
 * Exercises the temporary folder, the file helpers and Eventually against the real filesystem,
 * clock and threads. The file test builds its paths from a TempDir, so what it writes goes away
 * with the folder.
 */
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/core/testing/files.h"
#include "pkg/core/testing/temp_dir.h"
#include "pkg/core/testing/wait_for.h"

namespace core::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(TempDirTest, IsAFreshCanonicalFolderRemovedWithItsContents) {
  std::string kept;
  {
    TempDir a("td");
    TempDir b("td");
    // Copied so that the path outlives the folder and can be checked after the scope ends.
    kept = a.path();
    EXPECT_NE(a.path(), b.path());
    EXPECT_TRUE(fs::is_directory(a.path()));
    EXPECT_EQ(fs::canonical(a.path()).string(), a.path());
    EXPECT_TRUE(fs::is_empty(a.path()));
    fs::create_directories(a / "x/y");
    std::ofstream(a / "x/y/f") << "data";
    EXPECT_EQ(a / "x/y/f", a.path() + "/x/y/f");
  }
  EXPECT_FALSE(fs::exists(kept));
}

TEST(FilesTest, WriteMakesFoldersAndReplacesAndReadGivesEmptyForMissing) {
  TempDir d("files");
  // The explicit length 7 keeps the NUL and what follows it; a plain literal would stop after
  // "one".
  WriteFile(d / "a/b/f", std::string("one\0two", 7));
  EXPECT_EQ(ReadFile(d / "a/b/f"), std::string("one\0two", 7));
  // Shorter than the first content, so leftover bytes would show.
  WriteFile(d / "a/b/f", "x");
  EXPECT_EQ(ReadFile(d / "a/b/f"), "x");
  EXPECT_EQ(ReadFile(d / "missing"), "");
}

TEST(EventuallyTest, ReturnsOnceTheConditionHoldsAndFailsAtTheDeadline) {
  std::atomic<bool> flag = false;
  // Declared after flag, so the thread is joined before flag is destroyed.
  std::jthread setter([&] { flag = true; });
  EXPECT_TRUE(Eventually([&] { return flag.load(); }));

  auto start = std::chrono::steady_clock::now();
  int calls = 0;
  // The count goes up from 1 and is not below 0, so this wait must run to its deadline.
  EXPECT_FALSE(Eventually([&] { return ++calls < 0; }, 50ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  EXPECT_GT(calls, 1);
}

}  // namespace
}  // namespace core::testing
