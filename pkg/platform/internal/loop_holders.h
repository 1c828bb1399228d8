#pragma once
// LoopHolders runs a server's I/O loops on threads of its worker pool, and
// lets a handler run on the thread that read its request, which saves
// handing each request to another thread.
//
// Each loop (an io_context) is held by one thread at a time, which runs it.
// A handler run there, between Enter and Leave, keeps the loop from being
// served while it lasts, and a handler may wait minutes. So while handlers
// run on holders a watch looks at the loops every watchEvery, and a loop
// whose holder has been in one handler for holdAtMost is taken over:
// another thread of the pool holds it from then on, and the first one, its
// handler done, goes back to the pool. Work on a loop that is no handler
// (reading, writing, timers) is not watched: it must be short. The watch
// sleeps once no handler has run for quietLooks looks, and the next Enter
// wakes it.
//
// An io_context may be run by two threads for a moment, the holder whose
// handler took long and the one that took over: whatever runs on a loop
// must bear that (as a strand-free completion handler on a connection
// whose state is under its own lock does).
//
// Thread-safe. Each of its locks is taken alone, and the pool is called
// with none held.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"
#include "pkg/platform/internal/conn.h"
#include "pkg/platform/internal/worker_pool.h"

namespace platform::http::internal {

class LoopHolders final : public HandlerSlots {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    size_t loops = 1;
    // How often the watch looks while handlers run on holders.
    std::chrono::milliseconds watchEvery{2};
    // How long a handler may keep its loop before another thread takes it.
    std::chrono::milliseconds holdAtMost{2};
    // Looks without a handler after which the watch sleeps.
    int quietLooks = 100;
    // False: no watch thread runs; tests look with LookForTest.
    bool watch = true;
    // The clock the watch and Enter read; Clock::now when empty.
    std::function<Clock::time_point()> now = nullptr;
  };

  // pool outlives this; its threads hold the loops and run their handlers.
  LoopHolders(WorkerPool& pool, Options opts);
  ~LoopHolders();  // Stop
  LoopHolders(const LoopHolders&) = delete;
  LoopHolders& operator=(const LoopHolders&) = delete;

  size_t Size() const { return loops_.size(); }
  // The io_context of loop i, for the objects that live on it. It outlives
  // Stop, stopped, so that they can be destroyed after.
  boost::asio::io_context& Io(size_t i) { return loops_[i]->io; }

  // Start has loop i held from now until Stop; once for each loop. False
  // when the pool could not make a thread (the loop is then not held, and
  // Start may be called again).
  bool Start(size_t i) EXCLUDES(watchStart_);

  // Enter reserves a handler's place in the pool for the calling thread;
  // false, reserving nothing, when the pool's bound is reached. On a loop's
  // holder it also marks the loop busy, for the watch. Leave ends what
  // Enter began, on the same thread.
  bool Enter() override;
  void Leave() override;

  // Stop stops the watch and every loop and waits until no thread holds
  // one; a handler still running on a holder is waited for, so callers end
  // their handlers first. Idempotent.
  void Stop() EXCLUDES(watchStart_);

  // LookForTest looks at every loop once, as the watch does.
  void LookForTest();
  // TakeOversForTest is how often a loop was taken over.
  uint64_t TakeOversForTest() const { return takeOvers_.load(); }
  // HoldersForTest is how many threads hold loop i or are about to.
  size_t HoldersForTest(size_t i);
  // WatchAwakeForTest: the watch looks rather than sleeps.
  bool WatchAwakeForTest() const { return watchAwake_.load(); }

 private:
  // One loop. Its io_context keeps the default concurrency hint, for the
  // moment two threads run it.
  struct Loop {
    boost::asio::io_context io;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;  // Start, Stop
    core::Mutex mu;
    core::CondVar cv;  // signalled when holders falls
    // Which holder the loop has: each take-over counts one up. Written
    // under mu, read by holders without it.
    std::atomic<uint64_t> epoch{0};
    size_t holders GUARDED_BY(mu) = 0;    // threads in hold, or about to be
    uint64_t pending GUARDED_BY(mu) = 0;  // the epoch of a holder not yet started
    bool busy GUARDED_BY(mu) = false;     // the holder runs a handler
    Clock::time_point busySince GUARDED_BY(mu);
    uint64_t begun GUARDED_BY(mu) = 0;  // handlers its holders began
  };

  // The thread holding a loop, as it knows itself.
  struct Hold {
    const LoopHolders* owner;
    Loop* loop;
    uint64_t epoch;
    bool busy;  // it marked the loop busy for the handler it runs
  };
  static thread_local Hold* current_;

  Clock::time_point now() const { return opts_.now ? opts_.now() : Clock::now(); }

  // hold runs the loop until it is stopped or taken over.
  void hold(Loop& l, uint64_t epoch) EXCLUDES(l.mu);
  void wakeWatch() EXCLUDES(watchMu_);
  void watch(std::stop_token st) EXCLUDES(watchMu_);
  // lookAt takes the loop over when its holder's handler ran too long;
  // true when handlers ran on it since the last look, or one runs.
  bool lookAt(Loop& l, uint64_t& seen) EXCLUDES(l.mu);

  WorkerPool& pool_;
  const Options opts_;
  std::vector<std::unique_ptr<Loop>> loops_;  // constant after construction
  std::atomic<uint64_t> takeOvers_{0};

  core::Mutex watchStart_;  // serialises starting and stopping the watch
  std::jthread watch_ GUARDED_BY(watchStart_);
  bool stopped_ GUARDED_BY(watchStart_) = false;

  core::Mutex watchMu_;
  core::CondVar watchCv_;                // signalled when watchAwake_ is set, and on stop
  std::atomic<bool> watchAwake_{false};  // the watch looks; set under watchMu_
  // The begun count of each loop at the last look: the watch's own, or
  // LookForTest's when no watch runs.
  std::vector<uint64_t> seen_;
};

}  // namespace platform::http::internal
