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

// Meter counts an alignment's work against what it may spend, and looks
// for a stop every kLookEvery units: some tens of microseconds of rows.
class Meter {
 public:
  static constexpr uint64_t kLookEvery = uint64_t{1} << 16;

  Meter(uint64_t allowance, std::stop_token stop) : allowance_(allowance), stop_(std::move(stop)) {}

  // Spend counts units; false once the allowance is spent or a stop was
  // requested.
  bool Spend(uint64_t units) {
    spent_ += units;
    sinceLook_ += units;
    if (sinceLook_ >= kLookEvery) {
      sinceLook_ = 0;
      if (stop_.stop_requested()) stopped_ = true;
    }
    return !stopped_ && spent_ <= allowance_;
  }
  // Fits reports whether units more would stay within the allowance.
  bool Fits(uint64_t units) const { return units <= allowance_ - std::min(allowance_, spent_); }
  // Allow grants units more from now on.
  void Allow(uint64_t units) { allowance_ = spent_ + units; }
  // Look looks for a stop now; true when one was requested.
  bool Look() {
    if (stop_.stop_requested()) stopped_ = true;
    return stopped_;
  }
  bool Stopped() const { return stopped_; }
  uint64_t Spent() const { return spent_; }

 private:
  uint64_t allowance_;
  std::stop_token stop_;
  uint64_t spent_ = 0;
  uint64_t sinceLook_ = 0;
  bool stopped_ = false;
};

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
  RowMaker(const Symbols& s, size_t denseBudgetWords, Meter& meter)
      : s_(s), meter_(meter), n_(s.a.size()), m_(s.b.size()), words_((m_ + 63) / 64), scratch_(words_, 0) {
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
  // row x-1 as the band holds it, and counts them; false once the meter
  // says to stop (the row is computed all the same).
  bool Make(const Band& band, size_t x, const uint64_t* prev, uint64_t* out) {
    compute(band, x, prev, out);
    return meter_.Spend(band.Last(x) - band.First(x) + 1);
  }

 private:
  void compute(const Band& band, size_t x, const uint64_t* prev, uint64_t* out) {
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
  Meter& meter_;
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
  Walker(const Symbols& s, const Band& band, size_t oldBase, size_t newBase, RunBuilder& out)
      : s_(s), band_(band), oldBase_(oldBase), newBase_(newBase), n_(s.a.size()), m_(s.b.size()), out_(out) {}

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
    out_.Add(Op::kDelete, oldBase_ + i_, newBase_ + j_, n_ - i_);
    i_ = n_;
    out_.Add(Op::kInsert, oldBase_ + i_, newBase_ + j_, m_ - j_);
    j_ = m_;
  }

 private:
  void emit(Op op) { out_.Add(op, oldBase_ + i_, newBase_ + j_); }

  const Symbols& s_;
  const Band& band_;
  size_t oldBase_, newBase_, n_, m_;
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
        if (!maker_.Make(band_, x, prev, out)) return false;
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
      if (!maker_.Make(band_, lo + k, prev, &rows[(k - 1) * stride_])) return false;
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

// alignExact appends to out the alignment of the lines of s, numbered from
// oldBase and newBase, as a walk over the whole table gives it; false, with
// out holding a part of it, once the meter runs out or is stopped.
bool alignExact(const Symbols& s, size_t oldBase, size_t newBase, size_t tableBudgetBytes, BandStart start,
                Meter& meter, RunBuilder& out) {
  size_t n = s.a.size();
  size_t m = s.b.size();
  if (n == 0 || m == 0) {
    Band none = Band::Whole(m);
    Walker walker(s, none, oldBase, newBase, out);
    walker.Finish();
    return true;
  }

  size_t denseBudgetWords = std::min(tableBudgetBytes / 64, 2 * m + 64);
  RowMaker maker(s, denseBudgetWords, meter);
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
      // A try that cannot end within the bound is not begun.
      if (!meter.Fits(uint64_t{n} * (tried.Words()))) return false;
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
        if (!maker.Make(tried, x, prev, row)) return false;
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

  Walker walker(s, band, oldBase, newBase, out);
  size_t stride = band.Stride();
  // The walk computes the rows again unless the last try kept them.
  if (!table && !meter.Fits(uint64_t{n} * band.Words())) return false;
  if (!band.IsWhole()) left = bandLeft;
  std::vector<uint64_t> first(stride, kAllOnes);  // V_0 as the band holds it
  first[band.Words()] = 0;
  if (!table && n <= left / (stride * sizeof(uint64_t))) {
    table = newRows(n * stride);
    const uint64_t* prev = first.data();
    for (size_t x = 1; x <= n; ++x) {
      if (!maker.Make(band, x, prev, &table[(x - 1) * stride])) return false;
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
    bool walked = checkpoints ? reverse.ServeSegments(0, n, split, first.data(), checkpoints.get())
                              : reverse.Serve(0, n, first.data());
    // Serving ends early when the walk is done, or when the meter ran out.
    if (!walked && walker.Active()) return false;
  }
  walker.Finish();
  return true;
}

// A range of the coarse phase is aligned exactly when its whole table is at
// most this many words (some 1,400 lines a side): a few milliseconds.
constexpr uint64_t kLeafWords = uint64_t{1} << 20;
// The edits a split's searches may each spend before they give up meeting
// and split where one of them reached furthest: xdiff's least cost limit.
constexpr ptrdiff_t kSplitEdits = 256;

// Coarse aligns the lines of s once the exact alignment has been given up:
// ranges are split as in xdiff's divide and conquer, each split's searches
// bounded by kSplitEdits, and ranges with a small table are aligned exactly.
// The ranges are taken from the left, so the runs come in order.
class Coarse {
 public:
  Coarse(const Symbols& s, size_t base, Meter& meter, AlignStats& stats, RunBuilder& out)
      : s_(s), base_(base), meter_(meter), stats_(stats), out_(out), remap_(s.distinct, kAbsent) {}

  // Align appends the alignment of all of s; false when stopped.
  bool Align() {
    const size_t n = s_.a.size(), m = s_.b.size();
    std::vector<Range> todo{Range{0, n, 0, m, false}};
    while (!todo.empty()) {
      Range r = todo.back();
      todo.pop_back();
      if (r.equal) {
        out_.Add(Op::kEqual, base_ + r.a0, base_ + r.b0, r.a1 - r.a0);
        continue;
      }
      size_t head = 0;
      while (r.a0 + head < r.a1 && r.b0 + head < r.b1 && s_.a[r.a0 + head] == s_.b[r.b0 + head]) ++head;
      out_.Add(Op::kEqual, base_ + r.a0, base_ + r.b0, head);
      r.a0 += head;
      r.b0 += head;
      size_t tail = 0;
      while (r.a1 - tail > r.a0 && r.b1 - tail > r.b0 && s_.a[r.a1 - 1 - tail] == s_.b[r.b1 - 1 - tail]) ++tail;
      if (tail > 0) {
        todo.push_back(Range{r.a1 - tail, r.a1, r.b1 - tail, r.b1, true});
        r.a1 -= tail;
        r.b1 -= tail;
      }
      bool more = meter_.Spend(head + tail + 1);
      if (meter_.Stopped()) return false;
      const size_t rn = r.a1 - r.a0, rm = r.b1 - r.b0;
      if (rn == 0 || rm == 0 || !more) {
        block(r);
        continue;
      }
      if (uint64_t{rn} * ((rm + 63) / 64) <= kLeafWords) {
        if (!leaf(r)) {
          if (meter_.Stopped()) return false;
          block(r);
        }
        continue;
      }
      auto cut = split(r);
      if (meter_.Stopped()) return false;
      if (!cut) {
        block(r);
        continue;
      }
      ++stats_.splits;
      todo.push_back(Range{cut->first, r.a1, cut->second, r.b1, false});
      todo.push_back(Range{r.a0, cut->first, r.b0, cut->second, false});
    }
    return true;
  }

 private:
  struct Range {
    size_t a0, a1, b0, b1;  // old lines a0..a1 against new lines b0..b1
    bool equal;             // a run of equal lines, taken off a range's end
  };

  // block is a range as its deletions and then its insertions.
  void block(const Range& r) {
    if (r.a1 > r.a0 && r.b1 > r.b0) ++stats_.blocks;
    out_.Add(Op::kDelete, base_ + r.a0, base_ + r.b0, r.a1 - r.a0);
    out_.Add(Op::kInsert, base_ + r.a1, base_ + r.b0, r.b1 - r.b0);
  }

  // leaf aligns a range exactly, its lines numbered afresh; false when the
  // meter ran out, and then nothing was added.
  bool leaf(const Range& r) {
    Symbols sub;
    sub.b.reserve(r.b1 - r.b0);
    sub.a.reserve(r.a1 - r.a0);
    touched_.clear();
    for (size_t j = r.b0; j < r.b1; ++j) {
      uint32_t& id = remap_[s_.b[j]];
      if (id == kAbsent) {
        id = sub.distinct++;
        touched_.push_back(s_.b[j]);
      }
      sub.b.push_back(id);
    }
    for (size_t i = r.a0; i < r.a1; ++i) sub.a.push_back(s_.a[i] == kAbsent ? kAbsent : remap_[s_.a[i]]);
    for (uint32_t id : touched_) remap_[id] = kAbsent;
    RunBuilder runs;
    if (!alignExact(sub, base_ + r.a0, base_ + r.b0, kDefaultTableBudgetBytes, BandStart::kWholeTable, meter_, runs))
      return false;
    for (const Run& run : runs.Take()) out_.Add(run.op, run.oldIndex, run.newIndex, run.count);
    return true;
  }

  // split finds where to cut a range whose ends differ: a forward search
  // from its start and a backward one from its end, one edit further each
  // round, along the diagonals k = i - j (xdiff's xdl_split). Where they
  // meet is a point of an alignment with the fewest edits; once each has
  // spent kSplitEdits, the cut is at the end of the snake that reached
  // furthest. Any point of the range is a sound cut; one at a corner would
  // not shrink it, so the middle is taken instead. Nothing once the meter
  // runs out.
  std::optional<std::pair<size_t, size_t>> split(const Range& r) {
    using D = ptrdiff_t;
    const auto n = static_cast<D>(s_.a.size()), m = static_cast<D>(s_.b.size());
    if (fwd_.empty()) {
      fwd_.assign(static_cast<size_t>(n + m + 3), 0);
      bwd_.assign(static_cast<size_t>(n + m + 3), 0);
    }
    // Diagonals run from -m - 1 to n + 1, the outermost as sentinels.
    auto F = [&](D k) -> D& { return fwd_[static_cast<size_t>(k + m + 1)]; };
    auto B = [&](D k) -> D& { return bwd_[static_cast<size_t>(k + m + 1)]; };
    const auto off1 = static_cast<D>(r.a0), lim1 = static_cast<D>(r.a1);
    const auto off2 = static_cast<D>(r.b0), lim2 = static_cast<D>(r.b1);
    const D dmin = off1 - lim2, dmax = lim1 - off2;
    const D fmid = off1 - off2, bmid = lim1 - lim2;
    const bool odd = ((fmid - bmid) & 1) != 0;
    const D none = std::numeric_limits<D>::max();
    D fmin = fmid, fmax = fmid, bmin = bmid, bmax = bmid;
    F(fmid) = off1;
    B(bmid) = lim1;
    auto cutAt = [&](D i, D j) -> std::optional<std::pair<size_t, size_t>> {
      i = std::clamp(i, off1, lim1);
      j = std::clamp(j, off2, lim2);
      if (i + j == off1 + off2 || i + j == lim1 + lim2) {
        i = off1 + (lim1 - off1) / 2;
        j = off2 + (lim2 - off2) / 2;
      }
      return std::make_pair(static_cast<size_t>(i), static_cast<size_t>(j));
    };
    for (D ec = 1;; ++ec) {
      uint64_t steps = 0;
      if (fmin > dmin) {
        F(--fmin - 1) = -1;
      } else {
        ++fmin;
      }
      if (fmax < dmax) {
        F(++fmax + 1) = -1;
      } else {
        --fmax;
      }
      for (D d = fmax; d >= fmin; d -= 2) {
        D i1 = F(d - 1) >= F(d + 1) ? F(d - 1) + 1 : F(d + 1);
        D i2 = i1 - d;
        const D from = i1;
        while (i1 < lim1 && i2 < lim2 && s_.a[static_cast<size_t>(i1)] == s_.b[static_cast<size_t>(i2)]) {
          ++i1;
          ++i2;
        }
        steps += static_cast<uint64_t>(i1 - from) + 1;
        F(d) = i1;
        if (odd && bmin <= d && d <= bmax && B(d) <= i1) return cutAt(i1, i2);
      }
      if (bmin > dmin) {
        B(--bmin - 1) = none;
      } else {
        ++bmin;
      }
      if (bmax < dmax) {
        B(++bmax + 1) = none;
      } else {
        --bmax;
      }
      for (D d = bmax; d >= bmin; d -= 2) {
        D i1 = B(d - 1) < B(d + 1) ? B(d - 1) : B(d + 1) - 1;
        D i2 = i1 - d;
        const D from = i1;
        while (i1 > off1 && i2 > off2 && s_.a[static_cast<size_t>(i1 - 1)] == s_.b[static_cast<size_t>(i2 - 1)]) {
          --i1;
          --i2;
        }
        steps += static_cast<uint64_t>(from - i1) + 1;
        B(d) = i1;
        if (!odd && fmin <= d && d <= fmax && i1 <= F(d)) return cutAt(i1, i2);
      }
      if (!meter_.Spend(steps)) return std::nullopt;
      if (ec < kSplitEdits) continue;
      // The furthest each search reached, as the sum of its two indexes.
      D fbest = -1, fbest1 = off1;
      for (D d = fmax; d >= fmin; d -= 2) {
        D i1 = std::min(F(d), lim1);
        D i2 = i1 - d;
        if (lim2 < i2) {
          i1 = lim2 + d;
          i2 = lim2;
        }
        if (fbest < i1 + i2) {
          fbest = i1 + i2;
          fbest1 = i1;
        }
      }
      D bbest = none, bbest1 = lim1;
      for (D d = bmax; d >= bmin; d -= 2) {
        D i1 = std::max(off1, B(d));
        D i2 = i1 - d;
        if (i2 < off2) {
          i1 = off2 + d;
          i2 = off2;
        }
        if (i1 + i2 < bbest) {
          bbest = i1 + i2;
          bbest1 = i1;
        }
      }
      if ((lim1 + lim2) - bbest < fbest - (off1 + off2)) return cutAt(fbest1, fbest - fbest1);
      return cutAt(bbest1, bbest - bbest1);
    }
  }

  const Symbols& s_;
  size_t base_;
  Meter& meter_;
  AlignStats& stats_;
  RunBuilder& out_;
  std::vector<uint32_t> remap_;  // ids of s as a leaf's, kAbsent between leaves
  std::vector<uint32_t> touched_;
  std::vector<ptrdiff_t> fwd_, bwd_;  // furthest old index on each diagonal, of either search
};

}  // namespace

std::optional<std::vector<Run>> AlignLines(std::span<const std::string_view> oldLines,
                                           std::span<const std::string_view> newLines, const AlignOptions& opts) {
  AlignStats ignored;
  AlignStats& stats = opts.stats != nullptr ? *opts.stats : ignored;
  stats = AlignStats{};
  Meter meter(opts.costBound, opts.stop);
  RunBuilder out;
  size_t head = 0;
  while (head < oldLines.size() && head < newLines.size() && oldLines[head] == newLines[head]) ++head;
  out.Add(Op::kEqual, 0, 0, head);

  Symbols s = intern(oldLines.subspan(head), newLines.subspan(head));
  if (meter.Look()) return std::nullopt;
  RunBuilder exact;
  bool done = alignExact(s, head, head, opts.tableBudgetBytes, opts.start, meter, exact);
  if (meter.Stopped()) return std::nullopt;
  if (done) {
    for (const Run& r : exact.Take()) out.Add(r.op, r.oldIndex, r.newIndex, r.count);
  } else {
    stats.coarse = true;
    meter.Allow(opts.costBound);
    Coarse coarse(s, head, meter, stats, out);
    if (!coarse.Align()) return std::nullopt;
  }
  stats.units = meter.Spent();
  return out.Take();
}

std::vector<Run> AlignLines(std::span<const std::string_view> oldLines, std::span<const std::string_view> newLines,
                            size_t tableBudgetBytes, BandStart start) {
  AlignOptions opts;
  opts.tableBudgetBytes = tableBudgetBytes;
  opts.start = start;
  return *AlignLines(oldLines, newLines, opts);
}

}  // namespace planner::internal
