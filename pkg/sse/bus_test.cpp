#include "pkg/sse/bus.h"

#include <poll.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/core/json.h"
#include "pkg/core/testing/wait_for.h"
#include "pkg/sse/stream.h"

namespace sse {
namespace {

models::ServerFrame botFrame(const std::string& name = "b") {
  models::ServerFrame f;
  f.kind = "bot";
  models::Bot b;
  b.id = "bot_1";
  b.name = name;
  f.bot = b;
  return f;
}

void broadcastN(Bus& bus, int n) {
  for (int i = 0; i < n; ++i) bus.Broadcast(botFrame());
}

int64_t numberOf(const FramePtr& f) { return ParseCursor(f->cursor).value_or(-1); }

std::vector<int64_t> numbersOf(const std::vector<FramePtr>& frames) {
  std::vector<int64_t> out;
  for (const auto& f : frames) out.push_back(numberOf(f));
  return out;
}

std::vector<int64_t> range(int64_t from, int64_t to) {
  std::vector<int64_t> out;
  for (int64_t i = from; i <= to; ++i) out.push_back(i);
  return out;
}

// Drains a queue without waiting; `closed` tells whether it ended closed.
std::vector<FramePtr> drain(Subscriber& s, bool* closed = nullptr) {
  std::vector<FramePtr> out;
  for (;;) {
    FramePtr f;
    auto st = s.TryReceive(f);
    if (st == Subscriber::Status::kFrame) {
      out.push_back(std::move(f));
      continue;
    }
    if (closed != nullptr) *closed = st == Subscriber::Status::kClosed;
    return out;
  }
}

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

TEST(BusTest, CursorsCountFromOne) {
  Bus bus;
  EXPECT_EQ(bus.CurrentCursor(), "run:0");
  auto early = MUST(bus.Subscribe(""));
  EXPECT_EQ(early.cursor, "run:0");
  EXPECT_EQ(early.subscriber->ID(), 1);

  models::ServerFrame f = botFrame();
  f.cursor = "run:999";  // whatever the writer put there is overwritten
  bus.Broadcast(std::move(f));
  broadcastN(bus, 2);
  EXPECT_EQ(bus.CurrentCursor(), "run:3");
  EXPECT_EQ(numbersOf(drain(*early.subscriber)), range(1, 3));

  auto late = MUST(bus.Subscribe(""));
  EXPECT_EQ(late.cursor, "run:3");
  EXPECT_EQ(late.subscriber->ID(), 2);
  EXPECT_TRUE(late.replay.empty());
}

TEST(BusTest, ReplayFromSince) {
  Bus bus;
  broadcastN(bus, 8);
  struct Case {
    const char* since;
    std::vector<int64_t> want;
  } cases[] = {
      {"run:5", {6, 7, 8}},
      {"run:+5", {6, 7, 8}},
      {"run:0", range(1, 8)},
      {"run:-3", range(1, 8)},
      {"run:7", {8}},
      {"run:8", {}},
      {"run:100", {}},
      {"run:", {}},
      {"run:abc", {}},
      {"5", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.since);
    auto sub = MUST(bus.Subscribe(c.since));
    EXPECT_EQ(sub.cursor, "run:8");
    EXPECT_EQ(numbersOf(sub.replay), c.want);
    bus.Unsubscribe(*sub.subscriber);
  }
}

TEST(BusTest, RingKeepsTheLatestFrames) {
  struct Case {
    size_t ringSize;
    int broadcasts;
    int64_t oldest;
  } cases[] = {
      {1000, 999, 1}, {1000, 1000, 1}, {1000, 1001, 2}, {1000, 1500, 501}, {3, 10, 8}, {1, 5, 5}, {0, 5, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.ringSize) + " " + std::to_string(c.broadcasts));
    Bus bus(c.ringSize);
    broadcastN(bus, c.broadcasts);
    auto sub = MUST(bus.Subscribe("run:0"));
    EXPECT_EQ(numbersOf(sub.replay), range(c.oldest, c.broadcasts));
  }
}

TEST(BusTest, DefaultRingHoldsAThousand) {
  Bus bus;
  broadcastN(bus, 1001);
  auto sub = MUST(bus.Subscribe("run:0"));
  ASSERT_EQ(sub.replay.size(), 1000u);
  EXPECT_EQ(numberOf(sub.replay.front()), 2);
  EXPECT_EQ(numberOf(sub.replay.back()), 1001);
}

models::ServerFrame messageFrame(size_t bytes) {
  models::ServerFrame f;
  f.kind = "message";
  models::Message m;
  m.id = "msg_1";
  m.threadId = "th_1";
  m.content = std::string(bytes, 'x');
  f.message = std::move(m);
  f.threadId = "th_1";
  return f;
}

// Past the ring's bytes the oldest frames go, down to the newest alone
// however large; cursors, replay and live frames are as with any ring.
TEST(BusTest, RingBytesAreBoundedDroppingTheOldest) {
  constexpr size_t kKiB = 1024;
  Bus bus(1000, 1024 * kKiB);
  auto live = MUST(bus.Subscribe(""));
  struct Step {
    size_t bytes;
    std::vector<int64_t> retained;  // after the frame
  } steps[] = {
      {300 * kKiB, {1}},       {300 * kKiB, {1, 2}}, {300 * kKiB, {1, 2, 3}},
      {300 * kKiB, {2, 3, 4}},                                             // four of them are more than the bound
      {10, {2, 3, 4, 5}},      {2048 * kKiB, {6}},                         // the newest is kept alone, over the bound
      {100 * kKiB, {7}},       {900 * kKiB, {7, 8}}, {30 * kKiB, {8, 9}},  // one dropped is enough
  };
  std::weak_ptr<const models::ServerFrame> first;
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i + 1));
    bus.Broadcast(messageFrame(steps[i].bytes));
    auto sub = MUST(bus.Subscribe("run:0"));
    EXPECT_EQ(numbersOf(sub.replay), steps[i].retained);
    if (i == 0) first = sub.replay.front();
    bus.Unsubscribe(*sub.subscriber);
  }
  // The live queue had every frame, whatever the ring kept.
  auto got = drain(*live.subscriber);
  EXPECT_EQ(numbersOf(got), range(1, 9));
  got.clear();
  EXPECT_TRUE(first.expired()) << "a frame out of the ring and the queues is still held";

  struct Case {
    const char* since;
    std::vector<int64_t> want;
  } cases[] = {{"run:0", {8, 9}}, {"run:3", {8, 9}}, {"run:8", {9}}, {"run:9", {}}, {"", {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.since);
    auto sub = MUST(bus.Subscribe(c.since));
    EXPECT_EQ(sub.cursor, "run:9");
    EXPECT_EQ(numbersOf(sub.replay), c.want);
    bus.Unsubscribe(*sub.subscriber);
  }
  // Small frames are still bounded by their count.
  broadcastN(bus, 1000);
  auto all = MUST(bus.Subscribe("run:0"));
  EXPECT_EQ(numbersOf(all.replay), range(10, 1009));
}

