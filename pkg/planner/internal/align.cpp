#include "pkg/planner/internal/align.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <limits>
#include <memory>
#include <unordered_map>

namespace planner::internal {
namespace {

// The table in bits. Reverse both line lists: row x stands for the x-th old
// line from the end, column y for the y-th new line from the end, and the
// integer table value P(x, y) is the length of the longest common
// subsequence of the last x old and the last y new lines, which is the
// suffix table of the walk: L(i, j) = P(n - i, m - j). Along a row P rises
// by 0 or 1 per column; the row is stored as the bit vector V_x whose bit
// y-1 is 0 exactly where P(x, y) = P(x, y-1) + 1, so P(x, y) is the number
// of zero bits of V_x below y. V_0 is all ones and
//   V_x = (V_{x-1} + (V_{x-1} & M)) | (V_{x-1} & ~M),
// M being the columns whose new line equals the row's old line.

constexpr uint32_t kAbsent = std::numeric_limits<uint32_t>::max();
constexpr uint64_t kAllOnes = ~uint64_t{0};
constexpr size_t kBandRowsBytes = size_t{8} << 20;

class RunBuilder {
 public:
  void Add(Op op, size_t oldIndex, size_t newIndex, size_t count = 1) {
    if (count == 0) return;
    if (!runs_.empty() && runs_.back().op == op) {
      runs_.back().count += count;  // the walk only moves forward, so same-tag neighbours are contiguous
      return;
    }
    runs_.push_back(Run{op, oldIndex, newIndex, count});
  }
  std::vector<Run> Take() { return std::move(runs_); }

 private:
  std::vector<Run> runs_;
};

// The lines after the common head as small integers. Ids are those of the
// new side; an old line the new side lacks is kAbsent and matches nothing.
struct Symbols {
  std::vector<uint32_t> a;
  std::vector<uint32_t> b;
  uint32_t distinct = 0;
};

Symbols intern(std::span<const std::string_view> a, std::span<const std::string_view> b) {
  Symbols s;
  std::unordered_map<std::string_view, uint32_t> ids;
  ids.reserve(b.size());
  s.b.reserve(b.size());
  for (std::string_view line : b) {
    auto [it, inserted] = ids.try_emplace(line, s.distinct);
    if (inserted) ++s.distinct;
    s.b.push_back(it->second);
  }
  s.a.reserve(a.size());
  for (std::string_view line : a) {
    auto it = ids.find(line);
    s.a.push_back(it == ids.end() ? kAbsent : it->second);
  }
  return s;
}

// Rows are written before they are read, so they are not zeroed first.
using Rows = std::unique_ptr<uint64_t[]>;
Rows newRows(size_t words) { return std::make_unique_for_overwrite<uint64_t[]>(words); }

// Band is the part of the table the rows hold. Row x holds the columns y
// with x + lo <= y <= x + hi (cut to 0..m), in whole words from word
// First(x) to word Last(x), bit b standing for column b + 1, and after them
// the table value at column 64 * First(x), the row's base. The whole table
// is the band whose rows all start at word 0 with base 0.
//
// Outside the band the rows are taken to be lower bounds of the table: a
// column left of a row's first word keeps the value of the row above (no
// carry into the first word), a column right of its last word keeps the
// row's last value (all ones). Every value computed is then at most the
// table's, and at least the best alignment through the band alone gives,
// so a cell that some optimal alignment passes through, and that lies in
// the band with every optimal alignment, has its exact value.
class Band {
 public:
  static Band Whole(size_t m) { return Band(-static_cast<ptrdiff_t>(m) - 1, static_cast<ptrdiff_t>(m) + 1, m, true); }
  Band(ptrdiff_t lo, ptrdiff_t hi, size_t m) : Band(lo, hi, m, false) {}

