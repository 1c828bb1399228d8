// The diff engine as one small process, for timing it beside
// `git diff --no-index`: reads the two files named on the command line and
// writes their unified diff to standard output. Built with the benchmarks.

#include <cstdio>
#include <fstream>
#include <string>

#include "pkg/planner/line_diff.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: line_diff_tool OLD NEW\n", stderr);
    return 2;
  }
  auto slurp = [](const char* path, std::string& into) {
    std::ifstream f(path, std::ios::binary | std::ios::ate);
    if (!f) return false;
    into.resize(static_cast<size_t>(f.tellg()));
    f.seekg(0);
    return static_cast<bool>(f.read(into.data(), static_cast<std::streamsize>(into.size())));
  };
  std::string a, b;
  if (!slurp(argv[1], a) || !slurp(argv[2], b)) {
    std::fputs("line_diff_tool: cannot read the files\n", stderr);
    return 2;
  }
  std::string out = planner::FormatUnifiedDiff(argv[2], false, false, planner::DiffTexts(a, b));
  std::fwrite(out.data(), 1, out.size(), stdout);
  return out.empty() ? 0 : 1;
}
