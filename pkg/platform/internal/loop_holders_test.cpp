#include "pkg/platform/internal/loop_holders.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "pkg/core/mutex.h"
#include "pkg/core/testing/wait_for.h"
#include "pkg/platform/testing/flag.h"

namespace platform::http::internal {
namespace {

using namespace std::chrono_literals;
using core::testing::Eventually;
using platform::testing::Flag;

// A clock the test moves by hand, so that "a handler ran too long" is a
// step of the test, not a wait.
class HandClock {
 public:
  LoopHolders::Clock::time_point Now() const { return LoopHolders::Clock::time_point(nanos_.load() * 1ns); }
  void Advance(std::chrono::nanoseconds d) { nanos_ += d.count(); }

 private:
  std::atomic<int64_t> nanos_{1'000'000'000};
};

// A job on a loop, as the thread that ran it saw it.
struct Ran {
  Flag started;
  Flag release;
  Flag done;
  std::atomic<bool> entered{false};
  std::thread::id thread;  // written before started is set
};

// post runs a job on loop 0 that records its thread, enters a handler's
// place when asked (and leaves it before blocking when asked), waits for
// its release and then leaves.
std::shared_ptr<Ran> post(LoopHolders& holders, bool enter, bool leaveAtOnce = false, bool block = true) {
  auto r = std::make_shared<Ran>();
  boost::asio::post(holders.Io(0), [&holders, r, enter, leaveAtOnce, block] {
    r->thread = std::this_thread::get_id();
    bool in = enter && holders.Enter();
    r->entered = in;
    if (in && leaveAtOnce) {
      holders.Leave();
      in = false;
    }
    r->started.Set();
    if (block) r->release.Wait(core::testing::kPatience);
    if (in) holders.Leave();
    r->done.Set();
  });
  return r;
}

LoopHolders::Options byHand(const HandClock& clock) {
  return {.loops = 1, .holdAtMost = 2ms, .watch = false, .now = [&clock] { return clock.Now(); }};
}

TEST(LoopHolders, OnlyAHandlerPastItsTimeLosesItsLoop) {
  struct Case {
    std::string name;
    bool enter;
    bool leaveAtOnce;
    std::chrono::nanoseconds advance;
    uint64_t wantTakeOvers;
  } cases[] = {
      {"a handler within its time keeps its loop", true, false, 1ms, 0},
      {"a handler past its time gives its loop up", true, false, 2ms, 1},
      {"work on the loop that is no handler is not watched", false, false, 1h, 0},
      {"a handler that has left is not watched", true, true, 1h, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerPool pool(4, 2, 2000ms);
    HandClock clock;
    LoopHolders holders(pool, byHand(clock));
    ASSERT_TRUE(holders.Start(0));
    auto first = post(holders, c.enter, c.leaveAtOnce);
    ASSERT_TRUE(first->started.Wait());
    EXPECT_EQ(first->entered, c.enter);
    clock.Advance(c.advance);
    holders.LookForTest();
    EXPECT_EQ(holders.TakeOversForTest(), c.wantTakeOvers);
    if (c.wantTakeOvers == 1) {
      // The loop goes on while the handler that held it still runs.
      auto second = post(holders, false, false, false);
      EXPECT_TRUE(second->done.Wait());
      EXPECT_FALSE(first->done.IsSet());
      EXPECT_NE(second->thread, first->thread);
    }
    first->release.Set();
    ASSERT_TRUE(first->done.Wait());
    holders.Stop();
  }
}

TEST(LoopHolders, EnterPastThePoolsBoundReservesNothingAndMarksNothing) {
  WorkerPool pool(1, 1, 2000ms);
  HandClock clock;
  LoopHolders holders(pool, byHand(clock));
  ASSERT_TRUE(holders.Start(0));
  // The test's own thread holds no loop: its place counts, nothing is watched.
  ASSERT_TRUE(holders.Enter());
  auto refused = post(holders, true);
  ASSERT_TRUE(refused->started.Wait());
  EXPECT_FALSE(refused->entered);
  clock.Advance(1h);
  holders.LookForTest();
  EXPECT_EQ(holders.TakeOversForTest(), 0u);
  refused->release.Set();
  ASSERT_TRUE(refused->done.Wait());

  holders.Leave();
  auto admitted = post(holders, true, false, false);
  ASSERT_TRUE(admitted->done.Wait());
  EXPECT_TRUE(admitted->entered);
  holders.Stop();
}

// A loop taken over from a handler that still runs on its first holder.
class LoopHoldersTakenOver : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(holders_.Start(0));
    first_ = post(holders_, true);
    ASSERT_TRUE(first_->started.Wait());
    clock_.Advance(2ms);
    holders_.LookForTest();
    ASSERT_EQ(holders_.TakeOversForTest(), 1u);
  }
  // A test that failed half-way leaves no handler for Stop to wait on.
  void TearDown() override {
    if (first_) first_->release.Set();
  }

