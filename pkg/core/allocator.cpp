#include "pkg/core/allocator.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

#if defined(TORVEX_ALLOCATOR_JEMALLOC)
#include <jemalloc/jemalloc.h>
#elif defined(TORVEX_ALLOCATOR_MIMALLOC)
#include <mimalloc.h>
#elif defined(__GLIBC__)
#include <malloc.h>
#define TORVEX_ALLOCATOR_GLIBC 1
#endif

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' runtimes have it; g++ ships no header of it.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace core {
namespace {

// residentBytes is the process's resident set, from /proc/self/statm; 0
// when it cannot be read.
size_t residentBytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  unsigned long total = 0, resident = 0;
  const bool read = std::fscanf(f, "%lu %lu", &total, &resident) == 2;
  std::fclose(f);
  return read ? static_cast<size_t>(resident) * static_cast<size_t>(sysconf(_SC_PAGESIZE)) : 0;
}

// What the allocator says of its heaps: the bytes of the blocks in use and
// the bytes it holds free. Both 0 where it tells nothing.
struct HeapFigures {
  size_t inUse = 0;
  size_t free = 0;
};

#if defined(TORVEX_ALLOCATOR_JEMALLOC)
size_t jemallocStat(const char* name) {
  size_t value = 0, len = sizeof value;
  return mallctl(name, &value, &len, nullptr, 0) == 0 ? value : 0;
}
#endif

HeapFigures heapFigures() {
#if defined(TORVEX_ALLOCATOR_GLIBC)
  const struct mallinfo2 mi = mallinfo2();
  return {mi.uordblks + mi.hblkhd, mi.fordblks};
#elif defined(TORVEX_ALLOCATOR_JEMALLOC)
  // Its statistics are a snapshot taken when the epoch advances.
  uint64_t epoch = 1;
  size_t len = sizeof epoch;
  mallctl("epoch", &epoch, &len, &epoch, len);
  const size_t allocated = jemallocStat("stats.allocated");
  const size_t resident = jemallocStat("stats.resident");
  return {allocated, resident > allocated ? resident - allocated : 0};
#else
  // mimalloc tells neither: what the process holds beyond its code counts
  // as free.
  return {0, SIZE_MAX};
#endif
}

// returnFreed hands the free pages inside the heaps back to the system.
void returnFreed() {
#if defined(TORVEX_ALLOCATOR_GLIBC)
  malloc_trim(0);
#elif defined(TORVEX_ALLOCATOR_JEMALLOC)
  static_assert(MALLCTL_ARENAS_ALL == 4096);
  mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
#elif defined(TORVEX_ALLOCATOR_MIMALLOC)
  mi_collect(true);
#endif
}

// One way to set the allocator up: glibc's thresholds (0 leaves glibc's
// own, which it raises after each large free up to 32 MiB), its number of
// arenas (0: glibc's, up to eight per core) and whether the trim watcher
// runs.
struct Setting {
  std::string_view name;
  int mmapThreshold = 0;
  int trimThreshold = 0;
  int arenaMax = 0;
  bool watch = true;
};

