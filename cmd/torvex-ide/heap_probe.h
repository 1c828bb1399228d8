#pragma once
// HeapProbe: the allocator's bytes in use and their highest point, for the
// memory tests (the test-only heap route). The allocator keeps no peak of
// its own, so a thread samples the figure every `every` and keeps the
// highest; a burst's peak, which lasts as long as its handlers run (many
// milliseconds for a large answer), is caught, a peak shorter than the
// period may not be.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <thread>

#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"

namespace ide {

class HeapProbe {
 public:
  explicit HeapProbe(std::chrono::microseconds every = std::chrono::microseconds(250));
  // Stops sampling; its thread has ended once this returns.
  ~HeapProbe();
  HeapProbe(const HeapProbe&) = delete;
  HeapProbe& operator=(const HeapProbe&) = delete;

  // InUse is core::HeapBytesInUse now (and counts as a sample).
  size_t InUse();
  // Peak is the highest sample since the probe began or was last reset.
  size_t Peak() const { return peak_.load(); }
  // ResetPeak starts a new peak from what is in use now, which it answers.
  size_t ResetPeak();

 private:
  void sample(size_t v);

  const std::chrono::microseconds every_;
  std::atomic<size_t> peak_{0};
  core::Mutex mu_;
  core::CondVar cv_;
  bool stop_ GUARDED_BY(mu_) = false;
  std::thread thread_;  // last: it starts once the rest is set
};

}  // namespace ide
