#include "pkg/workspace/path_lock.h"

#include <algorithm>
#include <set>

#include "pkg/core/filepath.h"
#include "pkg/core/mutex.h"

namespace workspace {

namespace {

// The paths some PathLock of the process holds.
struct Table {
  core::Mutex mu_;
  core::CondVar freed_;
  std::set<std::string> held_ GUARDED_BY(mu_);
  int waiting_ GUARDED_BY(mu_) = 0;

  bool anyHeldLocked(const std::vector<std::string>& paths) const REQUIRES(mu_) {
    for (const std::string& p : paths) {
      if (held_.contains(p)) return true;
    }
    return false;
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
  core::UniqueLock lock(t.mu_);
  if (t.anyHeldLocked(held_)) {
    ++t.waiting_;
    while (t.anyHeldLocked(held_)) t.freed_.Wait(lock);
    --t.waiting_;
  }
  t.held_.insert(held_.begin(), held_.end());
}

int PathLock::WaitingForTest() {
  Table& t = table();
  core::MutexLock lock(t.mu_);
  return t.waiting_;
}

PathLock::~PathLock() {
  Table& t = table();
  {
    core::MutexLock lock(t.mu_);
    for (const auto& p : held_) t.held_.erase(p);
  }
  t.freed_.NotifyAll();
}

}  // namespace workspace
