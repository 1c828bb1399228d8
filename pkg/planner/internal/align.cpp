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

bool bitAt(const uint64_t* v, size_t k) { return (v[k >> 6] >> (k & 63)) & 1; }

// zerosBelow is the table value P(x, k) of row v: its zero bits below k.
size_t zerosBelow(const uint64_t* v, size_t k) {
  size_t ones = 0;
  size_t full = k >> 6;
  for (size_t w = 0; w < full; ++w) ones += static_cast<size_t>(std::popcount(v[w]));
  if ((k & 63) != 0) ones += static_cast<size_t>(std::popcount(v[full] & ((uint64_t{1} << (k & 63)) - 1)));
  return k - ones;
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

  void Make(size_t x, const uint64_t* prev, uint64_t* out) {
    uint32_t id = s_.a[n_ - x];
    if (id == kAbsent) {
      std::copy(prev, prev + words_, out);  // no match anywhere: the row repeats
      return;
    }
    if (denseSlot_[id] != kAbsent) {
      step(prev, &dense_[denseSlot_[id] * words_], out);
      return;
    }
    for (size_t k = occStart_[id]; k < occStart_[id + 1]; ++k)
      scratch_[occPos_[k] >> 6] |= uint64_t{1} << (occPos_[k] & 63);
    step(prev, scratch_.data(), out);
    for (size_t k = occStart_[id]; k < occStart_[id + 1]; ++k) scratch_[occPos_[k] >> 6] = 0;
  }

 private:
  void step(const uint64_t* prev, const uint64_t* match, uint64_t* out) const {
#if defined(__x86_64__) && defined(__GNUC__)
    // The add-with-carry chain is the whole cost of a row; the intrinsic
    // keeps it one instruction per word.
    unsigned char carry = 0;
    for (size_t w = 0; w < words_; ++w) {
      uint64_t v = prev[w];
      uint64_t mm = match[w];
      unsigned long long sum;
      carry = __builtin_ia32_addcarryx_u64(carry, v, v & mm, &sum);
      out[w] = sum | (v & ~mm);
    }
#else
    uint64_t carry = 0;
    for (size_t w = 0; w < words_; ++w) {
      uint64_t v = prev[w];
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
// leaves an optimal path.
class Walker {
 public:
  Walker(const Symbols& s, size_t head, RunBuilder& out)
      : s_(s), head_(head), n_(s.a.size()), m_(s.b.size()), out_(out) {}

  bool Active() const { return i_ < n_ && j_ < m_; }

  // Visit takes every step the walk makes in row x = n - i, given V_x and
  // V_{x-1}; it returns false once the walk needs no further rows.
  bool Visit(size_t x, const uint64_t* vx, const uint64_t* vxPrev) {
    assert(x == n_ - i_ && Active());
    (void)x;
    if (!started_) {
      p_ = zerosBelow(vx, m_);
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
      size_t rise = bitAt(vx, y - 1) ? 0 : 1;
      if (!haveQ_) {
        q_ = zerosBelow(vxPrev, y);  // once per row at most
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
  ReverseRows(RowMaker& maker, Walker& walker, size_t fanout)
      : maker_(maker), walker_(walker), words_(maker.Words()), fanout_(fanout) {}

  bool Serve(size_t lo, size_t hi, const uint64_t* base) {
    size_t count = hi - lo;
    if (count <= fanout_) return serveLeaf(lo, hi, base);
    size_t step = (count + fanout_ - 1) / fanout_;
    size_t segs = (count + step - 1) / step;
    Rows checkpoints = newRows((segs - 1) * words_);
    {
      Rows a = newRows(words_), b = newRows(words_);
      const uint64_t* prev = base;
      for (size_t x = lo + 1; x <= lo + (segs - 1) * step; ++x) {
        uint64_t* out = (x - lo) % step == 0 ? &checkpoints[((x - lo) / step - 1) * words_]
                        : prev == a.get()     ? b.get()
                                              : a.get();
        maker_.Make(x, prev, out);
        prev = out;
      }
    }
    for (size_t s = segs; s-- > 0;) {
      size_t segLo = lo + s * step;
      size_t segHi = std::min(hi, segLo + step);
      if (!Serve(segLo, segHi, s == 0 ? base : &checkpoints[(s - 1) * words_])) return false;
    }
    return true;
  }

 private:
  bool serveLeaf(size_t lo, size_t hi, const uint64_t* base) {
    size_t count = hi - lo;
    Rows rows = newRows(count * words_);
    const uint64_t* prev = base;
    for (size_t k = 1; k <= count; ++k) {
      maker_.Make(lo + k, prev, &rows[(k - 1) * words_]);
      prev = &rows[(k - 1) * words_];
    }
    for (size_t x = hi; x > lo; --x) {
      const uint64_t* row = &rows[(x - lo - 1) * words_];
      const uint64_t* before = x - 1 == lo ? base : &rows[(x - lo - 2) * words_];
      if (!walker_.Visit(x, row, before)) return false;
    }
    return true;
  }

  RowMaker& maker_;
  Walker& walker_;
  size_t words_, fanout_;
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

}  // namespace

std::vector<Run> AlignLines(std::span<const std::string_view> oldLines, std::span<const std::string_view> newLines,
                            size_t tableBudgetBytes) {
  RunBuilder out;
  size_t head = 0;
  while (head < oldLines.size() && head < newLines.size() && oldLines[head] == newLines[head]) ++head;
  out.Add(Op::kEqual, 0, 0, head);

  Symbols s = intern(oldLines.subspan(head), newLines.subspan(head));
  size_t n = s.a.size();
  size_t m = s.b.size();
  Walker walker(s, head, out);
  if (n > 0 && m > 0) {
    size_t words = (m + 63) / 64;
    size_t denseBudgetWords = std::min(tableBudgetBytes / 64, 2 * m + 64);
    RowMaker maker(s, denseBudgetWords);
    size_t rowBytes = words * sizeof(uint64_t);
    size_t left = tableBudgetBytes > maker.DenseBytes() ? tableBudgetBytes - maker.DenseBytes() : 0;
    size_t budgetRows = left / rowBytes;
    std::vector<uint64_t> ones(words, kAllOnes);  // V_0
    if (n <= budgetRows) {
      Rows table = newRows(n * words);
      const uint64_t* prev = ones.data();
      for (size_t x = 1; x <= n; ++x) {
        maker.Make(x, prev, &table[(x - 1) * words]);
        prev = &table[(x - 1) * words];
      }
      for (size_t x = n; x >= 1; --x) {
        const uint64_t* before = x == 1 ? ones.data() : &table[(x - 2) * words];
        if (!walker.Visit(x, &table[(x - 1) * words], before)) break;
      }
    } else {
      ReverseRows reverse(maker, walker, checkpointFanout(n, budgetRows));
      reverse.Serve(0, n, ones.data());
    }
  }
  walker.Finish();
  return out.Take();
}

}  // namespace planner::internal
