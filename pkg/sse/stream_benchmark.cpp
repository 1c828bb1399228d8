// Event streams under bursts, against a minimal Node broadcaster
// (bench_broadcaster.mjs) in the same run.
//
// BM_StreamDeliveries/<subscribers>: one publisher, that many readers on
// loopback sockets, each counting the frames it reads. The publisher keeps
// at most kWindow frames in flight past the slowest reader (fewer than a
// queue holds, so a stream that keeps up is never cut) and broadcasts as
// fast as that allows; ours through the bus and ServeEvents on the real
// HTTP server, Node's by a line on its standard input. Frames go out in
// bursts of kBurst, a new burst once the slowest reader has the one before
// last. Counters:
// deliveries_per_s (ours), node_per_s, x_node (ours over Node's).
//
// BM_StreamPaced: one reader that keeps up, frames broadcast at a steady
// `rate` per second for a second, without any window; cut counts the runs
// in which the bus dropped the stream. A publisher that was itself kept
// off the CPU catches up in bursts of at most kCatchUp frames, so that its
// own delays do not become one burst larger than a queue; rate_per_s is
// the rate it reached. Catch-up bursts are at least half a millisecond
// apart.
//
// Run by hand: needs node on PATH.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "pkg/core/allocator.h"
#include "pkg/core/json.h"
#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"
#include "pkg/platform/process.h"
#include "pkg/platform/testing/http_test_client.h"
#include "pkg/sse/bus.h"
#include "pkg/sse/stream.h"

