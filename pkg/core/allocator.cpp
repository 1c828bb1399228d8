#include "pkg/core/allocator.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#if defined(__GLIBC__)
#include <malloc.h>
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

}  // namespace

void TuneAllocator() {
#if defined(__GLIBC__)
  // Setting the thresholds at all stops glibc from raising them after the
  // first large free. An answer, a body or a file's text from 256 KiB up is
  // a mapping of its own, gone when it is freed; a heap whose free top
  // passes 8 MiB gives it back at once.
  mallopt(M_MMAP_THRESHOLD, 256 << 10);
  mallopt(M_TRIM_THRESHOLD, 8 << 20);
  // The handler threads of a burst share four heaps instead of one each
  // (up to eight per core), which both keeps less freed memory in all and
  // leaves fewer heaps for the trim to walk.
  mallopt(M_ARENA_MAX, 4);
#endif
}

size_t HeapBytesInUse() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#elif defined(__GLIBC__)
  const struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
#else
  return 0;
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
#if defined(__GLIBC__)
  // What the process holds beyond the blocks in use: its code, stacks and
  // the like, and the freed pages the heaps keep. Its least since the last
  // trim is `least`; growth past it by the slack, while the heaps hold as
  // much free, is a burst that has ended.
  auto beyondUse = [] {
    const size_t rss = residentBytes();
    const struct mallinfo2 mi = mallinfo2();
    const size_t inUse = mi.uordblks + mi.hblkhd;
    return std::pair{rss > inUse ? rss - inUse : 0, mi.fordblks};
  };
  size_t least = beyondUse().first;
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
      malloc_trim(0);
      least = beyondUse().first;
      trimmed = true;
    }
    lock.Lock();
    if (trimmed) ++trims_;
  }
#endif
}

}  // namespace core