  size_t First(size_t x) const {
    if (whole_) return 0;
    ptrdiff_t c = static_cast<ptrdiff_t>(x) + lo_;
    return c <= 0 ? 0 : static_cast<size_t>(c) >> 6;
  }
  size_t Last(size_t x) const {
    if (whole_) return words_ - 1;
    ptrdiff_t c = std::min(static_cast<ptrdiff_t>(m_), static_cast<ptrdiff_t>(x) + hi_);
    return c <= 1 ? 0 : static_cast<size_t>(c - 1) >> 6;
  }
  // Words is the most words a row holds; Stride what a row takes with its base.
  size_t Words() const { return wordsHeld_; }
  size_t Stride() const { return wordsHeld_ + 1; }
  bool IsWhole() const { return whole_; }

 private:
  Band(ptrdiff_t lo, ptrdiff_t hi, size_t m, bool whole) : lo_(lo), hi_(hi), m_(m), words_((m + 63) / 64) {
    // floor(a/64) - floor(b/64) <= floor((a-b)/64) + 1, with a - b = hi - lo - 1.
    size_t held = static_cast<size_t>(hi - lo - 1) / 64 + 2;
    whole_ = whole || held >= words_;
    wordsHeld_ = whole_ ? words_ : held;
  }

  ptrdiff_t lo_, hi_;
  size_t m_, words_;
  bool whole_;
  size_t wordsHeld_;
};

// zerosBelow is the value of row x (held as `band` says) at column y: the
// base plus the zero bits from its first word below y. Columns right of
// the row's last word keep its last value.
size_t zerosBelow(const Band& band, size_t x, const uint64_t* row, size_t y) {
  size_t first = band.First(x) << 6;
  assert(y >= first);
  size_t end = std::min(y, (band.Last(x) + 1) << 6);
  size_t ones = 0;
  size_t full = (end - first) >> 6;
  for (size_t w = 0; w < full; ++w) ones += static_cast<size_t>(std::popcount(row[w]));
  if ((end & 63) != 0) ones += static_cast<size_t>(std::popcount(row[full] & ((uint64_t{1} << (end & 63)) - 1)));
  return row[band.Words()] + (end - first) - ones;
}

// riseAt reports whether row x rises at column y >= 1: P(x, y) = P(x, y-1) + 1.
bool riseAt(const Band& band, size_t x, const uint64_t* row, size_t y) {
  size_t w = (y - 1) >> 6;
  if (w > band.Last(x)) return false;
  assert(w >= band.First(x));
  return ((row[w - band.First(x)] >> ((y - 1) & 63)) & 1) == 0;
}

// RowMaker computes row x from row x-1. The match mask of a line that
// occurs often among the new lines is kept whole; a rarer one is scattered
// into a scratch row and cleared again, so every row costs O(words).
class RowMaker {
 public:
  RowMaker(const Symbols& s, size_t denseBudgetWords)
      : s_(s), n_(s.a.size()), m_(s.b.size()), words_((m_ + 63) / 64), scratch_(words_, 0) {
    std::vector<size_t> occ(s.distinct, 0);
    for (uint32_t id : s.b) ++occ[id];
    occStart_.assign(size_t{s.distinct} + 1, 0);
    for (uint32_t id = 0; id < s.distinct; ++id) occStart_[id + 1] = occStart_[id] + occ[id];
    occPos_.resize(m_);
    std::vector<size_t> fill(occStart_.begin(), occStart_.end() - 1);
    for (size_t y = 0; y < m_; ++y) occPos_[fill[s.b[m_ - 1 - y]]++] = y;

    std::vector<bool> inOld(s.distinct, false);
    for (uint32_t id : s.a)
      if (id != kAbsent) inOld[id] = true;
    denseSlot_.assign(s.distinct, kAbsent);
    size_t threshold = std::max<size_t>(1, words_ / 2);
    size_t slots = 0;
    for (uint32_t id = 0; id < s.distinct; ++id) {
      if (!inOld[id] || occ[id] < threshold || (slots + 1) * words_ > denseBudgetWords) continue;
      denseSlot_[id] = static_cast<uint32_t>(slots++);
    }
    dense_.assign(slots * words_, 0);
    for (uint32_t id = 0; id < s.distinct; ++id) {
      if (denseSlot_[id] == kAbsent) continue;
      uint64_t* mask = &dense_[denseSlot_[id] * words_];
      for (size_t k = occStart_[id]; k < occStart_[id + 1]; ++k) mask[occPos_[k] >> 6] |= uint64_t{1} << (occPos_[k] & 63);
    }
  }

