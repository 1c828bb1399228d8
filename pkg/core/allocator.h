#pragma once
// How the process's allocator holds memory a burst has freed.
//
// glibc keeps freed blocks for reuse: a large block freed once raises the
// size from which blocks are mapped of their own, so that later ones come
// from the heap and stay there; and each thread that allocates at the same
// time as another gets an arena of its own, whose freed pages are returned
// only from the arena's top. A server that answers a burst of large answers
// from many threads would then keep the burst's peak for good. Mapping
// each large block of its own instead bounds that, but costs every large
// answer fresh zeroed pages and an unmapping (three times Node's time for
// a list of a thousand bots). So large blocks come from a few shared heaps,
// and a watcher gives back what a burst freed in them once it is over.

#include <chrono>
#include <cstddef>
#include <string_view>
#include <thread>

#include "pkg/core/mutex.h"

namespace core {

// TuneAllocator sets the allocator up (glibc's thresholds and number of
// arenas, where the setting fixes them) and answers whether a
// FreedMemoryReturner should run beside it. Call it first thing in main,
// before any thread starts. The build links glibc's allocator, mimalloc or
// jemalloc (TORVEX_ALLOCATOR). setting names another setting than the
// default, so that one build measures each beside the others; empty or
// unknown: the default.
bool TuneAllocator(std::string_view setting = {});

// HeapBytesInUse is what the blocks in use take, as the allocator counts
// them: mapped blocks whole, room a string reserved but never wrote
// included, the pages the system counts resident or not. In a sanitized
// build it is the sanitizer's allocator's count, which adds its few bytes
// of guard per block. 0 when the allocator tells nothing.
size_t HeapBytesInUse();

// FreedMemoryReturner gives back the pages that freed blocks hold inside
// the heaps (glibc's malloc_trim, jemalloc's purge, mimalloc's collect)
// once a burst is over: it looks every `every` and trims when what the
// process holds beyond the blocks in use has grown by `slack` bytes since
// it started or last trimmed, and the heaps hold at least as much free
// (mimalloc tells not how much: there, growth alone). glibc's trim leaves
// the tops of the arenas other than the main one, which go back only as
// their blocks are freed, past the trim threshold. It stops, and its
// thread ends, when it is destroyed.
class FreedMemoryReturner {
 public:
  explicit FreedMemoryReturner(std::chrono::milliseconds every = std::chrono::seconds(1),
                               size_t slack = size_t{32} << 20);
  ~FreedMemoryReturner();
  FreedMemoryReturner(const FreedMemoryReturner&) = delete;
  FreedMemoryReturner& operator=(const FreedMemoryReturner&) = delete;

  // Trims reports how many times it has trimmed.
  size_t Trims() const;

 private:
  void run();

  const std::chrono::milliseconds every_;
  const size_t slack_;
  mutable Mutex mu_;
  CondVar cv_;  // signalled when stop_ is set
  bool stop_ GUARDED_BY(mu_) = false;
  size_t trims_ GUARDED_BY(mu_) = 0;
  std::thread thread_;  // last: it starts once the rest is set
};

}  // namespace core
