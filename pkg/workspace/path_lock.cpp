#include "pkg/workspace/path_lock.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>

#include "pkg/core/filepath.h"

namespace workspace {

namespace {

// The paths some PathLock of the process holds.
struct Table {
  std::mutex mu_;
  std::condition_variable freed_;
  std::set<std::string> held_;  // guarded by mu_
  int waiting_ = 0;             // guarded by mu_

  bool anyHeldLocked(const std::vector<std::string>& paths) const {
    return std::any_of(paths.begin(), paths.end(), [&](const std::string& p) { return held_.contains(p); });
  }
};

Table& table() {
  static Table* t = new Table;  // never freed: locks may be released while statics are destroyed
  return *t;
}

std::vector<std::string> keysOf(const std::vector<SafePath>& paths) {
  std::vector<std::string> keys;
  keys.reserve(paths.size());
  for (const auto& sp : paths) keys.push_back(sp.rel.empty() ? sp.realRoot : sp.realRoot + "/" + sp.rel);
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

}  // namespace

PathLock::PathLock(const SafePath& sp) : PathLock(std::vector<SafePath>{sp}) {}

PathLock::PathLock(const std::vector<SafePath>& paths) : held_(keysOf(paths)) { take(); }

PathLock::PathLock(std::string_view ownFile)
    : held_{core::filepath::Abs(ownFile).value_or(core::filepath::Clean(ownFile))} {
  take();
}

void PathLock::take() {
  Table& t = table();
  std::unique_lock lock(t.mu_);
  if (t.anyHeldLocked(held_)) {
    ++t.waiting_;
    t.freed_.wait(lock, [&] { return !t.anyHeldLocked(held_); });
    --t.waiting_;
  }
  t.held_.insert(held_.begin(), held_.end());
}

int PathLock::WaitingForTest() {
  Table& t = table();
  std::lock_guard lock(t.mu_);
  return t.waiting_;
}

PathLock::~PathLock() {
  Table& t = table();
  {
    std::lock_guard lock(t.mu_);
    for (const auto& p : held_) t.held_.erase(p);
  }
  t.freed_.notify_all();
}

}  // namespace workspace