  size_t Words() const { return words_; }
  size_t DenseBytes() const { return dense_.size() * sizeof(uint64_t); }

  // Make computes the words of row x the band holds, and its base, from
  // row x-1 as the band holds it.
  void Make(const Band& band, size_t x, const uint64_t* prev, uint64_t* out) {
    const size_t first = band.First(x), last = band.Last(x);
    const size_t prevFirst = band.First(x - 1), prevLast = band.Last(x - 1);
    const size_t held = band.Words();
    uint64_t base = prev[held];
    for (size_t w = prevFirst; w < first && w <= prevLast; ++w) base += 64 - static_cast<uint64_t>(std::popcount(prev[w - prevFirst]));
    out[held] = base;
    // Row x-1's words from `first` on; past its last word it is all ones.
    const uint64_t* above = prev + (first - prevFirst);
    const size_t fromAbove = prevLast >= first ? std::min(last, prevLast) - first + 1 : 0;
    const size_t count = last - first + 1;

    uint32_t id = s_.a[n_ - x];
    if (id == kAbsent) {
      // No match anywhere: the row repeats.
      std::copy(above, above + fromAbove, out);
      std::fill(out + fromAbove, out + count, kAllOnes);
      return;
    }
    if (denseSlot_[id] != kAbsent) {
      step(above, fromAbove, &dense_[denseSlot_[id] * words_ + first], count, out);
      return;
    }
    // Only the occurrences inside the row's words; they are in column order.
    auto occBegin = occPos_.begin() + static_cast<ptrdiff_t>(occStart_[id]);
    auto occEnd = occPos_.begin() + static_cast<ptrdiff_t>(occStart_[id + 1]);
    auto lo = band.IsWhole() ? occBegin : std::lower_bound(occBegin, occEnd, first << 6);
    auto hi = occEnd;
    for (auto it = lo; it != occEnd; ++it) {
      if ((*it >> 6) > last) {
        hi = it;
        break;
      }
      scratch_[*it >> 6] |= uint64_t{1} << (*it & 63);
    }
    step(above, fromAbove, scratch_.data() + first, count, out);
    for (auto it = lo; it != hi; ++it) scratch_[*it >> 6] = 0;
  }

 private:
  // step is V_x = (V + (V & M)) | (V & ~M) over count words, V being the
  // first fromAbove words of `above` and all ones after them. No carry
  // comes into the first word: the column left of it keeps the value of
  // the row above.
  static void step(const uint64_t* above, size_t fromAbove, const uint64_t* match, size_t count, uint64_t* out) {
#if defined(__x86_64__) && defined(__GNUC__)
    // The add-with-carry chain is the whole cost of a row; the intrinsic
    // keeps it one instruction per word.
    unsigned char carry = 0;
    for (size_t w = 0; w < count; ++w) {
      uint64_t v = w < fromAbove ? above[w] : kAllOnes;
      uint64_t mm = match[w];
      unsigned long long sum;
      carry = __builtin_ia32_addcarryx_u64(carry, v, v & mm, &sum);
      out[w] = sum | (v & ~mm);
    }
#else
    uint64_t carry = 0;
    for (size_t w = 0; w < count; ++w) {
      uint64_t v = w < fromAbove ? above[w] : kAllOnes;
      uint64_t mm = match[w];
      uint64_t sum = v + (v & mm);
      uint64_t c1 = sum < v;
      uint64_t sum2 = sum + carry;
      carry = c1 | (sum2 < sum);
      out[w] = sum2 | (v & ~mm);
    }
#endif
  }

