#include "pkg/platform/internal/worker_pool.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include "pkg/core/log.h"

namespace platform::http::internal {

WorkerPool::WorkerPool(size_t maxThreads, size_t maxUntrusted, std::chrono::milliseconds idle)
    : maxThreads_(std::max<size_t>(maxThreads, 1)),
      maxUntrusted_(std::clamp<size_t>(maxUntrusted, 1, std::max<size_t>(maxThreads, 1))),
      idle_(idle),
      eager_(std::max<unsigned>(std::thread::hardware_concurrency(), 2)) {}

WorkerPool::~WorkerPool() { Stop(); }

namespace {
// The least time between two threads made while jobs wait.
constexpr auto kSpawnGap = std::chrono::milliseconds(1);
// Every thread busy with its job for this long: they are blocked, not busy.
constexpr auto kBlocked = std::chrono::milliseconds(10);
}  // namespace

void WorkerPool::Submit(bool trusted, Job job) {
  std::unique_lock lock(mu_);
  if (trusted || untrustedRunning_ < maxUntrusted_) {
    if (!idleWorkers_.empty()) {
      Worker* w = idleWorkers_.back();
      idleWorkers_.pop_back();
      w->job = std::move(job);
      w->trusted = trusted;
      if (!trusted) untrustedRunning_++;
      lastStart_ = Clock::now();
      w->cv.notify_one();
      return;
    }
  }
  (trusted ? trusted_ : untrusted_).push_back(std::move(job));
  spawnLocked(threads_ == 0);
}

void WorkerPool::Tend() {
  std::lock_guard lock(mu_);
  spawnLocked(true);
}

bool WorkerPool::runnableLocked() const {
  return !trusted_.empty() || (!untrusted_.empty() && untrustedRunning_ < maxUntrusted_);
}

void WorkerPool::spawnLocked(bool now) {
  if (threads_ >= maxThreads_ || !runnableLocked()) return;
  auto t = Clock::now();
  if (!now && (t - lastSpawn_ < kSpawnGap || (threads_ >= eager_ && t - lastStart_ < kBlocked))) return;
  try {
    std::thread([this] { run(); }).detach();
  } catch (const std::system_error& e) {
    core::Logf("http: cannot start a worker thread: {}", e.what());
    return;
  }
  lastSpawn_ = t;
  threads_++;
}

bool WorkerPool::takeLocked(Job& job, bool& trusted) {
  if (!trusted_.empty()) {
    job = std::move(trusted_.front());
    trusted_.pop_front();
    trusted = true;
    return true;
  }
  if (!untrusted_.empty() && untrustedRunning_ < maxUntrusted_) {
    job = std::move(untrusted_.front());
    untrusted_.pop_front();
    trusted = false;
    untrustedRunning_++;
    return true;
  }
  return false;
}

void WorkerPool::run() {
  Worker self;
  Job job;
  bool trusted = true;
  std::unique_lock lock(mu_);
  for (;;) {
    if (job) {
      lock.unlock();
      job();
      job = nullptr;  // destroyed outside the lock: it may own a connection
      lock.lock();
      if (!trusted) untrustedRunning_--;
      // Jobs that waited all through this one may need another thread.
      spawnLocked(false);
    }
    if (takeLocked(job, trusted)) {
      lastStart_ = Clock::now();
      continue;
    }
    if (stopping_) break;
    idleWorkers_.push_back(&self);
    bool assigned = self.cv.wait_for(lock, idle_, [&] { return static_cast<bool>(self.job) || stopping_; });
    if (self.job) {
      job = std::move(self.job);
      self.job = nullptr;
      trusted = self.trusted;
      continue;
    }
    // Not handed a job: leave the idle list (Submit, which takes a worker
    // off it, always hands one).
    idleWorkers_.erase(std::remove(idleWorkers_.begin(), idleWorkers_.end(), &self), idleWorkers_.end());
    if (!assigned && !stopping_ && runnableLocked()) continue;
    if (!stopping_ && assigned) continue;
    break;
  }
  threads_--;
  ended_.notify_all();
}

void WorkerPool::Stop() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  for (Worker* w : idleWorkers_) w->cv.notify_one();
  ended_.wait(lock, [&] { return threads_ == 0; });
}

}  // namespace platform::http::internal