TEST(BusTest, DefaultRingHoldsThirtyTwoMebibytesOfLargeFrames) {
  Bus bus;
  for (int i = 0; i < 12; ++i) bus.Broadcast(messageFrame(size_t{4} << 20));
  auto sub = MUST(bus.Subscribe("run:0"));
  // Seven of 4 MiB fit in 32 MiB, an eighth does not.
  EXPECT_EQ(numbersOf(sub.replay), range(6, 12));
}

TEST(BusTest, RingAndQueuesShareOneFrame) {
  Bus bus;
  auto a = MUST(bus.Subscribe(""));
  auto b = MUST(bus.Subscribe(""));
  bus.Broadcast(botFrame("shared"));
  auto fromA = drain(*a.subscriber);
  auto fromB = drain(*b.subscriber);
  auto replayed = MUST(bus.Subscribe("run:0")).replay;
  ASSERT_EQ(fromA.size(), 1u);
  ASSERT_EQ(fromB.size(), 1u);
  ASSERT_EQ(replayed.size(), 1u);
  EXPECT_EQ(fromA[0].get(), fromB[0].get());
  EXPECT_EQ(fromA[0].get(), replayed[0].get());
  EXPECT_EQ(fromA[0]->bot->name, "shared");
}

// Replays held at the same time share one encoding of each frame, made by
// the first to ask; once no replay holds it, it is let go, and a later
// replay encodes the frame anew.
TEST(BusTest, ReplaysShareOneEncodingOfEachFrameWhileTheyHoldIt) {
  Bus bus;
  bus.Broadcast(botFrame("one"));
  bus.Broadcast(botFrame("two"));
  bus.Broadcast(botFrame("three"));
  auto a = MUST(bus.Subscribe("run:0"));
  auto b = MUST(bus.Subscribe("run:1"));
  ASSERT_EQ(a.encoded.size(), 3u);
  ASSERT_EQ(b.encoded.size(), 2u);
  EXPECT_EQ(a.encoded[1].get(), b.encoded[0].get());
  EXPECT_EQ(a.encoded[2].get(), b.encoded[1].get());
  for (size_t i = 0; i < a.replay.size(); ++i) {
    EXPECT_EQ(a.encoded[i]->Bytes(), "data: " + core::json::Marshal(*a.replay[i]) + "\n\n") << i;
  }
  // The bytes are the very ones the other replay holds, not a copy.
  EXPECT_EQ(&a.encoded[2]->Bytes(), &b.encoded[1]->Bytes());

  std::weak_ptr<const EncodedFrame> gone = a.encoded[0];
  std::weak_ptr<const EncodedFrame> kept = a.encoded[1];
  a.encoded.clear();
  EXPECT_TRUE(gone.expired()) << "the ring kept the encoding of a frame no replay holds";
  EXPECT_FALSE(kept.expired());
  auto c = MUST(bus.Subscribe("run:0"));
  ASSERT_EQ(c.encoded.size(), 3u);
  EXPECT_EQ(c.encoded[1].get(), b.encoded[0].get());
  EXPECT_EQ(c.encoded[0]->Bytes().find("data: {\"kind\":\"bot\",\"cursor\":\"run:1\""), 0u);
}