constexpr Setting kSettings[] = {
    // The default. Every block up to 32 MiB (a list of a thousand bots, a
    // 4 MB file's text and its answer, a diff's texts) comes from the heaps,
    // whose pages the next large answer reuses instead of faulting in fresh
    // zeroed ones. The handler threads of a burst share four arenas instead
    // of one each (up to eight per core), which both keeps less freed memory
    // in all and leaves fewer heaps for the trim to walk. A heap's free top
    // past 8 MiB goes back when a block is freed: the watcher's trim
    // returns the free pages inside every heap but the top of the main one
    // only, so the other arenas' tops are bounded by this alone. Fixing the
    // thresholds at all also stops glibc from moving them after each large
    // free.
    {.name = "heaps", .mmapThreshold = 32 << 20, .trimThreshold = 8 << 20, .arenaMax = 4},
    // The others, for measuring beside it. Large blocks mapped of their own
    // from 256 KiB: the least memory at the peak, but every large answer's
    // pages faulted in anew and unmapped again.
    {.name = "fixed", .mmapThreshold = 256 << 10, .trimThreshold = 8 << 20, .arenaMax = 4},
    // glibc's own thresholds and arenas; the watcher alone.
    {.name = "watcher"},
    {.name = "arenas", .arenaMax = 4},
    // Blocks up to 1 MiB from the heaps; a file's text and its answer mapped.
    {.name = "mid", .mmapThreshold = 1 << 20, .trimThreshold = 32 << 20},
    // Heap tops kept up to 64 MiB, which is as large as an arena's heap
    // grows: the other arenas' tops are then never given back.
    {.name = "heaps-top64", .mmapThreshold = 32 << 20, .trimThreshold = 64 << 20, .arenaMax = 4},
    // The allocator as it comes, and no watcher.
    {.name = "plain", .watch = false},
};
constexpr std::string_view kDefaultSetting = "heaps";

}  // namespace

bool TuneAllocator(std::string_view setting) {
  const std::string_view want = setting.empty() ? kDefaultSetting : setting;
  const Setting* s = std::ranges::find(kSettings, want, &Setting::name);
  if (s == std::end(kSettings)) s = std::ranges::find(kSettings, kDefaultSetting, &Setting::name);
#if defined(TORVEX_ALLOCATOR_GLIBC)
  if (s->mmapThreshold != 0) mallopt(M_MMAP_THRESHOLD, s->mmapThreshold);
  if (s->trimThreshold != 0) mallopt(M_TRIM_THRESHOLD, s->trimThreshold);
  if (s->arenaMax != 0) mallopt(M_ARENA_MAX, s->arenaMax);
#endif
  return s->watch;
}

size_t HeapBytesInUse() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return heapFigures().inUse;
#endif
}

FreedMemoryReturner::FreedMemoryReturner(std::chrono::milliseconds every, size_t slack)
    : every_(every), slack_(slack), thread_([this] { run(); }) {}

FreedMemoryReturner::~FreedMemoryReturner() {
  {
    MutexLock lock(mu_);
    stop_ = true;
  }
  cv_.NotifyAll();
  thread_.join();
}

size_t FreedMemoryReturner::Trims() const {
  MutexLock lock(mu_);
  return trims_;
}

void FreedMemoryReturner::run() {
  // What the process holds beyond the blocks in use: its code, stacks and
  // the like, and the freed pages the heaps keep. Its least since the last
  // trim is `least`; growth past it by the slack, while the heaps hold as
  // much free, is a burst that has ended.
  auto beyondUse = [] {
    const size_t rss = residentBytes();
    const HeapFigures heap = heapFigures();
    return std::pair{rss > heap.inUse ? rss - heap.inUse : 0, heap.free};
  };
  size_t least = beyondUse().first;
  // Whether the last trim left as much beyond use as it found: blocks
  // freed while it ran (a burst ending on other threads) are still held.
  bool retrying = false;
  UniqueLock lock(mu_);
  for (;;) {
    const auto until = std::chrono::steady_clock::now() + every_;
    while (!stop_ && cv_.WaitUntil(lock, until)) {
    }
    if (stop_) break;
    lock.Unlock();
    auto [beyond, freeInHeaps] = beyondUse();
    least = std::min(least, beyond);
    bool trimmed = false;
    if (beyond > least + slack_ && freeInHeaps > slack_) {
      returnFreed();
      // What stays becomes the new least, unless it is still past the old
      // one by the slack: then the next round trims once more, and what
      // stays after that is the least, whatever it is, so that memory the
      // heaps cannot give back costs one retry and not a trim every round.
      const size_t after = beyondUse().first;
      if (retrying || after <= least + slack_) {
        least = after;
        retrying = false;
      } else {
        retrying = true;
      }
      trimmed = true;
    }
    lock.Lock();
    if (trimmed) ++trims_;
  }
}

}  // namespace core
