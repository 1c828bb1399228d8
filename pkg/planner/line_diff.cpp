#include "pkg/planner/line_diff.h"

#include <algorithm>
#include <deque>
#include <iterator>
#include <limits>

#include <fmt/format.h>

#include "pkg/core/gotext.h"
#include "pkg/planner/internal/align.h"

namespace planner {
namespace {

using internal::Op;
using internal::Run;

constexpr size_t kContext = 3;

// align aligns the lines under opts and adds what it cost to opts.cost;
// nullopt once the context ended.
std::optional<std::vector<Run>> align(std::span<const std::string_view> oldLines,
                                      std::span<const std::string_view> newLines, const DiffOptions& opts,
                                      size_t tableBudgetBytes = internal::kDefaultTableBudgetBytes,
                                      internal::BandStart start = internal::BandStart::kGuess) {
  internal::AlignStats stats;
  internal::AlignOptions o;
  o.tableBudgetBytes = tableBudgetBytes;
  o.start = start;
  o.costBound = opts.costBound;
  o.stop = opts.ctx.StopToken();
  o.stats = &stats;
  auto runs = internal::AlignLines(oldLines, newLines, o);
  if (opts.cost != nullptr) {
    *opts.cost += stats;
  }
  return runs;
}

core::Error endedWith(const core::Context& ctx) { return ctx.Err().value_or(core::ErrCanceled); }

// Line numbers of edits come from clients. An edit is diffed only once
// every number its lines take, and the one after, fits (editFits), so the
// counting below neither overflows nor wraps; numbering back from an edit
// never goes below 1 (numberBack).

// lineCount is how many lines SplitLines cuts text into.
size_t lineCount(std::string_view text) {
  auto breaks = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  return breaks + (!text.empty() && text.back() != '\n' ? 1 : 0);
}

// fitsAfter: `lines` more lines can be numbered after `first`.
bool fitsAfter(int64_t first, size_t lines) {
  return lines <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max() - first);
}

// numberBack is the number `back` lines before `line`, raised to 1.
int64_t numberBack(int64_t line, int64_t back) { return line > back ? line - back : 1; }

// The new string of an edit as it is diffed: an empty pair with some
// context counts as one empty line.
std::string_view newStringOf(const SearchReplaceEditDetail& e) {
  if (e.oldString.empty() && e.newString.empty() && (!e.contextBefore.empty() || !e.contextAfter.empty())) return "\n";
  return e.newString;
}

bool editFits(const SearchReplaceEditDetail& e) {
  const size_t after = lineCount(e.contextAfter);
  return fitsAfter(std::max<int64_t>(1, e.oldLine), lineCount(e.oldString) + after) &&
         fitsAfter(std::max<int64_t>(1, e.newLine), lineCount(newStringOf(e)) + after);
}

// Segment is `count` consecutive lines with one tag, numbered from its
// first line: equal lines advance both numbers, deleted lines the old one,
// inserted lines the new one.
struct Segment {
  Op op;
  int64_t oldLine;
  int64_t newLine;
  size_t count;
  const std::string_view* texts;
};

struct LineView {
  Op op;
  int64_t oldLine;
  int64_t newLine;
  std::string_view text;
};

// LineList is the tagged lines of a diff as segments, so that the equal
// lines between hunks are never copied.
class LineList {
 public:
  void Add(const Segment& s) {
    if (s.count == 0) return;
    segs_.push_back(s);
    starts_.push_back(size_);
    size_ += s.count;
  }

  // AddRuns appends the runs of an alignment of oldLines against newLines
  // whose first lines are numbered firstOld and firstNew.
  void AddRuns(const std::vector<Run>& runs, const std::vector<std::string_view>& oldLines,
               const std::vector<std::string_view>& newLines, int64_t firstOld, int64_t firstNew) {
    for (const Run& r : runs) {
      const std::string_view* texts = r.op == Op::kInsert ? &newLines[r.newIndex] : &oldLines[r.oldIndex];
      Add(Segment{r.op, firstOld + static_cast<int64_t>(r.oldIndex), firstNew + static_cast<int64_t>(r.newIndex),
                  r.count, texts});
    }
  }