  const Symbols& s_;
  size_t n_, m_, words_;
  std::vector<size_t> occStart_;  // occurrences of each id, as reversed columns, in occPos_
  std::vector<size_t> occPos_;
  std::vector<uint32_t> denseSlot_;
  std::vector<uint64_t> dense_;
  std::vector<uint64_t> scratch_;
};

// Walker is the walk over the table from the first line after the head.
// It is handed the rows in falling order (x = n, n-1, ...) together with
// the row before, and keeps the table value of where it stands, p = L(i, j),
// which stays the same on every step but an equal one: the walk never
// leaves an optimal path. So where it stands, and whichever of the two
// cells it may step to is optimal too, the band's values are exact; the
// other cell is at most p - 1 in the table and in the band, and every
// choice comes out as on the whole table.
class Walker {
 public:
  Walker(const Symbols& s, const Band& band, size_t head, RunBuilder& out)
      : s_(s), band_(band), head_(head), n_(s.a.size()), m_(s.b.size()), out_(out) {}

  bool Active() const { return i_ < n_ && j_ < m_; }

  // Visit takes every step the walk makes in row x = n - i, given V_x and
  // V_{x-1}; it returns false once the walk needs no further rows.
  bool Visit(size_t x, const uint64_t* vx, const uint64_t* vxPrev) {
    assert(x == n_ - i_ && Active());
    if (!started_) {
      p_ = zerosBelow(band_, x, vx, m_);
      started_ = true;
    }
    for (;;) {
      if (s_.a[i_] == s_.b[j_]) {
        emit(Op::kEqual);
        ++i_;
        ++j_;
        --p_;
        haveQ_ = false;
        return Active();
      }
      // Insert only when L(i, j+1) > L(i+1, j). With y = m - j these are
      // P(x, y-1) = p - rise and q = P(x-1, y).
      size_t y = m_ - j_;
      size_t rise = riseAt(band_, x, vx, y) ? 1 : 0;
      if (!haveQ_) {
        q_ = zerosBelow(band_, x - 1, vxPrev, y);  // once per row at most
        haveQ_ = true;
      }
      if (p_ > q_ + rise) {
        // Now q = p - 1, and it stays so in the next column: P(x-1, y-1)
        // lies between P(x, y-1) - 1 = p - 1 and P(x-1, y) = p - 1.
        emit(Op::kInsert);
        ++j_;
        if (j_ == m_) return false;
        continue;
      }
      emit(Op::kDelete);
      ++i_;
      haveQ_ = false;
      return Active();
    }
  }

  // Finish emits what is left of the one side that still has lines.
  void Finish() {
    out_.Add(Op::kDelete, head_ + i_, head_ + j_, n_ - i_);
    i_ = n_;
    out_.Add(Op::kInsert, head_ + i_, head_ + j_, m_ - j_);
    j_ = m_;
  }

 private:
  void emit(Op op) { out_.Add(op, head_ + i_, head_ + j_); }

  const Symbols& s_;
  const Band& band_;
  size_t head_, n_, m_;
  RunBuilder& out_;
  size_t i_ = 0, j_ = 0;
  size_t p_ = 0, q_ = 0;
  bool started_ = false, haveQ_ = false;
};

// ReverseRows hands the walker rows hi, hi-1, ..., lo+1 from the single row
// lo: it stores a checkpoint every ceil(count / fanout) rows, then serves
// the segments last first, recursing until a segment has at most fanout
// rows, which are computed and kept whole.
class ReverseRows {
 public:
  ReverseRows(RowMaker& maker, const Band& band, Walker& walker, size_t fanout)
      : maker_(maker), band_(band), walker_(walker), stride_(band.Stride()), fanout_(fanout) {}

