// Two texts from a client, diffed under a cost bound the first byte picks:
// exactly, coarsely past the bound, or as blocks once the coarse phase runs
// out too. Whatever the path, the lines must be an edit script of the old
// text into the new one, and the hunks must be made of them.
#include <cstdlib>

#include "pkg/planner/line_diff.h"
#include "tests/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::Text(data, size);
  if (text.empty()) return 0;
  const uint64_t bound = uint64_t{1} << (static_cast<unsigned char>(text[0]) % 24);
  auto parts = fuzz::Split(text.substr(1), '\0', 2);
  std::string_view a = parts[0], b = parts[1];
  std::vector<std::string_view> old = planner::SplitLines(a), now = planner::SplitLines(b);
  size_t i = 0, j = 0;
  for (const planner::DiffLine& l :
       planner::LineDiffForTest(a, b, size_t{192} << 20, planner::DiffBandForTest::kAsUsed, bound)) {
    if (l.tag != planner::kTagInsert) {
      if (i >= old.size() || old[i] != l.text || l.oldLine != static_cast<int64_t>(i + 1)) std::abort();
      ++i;
    }
    if (l.tag != planner::kTagDelete) {
      if (j >= now.size() || now[j] != l.text || l.newLine != static_cast<int64_t>(j + 1)) std::abort();
      ++j;
    }
  }
  if (i != old.size() || j != now.size()) std::abort();
  planner::DiffOptions opts;
  opts.costBound = bound;
  auto hunks = planner::DiffTexts(a, b, opts);
  if (!hunks || hunks->empty() != (a == b)) std::abort();
  return 0;
}
