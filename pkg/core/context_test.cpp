#include "pkg/core/context.h"

#include <poll.h>

#include <thread>

#include <gtest/gtest.h>

namespace core {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  Context bg;
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_EQ(bg.DoneFd(), -1);
  EXPECT_FALSE(bg.StopToken().stop_possible());
}

TEST(Context, CancelEndsChildrenWithParentsError) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithTimeout(parent, 1h);
  Context valued = WithValue(child, "k", std::string("v"));
  EXPECT_FALSE(valued.Done());
  cancel();
  ASSERT_TRUE(valued.Done());
  EXPECT_EQ(valued.Err()->Text(), "context canceled");
  EXPECT_TRUE(Is(*child.Err(), ErrCanceled));
  cancel();  // idempotent
  cancelChild();
  EXPECT_TRUE(Is(*child.Err(), ErrCanceled)) << "the first reason stays";
}

TEST(Context, DeriveFromEndedParentIsEndedAtOnce) {
  auto [parent, cancel] = WithCancel(Context::Background());
  cancel();
  auto [child, c2] = WithCancel(parent);
  EXPECT_TRUE(child.Done());
}

// The waits on a core::CondVar, looped on their condition as callers do.
struct Waited {
  Mutex mu;
  CondVar cv;
  bool ready GUARDED_BY(mu) = false;

  Result<void> Wait(const Context& ctx) {
    UniqueLock lock(mu);
    while (!ready) TRY(core::Wait(ctx, cv, lock));
    return {};
  }
  Result<void> WaitUntil(const Context& ctx, Clock::time_point until) {
    UniqueLock lock(mu);
    while (!ready) TRY(core::WaitUntil(ctx, cv, lock, until));
    return {};
  }
};

TEST(Context, ParentDeadlineBoundsChild) {
  auto [parent, c1] = WithTimeout(Context::Background(), 20ms);
  auto [child, c2] = WithTimeout(parent, 1h);
  ASSERT_TRUE(child.Deadline().has_value());
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
  Waited w;
  auto r = w.Wait(child);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded));
}

TEST(Context, CondVarWaitEndsWithTheContext) {
  {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
    Waited w;
    auto r = w.Wait(ctx);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "context deadline exceeded");
  }
  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    Waited w;
    std::jthread canceller([c = cancel] { c(); });
    auto r = w.Wait(ctx);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), ErrCanceled));
  }
  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel();
    Waited w;
    {
      MutexLock l(w.mu);
      w.ready = true;
    }
    auto r = w.Wait(ctx);
    EXPECT_TRUE(r.has_value()) << "a condition that holds needs no wait";
  }
}

TEST(Context, CondVarWaitReturnsOnceTheConditionHolds) {
  for (bool withDeadline : {false, true}) {
    SCOPED_TRACE(withDeadline ? "WaitUntil" : "Wait");
    auto [ctx, cancel] = WithCancel(Context::Background());
    Waited w;
    std::jthread setter([&] {
      MutexLock g(w.mu);
      w.ready = true;
      w.cv.NotifyAll();
    });
    auto r = withDeadline ? w.WaitUntil(ctx, Clock::now() + 1h) : w.Wait(ctx);
    EXPECT_TRUE(r.has_value());
  }
}

TEST(Context, CondVarWaitUntilEndsAtItsDeadline) {
  Waited w;
  const auto until = Clock::now() + 20ms;
  auto r = w.WaitUntil(Context::Background(), until);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded));
  EXPECT_GE(Clock::now(), until);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread canceller([c = cancel] { c(); });
  r = w.WaitUntil(ctx, Clock::now() + 1h);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrCanceled));
}

TEST(Context, DoneFdBecomesReadable) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int fd = ctx.DoneFd();
  ASSERT_GE(fd, 0);
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0);
  cancel();
  EXPECT_EQ(::poll(&p, 1, 1000), 1);
  auto [ended, c2] = WithCancel(ctx);
  pollfd q{ended.DoneFd(), POLLIN, 0};
  EXPECT_EQ(::poll(&q, 1, 0), 1) << "a context already done hands out a readable fd";
}

TEST(Context, ValuesResolveNearestFirst) {
  Context a = WithValue(Context::Background(), "actor", std::string("ada"));
  Context b = WithValue(a, "actor", std::string("bob"));
  Context c = WithValue(b, "other", 7);
  EXPECT_EQ(*c.Value<std::string>("actor"), "bob");
  EXPECT_EQ(*a.Value<std::string>("actor"), "ada");
  EXPECT_EQ(*c.Value<int>("other"), 7);
  EXPECT_EQ(c.Value<int>("actor"), nullptr) << "wrong type is no value";
  EXPECT_EQ(a.Value<std::string>("missing"), nullptr);
}

TEST(Context, WithoutCancelKeepsValuesNotCancellation) {
  auto [ctx, cancel] = WithCancel(WithValue(Context::Background(), "actor", std::string("ada")));
  cancel();
  Context detached = WithoutCancel(ctx);
  EXPECT_FALSE(detached.Done());
  EXPECT_EQ(*detached.Value<std::string>("actor"), "ada");
}

TEST(Context, SleepEndsEarlyOnCancel) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  EXPECT_TRUE(ctx.Sleep(1ms).has_value());
  cancel();
  auto r = ctx.Sleep(1h);
  EXPECT_TRUE(Is(r.error(), ErrCanceled));
}

}  // namespace
}  // namespace core
