#include "pkg/workspace/path_lock.h"

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/core/testing/temp_dir.h"
#include "pkg/core/testing/wait_for.h"
#include "pkg/workspace/file.h"

namespace workspace {
namespace {

namespace fs = std::filesystem;

// Read-check-write rounds from several threads, half of them naming the
// file through a link to the workspace: no round may lose another's write.
TEST(PathLockTest, CheckAndWriteIsOneStepAcrossSpellings) {
  core::testing::TempDir tmp("pathlock");
  const std::string ws = tmp.path() + "/ws";
  fs::create_directories(ws);
  fs::create_directory_symlink(ws, tmp.path() + "/alias");
  ASSERT_TRUE(WriteFile(ws, "n.txt", "0"));

  constexpr int kThreads = 4, kRounds = 25;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      const std::string cwd = i % 2 ? ws : tmp.path() + "/alias";
      for (int k = 0; k < kRounds; ++k) {
        auto sp = ResolveSafeWrite(cwd, "n.txt");
        ASSERT_TRUE(sp);
        PathLock lock(*sp);
        auto got = ReadBounded(*sp, 64);
        ASSERT_EQ(got.state, ReadState::kRead);
        ASSERT_TRUE(ReplaceFile(*sp, std::to_string(std::stoi(got.content) + 1)));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(*ReadFile(ws, "n.txt"), std::to_string(kThreads * kRounds));
}

// Sets taken in opposite orders, and a path no one else holds, never wait
// on each other for ever.
TEST(PathLockTest, OverlappingSetsInAnyOrderDoNotDeadlock) {
  core::testing::TempDir tmp("pathlock");
  auto a = ResolveSafeWrite(tmp.path(), "a");
  auto b = ResolveSafeWrite(tmp.path(), "b");
  auto c = ResolveSafeWrite(tmp.path(), "c");
  ASSERT_TRUE(a && b && c);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 500; ++k) {
        PathLock lock(i % 2 ? std::vector<SafePath>{*a, *b, *a} : std::vector<SafePath>{*b, *a});
      }
    });
  }
  {
    PathLock held(*a);
    PathLock other(*c);  // a different path: taken at once
  }
  for (auto& t : threads) t.join();
}

// The program's own files are locked by path: two spellings of one file
// meet the same lock, and the waiter is counted while it waits.
TEST(PathLockTest, AnOwnFileIsOneLockWhateverItsSpelling) {
  core::testing::TempDir tmp("pathlock");
  const std::string file = tmp.path() + "/conn/bot/app.json";
  std::atomic<bool> taken{false};
  std::jthread other;
  {
    PathLock held(file);
    other = std::jthread([&] {
      PathLock again(tmp.path() + "/conn/./x/../bot//app.json");
      taken = true;
    });
    ASSERT_TRUE(core::testing::Eventually([] { return PathLock::WaitingForTest() == 1; }));
    EXPECT_FALSE(taken);
  }
  other.join();
  EXPECT_TRUE(taken);
  EXPECT_EQ(PathLock::WaitingForTest(), 0);
}

}  // namespace
}  // namespace workspace