  WorkerPool pool_{4, 2, 2000ms};
  HandClock clock_;
  LoopHolders holders_{pool_, byHand(clock_)};
  std::shared_ptr<Ran> first_;
};

TEST_F(LoopHoldersTakenOver, TheOldHolderGoesBackToThePool) {
  auto second = post(holders_, false, false, false);
  ASSERT_TRUE(second->done.Wait());
  EXPECT_EQ(holders_.HoldersForTest(0), 2u);

  first_->release.Set();
  ASSERT_TRUE(first_->done.Wait());
  EXPECT_TRUE(Eventually([&] { return holders_.HoldersForTest(0) == 1; }));
  // Only the new holder runs the loop now.
  for (int i = 0; i < 20; i++) {
    auto next = post(holders_, true, false, false);
    ASSERT_TRUE(next->done.Wait());
    EXPECT_EQ(next->thread, second->thread);
  }
  // A handler that began on the new holder is watched in turn.
  auto third = post(holders_, true);
  ASSERT_TRUE(third->started.Wait());
  clock_.Advance(2ms);
  holders_.LookForTest();
  EXPECT_EQ(holders_.TakeOversForTest(), 2u);
  third->release.Set();
  ASSERT_TRUE(third->done.Wait());
  holders_.Stop();
  EXPECT_EQ(holders_.HoldersForTest(0), 0u);
}

TEST_F(LoopHoldersTakenOver, StopWaitsForTheHandlerStillOnTheOldHolder) {
  std::atomic<bool> doneWhenStopped{false};
  std::thread stopper([&] {
    holders_.Stop();
    doneWhenStopped = first_->done.IsSet();
  });
  first_->release.Set();
  stopper.join();
  EXPECT_TRUE(doneWhenStopped);
  EXPECT_EQ(holders_.HoldersForTest(0), 0u);
  EXPECT_FALSE(holders_.Start(0));  // stopped for good
  holders_.Stop();                  // and again, at once
}

TEST(LoopHolders, TheWatchTakesLoopsOverAndWakesForTheNextHandlerAfterSleeping) {
  WorkerPool pool(4, 2, 2000ms);
  LoopHolders holders(pool, {.loops = 2, .watchEvery = 1ms, .holdAtMost = 1ms, .quietLooks = 5});
  ASSERT_TRUE(holders.Start(0));
  ASSERT_TRUE(holders.Start(1));
  for (uint64_t round = 1; round <= 2; round++) {
    SCOPED_TRACE(round);
    auto blocked = post(holders, true);
    ASSERT_TRUE(blocked->started.Wait());
    ASSERT_TRUE(blocked->entered);
    EXPECT_TRUE(Eventually([&] { return holders.TakeOversForTest() == round; }));
    auto next = post(holders, false, false, false);
    EXPECT_TRUE(next->done.Wait());
    blocked->release.Set();
    ASSERT_TRUE(blocked->done.Wait());
    // With no handler left the watch goes to sleep; the next round's
    // handler must wake it.
    EXPECT_TRUE(Eventually([&] { return !holders.WatchAwakeForTest(); }));
  }
  holders.Stop();
}

}  // namespace
}  // namespace platform::http::internal
