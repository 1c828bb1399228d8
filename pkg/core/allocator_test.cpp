#include "pkg/core/allocator.h"

#include <unistd.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/core/testing/wait_for.h"

namespace core {
namespace {

using namespace std::chrono_literals;

size_t residentBytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  unsigned long total = 0, resident = 0;
  EXPECT_EQ(std::fscanf(f, "%lu %lu", &total, &resident), 2);
  std::fclose(f);
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// A burst of small blocks from several threads at once, most of them freed
// and one in 64 kept, so that the freed pages lie between live blocks where
// no heap's top can give them back: only a trim returns them.
TEST(FreedMemoryReturner, GivesBackWhatABurstFreedBetweenLiveBlocks) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator stands in for glibc's, which is what is tuned here";
#endif
  TuneAllocator();
  constexpr size_t kThreads = 4, kPerThread = 64 << 20, kBlock = 4096;
  std::vector<std::vector<std::unique_ptr<char[]>>> kept(kThreads);
  const size_t before = residentBytes();
  // Started before the burst, as the program starts it.
  FreedMemoryReturner returner(10ms, size_t{16} << 20);
  // Every thread holds its whole share while the peak is read; then they
  // free most of it at once.
  std::latch allocated(kThreads), measured(1);
  std::vector<std::thread> burst;
  for (size_t t = 0; t < kThreads; ++t) {
    burst.emplace_back([&, t] {
      std::vector<std::unique_ptr<char[]>> blocks;
      for (size_t i = 0; i < kPerThread / kBlock; ++i) {
        blocks.emplace_back(new char[kBlock]);
        std::memset(blocks.back().get(), 1, kBlock);
      }
      allocated.count_down();
      measured.wait();
      for (size_t i = 0; i < blocks.size(); i += 64) kept[t].push_back(std::move(blocks[i]));
    });
  }
  allocated.wait();
  const size_t peak = residentBytes();
  measured.count_down();
  for (auto& th : burst) th.join();
  ASSERT_GT(peak, before + kThreads * kPerThread / 2) << "the burst did not take the memory it should";

  // What stays is the kept blocks' pages and the allocator's own.
  size_t after = 0;
  EXPECT_TRUE(core::testing::Eventually([&] {
    after = residentBytes();
    return returner.Trims() > 0 && after < before + kThreads * kPerThread / 4;
  })) << "trims "
      << returner.Trims() << "; before " << before << ", peak " << peak << ", after " << after;
}

// A burst of large answers on several threads at once, each thread in an
// arena of its own, all freed: what they took lies at the tops of the
// arenas' heaps, which the trim gives back only for the main arena, so the
// others' must go back as they are freed.
TEST(FreedMemoryReturner, GivesBackTheTopsOfEveryArena) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator stands in for glibc's, which is what is tuned here";
#endif
  const bool watch = TuneAllocator();
  constexpr size_t kThreads = 4, kBlocks = 40, kBlock = 1 << 20;
  const size_t before = residentBytes();
  std::optional<FreedMemoryReturner> returner;
  if (watch) returner.emplace(10ms, size_t{16} << 20);
  std::latch allocated(kThreads), measured(1);
  std::vector<std::thread> burst;
  for (size_t t = 0; t < kThreads; ++t) {
    burst.emplace_back([&] {
      std::vector<std::unique_ptr<char[]>> blocks;
      for (size_t i = 0; i < kBlocks; ++i) {
        blocks.emplace_back(new char[kBlock]);
        std::memset(blocks.back().get(), 1, kBlock);
      }
      allocated.count_down();
      measured.wait();
    });
  }
  allocated.wait();
  const size_t peak = residentBytes();
  measured.count_down();
  for (auto& th : burst) th.join();
  ASSERT_GT(peak, before + kThreads * kBlocks * kBlock / 2) << "the burst did not take the memory it should";
  size_t after = 0;
  EXPECT_TRUE(core::testing::Eventually([&] {
    after = residentBytes();
    return after < before + kThreads * kBlocks * kBlock / 8;
  })) << "before "
      << before << ", peak " << peak << ", after " << after;
}

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// mappedBytesOfSecond frees one block of `size` (as a server does after
// its first answer of that size) and answers how much of a second block
// of that size is a mapping of its own, which costs fresh zeroed pages on
// every request.
size_t mappedBytesOfSecond(size_t size) {
  void* first = std::malloc(size);
  asm volatile("" : : "g"(first) : "memory");
  std::free(first);
  const size_t before = mallinfo2().hblkhd;
  void* second = std::malloc(size);
  asm volatile("" : : "g"(second) : "memory");
  const size_t mapped = mallinfo2().hblkhd - before;
  std::free(second);
  return mapped;
}
#endif

// Each setting maps of their own only the blocks it says, and the default
// maps neither a list's answer nor a file's nor a diff's texts: they come
// from the heaps, whose pages the next one reuses, rather than being
// faulted in anew and unmapped on every request. A setting holds for the
// rest of its process, so each case runs in a process of its own.
TEST(TuneAllocator, MapsOfTheirOwnOnlyTheBlocksItsSettingSays) {
#if !defined(__GLIBC__) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "glibc's allocator is what is set up here";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* setting;
    size_t size;
    bool mapped;
    bool watch;
  };
  const Case cases[] = {
      {"", 300 << 10, false, true},         // GET /api/bots of 1,000 bots
      {"", 4 << 20, false, true},           // a 4 MB file's answer
      {"", 24 << 20, false, true},          // a diff's texts and answer
      {"", 48 << 20, true, true},           // past every answer's size
      {"unknown", 300 << 10, false, true},  // the default
      {"fixed", 128 << 10, false, true},    // below its threshold
      {"fixed", 300 << 10, true, true},     // a fresh mapping every time
      {"plain", 300 << 10, false, false},   // no watcher
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "setting \"" << c.setting << "\", " << c.size << " bytes");
    EXPECT_EXIT(
        {
          const bool watch = TuneAllocator(c.setting);
          const size_t mapped = mappedBytesOfSecond(c.size);
          std::fprintf(stderr, "watch %d, %zu bytes of the block mapped\n", watch, mapped);
          std::exit((mapped >= c.size) == c.mapped && watch == c.watch ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
#endif
}

// The room a string reserved counts in full though it was never written
// (and so never made resident), and a freed block counts no more.
TEST(HeapBytesInUse, CountsReservedRoomUntilFreed) {
  constexpr size_t kRoom = 64 << 20, kSlack = 1 << 20;
  const size_t before = HeapBytesInUse();
  auto room = std::make_unique<std::string>();
  room->reserve(kRoom);
  room->push_back('x');
  const size_t held = HeapBytesInUse();
  EXPECT_GE(held, before + kRoom);
  EXPECT_LE(held, before + kRoom + kSlack);
  room.reset();
  const size_t after = HeapBytesInUse();
  EXPECT_LE(after, before + kSlack) << "before " << before << ", held " << held;
}

}  // namespace
}  // namespace core
