#pragma once
// TestFeed is a StreamFeed that a test fills from its own thread: pieces
// it adds are pulled by the connection's loop, woken through an eventfd.

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <string>
#include <vector>

#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"
#include "pkg/core/unique_fd.h"
#include "pkg/platform/http.h"

namespace platform::testing {

class TestFeed final : public http::StreamFeed {
 public:
  TestFeed() : wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

  // Add queues bytes to go as one piece of the body.
  void Add(std::string bytes) EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    waiting_.push_back(std::move(bytes));
    signal();
  }
  // End ends the body after what was added.
  void End() EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    ended_ = true;
    signal();
  }
  // How many times Over was called.
  int Overs() const { return overs_.load(); }

  Pulled Pull(std::vector<http::OutPiece>& out) override EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    uint64_t n;
    [[maybe_unused]] ssize_t r = ::read(wake_.get(), &n, sizeof n);
    if (waiting_.empty()) {
      if (ended_) {
        signal();  // stays readable once ended
        return Pulled::kEnd;
      }
      return Pulled::kEmpty;
    }
    for (auto& b : waiting_) out.push_back(http::OutPiece::Owned(std::move(b)));
    waiting_.clear();
    if (ended_) signal();
    return Pulled::kLive;
  }
  bool Ending() override EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    return ended_;
  }
  int WakeFd() const override { return wake_.get(); }
  void Over() override { overs_.fetch_add(1); }

 private:
  void signal() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t r = ::write(wake_.get(), &one, sizeof one);
  }

  const core::UniqueFd wake_;
  core::Mutex mu_;
  std::deque<std::string> waiting_ GUARDED_BY(mu_);
  bool ended_ GUARDED_BY(mu_) = false;
  std::atomic<int> overs_{0};
};

}  // namespace platform::testing
