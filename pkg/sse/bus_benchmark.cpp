// Broadcast fan-out and frame encoding.
//
// BM_BroadcastFanOut: subscribers whose queues the benchmark empties after
// every broadcast, outside the timed region, so each broadcast finds empty
// queues and pays the wake-up write of every subscriber, as it does when
// streams keep up. Timed per broadcast (clock reads included).
//
// BM_BroadcastFanOutLiveReaders: one reader thread per subscriber, waiting
// in poll() on the wake-up descriptor as a stream does. A batch of 32
// broadcasts is timed while the readers drain concurrently; then, untimed,
// the benchmark waits until every reader has caught up, so no queue ever
// fills and nobody is dropped.

#include <poll.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "pkg/core/json.h"
#include "pkg/core/mutex.h"
#include "pkg/sse/bus.h"

namespace sse {
namespace {

using Clock = std::chrono::steady_clock;

models::ServerFrame contentDeltaFrame() {
  models::RuntimeEvent e;
  e.eventId = "evt_1765843200123456789";
  e.provider = "gemini-2.5-pro";
  e.threadId = "th_1765843100987654321";
  e.turnId = "turn_gemini_1765843200000000001";
  e.createdAt = "2026-12-15T23:28:13Z";
  e.type = "content.delta";
  e.streamKind = "assistant_text";
  e.delta = "Here is the fix: the loop in `parse()` reads past the end when ";
  models::ServerFrame f;
  f.kind = "runtime";
  f.cursor = "run:123456";
  f.threadId = e.threadId;
  f.event = std::move(e);
  return f;
}

models::ServerFrame messageFrame() {
  models::Message m;
  m.id = "msg_1765843200123456789";
  m.threadId = "th_1765843100987654321";
  m.role = "assistant";
  m.sentInTurn = "turn_1765843200000000001";
  m.createdAt = core::Time::FromUnix(1'765'843'200, 123'456'789);
  m.source = "gemini";
  std::string content =
      "I changed `pkg/store/store.cpp` so that `GetMessages` keeps the newest entries:\n\n"
      "```cpp\nif (limit > 0 && limit < v.size()) {\n  v.erase(v.begin(), v.end() - limit);\n}\n```\n\n"
      "The test `GetMessagesKeepsNewestLimitOldestFirst` covers limit < 0, 0 and > size. "
      "Callers that pass a limit of 0 still get every message, oldest first & unchanged.\n";
  while (m.content.size() < 1500) m.content += content;
  models::ServerFrame f;
  f.kind = "message";
  f.cursor = "run:123457";
  f.threadId = m.threadId;
  f.message = std::move(m);
  return f;
}

void drainAll(std::vector<Subscription>& subs) {
  for (auto& s : subs) {
    FramePtr f;
    while (s.subscriber->TryReceive(f) == Subscriber::Status::kFrame) {
    }
  }
}

void BM_BroadcastFanOut(benchmark::State& state) {
  Bus bus;
  std::vector<Subscription> subs;
  for (int64_t i = 0; i < state.range(0); ++i) subs.push_back(MUST(bus.Subscribe("")));
  const models::ServerFrame proto = contentDeltaFrame();
  for (auto _ : state) {
    models::ServerFrame f = proto;  // writers build a new frame per broadcast
    auto start = Clock::now();
    bus.Broadcast(std::move(f));
    auto end = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    drainAll(subs);
  }
  if (bus.SubscriberCount() != subs.size()) state.SkipWithError("a subscriber was dropped");
  state.counters["subscribers"] = static_cast<double>(subs.size());
}
BENCHMARK(BM_BroadcastFanOut)->Arg(1)->Arg(10)->Arg(100)->UseManualTime();

void BM_BroadcastFanOutLiveReaders(benchmark::State& state) {
  constexpr int kBatch = 32;
  Bus bus;
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<Subscription> subs;
  for (size_t i = 0; i < n; ++i) subs.push_back(MUST(bus.Subscribe("")));

  core::Mutex mu;
  core::CondVar cv;
  int64_t received = 0;  // under mu
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  {
    std::vector<std::jthread> readers;
    for (auto& s : subs) {
      readers.emplace_back([&, sub = s.subscriber, stopCtx = ctx] {
        pollfd fds[2] = {{sub->WakeFd(), POLLIN, 0}, {stopCtx.DoneFd(), POLLIN, 0}};
        for (;;) {
          FramePtr f;
          auto st = sub->TryReceive(f);
          if (st == Subscriber::Status::kFrame) {
            core::MutexLock lock(mu);
            if (++received % kBatch == 0) cv.NotifyOne();
            continue;
          }
          if (st == Subscriber::Status::kClosed || stopCtx.Done()) return;
          ::poll(fds, 2, -1);
        }
      });
    }

    const models::ServerFrame proto = contentDeltaFrame();
    int64_t sent = 0;
    for (auto _ : state) {
      std::vector<models::ServerFrame> frames(kBatch, proto);
      auto start = Clock::now();
      for (auto& f : frames) bus.Broadcast(std::move(f));
      auto end = Clock::now();
      state.SetIterationTime(std::chrono::duration<double>(end - start).count());
      sent += kBatch;
      core::UniqueLock lock(mu);
      while (received != sent * static_cast<int64_t>(n)) cv.Wait(lock);
    }
    cancel();
  }
  if (bus.SubscriberCount() != n) state.SkipWithError("a subscriber was dropped");
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["per_broadcast"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kBatch),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::kIs1000);
}
BENCHMARK(BM_BroadcastFanOutLiveReaders)->Arg(1)->Arg(10)->Arg(100)->UseManualTime();

void BM_EncodeFrame(benchmark::State& state, models::ServerFrame (*make)()) {
  const models::ServerFrame frame = make();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string line = "data: ";
    line += core::json::Marshal(frame);
    line += "\n\n";
    bytes += line.size();
    benchmark::DoNotOptimize(line);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["frame_bytes"] = static_cast<double>(bytes / std::max<size_t>(state.iterations(), 1));
}
BENCHMARK_CAPTURE(BM_EncodeFrame, content_delta, contentDeltaFrame);
BENCHMARK_CAPTURE(BM_EncodeFrame, message, messageFrame);

}  // namespace
}  // namespace sse
