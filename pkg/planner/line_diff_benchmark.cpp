// DiffTexts on source-like files with a share of their lines changed,
// side by side with `git diff --no-index` on the same pair in the same run
// (BM_DiffTextsAgainstGit: x_git is our time over git's), and the heap a
// diff adds at its peak (peak_heap_kb, counted by the allocator below).
//
// Set TORVEX_DIFF_BENCH_DIR to also write each pair of texts there (as
// <lines>-<permille>.old and .new), to compare with other diff tools on the
// same input.

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <new>
#include <random>
#include <string>
#include <utility>

#include "pkg/core/testing/temp_dir.h"
#include "pkg/planner/line_diff.h"
#include "pkg/platform/process.h"

// The heap in use and its peak, for the whole benchmark program.
namespace heap {
std::atomic<size_t> inUse{0};
std::atomic<size_t> peak{0};
void* take(size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  size_t now = inUse.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) + malloc_usable_size(p);
  size_t seen = peak.load(std::memory_order_relaxed);
  while (now > seen && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
  return p;
}
void give(void* p) {
  if (p == nullptr) return;
  inUse.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}
}  // namespace heap

void* operator new(size_t size) { return heap::take(size); }
void* operator new[](size_t size) { return heap::take(size); }
void operator delete(void* p) noexcept { heap::give(p); }
void operator delete[](void* p) noexcept { heap::give(p); }
void operator delete(void* p, size_t) noexcept { heap::give(p); }
void operator delete[](void* p, size_t) noexcept { heap::give(p); }

namespace {

// sourceLike makes `lines` lines that look like code: mostly distinct
// statements, with the blank lines and closing braces that repeat in real
// files.
std::string sourceLike(size_t lines, std::mt19937_64& rng) {
  std::string s;
  for (size_t k = 0; k < lines; ++k) {
    switch (rng() % 10) {
      case 0:
        s += "\n";
        break;
      case 1:
        s += "  }\n";
        break;
      default:
        s += "    total_" + std::to_string(k) + " += compute(" + std::to_string(rng() % 100000) + ");\n";
    }
  }
  return s;
}

// changeLines rewrites about permille/1000 of the lines of text.
std::string changeLines(std::string_view text, int permille, std::mt19937_64& rng) {
  std::string out;
  for (std::string_view line : planner::SplitLines(text)) {
    if (static_cast<int>(rng() % 1000) < permille) {
      out += "    changed(" + std::to_string(rng()) + ");\n";
    } else {
      out += line;
    }
  }
  return out;
}

std::pair<std::string, std::string> texts(size_t lines, int permille) {
  std::mt19937_64 rng(lines * 1000 + static_cast<size_t>(permille));
  std::string a = sourceLike(lines, rng);
  std::string b = changeLines(a, permille, rng);
  if (const char* dir = std::getenv("TORVEX_DIFF_BENCH_DIR"); dir != nullptr && *dir != '\0') {
    std::string base = std::string(dir) + "/" + std::to_string(lines) + "-" + std::to_string(permille);
    std::ofstream(base + ".old", std::ios::binary) << a;
    std::ofstream(base + ".new", std::ios::binary) << b;
  }
  return {std::move(a), std::move(b)};
}

// peakHeapOfOneDiff is the heap one DiffTexts call adds at its peak.
size_t peakHeapOfOneDiff(std::string_view a, std::string_view b) {
  size_t before = heap::inUse.load();
  heap::peak.store(before);
  benchmark::DoNotOptimize(planner::DiffTexts(a, b));
  return heap::peak.load() - before;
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

// The same lines in another order: every row of the table matches
// somewhere, and the walk crosses the whole table.
void BM_DiffTextsShuffled(benchmark::State& state) {
  auto lines = static_cast<size_t>(state.range(0));
  std::mt19937_64 rng(lines);
  std::string a = sourceLike(lines, rng);
  std::vector<std::string_view> order = planner::SplitLines(a);
  std::shuffle(order.begin(), order.end(), rng);
  std::string b;
  for (std::string_view line : order) b += line;
  for (auto _ : state) benchmark::DoNotOptimize(planner::DiffTexts(a, b));
}
BENCHMARK(BM_DiffTextsShuffled)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

}  // namespace