  bool Serve(size_t lo, size_t hi, const uint64_t* base) {
    size_t count = hi - lo;
    if (count <= fanout_) return serveLeaf(lo, hi, base);
    size_t step = (count + fanout_ - 1) / fanout_;
    size_t segs = (count + step - 1) / step;
    Rows checkpoints = newRows((segs - 1) * stride_);
    {
      Rows a = newRows(stride_), b = newRows(stride_);
      const uint64_t* prev = base;
      for (size_t x = lo + 1; x <= lo + (segs - 1) * step; ++x) {
        uint64_t* out = (x - lo) % step == 0 ? &checkpoints[((x - lo) / step - 1) * stride_]
                        : prev == a.get()     ? b.get()
                                              : a.get();
        maker_.Make(band_, x, prev, out);
        prev = out;
      }
    }
    for (size_t s = segs; s-- > 0;) {
      size_t segLo = lo + s * step;
      size_t segHi = std::min(hi, segLo + step);
      if (!Serve(segLo, segHi, s == 0 ? base : &checkpoints[(s - 1) * stride_])) return false;
    }
    return true;
  }

 private:
  bool serveLeaf(size_t lo, size_t hi, const uint64_t* base) {
    size_t count = hi - lo;
    Rows rows = newRows(count * stride_);
    const uint64_t* prev = base;
    for (size_t k = 1; k <= count; ++k) {
      maker_.Make(band_, lo + k, prev, &rows[(k - 1) * stride_]);
      prev = &rows[(k - 1) * stride_];
    }
    for (size_t x = hi; x > lo; --x) {
      const uint64_t* row = &rows[(x - lo - 1) * stride_];
      const uint64_t* before = x - 1 == lo ? base : &rows[(x - lo - 2) * stride_];
      if (!walker_.Visit(x, row, before)) return false;
    }
    return true;
  }