TEST(BusTest, FullQueueDropsOnlyThatSubscriber) {
  Bus bus;
  auto idle = MUST(bus.Subscribe(""));
  auto busy = MUST(bus.Subscribe(""));
  std::vector<FramePtr> busyGot;
  for (int i = 1; i <= 100; ++i) {
    bus.Broadcast(botFrame());
    auto got = drain(*busy.subscriber);
    busyGot.insert(busyGot.end(), got.begin(), got.end());
  }
  EXPECT_EQ(bus.SubscriberCount(), 2u);

  bus.Broadcast(botFrame());  // the 101st finds the idle queue full
  EXPECT_EQ(bus.SubscriberCount(), 1u);
  auto got = drain(*busy.subscriber);
  busyGot.insert(busyGot.end(), got.begin(), got.end());
  EXPECT_EQ(numbersOf(busyGot), range(1, 101));

  // The dropped queue hands out what waited, then reports closed.
  bool closed = false;
  EXPECT_EQ(numbersOf(drain(*idle.subscriber, &closed)), range(1, 100));
  EXPECT_TRUE(closed);

  // Dropped for good: later frames do not reach it.
  bus.Broadcast(botFrame());
  EXPECT_TRUE(drain(*idle.subscriber, &closed).empty());
  EXPECT_TRUE(closed);
}

// A queue whose reader keeps up takes frames past the hundred until they
// hold kKeepingUpBytes; told its reader no longer keeps up, the count alone
// bounds it again, and the next offer to a queue of a hundred or more cuts
// it.
TEST(BusTest, AQueueWhoseReaderKeepsUpIsBoundedByBytesNotByCount) {
  const std::string mib(1 << 20, 'x');
  struct Case {
    const char* name;
    bool keepingUp;
    std::string frameName;
    int broadcasts;
    int64_t cutBy;  // the broadcast that drops the subscriber; 0: none does
  } cases[] = {
      {"not told: a hundred", false, "b", 150, 101},
      {"keeping up", true, "b", 1000, 0},
      {"keeping up, a hundred frames past its bytes", true, mib, 101, 101},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bus bus(10);
    auto sub = MUST(bus.Subscribe(""));
    if (c.keepingUp) sub.subscriber->KeepingUp(true);
    int64_t cut = 0;
    for (int i = 1; i <= c.broadcasts && cut == 0; ++i) {
      bus.Broadcast(botFrame(c.frameName));
      if (bus.SubscriberCount() == 0) cut = i;
    }
    EXPECT_EQ(cut, c.cutBy);
    bool closed = false;
    const int64_t waited = cut == 0 ? c.broadcasts : cut - 1;
    EXPECT_EQ(numbersOf(drain(*sub.subscriber, &closed)), range(1, waited));
    EXPECT_EQ(closed, cut != 0);
  }

  // A reader that stops keeping up with more than a hundred frames waiting
  // is cut by the next frame; what waited is still handed out.
  Bus bus;
  auto sub = MUST(bus.Subscribe(""));
  sub.subscriber->KeepingUp(true);
  broadcastN(bus, 300);
  EXPECT_EQ(bus.SubscriberCount(), 1u);
  sub.subscriber->KeepingUp(false);
  bus.Broadcast(botFrame());
  EXPECT_EQ(bus.SubscriberCount(), 0u);
  EXPECT_EQ(numbersOf(drain(*sub.subscriber)), range(1, 300));
}

