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

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

namespace hunt::internal {

class EffectQueue {
 public:
  using Job = std::function<void()>;

  // Push queues job and gives its number (from 1).
  uint64_t Push(Job job) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(job));
    return ++pushed_;
  }

  // DrainThrough returns once the jobs up to number n have run, running
  // them itself unless another thread is running one; 0 returns at once.
  // Waits only for a job another thread is running.
  void DrainThrough(uint64_t n) {
    std::unique_lock lock(mu_);
    while (done_ < n) {
      if (running_) {
        cv_.wait(lock, [&] { return !running_ || done_ >= n; });
        continue;
      }
      runOneLocked(lock);
    }
  }

  // DrainAll runs every job queued so far.
  void DrainAll() {
    uint64_t n;
    {
      std::lock_guard lock(mu_);
      n = pushed_;
    }
    DrainThrough(n);
  }

 private:
  void runOneLocked(std::unique_lock<std::mutex>& lock) {
    running_ = true;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    job();
    lock.lock();
    ++done_;
    running_ = false;
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> queue_;  // guarded by mu_
  uint64_t pushed_ = 0;    // guarded by mu_
  uint64_t done_ = 0;      // guarded by mu_
  bool running_ = false;   // guarded by mu_: a thread is running the front job
};

}  // namespace hunt::internal
