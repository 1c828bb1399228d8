/*
 * Routes the global new and delete through take and give, which keep three atomic totals shared by
 * all threads. take writes the counted size in front of the block and give reads it back, so the
 * sized deletes can ignore their size argument.
 */
#include "pkg/core/testing/heap_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace core::testing::heap {

namespace {

std::atomic<size_t> allocated{0};
std::atomic<size_t> inUse{0};
std::atomic<size_t> peak{0};
// A depth rather than a flag, so that nested NotCounted holders on one thread work.
thread_local int notCounted = 0;

// Each block carries its size in front, 0 when it is not counted, so that
// a block is taken off the figures by whichever thread frees it.
constexpr size_t kFront = alignof(std::max_align_t);

void* take(size_t size) {
  auto* p = static_cast<unsigned char*>(std::malloc(size + kFront));
  if (p == nullptr) throw std::bad_alloc();
  const size_t counted = notCounted > 0 ? 0 : size;
  *reinterpret_cast<size_t*>(p) = counted;
  if (counted > 0) {
    allocated.fetch_add(counted, std::memory_order_relaxed);
    const size_t now = inUse.fetch_add(counted, std::memory_order_relaxed) + counted;
    size_t seen = peak.load(std::memory_order_relaxed);
    // A failed exchange reloads seen, so the loop ends once another thread has stored a peak at
    // least as high as now.
    while (now > seen && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
    }
  }
  // Stepping by the strictest ordinary alignment keeps the caller's block as well aligned as
  // malloc's.
  return p + kFront;
}

void give(void* block) noexcept {
  if (block == nullptr) return;
  auto* p = static_cast<unsigned char*>(block) - kFront;
  // An uncounted block holds 0 here, so the subtraction changes nothing.
  inUse.fetch_sub(*reinterpret_cast<size_t*>(p), std::memory_order_relaxed);
  std::free(p);
}

}  // namespace

size_t Allocated() { return allocated.load(); }
size_t InUse() { return inUse.load(); }
size_t Peak() { return peak.load(); }
void ResetPeak() { peak.store(inUse.load()); }

NotCounted::NotCounted() { ++notCounted; }
NotCounted::~NotCounted() { --notCounted; }

}  // namespace core::testing::heap

void* operator new(size_t size) { return core::testing::heap::take(size); }
void* operator new[](size_t size) { return core::testing::heap::take(size); }
void operator delete(void* p) noexcept { core::testing::heap::give(p); }
void operator delete[](void* p) noexcept { core::testing::heap::give(p); }
void operator delete(void* p, size_t) noexcept { core::testing::heap::give(p); }
void operator delete[](void* p, size_t) noexcept { core::testing::heap::give(p); }
