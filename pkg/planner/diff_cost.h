#pragma once
// What a diff's work costs, and its default bound: shared by the line
// aligner and the diff's callers, which add up the cost of its alignments.

#include <cstddef>
#include <cstdint>

namespace planner {

// The default bound on a diff's work: its exact alignment may cost this
// many units (a unit is a word of 64 table cells, about a nanosecond), and
// the coarse one that replaces it past the bound as much again. Texts of
// 200,000 lines with a tenth of them changed stay well inside it.
inline constexpr uint64_t kDefaultDiffCostBound = uint64_t{1} << 30;

// DiffCost is what alignments cost, in the units above, and how they got
// there: whether an alignment passed the bound and went coarse, how many
// ranges that split the lines into, and how many ranges were left as one
// block of deletions and insertions when the coarse one passed it too.
struct DiffCost {
  uint64_t units = 0;
  bool coarse = false;
  size_t splits = 0;
  size_t blocks = 0;

  DiffCost& operator+=(const DiffCost& o) {
    units += o.units;
    coarse = coarse || o.coarse;
    splits += o.splits;
    blocks += o.blocks;
    return *this;
  }
};

}  // namespace planner