TEST(BusTest, UnsubscribeIsIdempotentAndOnlyTouchesItsOwn) {
  Bus bus;
  auto dropped = MUST(bus.Subscribe(""));
  broadcastN(bus, 101);
  ASSERT_EQ(bus.SubscriberCount(), 0u);
  auto live = MUST(bus.Subscribe(""));

  bus.Unsubscribe(*dropped.subscriber);
  bus.Unsubscribe(*dropped.subscriber);
  EXPECT_EQ(bus.SubscriberCount(), 1u);
  bool closed = false;
  EXPECT_EQ(drain(*dropped.subscriber, &closed).size(), 100u);
  EXPECT_TRUE(closed);

  // A subscriber of another bus that happens to carry the same id is not ours.
  Bus other;
  auto stranger = MUST(other.Subscribe(""));
  auto stranger2 = MUST(other.Subscribe(""));
  ASSERT_EQ(stranger2.subscriber->ID(), live.subscriber->ID());
  bus.Unsubscribe(*stranger2.subscriber);
  EXPECT_EQ(bus.SubscriberCount(), 1u);

  bus.Unsubscribe(*live.subscriber);
  EXPECT_EQ(bus.SubscriberCount(), 0u);
  bus.Broadcast(botFrame());
  EXPECT_TRUE(drain(*live.subscriber, &closed).empty());
  EXPECT_TRUE(closed);
  bus.Unsubscribe(*live.subscriber);
  EXPECT_EQ(bus.SubscriberCount(), 0u);
}

TEST(BusTest, ClosedSubscriberIsRemovedByTheNextBroadcast) {
  Bus bus;
  auto sub = MUST(bus.Subscribe(""));
  sub.subscriber->Close();
  sub.subscriber->Close();
  EXPECT_EQ(bus.SubscriberCount(), 1u);
  bus.Broadcast(botFrame());
  EXPECT_EQ(bus.SubscriberCount(), 0u);
}

TEST(BusTest, WakeFdIsReadableExactlyWhileAFrameWaitsOrClosed) {
  Bus bus;
  auto sub = MUST(bus.Subscribe(""));
  int fd = sub.subscriber->WakeFd();
  EXPECT_FALSE(readable(fd));
  broadcastN(bus, 2);
  EXPECT_TRUE(readable(fd));
  FramePtr f;
  ASSERT_EQ(sub.subscriber->TryReceive(f), Subscriber::Status::kFrame);
  EXPECT_TRUE(readable(fd));
  ASSERT_EQ(sub.subscriber->TryReceive(f), Subscriber::Status::kFrame);
  EXPECT_FALSE(readable(fd));
  EXPECT_EQ(sub.subscriber->TryReceive(f), Subscriber::Status::kEmpty);
  bus.Broadcast(botFrame());
  bus.Unsubscribe(*sub.subscriber);
  EXPECT_TRUE(readable(fd));
  ASSERT_EQ(sub.subscriber->TryReceive(f), Subscriber::Status::kFrame);
  EXPECT_TRUE(readable(fd));  // closed: the reader must wake up to see the end
  EXPECT_EQ(sub.subscriber->TryReceive(f), Subscriber::Status::kClosed);
}

