// How the I/O loops are held. Each loop is held by one thread of the pool
// at a time. A trusted request read whole runs its handler on the thread
// that read it, which saves a hand-over to another thread for each
// request; should the handler take long (it may wait minutes), the loop's
// watch gives the loop to another thread meanwhile, and the first one, its
// handler done, goes back to the pool.

#include <exception>
#include <utility>

#include "pkg/core/log.h"
#include "pkg/platform/internal/server_impl.h"

namespace platform::http {

thread_local Server::Impl::Hold* Server::Impl::current_ = nullptr;

bool Server::Impl::startLoop(Loop& l) {
  l.work.emplace(l.io.get_executor());
  sweepLater(l);
  {
    core::MutexLock lock(l.holdMu);
    l.holders++;
  }
  if (workers_.RunNow([this, &l] { holdLoop(l, 0); })) return true;
  core::MutexLock lock(l.holdMu);
  l.holders--;
  return false;
}

void Server::Impl::holdLoop(Loop& l, uint64_t epoch) {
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
  core::MutexLock lock(l.holdMu);
  l.holders--;
  l.holdCv.NotifyAll();
}

bool Server::Impl::Enter() {
  if (!workers_.Enter()) return false;
  Hold* h = current_;
  if (h == nullptr || h->server != this) return true;
  {
    core::MutexLock lock(h->loop->holdMu);
    if (h->loop->epoch.load(std::memory_order_relaxed) != h->epoch) return true;
    h->loop->busy = true;
    h->loop->busySince = Clock::now();
    h->loop->begun++;
    h->busy = true;
  }
  if (!watchAwake_.load()) wakeWatch();
  return true;
}

void Server::Impl::Leave() {
  Hold* h = current_;
  if (h != nullptr && h->server == this && h->busy) {
    h->busy = false;
    core::MutexLock lock(h->loop->holdMu);
    if (h->loop->epoch.load(std::memory_order_relaxed) == h->epoch) h->loop->busy = false;
  }
  workers_.Leave();
}

void Server::Impl::wakeWatch() {
  {
    core::MutexLock lock(watchMu_);
    watchAwake_ = true;
  }
  watchCv_.NotifyOne();
}

void Server::Impl::watchLoops(std::stop_token st) {
  std::vector<uint64_t> seen(loops_.size(), 0);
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
    const auto lookBy = Clock::now() + kWatchEvery;
    while (!st.stop_requested() && watchCv_.WaitUntil(lock, lookBy)) {
      // A wake-up before the time is no reason to look sooner.
    }
    lock.Unlock();
    bool active = false;
    for (size_t i = 0; i < loops_.size(); i++) active |= lookAt(*loops_[i], seen[i]);
    lock.Lock();
    quiet = active ? 0 : quiet + 1;
    if (quiet < kQuietLooks) continue;
    // Going to sleep: a handler that began meanwhile either sees the
    // watch asleep and wakes it, or is seen below.
    watchAwake_ = false;
    lock.Unlock();
    bool busy = false;
    for (auto& l : loops_) {
      core::MutexLock hold(l->holdMu);
      busy |= l->busy || l->pending != 0;
    }
    lock.Lock();
    if (busy) watchAwake_ = true;
  }
}

bool Server::Impl::lookAt(Loop& l, uint64_t& seen) {
  uint64_t start = 0;
  bool active;
  {
    core::MutexLock lock(l.holdMu);
    active = l.busy || l.begun != seen || l.pending != 0;
    seen = l.begun;
    if (l.pending == 0 && l.busy && Clock::now() - l.busySince >= kHoldAtMost) {
      l.busy = false;
      l.pending = l.epoch.load(std::memory_order_relaxed) + 1;
      l.epoch.store(l.pending, std::memory_order_release);
      l.holders++;
    }
    start = l.pending;
  }
  if (start == 0) return active;
  // Should no thread start, the next look tries again.
  if (workers_.RunNow([this, &l, start] { holdLoop(l, start); })) {
    core::MutexLock lock(l.holdMu);
    if (l.pending == start) l.pending = 0;
  }
  return true;
}

void Server::Impl::stopWatch() {
  if (!watch_.joinable()) return;
  watch_.request_stop();
  watch_.join();
}

void Server::Impl::stopLoops() {
  for (auto& l : loops_) {
    l->io.stop();
    core::UniqueLock lock(l->holdMu);
    if (l->pending != 0) {  // a holder that never started
      l->pending = 0;
      l->holders--;
    }
    while (l->holders != 0) l->holdCv.Wait(lock);
  }
  for (auto& l : loops_) {
    l->tick.cancel();
    l->work.reset();
  }
  boost::system::error_code ec;
  if (listen_) listen_->close(ec);
  for (auto& l : loops_) {
    core::MutexLock lock(l->mu);
    l->conns.clear();
  }
}

}  // namespace platform::http
