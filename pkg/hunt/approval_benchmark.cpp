// How long the auto-approve mode takes to decide an approval while the
// workspace scan of 50,000 files runs. A background thread keeps starting
// and ending batches (each start and each end walks the whole tree), and
// between two of them lets at least one decision through, so that an
// unfair lock cannot starve the measured thread for the whole run; the
// measured thread asks about a routine command the whole time. The
// counters give the mean and the worst time to an answer.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "pkg/core/testing/temp_dir.h"
#include "pkg/hunt/controller.h"
#include "pkg/hunt/testing/bench_tree.h"

namespace {

using Clock = std::chrono::steady_clock;

models::ApprovalRequest routineCommand(const std::string& root, int n) {
  models::ApprovalRequest req;
  req.requestId = "req_" + std::to_string(n);
  req.requestType = "permission";
  req.tool = "bash";
  req.summary = "bash: ls";
  req.command = models::ShellCommand{"ls", root};
  return req;
}

void BM_DecideWhileScanning(benchmark::State& state) {
  const std::string& root = hunt::bench::SharedTree().root();
  core::testing::TempDir settingsDir("hunt-bench-settings");
  const std::string& settings = settingsDir.path();
  hunt::Config cfg;
  cfg.Root = root;
  cfg.Project = "bench";
  cfg.StatePath = hunt::StatePathFor(settings + "/settings.json", root);
  cfg.Unit = std::chrono::seconds(60);
  auto ctl = hunt::Controller::New(cfg);

  std::atomic<bool> done = false;
  std::atomic<int64_t> scans = 0;
  std::atomic<int64_t> decided = 0;
  std::jthread churn([&] {
    auto letOneThrough = [&] {
      int64_t seen = decided.load();
      while (!done && decided.load() == seen) std::this_thread::yield();
    };
    while (!done) {
      if (ctl->Start(120, "bench")) scans++;
      letOneThrough();
      ctl->End("stopped");
      scans++;
      (void)ctl->Keep("bench");
      letOneThrough();
    }
  });

  int n = 0;
  double worst = 0;
  double total = 0;
  for (auto _ : state) {
    auto req = routineCommand(root, n++);
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(ctl->AutoApprove(req));
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    worst = std::max(worst, ms);
    total += ms;
    decided++;
  }
  done = true;
  churn.join();
  state.counters["mean_ms"] = n > 0 ? total / n : 0;
  state.counters["worst_ms"] = worst;
  state.counters["scans"] = static_cast<double>(scans.load());
  ctl->End("stopped");
  ctl.reset();
}
BENCHMARK(BM_DecideWhileScanning)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(3.0);

}  // namespace
