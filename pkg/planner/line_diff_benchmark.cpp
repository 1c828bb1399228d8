// DiffTexts on source-like files with a share of their lines changed.
//
// Set TORVEX_DIFF_BENCH_DIR to also write each pair of texts there (as
// <lines>-<permille>.old and .new), to compare with other diff tools on the
// same input.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <utility>

#include "pkg/planner/line_diff.h"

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

void BM_DiffTexts(benchmark::State& state) {
  auto [a, b] = texts(static_cast<size_t>(state.range(0)), static_cast<int>(state.range(1)));
  size_t hunks = 0;
  for (auto _ : state) {
    std::vector<planner::DiffHunk> h = planner::DiffTexts(a, b);
    hunks = h.size();
    benchmark::DoNotOptimize(h);
  }
  state.counters["hunks"] = static_cast<double>(hunks);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(a.size() + b.size()));
}

// Lines and permille of lines changed: 1% of 10,000 and of 50,000 lines.
BENCHMARK(BM_DiffTexts)->Args({10000, 10})->Args({50000, 10})->Unit(benchmark::kMillisecond);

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
