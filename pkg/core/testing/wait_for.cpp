#include "pkg/core/testing/wait_for.h"

#include <thread>

namespace core::testing {

bool Eventually(const std::function<bool()>& cond, std::chrono::nanoseconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  while (!cond()) {
    if (Clock::now() >= deadline) return cond();
    // The poll interval, not a synchronisation: the condition decides.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace core::testing