  // Visit hands f the lines from index `from` up to `to`, in order.
  template <class F>
  void Visit(size_t from, size_t to, F&& f) const {
    if (from >= to) return;
    size_t idx = static_cast<size_t>(std::upper_bound(starts_.begin(), starts_.end(), from) - starts_.begin()) - 1;
    for (size_t k = from; k < to; ++idx) {
      const Segment& s = segs_[idx];
      size_t t = k - starts_[idx];
      size_t stop = std::min(s.count, t + (to - k));
      for (; t < stop; ++t, ++k) f(lineOf(s, t));
    }
  }

  size_t Size() const { return size_; }
  size_t SegmentCount() const { return segs_.size(); }
  const Segment& SegmentAt(size_t k) const { return segs_[k]; }
  size_t SegmentStart(size_t k) const { return starts_[k]; }

  LineView At(size_t k) const {
    size_t idx = static_cast<size_t>(std::upper_bound(starts_.begin(), starts_.end(), k) - starts_.begin()) - 1;
    return lineOf(segs_[idx], k - starts_[idx]);
  }

 private:
  static LineView lineOf(const Segment& s, size_t index) {
    auto t = static_cast<int64_t>(index);
    switch (s.op) {
      case Op::kEqual:
        return {s.op, s.oldLine + t, s.newLine + t, s.texts[index]};
      case Op::kDelete:
        return {s.op, s.oldLine + t, s.newLine, s.texts[index]};
      case Op::kInsert:
        break;
    }
    return {s.op, s.oldLine, s.newLine + t, s.texts[index]};
  }

  std::vector<Segment> segs_;
  std::vector<size_t> starts_;
  size_t size_ = 0;
};

std::string_view tagText(Op op) {
  switch (op) {
    case Op::kEqual:
      return kTagEqual;
    case Op::kInsert:
      return kTagInsert;
    case Op::kDelete:
      break;
  }
  return kTagDelete;
}

DiffLine toDiffLine(const LineView& v) {
  return DiffLine{std::string(v.text), v.oldLine, v.newLine, std::string(tagText(v.op))};
}

bool isBlankEqual(const LineView& v) { return v.op == Op::kEqual && core::TrimSpace(v.text).empty(); }

// sliceContextHunks cuts the lines into hunks and hands each to visit: each
// change with `context` lines either side, overlapping or touching spans
// merged, blank equal lines trimmed from both edges of a span. It returns
// how many hunks there were, or nullopt once stop was requested: it looks
// every few thousand lines handed out, since a visitor may write them out.
std::optional<size_t> sliceContextHunks(const LineList& lines, size_t context, const HunkVisitor& visit,
                                        const std::stop_token& stop = {}) {
  constexpr size_t kLookEvery = 4096;
  struct Span {
    size_t start, end;
  };
  std::vector<Span> spans;
  for (size_t k = 0; k < lines.SegmentCount(); ++k) {
    if (lines.SegmentAt(k).op == Op::kEqual) continue;
    // Every changed line of a segment opens a span; consecutive ones always
    // merge, so the segment's union is taken at once.
    size_t first = lines.SegmentStart(k);
    size_t last = first + lines.SegmentAt(k).count;
    Span s{first > context ? first - context : 0, std::min(lines.Size(), last + context)};
    if (!spans.empty() && spans.back().end >= s.start) {
      spans.back().end = std::max(spans.back().end, s.end);
    } else {
      spans.push_back(s);
    }
  }

  size_t hunks = 0, sinceLook = 0;
  std::vector<DiffLineRef> refs;  // the lines of one hunk at a time
  for (Span s : spans) {
    sinceLook += s.end - s.start;
    if (sinceLook >= kLookEvery) {
      sinceLook = 0;
      if (stop.stop_requested()) return std::nullopt;
    }
    while (s.start < s.end && isBlankEqual(lines.At(s.start))) ++s.start;
    while (s.end > s.start && isBlankEqual(lines.At(s.end - 1))) --s.end;
    if (s.start == s.end) continue;
    DiffHunkRef h;
    refs.clear();
    refs.reserve(s.end - s.start);
    lines.Visit(s.start, s.end, [&](const LineView& v) {
      if (v.op != Op::kInsert) ++h.oldCount;
      if (v.op != Op::kDelete) ++h.newCount;
      refs.push_back(DiffLineRef{v.text, v.oldLine, v.newLine, tagText(v.op)});
    });
    const DiffLineRef& first = refs.front();
    // Every line is numbered from 1, so one before the first is at least 0.
    h.oldStart = h.oldCount == 0 ? first.oldLine - 1 : first.oldLine;
    h.newStart = h.newCount == 0 ? first.newLine - 1 : first.newLine;
    h.lines = refs;
    visit(h);
    ++hunks;
  }
  return hunks;
}

// collectHunks is a visitor that keeps copies of the hunks it is handed.
HunkVisitor collectHunks(std::vector<DiffHunk>& into) {
  return [&into](const DiffHunkRef& ref) {
    DiffHunk& h = into.emplace_back();
    h.oldStart = ref.oldStart;
    h.oldCount = ref.oldCount;
    h.newStart = ref.newStart;
    h.newCount = ref.newCount;
    h.lines.reserve(ref.lines.size());
    for (const DiffLineRef& l : ref.lines)
      h.lines.push_back(DiffLine{std::string(l.text), l.oldLine, l.newLine, std::string(l.tag)});
  };
}

}  // namespace

