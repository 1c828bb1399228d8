#pragma once
// Test-only: a condition one thread sets and another waits on with a deadline.

#include <chrono>

#include "pkg/core/mutex.h"

namespace platform::testing {

// Flag is set once; Wait is true when it was set before the wait ran out.
// Thread-safe.
class Flag {
 public:
  void Set() {
    core::MutexLock l(mu_);
    set_ = true;
    cv_.NotifyAll();
  }
  bool Wait(std::chrono::milliseconds d = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + d;
    core::UniqueLock l(mu_);
    while (!set_) {
      if (!cv_.WaitUntil(l, deadline)) return set_;
    }
    return true;
  }
  bool IsSet() {
    core::MutexLock l(mu_);
    return set_;
  }

 private:
  core::Mutex mu_;
  core::CondVar cv_;
  bool set_ GUARDED_BY(mu_) = false;
};

}  // namespace platform::testing