  RowMaker& maker_;
  const Band& band_;
  Walker& walker_;
  size_t stride_, fanout_;
};

// powAtLeast reports whether f^e >= n, without overflow.
bool powAtLeast(size_t f, size_t e, size_t n) {
  size_t v = 1;
  for (size_t k = 0; k < e; ++k) {
    if (v >= (n + f - 1) / f) return true;  // v * f >= n
    v *= f;
  }
  return v >= n;
}

// checkpointFanout picks the fewest levels whose rows fit in budgetRows, and
// for those levels the smallest fanout f: levels * (f - 1) checkpoints, two
// rolling rows and a leaf of at most f rows, with f^(levels+1) >= rows.
// Each level costs one more pass over the rows. With a budget too small for
// any, fanout 2: about 2 log2(rows) rows.
size_t checkpointFanout(size_t rows, size_t budgetRows) {
  for (size_t levels = 1;; ++levels) {
    size_t f = 2;
    while (!powAtLeast(f, levels + 1, rows)) f = f < 64 ? f + 1 : f + f / 8;
    while (f > 2 && powAtLeast(f - 1, levels + 1, rows)) --f;
    size_t need = levels * (f - 1) + f + 2;
    if (need <= budgetRows || f == 2) return f;
  }
}

// minimumEdits is a lower bound of the number of lines any alignment
// inserts or deletes: a line occurring c times on one side and d on the
// other leaves at least |c - d| of them unmatched.
size_t minimumEdits(const Symbols& s) {
  std::vector<ptrdiff_t> balance(size_t{s.distinct} + 1, 0);  // the last slot: lines the new side lacks
  for (uint32_t id : s.b) ++balance[id];
  for (uint32_t id : s.a) --balance[id == kAbsent ? s.distinct : id];
  size_t edits = 0;
  for (ptrdiff_t d : balance) edits += static_cast<size_t>(d < 0 ? -d : d);
  return edits;
}

// bandFor is the band that holds every alignment with at most `edits`
// inserted or deleted lines, and the cells next to them. Such an alignment
// reaches the diagonals y - x = d with |d| + |delta - d| <= edits only,
// delta = m - n being the diagonal it must end on.
Band bandFor(size_t edits, size_t n, size_t m) {
  ptrdiff_t delta = static_cast<ptrdiff_t>(m) - static_cast<ptrdiff_t>(n);
  ptrdiff_t spare = (static_cast<ptrdiff_t>(edits) - (delta < 0 ? -delta : delta)) / 2;
  return Band(std::min<ptrdiff_t>(0, delta) - spare - 1, std::max<ptrdiff_t>(0, delta) + spare + 1, m);
}

}  // namespace

std::vector<Run> AlignLines(std::span<const std::string_view> oldLines, std::span<const std::string_view> newLines,
                            size_t tableBudgetBytes, BandStart start) {
  RunBuilder out;
  size_t head = 0;
  while (head < oldLines.size() && head < newLines.size() && oldLines[head] == newLines[head]) ++head;
  out.Add(Op::kEqual, 0, 0, head);

  Symbols s = intern(oldLines.subspan(head), newLines.subspan(head));
  size_t n = s.a.size();
  size_t m = s.b.size();
  if (n == 0 || m == 0) {
    Band none = Band::Whole(m);
    Walker walker(s, none, head, out);
    walker.Finish();
    return out.Take();
  }

  size_t denseBudgetWords = std::min(tableBudgetBytes / 64, 2 * m + 64);
  RowMaker maker(s, denseBudgetWords);
  size_t left = tableBudgetBytes > maker.DenseBytes() ? tableBudgetBytes - maker.DenseBytes() : 0;
  // A band's rows stay within a few megabytes even when the budget allows
  // more: fresh memory can cost more than the passes over checkpointed rows
  // that it saves (a page fault per 4 KiB against a word-parallel row).
  size_t bandLeft = std::min(left, kBandRowsBytes);

  // Find the narrowest band proven to hold every optimal alignment: compute
  // the table's corner within a band for a guessed number of edits; when
  // the alignment found there needs no more edits than the band allows,
  // every optimal one lies inside it. Otherwise widen, at the latest to the
  // edits just found, which proves itself. A band no narrower than the
  // table is the whole table, which needs no proof. The rows of the last
  // try are kept when they fit in the budget.
  Rows table;
  Band band = Band::Whole(m);
  if (start != BandStart::kWholeTable) {
    size_t lower = minimumEdits(s);
    size_t edits = start == BandStart::kNarrowest ? lower : lower + lower / 8 + 128;
    for (;;) {
      Band tried = bandFor(edits, n, m);
      if (tried.IsWhole()) break;
      size_t stride = tried.Stride();
      bool keep = n <= bandLeft / (stride * sizeof(uint64_t));
      Rows rows = newRows(keep ? n * stride : 2 * stride);
      std::vector<uint64_t> first(stride, kAllOnes);
      first[tried.Words()] = 0;
      const uint64_t* prev = first.data();
      for (size_t x = 1; x <= n; ++x) {
        uint64_t* row = &rows[(keep ? x - 1 : x % 2) * stride];
        maker.Make(tried, x, prev, row);
        prev = row;
      }
      size_t common = zerosBelow(tried, n, prev, m);
      size_t found = n + m - 2 * common;
      if (found <= edits) {
        band = tried;
        if (keep) table = std::move(rows);
        break;
      }
      edits = std::min(found, 2 * edits + 2);
    }
  }

  Walker walker(s, band, head, out);
  size_t stride = band.Stride();
  if (!band.IsWhole()) left = bandLeft;
  std::vector<uint64_t> first(stride, kAllOnes);  // V_0 as the band holds it
  first[band.Words()] = 0;
  if (!table && n <= left / (stride * sizeof(uint64_t))) {
    table = newRows(n * stride);
    const uint64_t* prev = first.data();
    for (size_t x = 1; x <= n; ++x) {
      maker.Make(band, x, prev, &table[(x - 1) * stride]);
      prev = &table[(x - 1) * stride];
    }
  }
  if (table) {
    for (size_t x = n; x >= 1; --x) {
      const uint64_t* before = x == 1 ? first.data() : &table[(x - 2) * stride];
      if (!walker.Visit(x, &table[(x - 1) * stride], before)) break;
    }
  } else {
    ReverseRows reverse(maker, band, walker, checkpointFanout(n, left / (stride * sizeof(uint64_t))));
    reverse.Serve(0, n, first.data());
  }
  walker.Finish();
  return out.Take();
}

}  // namespace planner::internal