HunkList AsHunkList(std::vector<DiffHunk> hunks) {
  if (hunks.empty()) return std::nullopt;
  return HunkList(std::move(hunks));
}

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  lines.reserve(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

core::Result<size_t> VisitDiffTexts(std::string_view oldText, std::string_view newText, const HunkVisitor& visit,
                                    const DiffOptions& opts) {
  if (oldText == newText) return 0;
  std::vector<std::string_view> oldLines = SplitLines(oldText);
  std::vector<std::string_view> newLines = SplitLines(newText);
  auto runs = align(oldLines, newLines, opts);
  if (!runs) return core::Fail(endedWith(opts.ctx));
  LineList lines;
  lines.AddRuns(*runs, oldLines, newLines, 1, 1);
  auto hunks = sliceContextHunks(lines, kContext, visit, opts.ctx.StopToken());
  if (!hunks) return core::Fail(endedWith(opts.ctx));
  return *hunks;
}

size_t VisitDiffTexts(std::string_view oldText, std::string_view newText, const HunkVisitor& visit) {
  return *VisitDiffTexts(oldText, newText, visit, DiffOptions{});
}

core::Result<std::vector<DiffHunk>> DiffTexts(std::string_view oldText, std::string_view newText,
                                              const DiffOptions& opts) {
  std::vector<DiffHunk> hunks;
  if (auto visited = VisitDiffTexts(oldText, newText, collectHunks(hunks), opts); !visited)
    return core::Fail(visited.error());
  return hunks;
}

std::vector<DiffHunk> DiffTexts(std::string_view oldText, std::string_view newText) {
  return *DiffTexts(oldText, newText, DiffOptions{});
}

void VisitHunks(const std::vector<DiffHunk>& hunks, const HunkVisitor& visit) {
  std::vector<DiffLineRef> refs;
  for (const DiffHunk& h : hunks) {
    refs.clear();
    refs.reserve(h.lines.size());
    for (const DiffLine& l : h.lines) refs.push_back(DiffLineRef{l.text, l.oldLine, l.newLine, l.tag});
    visit(DiffHunkRef{h.oldStart, h.oldCount, h.newStart, h.newCount, refs});
  }
}

core::Result<std::vector<DiffHunk>> BuildDiffHunks(const std::vector<SearchReplaceEditDetail>& edits,
                                                   const DiffOptions& opts) {
  for (const SearchReplaceEditDetail& e : edits)
    if (!editFits(e)) return core::Fail(ErrLineNumberTooLarge);
  std::vector<DiffHunk> all;
  for (const SearchReplaceEditDetail& e : edits) {
    std::deque<std::string_view> single;  // texts of one-line segments; a deque keeps them in place
    std::deque<std::string> prefixed;
    LineList lines;

    std::vector<std::string_view> before = SplitLines(e.contextBefore);
    auto k = static_cast<int64_t>(before.size());
    for (size_t j = 0; j < before.size(); ++j) {
      const int64_t back = k - static_cast<int64_t>(j);
      single.push_back(before[j]);
      lines.Add(Segment{Op::kEqual, numberBack(e.oldLine, back), numberBack(e.newLine, back), 1, &single.back()});
    }

    int64_t o = std::max<int64_t>(1, e.oldLine);
    int64_t n = std::max<int64_t>(1, e.newLine);
    std::string_view newString = newStringOf(e);
    std::vector<std::string_view> oldLines = SplitLines(e.oldString);
    std::vector<std::string_view> newLines = SplitLines(newString);
    auto aligned = align(oldLines, newLines, opts);
    if (!aligned) return core::Fail(endedWith(opts.ctx));
    const std::vector<Run>& runs = *aligned;

    bool oldSeen = false, newSeen = false;
    int64_t oldNext = o, newNext = n;
    for (const Run& r : runs) {
      const std::string_view* texts = r.op == Op::kInsert ? &newLines[r.newIndex] : &oldLines[r.oldIndex];
      Segment seg{r.op, o + static_cast<int64_t>(r.oldIndex), n + static_cast<int64_t>(r.newIndex), r.count, texts};
      bool takes = false;
      if (!e.linePrefix.empty()) {
        // Only a run's first line can take the prefix: it sets the flag of
        // its side before the run's next line is looked at.
        switch (r.op) {
          case Op::kEqual:
            takes = !oldSeen && !newSeen;
            oldSeen = newSeen = true;
            break;
          case Op::kDelete:
            takes = !oldSeen;
            oldSeen = true;
            break;
          case Op::kInsert:
            takes = !newSeen;
            newSeen = true;
            break;
        }
      }
      if (takes) {
        prefixed.push_back(e.linePrefix + std::string(texts[0]));
        single.push_back(prefixed.back());
        lines.Add(Segment{r.op, seg.oldLine, seg.newLine, 1, &single.back()});
        lines.Add(Segment{r.op, r.op == Op::kInsert ? seg.oldLine : seg.oldLine + 1,
                          r.op == Op::kDelete ? seg.newLine : seg.newLine + 1, r.count - 1, texts + 1});
      } else {
        lines.Add(seg);
      }
      auto count = static_cast<int64_t>(r.count);
      if (r.op != Op::kInsert) oldNext += count;
      if (r.op != Op::kDelete) newNext += count;
    }

    std::vector<std::string_view> after = SplitLines(e.contextAfter);
    for (std::string_view line : after) {
      single.push_back(line);
      lines.Add(Segment{Op::kEqual, oldNext, newNext, 1, &single.back()});
      ++oldNext;
      ++newNext;
    }

    sliceContextHunks(lines, kContext, collectHunks(all));
  }
  return all;
}

std::string FormatUnifiedDiff(std::string_view path, bool isNew, bool isDeleted, const std::vector<DiffHunk>& hunks) {
  if (hunks.empty()) return "";
  std::string out;
  auto append = [&out](std::string_view piece) { out.append(piece); };
  AppendUnifiedHeader(append, path, isNew, isDeleted);
  VisitHunks(hunks, [&](const DiffHunkRef& h) { AppendUnifiedHunk(append, h); });
  return out;
}

std::string FormatUnifiedDiff(std::string_view path, bool isNew, bool isDeleted, const HunkList& hunks) {
  if (!hunks) return "";
  return FormatUnifiedDiff(path, isNew, isDeleted, *hunks);
}

std::vector<DiffLine> LineDiffForTest(std::string_view oldText, std::string_view newText, size_t tableBudgetBytes,
                                      DiffBandForTest band, uint64_t costBound, DiffCost* cost) {
  std::vector<std::string_view> oldLines = SplitLines(oldText);
  std::vector<std::string_view> newLines = SplitLines(newText);
  internal::BandStart start = band == DiffBandForTest::kNarrowestFirst ? internal::BandStart::kNarrowest
                              : band == DiffBandForTest::kWholeTable   ? internal::BandStart::kWholeTable
                                                                       : internal::BandStart::kGuess;
  DiffOptions opts;
  opts.costBound = costBound;
  opts.cost = cost;
  LineList lines;
  lines.AddRuns(*align(oldLines, newLines, opts, tableBudgetBytes, start), oldLines, newLines, 1, 1);
  std::vector<DiffLine> out;
  out.reserve(lines.Size());
  for (size_t k = 0; k < lines.Size(); ++k) out.push_back(toDiffLine(lines.At(k)));
  return out;
}

LineCounts CountLines(const std::vector<DiffHunk>& hunks) {
  LineCounts c;
  for (const auto& h : hunks) {
    for (const auto& l : h.lines) {
      if (l.tag == kTagInsert) c.added++;
      if (l.tag == kTagDelete) c.removed++;
    }
  }
  return c;
}

}  // namespace planner
