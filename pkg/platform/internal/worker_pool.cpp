#include "pkg/platform/internal/worker_pool.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/core/log.h"

namespace platform::http::internal {

size_t AllowedCpus() {
  // The mask is as wide as the kernel's CPU numbering: grow it until the
  // kernel takes it.
  for (size_t n = CPU_SETSIZE; n <= (size_t{1} << 20); n *= 2) {
    cpu_set_t* set = CPU_ALLOC(n);
    if (set == nullptr) break;
    const size_t bytes = CPU_ALLOC_SIZE(n);
    const int rc = ::sched_getaffinity(0, bytes, set);
    const int e = errno;
    const int count = rc == 0 ? CPU_COUNT_S(bytes, set) : 0;
    CPU_FREE(set);
    if (rc == 0) return std::max(count, 1);
    if (e != EINVAL) break;
  }
  return std::max<unsigned>(std::thread::hardware_concurrency(), 1);
}

WorkerPool::WorkerPool(size_t maxHandlers, size_t maxUntrusted, std::chrono::milliseconds idle)
    : maxHandlers_(std::max<size_t>(maxHandlers, 1)),
      maxUntrusted_(std::clamp<size_t>(maxUntrusted, 1, std::max<size_t>(maxHandlers, 1))),
      idle_(idle),
      eager_(std::max<size_t>(AllowedCpus(), 2)) {}

WorkerPool::~WorkerPool() { Stop(); }

namespace {
// The least time between two threads made while jobs wait.
constexpr auto kSpawnGap = std::chrono::milliseconds(1);
// Every thread busy with its job for this long: they are blocked, not busy.
constexpr auto kBlocked = std::chrono::milliseconds(10);
}  // namespace

bool WorkerPool::reserve() {
  size_t r = running_.load();
  while (r < maxHandlers_) {
    if (running_.compare_exchange_weak(r, r + 1)) return true;
  }
  return false;
}

void WorkerPool::Submit(bool trusted, Job job) {
  std::vector<Worker*> wake;
  {
    core::MutexLock lock(mu_);
    (trusted ? trusted_ : untrusted_).push_back(std::move(job));
    waiting_.fetch_add(1);
    dispatchLocked(threads_ == others_, wake);
  }
  notify(wake);
}

bool WorkerPool::Enter() { return reserve(); }

void WorkerPool::Leave() {
  running_.fetch_sub(1);
  // Jobs queued while the bound was reached may run now. The order of the
  // two atomics, here and in Submit, makes sure one side sees the other.
  if (waiting_.load() == 0) return;
  std::vector<Worker*> wake;
  {
    core::MutexLock lock(mu_);
    dispatchLocked(false, wake);
  }
  notify(wake);
}

void WorkerPool::Lend(bool trusted) {
  std::vector<Worker*> wake;
  {
    core::MutexLock lock(mu_);
    running_.fetch_sub(1);
    if (!trusted) untrustedRunning_--;
    lent_++;
    dispatchLocked(true, wake);
  }
  notify(wake);
}

void WorkerPool::Reclaim(bool trusted) {
  core::MutexLock lock(mu_);
  running_.fetch_add(1);
  if (!trusted) untrustedRunning_++;
  lent_--;
}

bool WorkerPool::RunNow(Job job) {
  Worker* w = nullptr;
  {
    core::MutexLock lock(mu_);
    if (idleWorkers_.empty()) return spawnLocked(std::move(job), false, true);
    w = idleWorkers_.back();
    idleWorkers_.pop_back();
    w->Handed(mu_).job = std::move(job);
    w->Handed(mu_).handler = false;
    w->Handed(mu_).trusted = true;
    others_++;
  }
  w->cv.NotifyOne();
  return true;
}

void WorkerPool::Tend() {
  std::vector<Worker*> wake;
  std::vector<std::thread> ended;
  {
    core::MutexLock lock(mu_);
    // Threads that ended are joined soon, so that their stacks go back
    // rather than wait for their place to be used again.
    ended = takeEndedLocked();
    dispatchLocked(true, wake);
  }
  notify(wake);
  joinAll(ended);
}

std::vector<std::thread> WorkerPool::takeEndedLocked() {
  std::vector<std::thread> ended = std::exchange(reaped_, {});
  for (Worker* w : spare_) {
    if (w->thread.joinable()) ended.push_back(std::move(w->thread));
  }
  return ended;
}

// Every thread given here retired under mu_ and touches nothing of the pool
// after it: the joins, outside the lock, wait only for them to return.
void WorkerPool::joinAll(std::vector<std::thread>& threads) {
  for (auto& t : threads) t.join();
}

bool WorkerPool::runnableLocked() const {
  if (running_.load() >= maxHandlers_) return false;
  return !trusted_.empty() || (!untrusted_.empty() && untrustedRunning_ < maxUntrusted_);
}

bool WorkerPool::takeLocked(Job& job, bool& trusted) {
  bool untrustedMay = !untrusted_.empty() && untrustedRunning_ < maxUntrusted_;
  if (trusted_.empty() && !untrustedMay) return false;
  if (!reserve()) return false;
  auto& q = trusted_.empty() ? untrusted_ : trusted_;
  trusted = !trusted_.empty();
  job = std::move(q.front());
  q.pop_front();
  waiting_.fetch_sub(1);
  if (!trusted) untrustedRunning_++;
  lastStart_ = Clock::now();
  return true;
}

void WorkerPool::dispatchLocked(bool now, std::vector<Worker*>& wake) {
  while (!idleWorkers_.empty()) {
    Job job;
    bool trusted = true;
    if (!takeLocked(job, trusted)) return;
    Worker* w = idleWorkers_.back();
    idleWorkers_.pop_back();
    w->Handed(mu_).job = std::move(job);
    w->Handed(mu_).trusted = trusted;
    w->Handed(mu_).handler = true;
    wake.push_back(w);
  }
  // Lent handlers hold threads but no place: they do not count here.
  if (threads_ - others_ >= maxHandlers_ + lent_ || !runnableLocked()) return;
  auto t = Clock::now();
  if (!now && (t - lastSpawn_ < kSpawnGap || (threads_ - others_ >= eager_ && t - lastStart_ < kBlocked))) return;
  if (spawnLocked(nullptr, true, true)) lastSpawn_ = t;
}

// The woken threads are told outside the lock, so that they do not wake
// only to wait for it. A Worker lives as long as the pool (retired ones
// wait in spare_), so a late signal never meets a destroyed one.
void WorkerPool::notify(const std::vector<Worker*>& wake) {
  for (Worker* w : wake) w->cv.NotifyOne();
}

bool WorkerPool::spawnLocked(Job job, bool handler, bool trusted) {
  Worker* self;
  if (spare_.empty()) {
    workers_.push_back(std::make_unique<Worker>());
    self = workers_.back().get();
  } else {
    self = spare_.back();
    spare_.pop_back();
  }
  self->Handed(mu_).job = std::move(job);
  self->Handed(mu_).handler = handler;
  self->Handed(mu_).trusted = trusted;
  // The thread that ran as this worker before has left the pool's state
  // (it retired under mu_, which this thread holds); it is joined later,
  // outside the lock.
  if (self->thread.joinable()) reaped_.push_back(std::move(self->thread));
  try {
    self->thread = std::thread([this, self] { run(*self); });
  } catch (const std::system_error& e) {
    core::Logf("http: cannot start a worker thread: {}", e.what());
    self->Handed(mu_).job = nullptr;
    spare_.push_back(self);
    return false;
  }
  threads_++;
  if (self->Handed(mu_).job && !handler) others_++;
  return true;
}

void WorkerPool::run(Worker& self) {
  core::UniqueLock lock(mu_);
  Job job = std::move(self.Handed(mu_).job);
  self.Handed(mu_).job = nullptr;
  bool handler = self.Handed(mu_).handler;
  bool trusted = self.Handed(mu_).trusted;
  std::vector<Worker*> wake;
  for (;;) {
    if (job) {
      lock.Unlock();
      notify(wake);
      wake.clear();
      job();
      job = nullptr;  // destroyed outside the lock: it may own a connection
      lock.Lock();
      if (handler) {
        running_.fetch_sub(1);
        if (!trusted) untrustedRunning_--;
      } else {
        others_--;
      }
    }
    if (takeLocked(job, trusted)) {
      handler = true;
      // Jobs that waited all through the last one may need another thread.
      dispatchLocked(false, wake);
      continue;
    }
    dispatchLocked(false, wake);
    if (stopping_) break;
    idleWorkers_.push_back(&self);
    if (!wake.empty()) {
      lock.Unlock();
      notify(wake);
      wake.clear();
      lock.Lock();
    }
    // Whether a job or the stop came before the idle time ran out.
    bool assigned = true;
    const auto idleBy = Clock::now() + idle_;
    while (!self.Handed(mu_).job && !stopping_) {
      if (!self.cv.WaitUntil(lock, idleBy)) {
        assigned = self.Handed(mu_).job || stopping_;
        break;
      }
    }
    if (self.Handed(mu_).job) {
      job = std::move(self.Handed(mu_).job);
      self.Handed(mu_).job = nullptr;
      trusted = self.Handed(mu_).trusted;
      handler = self.Handed(mu_).handler;
      continue;
    }
    // Not handed a job: leave the idle list (whoever takes a worker off it
    // always hands one).
    idleWorkers_.erase(std::remove(idleWorkers_.begin(), idleWorkers_.end(), &self), idleWorkers_.end());
    if (!assigned && !stopping_ && runnableLocked()) continue;
    break;
  }
  // Those to wake are told before this thread retires: once it has, Stop
  // may return and nothing of the pool may be touched.
  if (!wake.empty()) {
    lock.Unlock();
    notify(wake);
    lock.Lock();
  }
  spare_.push_back(&self);
  threads_--;
  ended_.NotifyAll();
}

void WorkerPool::Stop() {
  core::UniqueLock lock(mu_);
  stopping_ = true;
  for (Worker* w : idleWorkers_) w->cv.NotifyOne();
  while (threads_ != 0) ended_.Wait(lock);
  // Every thread retired under the lock and touches nothing after it.
  std::vector<std::thread> ended = std::exchange(reaped_, {});
  for (auto& w : workers_) {
    if (w->thread.joinable()) ended.push_back(std::move(w->thread));
  }
  lock.Unlock();
  joinAll(ended);
}

}  // namespace platform::http::internal
