#include "cmd/torvex-ide/exit_deadline.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

namespace ide {
namespace {

using namespace std::chrono_literals;

// Expired records the calls of an expiry and lets a test wait for one.
struct Expired {
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  std::function<void()> Fn() {
    return [this] {
      std::lock_guard lock(mu);
      ++calls;
      cv.notify_all();
    };
  }
  bool WaitFor(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, d, [this] { return calls > 0; });
  }
};

TEST(ExitDeadline, ExpiresOnceItsTimeHasPassed) {
  Expired e;
  auto start = std::chrono::steady_clock::now();
  ExitDeadline d(50ms, e.Fn());
  ASSERT_TRUE(e.WaitFor(30s)) << "the deadline never expired";
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  std::lock_guard lock(e.mu);
  EXPECT_EQ(e.calls, 1);
}

TEST(ExitDeadline, DisarmedBeforeItsTimeItNeverExpires) {
  Expired e;
  {
    ExitDeadline d(1h, e.Fn());
  }
  std::lock_guard lock(e.mu);
  EXPECT_EQ(e.calls, 0);
}

}  // namespace
}  // namespace ide
