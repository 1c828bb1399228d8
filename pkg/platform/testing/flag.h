#pragma once
// Test-only: a condition one thread sets and another waits on with a deadline.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace platform::testing {

// Flag is set once; Wait is true when it was set before the wait ran out.
// Thread-safe.
class Flag {
 public:
  void Set() {
    std::lock_guard l(mu_);
    set_ = true;
    cv_.notify_all();
  }
  bool Wait(std::chrono::milliseconds d = std::chrono::seconds(10)) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, d, [&] { return set_; });
  }
  bool IsSet() {
    std::lock_guard l(mu_);
    return set_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;  // guarded by mu_
};

}  // namespace platform::testing
