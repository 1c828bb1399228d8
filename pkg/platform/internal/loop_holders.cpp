#include "pkg/platform/internal/loop_holders.h"

#include <exception>
#include <utility>

#include "pkg/core/log.h"

namespace platform::http::internal {

thread_local LoopHolders::Hold* LoopHolders::current_ = nullptr;

LoopHolders::LoopHolders(WorkerPool& pool, Options opts) : pool_(pool), opts_(std::move(opts)) {
  for (size_t i = 0; i < std::max<size_t>(opts_.loops, 1); i++) loops_.push_back(std::make_unique<Loop>());
  seen_.assign(loops_.size(), 0);
}

LoopHolders::~LoopHolders() { Stop(); }

bool LoopHolders::Start(size_t i) {
  {
    core::MutexLock lock(watchStart_);
    if (stopped_) return false;
    if (opts_.watch && !watch_.joinable()) watch_ = std::jthread([this](std::stop_token st) { watch(st); });
  }
  Loop& l = *loops_[i];
  l.work.emplace(l.io.get_executor());
  {
    core::MutexLock lock(l.mu);
    l.holders++;
  }
  if (pool_.RunNow([this, &l, epoch = l.epoch.load()] { hold(l, epoch); })) return true;
  core::MutexLock lock(l.mu);
  l.holders--;
  l.cv.NotifyAll();
  return false;
}

void LoopHolders::hold(Loop& l, uint64_t epoch) {
  Hold self{this, &l, epoch, false};
  Hold* outer = std::exchange(current_, &self);
  while (l.epoch.load(std::memory_order_acquire) == epoch) {
    try {
      if (l.io.run_one() == 0) break;  // stopped
    } catch (const std::exception& e) {
      core::Logf("http: I/O thread: {}", e.what());
    }
  }
  current_ = outer;
  core::MutexLock lock(l.mu);
  l.holders--;
  l.cv.NotifyAll();
}

bool LoopHolders::Enter() {
  if (!pool_.Enter()) return false;
  Hold* h = current_;
  if (h == nullptr || h->owner != this) return true;
  {
    core::MutexLock lock(h->loop->mu);
    // A holder whose loop was taken over runs its last handler; nothing
    // more to watch.
    if (h->loop->epoch.load(std::memory_order_relaxed) != h->epoch) return true;
    h->loop->busy = true;
    h->loop->busySince = now();
    h->loop->begun++;
    h->busy = true;
  }
  if (!watchAwake_.load()) wakeWatch();
  return true;
}

void LoopHolders::Leave() {
  Hold* h = current_;
  if (h != nullptr && h->owner == this && h->busy) {
    h->busy = false;
    core::MutexLock lock(h->loop->mu);
    if (h->loop->epoch.load(std::memory_order_relaxed) == h->epoch) h->loop->busy = false;
  }
  pool_.Leave();
}

void LoopHolders::wakeWatch() {
  {
    core::MutexLock lock(watchMu_);
    watchAwake_ = true;
  }
  watchCv_.NotifyOne();
}

void LoopHolders::watch(std::stop_token st) {
  int quiet = 0;
  // A stop wakes the waits below. Made before the lock is taken: it runs
  // at once when the stop was asked already, and it takes the lock.
  std::stop_callback wakeOnStop(st, [this] {
    {
      // Taken and let go, so that the stop is seen either before the
      // watch waits or by the wake-up below, never lost between.
      core::MutexLock wake(watchMu_);
    }
    watchCv_.NotifyAll();
  });
  core::UniqueLock lock(watchMu_);
  while (!st.stop_requested()) {
    if (!watchAwake_.load()) {
      while (!watchAwake_.load() && !st.stop_requested()) watchCv_.Wait(lock);
      quiet = 0;
      continue;
    }
    const auto lookBy = Clock::now() + opts_.watchEvery;
    while (!st.stop_requested() && watchCv_.WaitUntil(lock, lookBy)) {
      // A wake-up before the time is no reason to look sooner.
    }
    lock.Unlock();
    bool active = false;
    for (size_t i = 0; i < loops_.size(); i++) active |= lookAt(*loops_[i], seen_[i]);
    lock.Lock();
    quiet = active ? 0 : quiet + 1;
    if (quiet < opts_.quietLooks) continue;
    // Going to sleep: a handler that began meanwhile either sees the
    // watch asleep and wakes it, or is seen below.
    watchAwake_ = false;
    lock.Unlock();
    bool busy = false;
    for (auto& l : loops_) {
      core::MutexLock hold(l->mu);
      busy |= l->busy || l->pending != 0;
    }
    lock.Lock();
    if (busy) watchAwake_ = true;
  }
}

bool LoopHolders::lookAt(Loop& l, uint64_t& seen) {
  uint64_t start = 0;
  bool active;
  {
    core::MutexLock lock(l.mu);
    active = l.busy || l.begun != seen || l.pending != 0;
    seen = l.begun;
    if (l.pending == 0 && l.busy && now() - l.busySince >= opts_.holdAtMost) {
      l.busy = false;
      l.pending = l.epoch.load(std::memory_order_relaxed) + 1;
      l.epoch.store(l.pending, std::memory_order_release);
      l.holders++;
      takeOvers_++;
    }
    start = l.pending;
  }
  if (start == 0) return active;
  // Should no thread start, the next look tries again.
  if (pool_.RunNow([this, &l, start] { hold(l, start); })) {
    core::MutexLock lock(l.mu);
    if (l.pending == start) l.pending = 0;
  }
  return true;
}

void LoopHolders::LookForTest() {
  for (size_t i = 0; i < loops_.size(); i++) lookAt(*loops_[i], seen_[i]);
}

size_t LoopHolders::HoldersForTest(size_t i) {
  core::MutexLock lock(loops_[i]->mu);
  return loops_[i]->holders;
}

void LoopHolders::Stop() {
  std::jthread watch;
  {
    core::MutexLock lock(watchStart_);
    if (stopped_) return;
    stopped_ = true;
    watch = std::move(watch_);
  }
  if (watch.joinable()) {
    watch.request_stop();
    watch.join();
  }
  // With the watch gone no loop is taken over any more: what holds a loop
  // now is all there will be.
  for (auto& l : loops_) {
    l->io.stop();
    core::UniqueLock lock(l->mu);
    if (l->pending != 0) {  // a holder that never started
      l->pending = 0;
      l->holders--;
    }
    while (l->holders != 0) l->cv.Wait(lock);
  }
  for (auto& l : loops_) l->work.reset();
}

}  // namespace platform::http::internal
