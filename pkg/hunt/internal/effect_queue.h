#pragma once
// EffectQueue: what the auto-approve mode's controller does beyond its own
// state (audit entries, events, the state file), run in the order the
// controller made them, outside the controller's lock.
//
// The controller pushes a job under its lock, so jobs queue in the order
// the states they carry were built. Whoever needs its job sent before it
// returns calls DrainThrough with the job's number; the loop task drains
// the jobs of callers that must not wait (the auto-approvals of a turn).
// Jobs run one at a time, in order, on whichever thread drains; a job must
// not push or drain itself.
//
// Thread-safe. Unbounded: each job is one record, and every job is a quick
// call into the store or the bus, so the queue empties as fast as it fills.

#include <cstdint>
#include <deque>
#include <functional>

#include "pkg/core/mutex.h"

namespace hunt::internal {

class EffectQueue {
 public:
  using Job = std::function<void()>;

  // Push queues job and gives its number (from 1).
  uint64_t Push(Job job) EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    queue_.push_back(std::move(job));
    return ++pushed_;
  }

  // DrainThrough returns once the jobs up to number n have run, running
  // them itself unless another thread is running one; 0 returns at once.
  // Waits only for a job another thread is running.
  void DrainThrough(uint64_t n) EXCLUDES(mu_) {
    core::UniqueLock lock(mu_);
    while (done_ < n) {
      if (running_) {
        while (running_ && done_ < n) cv_.Wait(lock);
        continue;
      }
      runOneLocked();
    }
  }

  // DrainAll runs every job queued so far.
  void DrainAll() EXCLUDES(mu_) {
    uint64_t n;
    {
      core::MutexLock lock(mu_);
      n = pushed_;
    }
    DrainThrough(n);
  }

 private:
  // runOneLocked runs the front job with mu_ released, and returns with it
  // held again.
  void runOneLocked() REQUIRES(mu_) {
    running_ = true;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    mu_.unlock();
    job();
    mu_.lock();
    ++done_;
    running_ = false;
    cv_.NotifyAll();
  }

  core::Mutex mu_;
  core::CondVar cv_;
  std::deque<Job> queue_ GUARDED_BY(mu_);
  uint64_t pushed_ GUARDED_BY(mu_) = 0;
  uint64_t done_ GUARDED_BY(mu_) = 0;
  bool running_ GUARDED_BY(mu_) = false;  // a thread is running the front job
};

}  // namespace hunt::internal
