#pragma once
// Test-only: the heap as the program's own blocks use it, for benchmarks
// that report what a call allocates and the heap's peak. Linking this
// library replaces the global operator new and delete (not the aligned
// forms) with ones that count every block; malloc called directly is not
// counted. Thread-safe.

#include <cstddef>

namespace core::testing::heap {

// Allocated is the bytes asked for by every block since the program began.
size_t Allocated();
// InUse is the bytes of the blocks not yet freed.
size_t InUse();
// Peak is the highest InUse since the program began or ResetPeak.
size_t Peak();
// ResetPeak makes the peak what is in use now.
void ResetPeak();

// NotCounted leaves the blocks its thread takes while it lives out of
// every figure (a benchmark's own client, say), also when another thread
// frees them.
class NotCounted {
 public:
  NotCounted();
  ~NotCounted();
  NotCounted(const NotCounted&) = delete;
  NotCounted& operator=(const NotCounted&) = delete;
};

}  // namespace core::testing::heap
