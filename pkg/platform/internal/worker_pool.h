#pragma once
// WorkerPool runs the server's handlers. Handlers are plain functions that
// may block for minutes (an approval wait), so each runs on a thread of its
// own while it lasts; threads are made on demand, kept for the next job
// while they are idle for less than a moment, and then end. At most
// maxHandlers handlers run at once; a job beyond the bound waits in a queue
// for one to end.
//
// A job that finds no idle thread waits in the queue for the first thread
// to be free or made. Up to one thread a core is made at once; past that a
// thread is made only while every thread has been held by its job for a
// while (a handler that blocks), so that a burst of quick jobs is run by
// the threads there are instead of making one each. Tend, called now and
// then, makes the thread that jobs still waiting behind blocked ones need.
//
// Jobs of trusted callers are taken first, and untrusted ones never hold
// more than their share of the handlers, so that untrusted clients cannot
// keep trusted ones waiting.
//
// A handler may also run on a thread the caller already has (Enter ...
// Leave), which saves the hand-over to another thread; it counts against
// the bound like a job. A handler that waits for a person is lent out of
// the bound meanwhile (Lend ... Reclaim), so that such waits, however
// many, never keep other handlers waiting; on its return it counts again,
// even past the bound for a moment. Work that is no handler (holding an I/O loop) runs
// on a thread of the pool too, at once and outside the bound (RunNow).
//
// Every thread is the pool's and is joined by it: at the next Tend after
// it ended, when its place is used again by a later thread, or by Stop.
// Thread-safe.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"

namespace platform::http::internal {

// AllowedCpus is how many CPUs the calling thread may run on (its
// affinity, which a process started under taskset or a cgroup's cpuset
// narrows), at least 1; the machine's count when that cannot be read.
size_t AllowedCpus();

class WorkerPool {
 public:
  using Job = std::function<void()>;

  // At most maxHandlers handlers run at once, of them at most maxUntrusted
  // untrusted ones; a thread idle for `idle` ends.
  WorkerPool(size_t maxHandlers, size_t maxUntrusted, std::chrono::milliseconds idle);
  ~WorkerPool();  // Stop
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Submit runs a handler job on a thread of the pool, at once when the
  // bound and a thread allow, else when they do.
  void Submit(bool trusted, Job job) EXCLUDES(mu_);
  // Enter reserves a trusted handler's place for the calling thread, which
  // then runs the handler itself and calls Leave; false, reserving nothing,
  // when the bound is reached (the caller then Submits).
  bool Enter();
  void Leave() EXCLUDES(mu_);
  // Lend counts the calling handler out of the bound (and out of the
  // untrusted share when it is untrusted) and lets waiting jobs run;
  // Reclaim counts it in again. On the handler's thread, in pairs.
  void Lend(bool trusted) EXCLUDES(mu_);
  void Reclaim(bool trusted) EXCLUDES(mu_);
  // RunNow runs job at once on an idle thread or a new one, whatever the
  // bound; it is not a handler. Jobs waiting for a thread may take the one
  // it ran on afterwards. False when the system refused a new thread.
  bool RunNow(Job job) EXCLUDES(mu_);
  // Tend makes a thread when jobs wait and the bound allows one, and joins
  // the threads that ended.
  void Tend() EXCLUDES(mu_);
  // Stop waits until every job submitted has run and every thread ended.
  void Stop() EXCLUDES(mu_);

 private:
  struct Worker {
    // What the worker is handed to run.
    struct Hand {
      Job job;
      bool trusted = false;
      bool handler = false;  // the job counts against the bound
    };
    std::thread thread;  // the last thread that ran as this worker; joined before the next
    core::CondVar cv;
    // Guarded by the pool's mu_ (a field of this struct cannot name it), so
    // reached only here, with that lock held.
    Hand& Handed([[maybe_unused]] const core::Mutex& poolMu) REQUIRES(poolMu) { return hand_; }

   private:
    Hand hand_;
  };

  using Clock = std::chrono::steady_clock;

  // reserve counts one more handler running unless the bound is reached.
  bool reserve();
  // takeLocked moves the next runnable job of the queue into job, counting
  // it as running; false when none may run now.
  bool takeLocked(Job& job, bool& trusted) REQUIRES(mu_);
  bool runnableLocked() const REQUIRES(mu_);
  // dispatchLocked hands runnable jobs to idle threads, adding each to
  // wake, and makes a thread for the rest when the rule above allows
  // (always when `now`).
  void dispatchLocked(bool now, std::vector<Worker*>& wake) REQUIRES(mu_);
  // spawnLocked starts a thread that first runs job (when given, else it
  // looks in the queue); false when the system refused one.
  bool spawnLocked(Job job, bool handler, bool trusted) REQUIRES(mu_);
  void notify(const std::vector<Worker*>& wake);
  // takeEndedLocked hands over the threads that ended and are still to be
  // joined, which joinAll joins without the lock.
  std::vector<std::thread> takeEndedLocked() REQUIRES(mu_);
  static void joinAll(std::vector<std::thread>& threads);
  void run(Worker& self) EXCLUDES(mu_);

  const size_t maxHandlers_;
  const size_t maxUntrusted_;
  const std::chrono::milliseconds idle_;
  const size_t eager_;  // threads made as soon as a job waits

  // Handlers running, on the pool's threads or entered; changed under mu_
  // by the pool's own threads, and without it by Enter and Leave.
  std::atomic<size_t> running_{0};
  // Jobs in the queues, as seen without the lock by Leave.
  std::atomic<size_t> waiting_{0};

  core::Mutex mu_;
  core::CondVar ended_;  // signalled when threads_ falls
  std::deque<Job> trusted_ GUARDED_BY(mu_);
  std::deque<Job> untrusted_ GUARDED_BY(mu_);
  std::vector<Worker*> idleWorkers_ GUARDED_BY(mu_);              // the most recently idle last
  std::vector<std::unique_ptr<Worker>> workers_ GUARDED_BY(mu_);  // every one made
  std::vector<Worker*> spare_ GUARDED_BY(mu_);                    // of threads that ended
  std::vector<std::thread> reaped_ GUARDED_BY(mu_);               // ended, taken from a reused worker, not yet joined
  size_t threads_ GUARDED_BY(mu_) = 0;
  size_t others_ GUARDED_BY(mu_) = 0;  // threads running RunNow's jobs
  Clock::time_point lastSpawn_ GUARDED_BY(mu_);
  Clock::time_point lastStart_ GUARDED_BY(mu_);  // when a thread last began a job
  size_t untrustedRunning_ GUARDED_BY(mu_) = 0;
  size_t lent_ GUARDED_BY(mu_) = 0;  // handlers lent out of the bound
  bool stopping_ GUARDED_BY(mu_) = false;
};

}  // namespace platform::http::internal
