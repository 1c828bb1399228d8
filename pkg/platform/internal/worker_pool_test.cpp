#include "pkg/platform/internal/worker_pool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/core/mutex.h"
#include "pkg/core/testing/wait_for.h"
#include "pkg/platform/testing/flag.h"

namespace platform::http::internal {
namespace {

using namespace std::chrono_literals;
using core::testing::Eventually;
using platform::testing::Flag;

// Jobs that hold their place until released, and what ran, in order.
class Held {
 public:
  // Job answers a job that records its name, then waits for its release.
  WorkerPool::Job Job(std::string name) {
    auto release = std::make_shared<Flag>();
    {
      core::MutexLock lock(mu_);
      releases_[name] = release;
    }
    return [this, name, release] {
      int now = ++running_;
      int seen = most_.load();
      while (now > seen && !most_.compare_exchange_weak(seen, now)) {
      }
      {
        core::MutexLock lock(mu_);
        started_.push_back(name);
      }
      release->Wait(core::testing::kPatience);
      --running_;
      ++done_;
    };
  }
  void Release(const std::string& name) {
    core::MutexLock lock(mu_);
    releases_.at(name)->Set();
  }
  void ReleaseAll() {
    core::MutexLock lock(mu_);
    for (auto& [name, f] : releases_) f->Set();
  }
  std::vector<std::string> Started() {
    core::MutexLock lock(mu_);
    return started_;
  }
  bool HasStarted(const std::string& name) {
    auto s = Started();
    return std::find(s.begin(), s.end(), name) != s.end();
  }
  int Running() const { return running_.load(); }
  int Most() const { return most_.load(); }
  int Done() const { return done_.load(); }

