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

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "pkg/core/thread_annotations.h"

namespace core {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // AssertHeld tells the analysis that the caller holds the lock where it
  // cannot see it (a callback run under it); it checks nothing at run time.
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  std::mutex mu_;
};

class CAPABILITY("shared_mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  void lock_shared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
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
// the lock held.
class CondVar {
 public:
  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

  void Wait(UniqueLock& l) {
    std::unique_lock<std::mutex> u(l.mu_.mu_, std::adopt_lock);
    cv_.wait(u);
    u.release();
  }
  // WaitUntil returns false when the deadline passed first.
  template <class Clock, class Duration>
  bool WaitUntil(UniqueLock& l, std::chrono::time_point<Clock, Duration> deadline) {
    std::unique_lock<std::mutex> u(l.mu_.mu_, std::adopt_lock);
    auto st = cv_.wait_until(u, deadline);
    u.release();
    return st == std::cv_status::no_timeout;
  }
  template <class Rep, class Period>
  bool WaitFor(UniqueLock& l, std::chrono::duration<Rep, Period> d) {
    return WaitUntil(l, std::chrono::steady_clock::now() + d);
  }

 private:
  std::condition_variable cv_;
};

}  // namespace core