namespace sse {
namespace {

// The allocator set up as the program sets it up, before any thread starts
// (TORVEX_TEST_MALLOC picks another setting).
const bool allocatorTuned = [] {
  const char* setting = std::getenv("TORVEX_TEST_MALLOC");
  return core::TuneAllocator(setting != nullptr ? setting : "");
}();

using Clock = std::chrono::steady_clock;
constexpr int64_t kBurst = 32;
constexpr int64_t kWindow = 2 * kBurst;
constexpr int64_t kCatchUp = 50;

models::ServerFrame sampleFrame() {
  models::ServerFrame f;
  f.kind = "message";
  f.threadId = "th_bench";
  models::Message m;
  m.id = "msg_bench";
  m.threadId = "th_bench";
  m.role = "assistant";
  m.content = "A line of streamed assistant output, about as long as one delta of a turn is.";
  m.createdAt = core::Time::FromUnix(1'765'843'200, 0);
  f.message = m;
  return f;
}

// Progress is what every reader has counted, and the wake-up of whoever
// waits for it.
struct Progress {
  core::Mutex mu;
  core::CondVar cv;
  std::vector<int64_t> frames GUARDED_BY(mu);  // the hello frame included

  int64_t Slowest() {
    core::MutexLock lock(mu);
    return slowestLocked();
  }
  // WaitSlowest waits until every reader has counted at least `want`.
  bool WaitSlowest(int64_t want, Clock::time_point deadline) {
    core::UniqueLock lock(mu);
    while (slowestLocked() < want) {
      if (!cv.WaitUntil(lock, deadline)) return slowestLocked() >= want;
    }
    return true;
  }

 private:
  int64_t slowestLocked() REQUIRES(mu) { return *std::min_element(frames.begin(), frames.end()); }
};

// Readers holds one socket and thread per subscriber; the threads end when
// their socket is shut down or the server closes it.
class Readers {
 public:
  Readers(uint16_t port, size_t count) {
    progress_.frames.assign(count, 0);
    for (size_t k = 0; k < count; ++k) {
      int fd = platform::testing::DialLoopback(port).release();
      fds_.push_back(fd);
      if (fd < 0) continue;
      std::string get = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
      (void)!::write(fd, get.data(), get.size());
      threads_.emplace_back([this, fd, k] { read(fd, k); });
    }
  }
  ~Readers() {
    for (int fd : fds_)
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    threads_.clear();
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  Progress& progress() { return progress_; }

 private:
  // Counts the frames: each ends with the only "\n\n" of the stream (a
  // header ends "\r\n\r\n", chunk lines "\r\n").
  void read(int fd, size_t k) {
    char buf[64 * 1024];
    bool lastNewline = false;
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return;
      int64_t ends = 0;
      for (ssize_t i = 0; i < n; ++i) {
        bool nl = buf[i] == '\n';
        if (nl && lastNewline) ++ends;
        lastNewline = nl;
      }
      if (ends == 0) continue;
      {
        core::MutexLock lock(progress_.mu);
        progress_.frames[k] += ends;
      }
      progress_.cv.NotifyAll();
    }
  }

  Progress progress_;
  std::vector<int> fds_;
  std::vector<std::jthread> threads_;
};

// drive publishes `frames` frames through publish(count) in bursts of
// kBurst, never more than kWindow past the slowest reader, and answers the
// seconds from the first publish until every reader has them all; -1 when
// a reader fell short.
double drive(Progress& progress, int64_t frames, const std::function<void(int64_t)>& publish) {
  auto deadline = Clock::now() + std::chrono::seconds(60);
  if (!progress.WaitSlowest(1, deadline)) return -1;  // everyone has the hello frame
  auto start = Clock::now();
  int64_t published = 0;
  while (published < frames) {
    // The hello frame counts as one: a reader holding published + 1 - k
    // frames is k behind.
    if (!progress.WaitSlowest(published + 1 - (kWindow - kBurst), deadline)) return -1;
    int64_t burst = std::min(kBurst, frames - published);
    publish(burst);
    published += burst;
  }
  if (!progress.WaitSlowest(frames + 1, deadline)) return -1;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// NodeBroadcaster runs bench_broadcaster.mjs; Port is 0 when it did not start.
class NodeBroadcaster {
 public:
  explicit NodeBroadcaster(const std::string& frameJson) {
    platform::ProcessOptions opts;
    opts.argv = {"node", TORVEX_SSE_BROADCASTER, frameJson};
    opts.stdinPipe = true;
    opts.discardStderr = true;
    auto p = platform::Process::Start(opts);
    if (!p) return;
    proc_ = *std::move(p);
    std::string line;
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (line.find('\n') == std::string::npos && Clock::now() < deadline) {
      pollfd pfd{proc_->StdoutFd(), POLLIN, 0};
      if (::poll(&pfd, 1, 100) <= 0) continue;
      char buf[64];
      ssize_t n = ::read(proc_->StdoutFd(), buf, sizeof buf);
      if (n <= 0) return;
      line.append(buf, static_cast<size_t>(n));
    }
    port_ = static_cast<uint16_t>(std::atoi(line.c_str()));
  }
  uint16_t Port() const { return port_; }
  void Publish(int64_t count) {
    std::string cmd = std::to_string(count) + "\n";
    (void)!::write(proc_->StdinFd(), cmd.data(), cmd.size());
  }

 private:
  std::unique_ptr<platform::Process> proc_;
  uint16_t port_ = 0;
};

void BM_StreamDeliveries(benchmark::State& state) {
  const auto subscribers = static_cast<size_t>(state.range(0));
  const int64_t frames = std::max<int64_t>(2000, 200000 / static_cast<int64_t>(subscribers));
  const models::ServerFrame frame = sampleFrame();
  double ours = 0, node = 0;
  for (auto _ : state) {
    {
      Bus bus;
      platform::testing::TestServer server(
          [&bus](platform::http::ResponseWriter& w, platform::http::Request& r) { ServeEvents(bus, w, r); });
      Readers readers(server.Port(), subscribers);
      double took = drive(readers.progress(), frames, [&](int64_t count) {
        for (int64_t k = 0; k < count; ++k) bus.Broadcast(frame);
      });
      if (took < 0 || bus.SubscriberCount() != subscribers) {
        state.SkipWithError("a stream of ours was cut or fell short");
        return;
      }
      ours += took;
      state.SetIterationTime(took);
    }
    {
      NodeBroadcaster broadcaster(core::json::Marshal(frame));
      if (broadcaster.Port() == 0) {
        state.SkipWithError("the Node broadcaster did not start");
        return;
      }
      Readers readers(broadcaster.Port(), subscribers);
      double took = drive(readers.progress(), frames, [&](int64_t count) { broadcaster.Publish(count); });
      if (took < 0) {
        state.SkipWithError("a Node stream fell short");
        return;
      }
      node += took;
    }
  }
  double deliveries =
      static_cast<double>(frames) * static_cast<double>(subscribers) * static_cast<double>(state.iterations());
  state.counters["deliveries_per_s"] = deliveries / ours;
  state.counters["node_per_s"] = deliveries / node;
  state.counters["x_node"] = node / ours;
}
BENCHMARK(BM_StreamDeliveries)
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_StreamPaced(benchmark::State& state) {
  const int64_t rate = state.range(0);
  const int64_t perTick = rate / 1000;  // a tick a millisecond
  const models::ServerFrame frame = sampleFrame();
  int64_t cut = 0, delivered = 0;
  double seconds = 0;
  for (auto _ : state) {
    Bus bus;
    platform::testing::TestServer server(
        [&bus](platform::http::ResponseWriter& w, platform::http::Request& r) { ServeEvents(bus, w, r); });
    Readers readers(server.Port(), 1);
    if (!readers.progress().WaitSlowest(1, Clock::now() + std::chrono::seconds(10))) {
      state.SkipWithError("the stream did not start");
      return;
    }
    const int64_t total = rate;  // one second's worth
    auto start = Clock::now();
    auto tick = start;
    int64_t published = 0;
    while (published < total) {
      auto due = static_cast<int64_t>(std::chrono::duration<double>(Clock::now() - start).count() *
                                      static_cast<double>(rate)) +
                 perTick;
      int64_t now = std::min({due - published, kCatchUp, total - published});
      for (int64_t f = 0; f < now; ++f) bus.Broadcast(frame);
      published += std::max<int64_t>(now, 0);
      // A tick missed while the publisher was off the CPU is not made up
      // at once: back-to-back catch-up bursts would be one burst larger
      // than a queue.
      tick = std::max(tick + std::chrono::milliseconds(1), Clock::now() + std::chrono::microseconds(500));
      std::this_thread::sleep_until(tick);  // pacing the publisher, not waiting for the reader
    }
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    if (bus.SubscriberCount() == 0) ++cut;
    readers.progress().WaitSlowest(total + 1, Clock::now() + std::chrono::seconds(10));
    delivered = readers.progress().Slowest() - 1;
  }
  state.counters["cut"] = static_cast<double>(cut);
  state.counters["delivered"] = static_cast<double>(delivered);
  state.counters["rate_per_s"] = static_cast<double>(rate) * static_cast<double>(state.iterations()) / seconds;
}
BENCHMARK(BM_StreamPaced)->Arg(10000)->Arg(20000)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sse
