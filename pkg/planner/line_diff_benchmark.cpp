// DiffTexts on source-like files with a share of their lines changed,
// side by side with `git diff --no-index` on the same pair in the same run
// (BM_DiffTextsAgainstGit: x_git is our time over git's), and the heap a
// diff adds at its peak (peak_heap_kb, as the heap counter counts it).
//
// Set TORVEX_DIFF_BENCH_DIR to also write each pair of texts there (as
// <lines>-<permille>.old and .new), to compare with other diff tools on the
// same input.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "pkg/core/testing/heap_counter.h"
#include "pkg/core/testing/temp_dir.h"
#include "pkg/planner/line_diff.h"
#include "pkg/planner/testing/source_texts.h"
#include "pkg/platform/process.h"

namespace {

std::pair<std::string, std::string> texts(size_t lines, int permille) {
  auto pair = planner::testing::ChangedPair(lines, permille);
  if (const char* dir = std::getenv("TORVEX_DIFF_BENCH_DIR"); dir != nullptr && *dir != '\0') {
    std::string base = std::string(dir) + "/" + std::to_string(lines) + "-" + std::to_string(permille);
    std::ofstream(base + ".old", std::ios::binary) << pair.first;
    std::ofstream(base + ".new", std::ios::binary) << pair.second;
  }
  return pair;
}

// peakHeapOfOneDiff is the heap one DiffTexts call adds at its peak.
size_t peakHeapOfOneDiff(std::string_view a, std::string_view b) {
  namespace heap = core::testing::heap;
  size_t before = heap::InUse();
  heap::ResetPeak();
  benchmark::DoNotOptimize(planner::DiffTexts(a, b));
  return heap::Peak() - before;
}

void BM_DiffTexts(benchmark::State& state) {
  auto [a, b] = texts(static_cast<size_t>(state.range(0)), static_cast<int>(state.range(1)));
  size_t hunks = 0;
  for (auto _ : state) {
    std::vector<planner::DiffHunk> h = planner::DiffTexts(a, b);
    hunks = h.size();
    benchmark::DoNotOptimize(h);
  }
  state.counters["hunks"] = static_cast<double>(hunks);
  state.counters["peak_heap_kb"] = static_cast<double>(peakHeapOfOneDiff(a, b)) / 1024;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(a.size() + b.size()));
}

// Lines and permille of lines changed: 1% of 10,000 and of 50,000 lines.
BENCHMARK(BM_DiffTexts)->Args({10000, 10})->Args({50000, 10})->Unit(benchmark::kMillisecond);

