// The workspace scan on a tree of 50,000 files (the most a scan takes),
// beside `find -printf '%s %T@ %p\n'` on the same tree, which reads the
// same information.

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "pkg/hunt/internal/scan.h"
#include "pkg/hunt/testing/bench_tree.h"

// Handed to posix_spawnp so that find runs with this process's own environment.
extern char** environ;

namespace {

// The first call builds the tree. Each benchmark calls it ahead of its loop, so making the files
// is not timed.
const hunt::bench::Tree& tree() { return hunt::bench::SharedTree(); }

void BM_ScanTree(benchmark::State& state) {
  const std::string& root = tree().root();
  for (auto _ : state) {
    auto scan = hunt::internal::scanTree(root);
    // A refused or partial scan would finish early and look fast, so any other count voids the
    // run.
    if (!scan || scan->size() != 50'000) state.SkipWithError("unexpected scan");
    benchmark::DoNotOptimize(scan);
  }
}
BENCHMARK(BM_ScanTree)->Unit(benchmark::kMillisecond);

void BM_FindPrintf(benchmark::State& state) {
  const std::string& root = tree().root();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Descriptor 1 of the child goes to /dev/null, which keeps the cost of a terminal or pipe out of
  // the timing.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // The doubled backslash leaves `\n` as two characters, which find itself turns into a line end.
  std::string format = "%s %T@ %p\\n";
  char* argv[] = {const_cast<char*>("find"), const_cast<char*>(root.c_str()), const_cast<char*>("-printf"),
                  format.data(), nullptr};
  for (auto _ : state) {
    pid_t pid;
    if (posix_spawnp(&pid, "find", &actions, nullptr, argv, environ) != 0) {
      // No child exists at this point, so the loop ends before waitpid could use an unset pid.
      state.SkipWithError("find did not start");
      break;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("find failed");
  }
  posix_spawn_file_actions_destroy(&actions);
}
BENCHMARK(BM_FindPrintf)->Unit(benchmark::kMillisecond);

// The scan is taken once outside the loop, leaving only the text round trip to be timed.
void BM_EncodeDecodeScan(benchmark::State& state) {
  auto scan = hunt::internal::scanTree(tree().root());
  for (auto _ : state) {
    std::string text = hunt::internal::EncodeScan(*scan);
    auto back = hunt::internal::DecodeScan(text);
    benchmark::DoNotOptimize(back);
  }
}
BENCHMARK(BM_EncodeDecodeScan)->Unit(benchmark::kMillisecond);

}  // namespace
