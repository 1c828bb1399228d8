// The grep tool over a tree of 10,000 files, beside rg on the same tree.
// Both must walk the whole tree: 50 files hold one matching line each, so
// the tool's cap of rows is never reached.

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <benchmark/benchmark.h>

#include "pkg/core/testing/temp_dir.h"
#include "pkg/platform/process.h"
#include "pkg/tools/file_tools.h"

namespace {

namespace fs = std::filesystem;

// The tree is made once per run and removed at exit.
const std::string& tree() {
  static const core::testing::TempDir t("grep-bench");
  static const bool made = [] {
    const std::string& tmpl = t.path();
    std::string line = "the quick brown fox jumps over the lazy dog while the build runs its tests\n";
    for (int d = 0; d < 100; ++d) {
      std::string dir = tmpl + "/pkg" + std::to_string(d);
      fs::create_directories(dir);
      for (int f = 0; f < 100; ++f) {
        std::ofstream out(dir + "/file" + std::to_string(f) + ".txt");
        for (int l = 0; l < 40; ++l) out << line;
        if ((d * 100 + f) % 200 == 0) out << "needle_" << d * 100 + f << " found here\n";
      }
    }
    return true;
  }();
  (void)made;
  return t.path();
}

void BM_GrepTool(benchmark::State& state) {
  tools::GrepTool tool(workspace::Folder::Open(tree()));
  for (auto _ : state) {
    auto r = tool.Execute(core::Context::Background(), R"({"pattern":"needle_[0-9]+","limit":500})");
    if (!r || std::count(r->output.begin(), r->output.end(), '\n') != 49) state.SkipWithError("wrong result");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_GrepTool)->Unit(benchmark::kMillisecond);

void BM_Ripgrep(benchmark::State& state) {
  platform::ProcessOptions o;
  o.argv = {"rg", "-n", "--no-heading", "-j1", "needle_[0-9]+", "."};
  o.dir = tree();
  for (auto _ : state) {
    size_t lines = 0;
    auto st = platform::Run(
        core::Context::Background(), o, [&](std::string_view s) { lines += std::count(s.begin(), s.end(), '\n'); },
        nullptr);
    if (!st || !st->Success() || lines != 50) state.SkipWithError("rg failed");
  }
}
BENCHMARK(BM_Ripgrep)->Unit(benchmark::kMillisecond);

void BM_RipgrepThreads(benchmark::State& state) {
  platform::ProcessOptions o;
  o.argv = {"rg", "-n", "--no-heading", "needle_[0-9]+", "."};
  o.dir = tree();
  for (auto _ : state) {
    auto st = platform::Run(core::Context::Background(), o, nullptr, nullptr);
    if (!st || !st->Success()) state.SkipWithError("rg failed");
  }
}
BENCHMARK(BM_RipgrepThreads)->Unit(benchmark::kMillisecond);

}  // namespace
