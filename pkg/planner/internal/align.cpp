#include "pkg/planner/internal/align.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>
#include <limits>
#include <memory>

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

// lineHash mixes a line eight bytes at a time: lines are hashed once each,
// and the hash decides most comparisons of the interning table.
uint64_t lineHash(std::string_view line) {
  constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;
  uint64_t h = line.size() * kMul;
  const char* p = line.data();
  size_t n = line.size();
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    h = std::rotl((h ^ w) * kMul, 29);
  }
  if (n > 0) {
    uint64_t w = 0;
    std::memcpy(&w, p, n);
    h = std::rotl((h ^ w) * kMul, 29);
  }
  h ^= h >> 32;
  h *= kMul;
  return h ^ (h >> 29);
}

// LineIds numbers distinct lines in an open-addressing table.
class LineIds {
 public:
  explicit LineIds(size_t lines) {
    size_t cap = 16;
    while (cap < 2 * lines) cap <<= 1;
    slots_.assign(cap, Slot{0, kAbsent});  // at most half full
    mask_ = cap - 1;
    texts_.reserve(lines);
  }
  // Add answers the line's id, numbering it when it is new.
  uint32_t Add(std::string_view line) {
    uint64_t h = lineHash(line);
    auto tag = static_cast<uint32_t>(h >> 32);
    for (size_t k = h & mask_;; k = (k + 1) & mask_) {
      Slot& s = slots_[k];
      if (s.id == kAbsent) {
        s = Slot{tag, static_cast<uint32_t>(texts_.size())};
        texts_.push_back(line);
        return s.id;
      }
      if (s.tag == tag && texts_[s.id] == line) return s.id;
    }
  }
  // Find answers the line's id, or kAbsent.
  uint32_t Find(std::string_view line) const {
    uint64_t h = lineHash(line);
    auto tag = static_cast<uint32_t>(h >> 32);
    for (size_t k = h & mask_;; k = (k + 1) & mask_) {
      const Slot& s = slots_[k];
      if (s.id == kAbsent) return kAbsent;
      if (s.tag == tag && texts_[s.id] == line) return s.id;
    }
  }
  uint32_t Count() const { return static_cast<uint32_t>(texts_.size()); }

 private:
  struct Slot {
    uint32_t tag;  // the high half of the line's hash; the low half placed it
    uint32_t id;
  };
  std::vector<Slot> slots_;
  size_t mask_ = 0;
  std::vector<std::string_view> texts_;  // the first line of each id
};

