#pragma once
// AlignLines: the line alignment behind every diff of the program.
//
// The alignment is the one a walk over a complete longest-common-subsequence
// table of integers would give (suffix lengths, equal lines matched first,
// ties resolved as deletions), but the table is never built as integers:
// each row is a bit vector of one bit per cell, computed word-parallel.
// Only the common head of the two line lists is taken off first; the walk
// matches a common head line for line anyway, whereas taking off the tail
// would move where the leftover lines of one side land.
//
// The rows hold only a band of diagonals around the one from the first
// cell to the last: the narrowest band that provably holds every optimal
// alignment. Narrow bands are tried first, each proven when no alignment
// through its edge diagonals could be as good as the one found inside it
// (every cell's bound counts the lines that its two halves of the texts
// cannot share); then a guess made from how many lines the whole two sides
// cannot share, widened until the alignment found needs no more edits than
// the band allows. Time and memory then grow with how far the alignment
// strays from its diagonal, or at worst with the size of the change, not
// with the product of the line counts; a band no narrower than the table is
// the whole table.
//
// When the rows of the band would need more than the budget, the
// aligner keeps only a few checkpoint rows and recomputes the rows between
// them as the walk needs them, in reverse: memory then grows with the
// number of new lines times a few checkpoints, the time by a small factor,
// and the alignment stays exactly the same.
//
// Work is bounded. The exact alignment is given up once it would cost more
// than a bound (in words of rows computed, about a nanosecond each), which
// only large texts that differ densely reach; the lines are then aligned
// coarsely, as git's xdiff does past its cost limit: the range is split
// where a forward and a backward search for the fewest edits meet, or, once
// both have spent their share without meeting, at the end of the snake
// that reached furthest, and ranges small enough are aligned exactly. The
// runs are still an alignment (equal runs pair equal lines, and every line
// of each side is covered once, in order), just not always the longest.
// Should that phase spend the bound as well, what is left is one block of
// deletions and one of insertions per range.
//
// Pure function: no state, thread-safe; it fails only when stopped.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string_view>
#include <vector>

#include "pkg/planner/diff_cost.h"

namespace planner::internal {

enum class Op : uint8_t { kEqual, kInsert, kDelete };

// Run is `count` consecutive aligned lines with one tag. At the run's first
// line the walk stands at old index `oldIndex` and new index `newIndex`; an
// equal run covers old and new lines from there, a delete run old lines, an
// insert run new lines.
struct Run {
  Op op;
  size_t oldIndex;
  size_t newIndex;
  size_t count;
};

// The default budget for the rows of the band, checkpoints included.
// The rest of the aligner's memory grows with the line counts alone.
inline constexpr size_t kDefaultTableBudgetBytes = size_t{192} << 20;

// BandStart is where the search for the band begins: the guess used in
// earnest, the narrowest band that could hold an alignment (so that every
// widening step is taken), or the whole table at once. The alignment is
// the same for each; tests drive the steps with it.
enum class BandStart : uint8_t { kGuess, kNarrowest, kWholeTable };

// The bound on the exact alignment's work, and again on the coarse one's,
// is in words of rows (DiffCost's units); the cost adds the steps of the
// coarse searches.
inline constexpr uint64_t kDefaultCostBound = kDefaultDiffCostBound;
using AlignStats = DiffCost;

struct AlignOptions {
  size_t tableBudgetBytes = kDefaultTableBudgetBytes;
  BandStart start = BandStart::kGuess;
  uint64_t costBound = kDefaultCostBound;
  // Looked at every few tens of thousands of words (well under a
  // millisecond); once a stop is requested the alignment gives up.
  std::stop_token stop;
  AlignStats* stats = nullptr;  // filled in when given
};

// AlignLines returns the runs of the alignment of oldLines against newLines,
// in order, adjacent runs having different tags. Lines compare byte for
// byte. Empty when both are empty; nullopt only when stopped.
std::optional<std::vector<Run>> AlignLines(std::span<const std::string_view> oldLines,
                                           std::span<const std::string_view> newLines, const AlignOptions& opts);
// The same with the default bound and no stop: it never fails.
std::vector<Run> AlignLines(std::span<const std::string_view> oldLines, std::span<const std::string_view> newLines,
                            size_t tableBudgetBytes = kDefaultTableBudgetBytes, BandStart start = BandStart::kGuess);

}  // namespace planner::internal
