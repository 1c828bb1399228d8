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

TEST(Mutex, KnowsWhetherTheCallingThreadHoldsIt) {
  Box b;
  EXPECT_FALSE(b.mu.HeldByThisThread());
  core::UniqueLock l(b.mu);
  EXPECT_TRUE(b.mu.HeldByThisThread());
  bool otherSawItHeld = true;
  std::thread([&] { otherSawItHeld = b.mu.HeldByThisThread(); }).join();
  EXPECT_FALSE(otherSawItHeld);
  l.Unlock();
  EXPECT_FALSE(b.mu.HeldByThisThread());
  if (b.mu.try_lock()) {
    EXPECT_TRUE(b.mu.HeldByThisThread());
    b.mu.unlock();
  } else {
    ADD_FAILURE() << "try_lock failed on a free lock";
  }
  EXPECT_FALSE(b.mu.HeldByThisThread());
  l.Lock();
}

TEST(Mutex, AWaiterGivesTheLockUpAndHoldsItAgainOnWaking) {
  Box b;
  bool notifierHeldIt = false;
  bool waiterHeldIt = true;
  std::thread t([&] {
    core::MutexLock l(b.mu);
    // The waiter is inside Wait: the lock is this thread's, not the waiter's.
    notifierHeldIt = b.mu.HeldByThisThread();
    b.n = 1;
    b.cv.NotifyAll();
  });
  {
    core::UniqueLock l(b.mu);
    while (b.n == 0) b.cv.Wait(l);
    waiterHeldIt = b.mu.HeldByThisThread();
  }
  t.join();
  EXPECT_TRUE(notifierHeldIt);
  EXPECT_TRUE(waiterHeldIt);
}

TEST(Mutex, AssertHeldAbortsInDebugBuildsWhenTheLockIsNotHeld) {
#ifdef NDEBUG
  GTEST_SKIP() << "AssertHeld checks in debug builds only";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  core::Mutex mu;
  EXPECT_DEATH(mu.AssertHeld(), "core::Mutex not held");
  std::thread t([&] {
    core::MutexLock l(mu);
    mu.AssertHeld();  // held: no abort
  });
  t.join();
  core::MutexLock l(mu);
  mu.AssertHeld();
#endif
}

TEST(Mutex, AStoppedTokenEndsTheWaitWithoutANotify) {
  Box b;
  {
    std::stop_source before;
    before.request_stop();
    core::UniqueLock l(b.mu);
    EXPECT_FALSE(b.cv.Wait(l, before.get_token()));
    EXPECT_TRUE(b.mu.HeldByThisThread());
  }
  // The stopper may hold the waiter's lock as it stops, or not.
  for (bool stopperHoldsTheLock : {false, true}) {
    SCOPED_TRACE(stopperHoldsTheLock ? "stopped under the lock" : "stopped without the lock");
    std::stop_source during;
    std::atomic<bool> waiting{false};
    std::thread t([&] {
      // Taking the lock after the waiter set the flag under it means the
      // waiter is inside Wait; the stop then must wake it.
      while (!waiting) std::this_thread::yield();
      core::UniqueLock l(b.mu);
      if (!stopperHoldsTheLock) l.Unlock();
      during.request_stop();
      if (!stopperHoldsTheLock) l.Lock();
    });
    bool live = true;
    {
      core::UniqueLock l(b.mu);
      waiting = true;
      while (live) live = b.cv.Wait(l, during.get_token());
      EXPECT_TRUE(b.mu.HeldByThisThread());
    }
    t.join();
    EXPECT_FALSE(live);
  }
}

TEST(Mutex, AStoppableWaitStillWakesOnANotifyAndOnItsDeadline) {
  Box b;
  std::stop_source src;
  std::thread t([&] {
    core::MutexLock l(b.mu);
    b.n = 1;
    b.cv.NotifyAll();
  });
  {
    core::UniqueLock l(b.mu);
    while (b.n == 0) EXPECT_TRUE(b.cv.Wait(l, src.get_token()));
  }
  t.join();
  core::UniqueLock l(b.mu);
  bool late = false;
  const auto deadline = std::chrono::steady_clock::now() + 20ms;
  while (!late) EXPECT_TRUE(b.cv.WaitUntil(l, src.get_token(), deadline, &late));
  EXPECT_GE(std::chrono::steady_clock::now(), deadline);
}

TEST(Mutex, ASharedMutexKnowsItsReadersAndItsWriter) {
  core::SharedMutex mu;
  core::SharedMutex other;
  EXPECT_FALSE(mu.ReaderHeldByThisThread());
  {
    core::ReaderLock a(mu);
    core::ReaderLock b(other);
    EXPECT_TRUE(mu.ReaderHeldByThisThread());
    EXPECT_FALSE(mu.HeldByThisThread()) << "shared is not exclusive";
    bool otherThreadReads = true;
    std::thread([&] {
      core::ReaderLock c(other);
      otherThreadReads = mu.ReaderHeldByThisThread();
    }).join();
    EXPECT_FALSE(otherThreadReads) << "another thread's read is not this thread's";
  }
  EXPECT_FALSE(mu.ReaderHeldByThisThread());
  EXPECT_FALSE(other.ReaderHeldByThisThread());
  {
    core::WriterLock w(mu);
    EXPECT_TRUE(mu.HeldByThisThread());
    EXPECT_TRUE(mu.ReaderHeldByThisThread()) << "a writer may read";
  }
  EXPECT_FALSE(mu.HeldByThisThread());
#ifndef NDEBUG
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(mu.AssertReaderHeld(), "core::SharedMutex not held");
  core::ReaderLock r(mu);
  mu.AssertReaderHeld();
#endif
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