Symbols intern(std::span<const std::string_view> a, std::span<const std::string_view> b) {
  Symbols s;
  LineIds ids(b.size());
  s.b.reserve(b.size());
  for (std::string_view line : b) s.b.push_back(ids.Add(line));
  s.distinct = ids.Count();
  s.a.reserve(a.size());
  for (std::string_view line : a) s.a.push_back(ids.Find(line));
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
// The thread-checking build keeps the plain form: the clone's resolver runs
// while the program is relocated, before that runtime is up, and its
// instrumented code would crash there.
#if defined(__x86_64__) && defined(__linux__) && defined(__GNUC__) && !defined(__clang__) && \
    !defined(__SANITIZE_THREAD__)
// The walk counts bits of a row for each row it visits; the processor's own
// instruction, where it has one, makes that a fraction of the row's cost.
__attribute__((target_clones("popcnt", "default")))
#endif
size_t
zerosBelow(const Band& band, size_t x, const uint64_t* row, size_t y) {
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
      for (size_t k = occStart_[id]; k < occStart_[id + 1]; ++k)
        mask[occPos_[k] >> 6] |= uint64_t{1} << (occPos_[k] & 63);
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
    for (size_t w = prevFirst; w < first && w <= prevLast; ++w)
      base += 64 - static_cast<uint64_t>(std::popcount(prev[w - prevFirst]));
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

  // Split is how Serve divides `count` rows: a checkpoint after every
  // `step` rows, into `segs` segments; segs is 0 for a single leaf.
  struct Split {
    size_t step = 0, segs = 0;
  };
  static Split SplitFor(size_t count, size_t fanout) {
    if (count <= fanout) return {};
    size_t step = (count + fanout - 1) / fanout;
    return {step, (count + step - 1) / step};
  }

  bool Serve(size_t lo, size_t hi, const uint64_t* base) {
    Split split = SplitFor(hi - lo, fanout_);
    if (split.segs == 0) return serveLeaf(lo, hi, base);
    Rows checkpoints = newRows((split.segs - 1) * stride_);
    {
      Rows a = newRows(stride_), b = newRows(stride_);
      const uint64_t* prev = base;
      for (size_t x = lo + 1; x <= lo + (split.segs - 1) * split.step; ++x) {
        uint64_t* out = (x - lo) % split.step == 0 ? &checkpoints[((x - lo) / split.step - 1) * stride_]
                        : prev == a.get()          ? b.get()
                                                   : a.get();
        maker_.Make(band_, x, prev, out);
        prev = out;
      }
    }
    return ServeSegments(lo, hi, split, base, checkpoints.get());
  }

  // ServeSegments is the rest of Serve once the checkpoints of `split` are
  // computed: row lo + k * step in slot k - 1.
  bool ServeSegments(size_t lo, size_t hi, Split split, const uint64_t* base, const uint64_t* checkpoints) {
    for (size_t s = split.segs; s-- > 0;) {
      size_t segLo = lo + s * split.step;
      size_t segHi = std::min(hi, segLo + split.step);
      if (!Serve(segLo, segHi, s == 0 ? base : &checkpoints[(s - 1) * stride_])) return false;
    }
    return true;
  }

 private:
  bool serveLeaf(size_t lo, size_t hi, const uint64_t* base) {
    size_t count = hi - lo;
    // Leaves are served one after another: their rows share one buffer, so
    // that the memory is touched fresh once, not once per leaf.
    if (leafRows_ < count) {
      leaf_ = newRows(count * stride_);
      leafRows_ = count;
    }
    uint64_t* rows = leaf_.get();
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
  Rows leaf_;
  size_t leafRows_ = 0;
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

// EditBound tells whether an alignment can pass through a diagonal of the
// table at all without more than a given number of edits. Through the cell
// after old line i and new line j an alignment aligns the first i old lines
// with the first j new ones and the rest with the rest, so it needs at least
// what minimumEdits counts for each of those two pairs. Along one diagonal
// both counts move by at most two per cell, so a diagonal costs O(n + m).
class EditBound {
 public:
  explicit EditBound(const Symbols& s) : s_(s), balance_(s.distinct, 0) {}

  // Clears reports whether every cell (i, i + k) of the table needs more
  // than `edits` edits; k = j - i is the diagonal in the walk's terms.
  bool Clears(ptrdiff_t k, size_t edits) {
    const auto n = static_cast<ptrdiff_t>(s_.a.size()), m = static_cast<ptrdiff_t>(s_.b.size());
    const ptrdiff_t from = std::max<ptrdiff_t>(0, -k), to = std::min(n, m - k);
    if (from > to) return true;
    // The heads' bound at each cell, then the tails' from the far end.
    reset();
    for (ptrdiff_t i = 0; i < from; ++i) takeOld(i);
    for (ptrdiff_t j = 0; j < from + k; ++j) takeNew(j);
    heads_.resize(static_cast<size_t>(to - from + 1));
    heads_[0] = sum_;
    for (ptrdiff_t i = from; i < to; ++i) {
      takeOld(i);
      takeNew(i + k);
      heads_[static_cast<size_t>(i + 1 - from)] = sum_;
    }
    reset();
    for (ptrdiff_t i = to; i < n; ++i) takeOld(i);
    for (ptrdiff_t j = to + k; j < m; ++j) takeNew(j);
    for (ptrdiff_t i = to;; --i) {
      if (heads_[static_cast<size_t>(i - from)] + sum_ <= edits) return false;
      if (i == from) return true;
      takeOld(i - 1);
      takeNew(i - 1 + k);
    }
  }

 private:
  void reset() {
    std::fill(balance_.begin(), balance_.end(), 0);
    sum_ = 0;
  }
  // The sum of |balance| moves by one with every line taken.
  void takeOld(ptrdiff_t i) {
    uint32_t id = s_.a[static_cast<size_t>(i)];
    if (id == kAbsent) {
      ++sum_;  // a line the new side lacks is never matched
      return;
    }
    int32_t& b = balance_[id];
    sum_ = b > 0 ? sum_ - 1 : sum_ + 1;
    --b;
  }
  void takeNew(ptrdiff_t j) {
    int32_t& b = balance_[s_.b[static_cast<size_t>(j)]];
    sum_ = b < 0 ? sum_ - 1 : sum_ + 1;
    ++b;
  }

  const Symbols& s_;
  std::vector<int32_t> balance_;  // new occurrences less old ones, by id
  size_t sum_ = 0;
  std::vector<size_t> heads_;
};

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
  // The rows of the last try are kept when they fit in the budget, else
  // its pass stores the checkpoints the walk's first level needs.
  Rows table;
  Rows checkpoints;
  ReverseRows::Split split;
  Band band = Band::Whole(m);
  if (start != BandStart::kWholeTable) {
    size_t lower = minimumEdits(s);
    size_t edits = start == BandStart::kNarrowest ? lower : lower + lower / 32 + 128;
    const ptrdiff_t delta = static_cast<ptrdiff_t>(m) - static_cast<ptrdiff_t>(n);
    const size_t skew = static_cast<size_t>(delta < 0 ? -delta : delta);
    // Bands narrower than that guess come first: where the alignment stays
    // near its diagonals, a narrow band finds it, and EditBound proves that
    // no alignment as good leaves the band. Each try is cheap next to the
    // guess's band, and the tries grow geometrically.
    size_t spare = start == BandStart::kNarrowest ? 1 : 16;
    const size_t spareStep = start == BandStart::kNarrowest ? 2 : 8;
    EditBound bound(s);
    for (;;) {
      bool narrow = skew + 2 * spare < edits;
      size_t allowed = narrow ? skew + 2 * spare : edits;
      Band tried = bandFor(allowed, n, m);
      if (tried.IsWhole()) break;
      size_t stride = tried.Stride();
      size_t budgetRows = bandLeft / (stride * sizeof(uint64_t));
      bool keep = n <= budgetRows;
      ReverseRows::Split trySplit;
      Rows tryCheckpoints;
      if (!keep) {
        trySplit = ReverseRows::SplitFor(n, checkpointFanout(n, budgetRows));
        if (trySplit.segs > 0) tryCheckpoints = newRows((trySplit.segs - 1) * stride);
      }
      Rows rows = newRows(keep ? n * stride : 2 * stride);
      std::vector<uint64_t> first(stride, kAllOnes);
      first[tried.Words()] = 0;
      const uint64_t* prev = first.data();
      for (size_t x = 1; x <= n; ++x) {
        uint64_t* row;
        if (keep) {
          row = &rows[(x - 1) * stride];
        } else if (trySplit.segs > 0 && x % trySplit.step == 0 && x / trySplit.step < trySplit.segs) {
          row = &tryCheckpoints[(x / trySplit.step - 1) * stride];
        } else {
          row = prev == &rows[0] ? &rows[stride] : &rows[0];
        }
        maker.Make(tried, x, prev, row);
        prev = row;
      }
      size_t common = zerosBelow(tried, n, prev, m);
      size_t found = n + m - 2 * common;
      // The band's edge diagonals hold the cells next to the alignments it
      // proves; in the walk's terms they are k = delta - e for the band's
      // e = y - x.
      const auto sp = static_cast<ptrdiff_t>(narrow ? spare : (edits - skew) / 2);
      const ptrdiff_t lo = std::min<ptrdiff_t>(0, delta) - sp - 1, hi = std::max<ptrdiff_t>(0, delta) + sp + 1;
      if (found <= allowed || (narrow && bound.Clears(delta - lo, found) && bound.Clears(delta - hi, found))) {
        band = tried;
        if (keep) table = std::move(rows);
        checkpoints = std::move(tryCheckpoints);
        split = trySplit;
        break;
      }
      if (narrow) {
        spare *= spareStep;
      } else {
        edits = std::min(found, 2 * edits + 2);
      }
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
    if (checkpoints) {
      reverse.ServeSegments(0, n, split, first.data(), checkpoints.get());
    } else {
      reverse.Serve(0, n, first.data());
    }
  }
  walker.Finish();
  return out.Take();
}

}  // namespace planner::internal