// One diff of ours (texts in memory) against one whole `git diff
// --no-index` process (start-up, reading both files, writing the diff into
// a pipe we drain), alternating, on the same pair. The time shown is ours;
// git_ms is git's and x_git ours over git's.
void BM_DiffTextsAgainstGit(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  auto [a, b] = texts(static_cast<size_t>(state.range(0)), static_cast<int>(state.range(1)));
  core::testing::TempDir dir("torvex-diff-bench");
  std::ofstream(dir / "old", std::ios::binary) << a;
  std::ofstream(dir / "new", std::ios::binary) << b;
  platform::ProcessOptions git;
  git.argv = {"git", "diff", "--no-index", "--no-color", "--no-ext-diff", dir / "old", dir / "new"};
  git.discardStderr = true;
  double ours = 0, theirs = 0;
  size_t gitBytes = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    benchmark::DoNotOptimize(planner::DiffTexts(a, b));
    auto mid = Clock::now();
    gitBytes = 0;
    auto run = platform::Run(core::Context::Background(), git, [&](std::string_view d) { gitBytes += d.size(); }, {});
    auto end = Clock::now();
    if (!run || !run->exited || run->code != 1) {
      state.SkipWithError("git diff --no-index did not report a difference");
      return;
    }
    ours += std::chrono::duration<double>(mid - start).count();
    theirs += std::chrono::duration<double>(end - mid).count();
    state.SetIterationTime(std::chrono::duration<double>(mid - start).count());
  }
  state.counters["git_ms"] = theirs * 1000 / static_cast<double>(state.iterations());
  state.counters["x_git"] = ours / theirs;
  state.counters["git_out_kb"] = static_cast<double>(gitBytes) / 1024;
}
BENCHMARK(BM_DiffTextsAgainstGit)
    ->Args({10000, 10})
    ->Args({200000, 10})
    ->Args({200000, 100})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The engine as one small process (line_diff_tool: read both files, diff,
// write the unified text into a pipe we drain) against one `git diff
// --no-index` process on the same pair, run in interleaved pairs. The time
// shown is ours; git_ms is git's, both medians, and x_git ours over git's.
void BM_DiffProcessAgainstGit(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  auto [a, b] = texts(static_cast<size_t>(state.range(0)), static_cast<int>(state.range(1)));
  core::testing::TempDir dir("torvex-diff-bench");
  std::ofstream(dir / "old", std::ios::binary) << a;
  std::ofstream(dir / "new", std::ios::binary) << b;
  platform::ProcessOptions ours;
  ours.argv = {LINE_DIFF_TOOL, dir / "old", dir / "new"};
  ours.discardStderr = true;
  platform::ProcessOptions git;
  git.argv = {"git", "diff", "--no-index", "--no-color", "--no-ext-diff", dir / "old", dir / "new"};
  git.discardStderr = true;
  auto timed = [](const platform::ProcessOptions& p) -> double {
    auto start = Clock::now();
    auto run = platform::Run(core::Context::Background(), p, [](std::string_view) {}, {});
    if (!run || !run->exited || run->code != 1) return -1;
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  std::vector<double> mine, theirs;
  for (auto _ : state) {
    double x = timed(ours);
    double y = timed(git);
    if (x < 0 || y < 0) {
      state.SkipWithError("a diff process did not report a difference");
      return;
    }
    mine.push_back(x);
    theirs.push_back(y);
    state.SetIterationTime(x);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  state.counters["ours_ms"] = median(mine) * 1000;
  state.counters["git_ms"] = median(theirs) * 1000;
  state.counters["x_git"] = median(mine) / median(theirs);
}
BENCHMARK(BM_DiffProcessAgainstGit)
    ->Args({200000, 10})
    ->Args({200000, 100})
    ->Iterations(15)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The same lines in another order: every row of the table matches
// somewhere, and the walk crosses the whole table.
void BM_DiffTextsShuffled(benchmark::State& state) {
  auto lines = static_cast<size_t>(state.range(0));
  std::mt19937_64 rng(lines);
  std::string a = planner::testing::SourceLike(lines, rng);
  std::vector<std::string_view> order = planner::SplitLines(a);
  std::shuffle(order.begin(), order.end(), rng);
  std::string b;
  for (std::string_view line : order) b += line;
  for (auto _ : state) benchmark::DoNotOptimize(planner::DiffTexts(a, b));
}
BENCHMARK(BM_DiffTextsShuffled)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

// Two unrelated texts of one-letter lines (16 letters): the dense change
// that costs the exact alignment most, so large ones pass the cost bound and
// go coarse. units is what the diff spent of its bound, in words of rows;
// changed the lines it marks inserted or deleted (the fewest possible is
// 2 * lines less twice the longest common subsequence).
void BM_DiffTextsDense(benchmark::State& state) {
  auto lines = static_cast<size_t>(state.range(0));
  std::mt19937_64 rng(lines);
  std::string a = planner::testing::DenseText(rng, lines), b = planner::testing::DenseText(rng, lines);
  planner::DiffCost cost;
  size_t changed = 0;
  for (auto _ : state) {
    cost = {};
    planner::DiffOptions opts;
    opts.cost = &cost;
    auto hunks = planner::DiffTexts(a, b, opts);
    auto counts = planner::CountLines(*hunks);
    changed = static_cast<size_t>(counts.added + counts.removed);
    benchmark::DoNotOptimize(hunks);
  }
  state.counters["units_M"] = static_cast<double>(cost.units) / 1e6;
  state.counters["coarse"] = cost.coarse ? 1 : 0;
  state.counters["changed"] = static_cast<double>(changed);
}
BENCHMARK(BM_DiffTextsDense)->Arg(100000)->Arg(300000)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace
