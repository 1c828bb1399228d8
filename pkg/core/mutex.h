#pragma once
// Locks that clang's thread-safety analysis understands: libstdc++'s
// std::mutex and std::unique_lock carry no annotations, so a field marked
// GUARDED_BY(mu_) is checked only when mu_ is one of these.
//
//   core::Mutex mu_;
//   int n_ GUARDED_BY(mu_);
//   void f() { core::MutexLock l(mu_); ++n_; }
//
// UniqueLock may be unlocked and locked again within its scope (around a
// callback), and CondVar waits with it, as std::condition_variable does with
// std::unique_lock.
//
// A Mutex knows which thread holds it: AssertHeld, where the analysis is
// told the lock is held, checks it in debug builds, and a stoppable wait's
// stop callback needs it to know whether it may take the lock.

#include <atomic>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <iterator>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "pkg/core/thread_annotations.h"

namespace core {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() {
    mu_.lock();
    markHeld();
  }
  void unlock() RELEASE() {
    markReleased();
    mu_.unlock();
  }
  bool try_lock() TRY_ACQUIRE(true) {
    if (!mu_.try_lock()) return false;
    markHeld();
    return true;
  }
  // HeldByThisThread reports whether the calling thread holds the lock.
  bool HeldByThisThread() const { return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id(); }
  // AssertHeld tells the analysis that the caller holds the lock where it
  // cannot see it (a callback run under it); debug builds abort when the
  // calling thread does not hold it.
  void AssertHeld() const ASSERT_CAPABILITY(this) { assert(HeldByThisThread() && "core::Mutex not held"); }

 private:
  friend class CondVar;
  // Only the holder writes owner_, and a thread reads it only to compare it
  // with its own id, which it alone writes: relaxed order suffices.
  void markHeld() { owner_.store(std::this_thread::get_id(), std::memory_order_relaxed); }
  void markReleased() { owner_.store(std::thread::id(), std::memory_order_relaxed); }

  std::mutex mu_;
  std::atomic<std::thread::id> owner_{};
};

class CAPABILITY("shared_mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() ACQUIRE() {
    mu_.lock();
    writer_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }
  void unlock() RELEASE() {
    writer_.store(std::thread::id(), std::memory_order_relaxed);
    mu_.unlock();
  }
  void lock_shared() ACQUIRE_SHARED() {
    mu_.lock_shared();
    readsOfThisThread().push_back(this);
  }
  void unlock_shared() RELEASE_SHARED() {
    auto& reads = readsOfThisThread();
    for (auto it = reads.rbegin(); it != reads.rend(); ++it) {
      if (*it == this) {
        reads.erase(std::next(it).base());
        break;
      }
    }
    mu_.unlock_shared();
  }
  // HeldByThisThread reports whether the calling thread holds the lock
  // exclusively; ReaderHeldByThisThread whether it holds it at all.
  bool HeldByThisThread() const { return writer_.load(std::memory_order_relaxed) == std::this_thread::get_id(); }
  bool ReaderHeldByThisThread() const {
    if (HeldByThisThread()) return true;
    for (const SharedMutex* m : readsOfThisThread()) {
      if (m == this) return true;
    }
    return false;
  }
  // AssertReaderHeld tells the analysis that the caller holds the lock at
  // least shared where it cannot see it (a lambda run under it); debug
  // builds abort when the calling thread does not.
  void AssertReaderHeld() const ASSERT_SHARED_CAPABILITY(this) {
    assert(ReaderHeldByThisThread() && "core::SharedMutex not held");
  }

 private:
  // The shared locks the calling thread holds, innermost last (a thread
  // holds a few at most). A shared lock is released by the thread that took
  // it, so the list is the thread's own.
  static std::vector<const SharedMutex*>& readsOfThisThread() {
    thread_local std::vector<const SharedMutex*> reads;
    return reads;
  }

  std::shared_mutex mu_;
  std::atomic<std::thread::id> writer_{};  // as Mutex::owner_
};

// MutexLock holds a Mutex for its scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// UniqueLock holds a Mutex for its scope, except between Unlock and Lock.
class SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~UniqueLock() RELEASE() {
    if (held_) mu_.unlock();
  }
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

  void Unlock() RELEASE() {
    mu_.unlock();
    held_ = false;
  }
  void Lock() ACQUIRE() {
    mu_.lock();
    held_ = true;
  }

 private:
  friend class CondVar;
  Mutex& mu_;
  bool held_ = true;
};

// ReaderLock and WriterLock hold a SharedMutex for their scope.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderLock() RELEASE_GENERIC() { mu_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~WriterLock() RELEASE() { mu_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

// CondVar is std::condition_variable for a UniqueLock that is held. It takes
// no predicate: the caller loops on its condition, where the analysis sees
// the lock held. Wake-ups may be spurious.
class CondVar {
 public:
  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

  void Wait(UniqueLock& l) {
    waitRaw(l, [&](std::unique_lock<std::mutex>& u) { cv_.wait(u); });
  }
  // WaitUntil returns false when the deadline passed first.
  template <class Clock, class Duration>
  bool WaitUntil(UniqueLock& l, std::chrono::time_point<Clock, Duration> deadline) {
    bool inTime = true;
    waitRaw(l, [&](std::unique_lock<std::mutex>& u) {
      inTime = cv_.wait_until(u, deadline) == std::cv_status::no_timeout;
    });
    return inTime;
  }
  template <class Rep, class Period>
  bool WaitFor(UniqueLock& l, std::chrono::duration<Rep, Period> d) {
    return WaitUntil(l, std::chrono::steady_clock::now() + d);
  }

  // The stoppable waits also end once `st` is stopped, and return false
  // when it was, before the wait or during it. (core::Wait in context.h
  // waits so for a Context.)
  bool Wait(UniqueLock& l, std::stop_token st) {
    return waitStoppable(l, st, [&](std::unique_lock<std::mutex>& u) { cv_.wait(u); });
  }
  // WaitUntil(l, st, deadline) sets *late when the deadline passed first.
  template <class Clock, class Duration>
  bool WaitUntil(UniqueLock& l, std::stop_token st, std::chrono::time_point<Clock, Duration> deadline, bool* late) {
    *late = false;
    return waitStoppable(l, st, [&](std::unique_lock<std::mutex>& u) {
      *late = cv_.wait_until(u, deadline) == std::cv_status::timeout;
    });
  }

 private:
  // waitRaw runs wait on the std::mutex under l, which the wait releases
  // and takes again: the Mutex is not this thread's meanwhile.
  template <class F>
  static void waitRaw(UniqueLock& l, F wait) {
    l.mu_.markReleased();
    std::unique_lock<std::mutex> u(l.mu_.mu_, std::adopt_lock);
    wait(u);
    u.release();
    l.mu_.markHeld();
  }

  // Not analysed: it lets go of the lock the caller's UniqueLock holds and
  // takes it again, which the analysis cannot follow through the reference.
  template <class F>
  bool waitStoppable(UniqueLock& l, std::stop_token st, F wait) NO_THREAD_SAFETY_ANALYSIS {
    if (!st.stop_possible()) {
      waitRaw(l, wait);
      return true;
    }
    Mutex& mu = l.mu_;
    // The stopping thread takes the lock before it notifies: the waiter has
    // then either seen the stop or is waiting, so the notice is not lost. A
    // thread that holds the lock already needs not: the waiter is waiting,
    // or has still to look at the token. That is the waiter itself when the
    // token was stopped as the callback was registered (it runs here then),
    // or a stopper that holds the lock as it stops.
    auto wake = [this, &mu] {
      if (!mu.HeldByThisThread()) {
        mu.lock();
        mu.unlock();
      }
      cv_.notify_all();
    };
    std::optional<std::stop_callback<decltype(wake)>> onStop;
    onStop.emplace(st, wake);
    if (!st.stop_requested()) waitRaw(l, wait);
    // The callback may be running on the stopping thread, waiting for the
    // lock; its deregistration waits for it to end, so it is done with the
    // lock released.
    mu.unlock();
    onStop.reset();
    mu.lock();
    return !st.stop_requested();
  }

  std::condition_variable cv_;
};

}  // namespace core