TEST(BusTest, ReceiveWaitsForAFrameAndEndsWithItsContext) {
  Bus bus;
  auto sub = MUST(bus.Subscribe(""));

  std::jthread broadcaster([&] { bus.Broadcast(botFrame("late")); });
  auto got = sub.subscriber->Receive(core::Context::Background());
  ASSERT_TRUE(got.has_value());
  ASSERT_NE(*got, nullptr);
  EXPECT_EQ((*got)->bot->name, "late");
  broadcaster.join();

  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::milliseconds(30));
  auto timedOut = sub.subscriber->Receive(ctx);
  ASSERT_FALSE(timedOut.has_value());
  EXPECT_TRUE(core::Is(timedOut.error(), core::ErrDeadlineExceeded));

  auto [cctx, cancel2] = core::WithCancel(core::Context::Background());
  std::jthread canceller([&] { cancel2(); });
  auto canceled = sub.subscriber->Receive(cctx);
  ASSERT_FALSE(canceled.has_value());
  EXPECT_TRUE(core::Is(canceled.error(), core::ErrCanceled));
  canceller.join();

  bus.Unsubscribe(*sub.subscriber);
  auto end = sub.subscriber->Receive(core::Context::Background());
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(*end, nullptr);
  cancel();
}

// Subscribing while two threads broadcast: what a subscriber is told (its
// cursor), replays and then receives live must be one unbroken run of frame
// numbers, whatever the interleaving.
TEST(BusTest, ReplayAndLiveFramesNeitherOverlapNorLeaveAGap) {
  constexpr int kSubscriptions = 300;
  Bus bus;
  std::vector<std::pair<Subscription, int64_t>> subs;  // with the since they used
  {
    std::atomic<bool> done{false};
    std::vector<std::jthread> broadcasters;
    for (int b = 0; b < 2; ++b) {
      broadcasters.emplace_back([&] {
        for (int i = 0; i < 1'000'000 && !done.load(); ++i) bus.Broadcast(botFrame());
      });
    }
    EXPECT_TRUE(core::testing::Eventually([&] { return bus.CurrentCursor() != "run:0"; }));
    for (int i = 0; i < kSubscriptions; ++i) {
      int64_t current = ParseCursor(bus.CurrentCursor()).value();
      int64_t since = std::max<int64_t>(0, current - (i % 40));
      subs.emplace_back(MUST(bus.Subscribe(FormatCursor(since))), since);
    }
    done = true;
  }
  // Every subscription is followed by live frames.
  broadcastN(bus, 5);
  const int64_t total = ParseCursor(bus.CurrentCursor()).value();

  for (auto& [sub, since] : subs) {
    SCOPED_TRACE("since " + std::to_string(since) + " cursor " + sub.cursor);
    int64_t cursor = ParseCursor(sub.cursor).value();
    ASSERT_LE(since, cursor);
    int64_t oldestRetained = std::max<int64_t>(1, cursor - static_cast<int64_t>(Bus::kDefaultRingSize) + 1);
    EXPECT_EQ(numbersOf(sub.replay), range(std::max(since + 1, oldestRetained), cursor));

    bool closed = false;
    auto live = numbersOf(drain(*sub.subscriber, &closed));
    int64_t expectLive = std::min<int64_t>(total - cursor, Subscriber::kQueueCapacity);
    EXPECT_EQ(live, range(cursor + 1, cursor + expectLive));
    // More than a queue's worth after subscribing means the bus dropped it.
    EXPECT_EQ(closed, total - cursor > static_cast<int64_t>(Subscriber::kQueueCapacity));
  }
}

TEST(BusTest, RuntimeEventFrame) {
  Bus bus;
  auto sub = MUST(bus.Subscribe(""));

  models::RuntimeEvent outside;
  outside.eventId = "evt_1";
  outside.createdAt = "2026-01-02T10:20:30Z";
  outside.type = "hunt.state";
  outside.message = "{}";
  bus.BroadcastRuntimeEvent(outside);

  models::RuntimeEvent inside = outside;
  inside.eventId = "evt_2";
  inside.threadId = "th_a";
  inside.type = "turn.completed";
  inside.message = "";
  inside.ok = false;
  bus.BroadcastRuntimeEvent(inside);

  auto frames = drain(*sub.subscriber);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(core::json::Marshal(*frames[0]),
            R"({"kind":"runtime","cursor":"run:1","event":{"eventId":"evt_1","provider":"","threadId":"",)"
            R"("createdAt":"2026-01-02T10:20:30Z","type":"hunt.state","message":"{}"}})");
  EXPECT_EQ(core::json::Marshal(*frames[1]),
            R"({"kind":"runtime","cursor":"run:2","event":{"eventId":"evt_2","provider":"","threadId":"th_a",)"
            R"("createdAt":"2026-01-02T10:20:30Z","type":"turn.completed","ok":false},"threadId":"th_a"})");
}

}  // namespace
}  // namespace sse
