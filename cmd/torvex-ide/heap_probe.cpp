#include "cmd/torvex-ide/heap_probe.h"

#include "pkg/core/allocator.h"

namespace ide {

HeapProbe::HeapProbe(std::chrono::microseconds every) : every_(every), peak_(core::HeapBytesInUse()) {
  thread_ = std::thread([this] {
    for (;;) {
      sample(core::HeapBytesInUse());
      core::UniqueLock lock(mu_);
      if (stop_ || (cv_.WaitFor(lock, every_), stop_)) return;
    }
  });
}

HeapProbe::~HeapProbe() {
  {
    core::MutexLock lock(mu_);
    stop_ = true;
  }
  cv_.NotifyAll();
  thread_.join();
}

void HeapProbe::sample(size_t v) {
  size_t seen = peak_.load();
  while (v > seen && !peak_.compare_exchange_weak(seen, v)) {
  }
}

size_t HeapProbe::InUse() {
  const size_t v = core::HeapBytesInUse();
  sample(v);
  return v;
}

size_t HeapProbe::ResetPeak() {
  const size_t v = core::HeapBytesInUse();
  peak_.store(v);
  return v;
}

}  // namespace ide