 private:
  core::Mutex mu_;
  std::map<std::string, std::shared_ptr<Flag>> releases_ GUARDED_BY(mu_);
  std::vector<std::string> started_ GUARDED_BY(mu_);
  std::atomic<int> running_{0};
  std::atomic<int> most_{0};
  std::atomic<int> done_{0};
};

// Soon is Eventually for a pool's jobs: the pool makes the threads that
// jobs waiting behind busy ones need when it is tended, which its server
// does now and then, so the wait tends it.
bool Soon(WorkerPool& pool, const std::function<bool()>& cond,
          std::chrono::nanoseconds limit = core::testing::kPatience) {
  return Eventually(
      [&] {
        pool.Tend();
        return cond();
      },
      limit);
}

// Never more handlers than the bound run at once; one waiting runs as soon
// as one returns.
TEST(WorkerPool, RunsAtMostTheBoundAtOnce) {
  Held held;
  WorkerPool pool(3, 3, 2000ms);
  for (int i = 0; i < 5; i++) pool.Submit(true, held.Job("j" + std::to_string(i)));
  ASSERT_TRUE(Soon(pool, [&] { return held.Running() == 3; }));
  EXPECT_EQ(held.Started().size(), 3u);
  held.Release(held.Started()[0]);
  ASSERT_TRUE(Soon(pool, [&] { return held.Started().size() == 4; })) << "the job waiting did not take the free place";
  EXPECT_EQ(held.Running(), 3);
  held.ReleaseAll();
  ASSERT_TRUE(Soon(pool, [&] { return held.Done() == 5; }));
  EXPECT_EQ(held.Most(), 3);
}

// Untrusted jobs hold at most their share; the rest of the bound stays for
// trusted ones, which also go first when places come free.
TEST(WorkerPool, UntrustedJobsHoldAtMostTheirShareAndTrustedOnesGoFirst) {
  Held held;
  WorkerPool pool(3, 2, 2000ms);
  for (int i = 0; i < 3; i++) pool.Submit(false, held.Job("u" + std::to_string(i)));
  ASSERT_TRUE(Soon(pool, [&] { return held.Running() == 2; }));
  EXPECT_FALSE(Soon(pool, [&] { return held.Running() > 2; }, 100ms)) << "untrusted jobs took more than their share";
  pool.Submit(true, held.Job("t0"));
  ASSERT_TRUE(Soon(pool, [&] { return held.HasStarted("t0"); })) << "the free place was not kept for trusted jobs";
  // Bound reached: a trusted job queued after the third untrusted one runs
  // before it once a place comes free.
  pool.Submit(true, held.Job("t1"));
  held.Release("t0");
  ASSERT_TRUE(Soon(pool, [&] { return held.HasStarted("t1"); }));
  EXPECT_FALSE(held.HasStarted("u2"));
  // An untrusted place coming free lets the untrusted job waiting run.
  held.Release(held.Started()[0]);
  ASSERT_TRUE(Soon(pool, [&] { return held.HasStarted("u2"); }));
  held.ReleaseAll();
  ASSERT_TRUE(Soon(pool, [&] { return held.Done() == 5; }));
}

// When a place comes free and both wait, a trusted job goes before an
// untrusted one queued earlier.
TEST(WorkerPool, APlaceComingFreeGoesToATrustedJobFirst) {
  Held held;
  WorkerPool pool(2, 2, 2000ms);
  pool.Submit(true, held.Job("t0"));
  pool.Submit(true, held.Job("t1"));
  ASSERT_TRUE(Soon(pool, [&] { return held.Running() == 2; }));
  pool.Submit(false, held.Job("u0"));
  pool.Submit(true, held.Job("t2"));
  held.Release("t0");
  ASSERT_TRUE(Soon(pool, [&] { return held.HasStarted("t2"); }));
  EXPECT_FALSE(held.HasStarted("u0")) << "the untrusted job went first";
  held.Release("t1");
  ASSERT_TRUE(Soon(pool, [&] { return held.HasStarted("u0"); }));
  held.ReleaseAll();
  ASSERT_TRUE(Soon(pool, [&] { return held.Done() == 4; }));
}

// Enter takes a place for the calling thread within the bound.
TEST(WorkerPool, EnterCountsAgainstTheBound) {
  Held held;
  WorkerPool pool(2, 1, 2000ms);
  ASSERT_TRUE(pool.Enter());
  ASSERT_TRUE(pool.Enter());
  EXPECT_FALSE(pool.Enter()) << "entered past the bound";
  pool.Submit(true, held.Job("waits"));
  EXPECT_FALSE(Soon(pool, [&] { return held.HasStarted("waits"); }, 100ms));
  pool.Leave();
  ASSERT_TRUE(Soon(pool, [&] { return held.HasStarted("waits"); })) << "Leave did not let the waiting job run";
  pool.Leave();
  held.ReleaseAll();
  ASSERT_TRUE(Soon(pool, [&] { return held.Done() == 1; }));
}

// A handler lent out of the bound (it waits for a person) lets the next job
// run, and counts again once reclaimed; for an untrusted one the same holds
// of the untrusted share.
TEST(WorkerPool, ALentHandlerLeavesItsPlaceUntilReclaimed) {
  for (bool trusted : {true, false}) {
    SCOPED_TRACE(trusted ? "trusted" : "untrusted");
    Held held;
    Flag lent, reclaim, reclaimed, finish;
    WorkerPool pool(2, 1, 2000ms);
    pool.Submit(trusted, [&] {
      pool.Lend(trusted);
      lent.Set();
      reclaim.Wait(core::testing::kPatience);
      pool.Reclaim(trusted);
      reclaimed.Set();
      finish.Wait(core::testing::kPatience);
    });
    ASSERT_TRUE(lent.Wait());
    // With the lender out, both places (or the one untrusted place) are free.
    const size_t free = trusted ? 2 : 1;
    for (int i = 0; i < 3; i++) pool.Submit(trusted, held.Job("j" + std::to_string(i)));
    ASSERT_TRUE(Soon(pool, [&] { return held.Running() == static_cast<int>(free); }));
    EXPECT_FALSE(Soon(pool, [&] { return held.Running() > static_cast<int>(free); }, 100ms));
    reclaim.Set();
    ASSERT_TRUE(reclaimed.Wait());
    // Counted again: the place a job leaves goes to no waiting job while
    // the reclaimed handler runs, and to the next once it returned.
    held.Release(held.Started()[0]);
    EXPECT_FALSE(Soon(
        pool, [&] { return held.Started().size() > free; }, 100ms))
        << "a job ran in the place of the reclaimed handler";
    finish.Set();
    ASSERT_TRUE(Soon(pool, [&] { return held.Started().size() == free + 1; }));
    held.ReleaseAll();
    ASSERT_TRUE(Soon(pool, [&] { return held.Done() == 3; }));
  }
}

// RunNow runs at once, whatever the bound.
TEST(WorkerPool, RunNowIsOutsideTheBound) {
  Held held;
  Flag ran;
  WorkerPool pool(1, 1, 2000ms);
  pool.Submit(true, held.Job("handler"));
  ASSERT_TRUE(Soon(pool, [&] { return held.Running() == 1; }));
  ASSERT_TRUE(pool.RunNow([&] { ran.Set(); }));
  EXPECT_TRUE(ran.Wait()) << "RunNow waited for the bound";
  held.ReleaseAll();
}

// Stop returns once every job submitted has run, those still waiting too.
TEST(WorkerPool, StopRunsEveryJobSubmittedThenReturns) {
  std::atomic<int> ran{0};
  Held held;
  {
    WorkerPool pool(1, 1, 2000ms);
    pool.Submit(true, held.Job("first"));
    for (int i = 0; i < 4; i++) pool.Submit(i % 2 == 0, [&] { ran++; });
    ASSERT_TRUE(Soon(pool, [&] { return held.Running() == 1; }));
    EXPECT_EQ(ran.load(), 0);
    held.ReleaseAll();
    pool.Stop();
    EXPECT_EQ(ran.load(), 4);
    EXPECT_EQ(held.Done(), 1);
  }  // the destructor's Stop after Stop returns at once
}

}  // namespace
}  // namespace platform::http::internal
