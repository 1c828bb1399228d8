#pragma once
// WorkerPool runs the server's handlers. Handlers are plain functions that
// may block for minutes (an approval wait), so each runs on a thread of its
// own while it lasts; threads are made on demand up to a bound, kept for
// the next job while they are idle for less than a moment, and then end.
// A job beyond the bound waits in a queue for a free thread.
//
// A job that finds no idle thread waits in the queue for the first thread
// to be free or made. Up to one thread a core is made at once; past that a
// thread is made only while every thread has been held by its job for a
// while (a handler that blocks), so that a burst of quick jobs is run by
// the threads there are instead of making one each. Tend, called now and
// then, makes the thread that jobs still waiting behind blocked ones need.
//
// Jobs of trusted callers are taken first, and untrusted ones never hold
// more than their share of the threads, so that untrusted clients cannot
// keep trusted ones waiting.
//
// Thread-safe.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace platform::http::internal {

class WorkerPool {
 public:
  using Job = std::function<void()>;

  // At most maxThreads jobs run at once, of them at most maxUntrusted
  // untrusted ones; a thread idle for `idle` ends.
  WorkerPool(size_t maxThreads, size_t maxUntrusted, std::chrono::milliseconds idle);
  ~WorkerPool();  // Stop
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Submit(bool trusted, Job job);
  // Tend makes a thread when jobs wait and the bound allows one.
  void Tend();
  // Stop waits until every job submitted has run and every thread ended.
  void Stop();

 private:
  struct Worker {
    std::condition_variable cv;
    Job job;            // guarded by mu_
    bool trusted = false;  // guarded by mu_
  };

  using Clock = std::chrono::steady_clock;

  bool takeLocked(Job& job, bool& trusted);
  bool runnableLocked() const;
  // spawnLocked makes a thread for the queue when jobs wait in it, the
  // bound allows one and (unless `now`) the rule above does.
  void spawnLocked(bool now);
  void run();

  const size_t maxThreads_;
  const size_t maxUntrusted_;
  const std::chrono::milliseconds idle_;
  const size_t eager_;  // threads made as soon as a job waits

  std::mutex mu_;
  std::condition_variable ended_;   // signalled when threads_ falls
  std::deque<Job> trusted_;         // guarded by mu_
  std::deque<Job> untrusted_;       // guarded by mu_
  std::vector<Worker*> idleWorkers_;  // the most recently idle last; guarded by mu_
  size_t threads_ = 0;              // guarded by mu_
  Clock::time_point lastSpawn_;     // guarded by mu_
  Clock::time_point lastStart_;     // when a thread last began a job; guarded by mu_
  size_t untrustedRunning_ = 0;     // guarded by mu_
  bool stopping_ = false;           // guarded by mu_
};

}  // namespace platform::http::internal
