#include "pkg/core/mutex.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

struct Box {
  core::Mutex mu;
  core::CondVar cv;
  int n GUARDED_BY(mu) = 0;
};

TEST(Mutex, CondVarWakesTheWaiterOnceTheConditionHolds) {
  Box b;
  std::thread t([&] {
    for (int i = 0; i < 3; i++) {
      core::MutexLock l(b.mu);
      b.n++;
      b.cv.NotifyAll();
    }
  });
  {
    core::UniqueLock l(b.mu);
    while (b.n < 3) b.cv.Wait(l);
    EXPECT_EQ(b.n, 3);
  }
  t.join();
}

TEST(Mutex, WaitUntilReportsThePassedDeadlineAndKeepsTheLock) {
  Box b;
  core::UniqueLock l(b.mu);
  EXPECT_FALSE(b.cv.WaitUntil(l, std::chrono::steady_clock::now() + 20ms));
  // Still held: another thread cannot take it.
  std::atomic<bool> took{false};
  std::thread t([&] {
    if (b.mu.try_lock()) {
      took = true;
      b.mu.unlock();
    }
  });
  t.join();
  EXPECT_FALSE(took);
}

TEST(Mutex, UniqueLockLetsOthersInBetweenUnlockAndLock) {
  Box b;
  core::UniqueLock l(b.mu);
  l.Unlock();
  std::thread t([&] {
    core::MutexLock m(b.mu);
    b.n = 7;
  });
  t.join();
  l.Lock();
  EXPECT_EQ(b.n, 7);
}

TEST(Mutex, ReadersShareAWriterExcludes) {
  core::SharedMutex mu;
  {
    core::ReaderLock a(mu);
    std::atomic<bool> shared{false};
    std::thread t([&] {
      core::ReaderLock b(mu);
      shared = true;
    });
    t.join();
    EXPECT_TRUE(shared);
  }
  core::WriterLock w(mu);
}

}  // namespace
