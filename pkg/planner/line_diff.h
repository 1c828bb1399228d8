#pragma once
// The program's one line-diff engine: hunks of tagged lines with three lines
// of context between two texts, hunks of search-and-replace edits described
// by position, and their unified diff text.
//
// Everything here is a pure function of its arguments: no state, no
// failures but those stated, safe from any thread. The output's shape is a contract that
// travels far (plans, tool results, edit proposals, the rebuild of a file
// from its old text and stored hunks), so it is fixed to the line:
//  - A text is cut after every "\n"; each line keeps its "\n", and a last
//    piece without one is a line of its own when not empty. Lines compare
//    byte for byte, so "x" and "x\n" differ.
//  - Where two alignments are equally long, deletions come before
//    insertions.
//  - A hunk holds every line within three lines of a change; changes with up
//    to six equal lines between them share a hunk. Blank equal lines (only
//    white space, by the Unicode definition) are trimmed from both edges.
//  - Line numbers are 1-based. A deleted line carries, as new number, the
//    number of the next new line at that point; an inserted line, as old
//    number, that of the next old line. A hunk side with count 0 starts one
//    before its first line's number (unified-diff numbering: a hunk that
//    only inserts after old line 7 starts at old line 7).
//
// Memory stays bounded whatever the input: one bit per pair of an old and a
// new line after the texts' common head, up to 192 MiB, and beyond that rows
// recomputed from a few checkpoints, with the same output.
//
// So does time: past a cost bound (about a second of work, which only large
// texts that differ densely reach) the alignment above is given up for a
// coarser one, still a diff that turns the old text into the new, with
// more changed lines than needed; every caller gets the same bound. A diff
// can also be stopped through its context, felt within a millisecond.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "pkg/core/context.h"
#include "pkg/core/json.h"
#include "pkg/core/result.h"
#include "pkg/planner/diff_cost.h"

namespace planner {

// ChangeTag is "equal", "insert" or "delete". Records read from clients may
// hold any text; the formatter writes an unknown tag as an equal line.
using ChangeTag = std::string;
inline constexpr std::string_view kTagEqual = "equal";
inline constexpr std::string_view kTagInsert = "insert";
inline constexpr std::string_view kTagDelete = "delete";

struct DiffLine {
  std::string text;  // the line with its "\n" when it has one
  int64_t oldLine = 0;
  int64_t newLine = 0;
  ChangeTag tag;
};
constexpr auto JsonFields(const DiffLine*) {
  using core::json::Field;
  using T = DiffLine;
  return std::make_tuple(Field("text", &T::text), Field("oldLine", &T::oldLine), Field("newLine", &T::newLine),
                         Field("tag", &T::tag));
}

struct DiffHunk {
  int64_t oldStart = 0;
  int64_t oldCount = 0;  // equal and deleted lines
  int64_t newStart = 0;
  int64_t newCount = 0;  // equal and inserted lines
  std::vector<DiffLine> lines;
};
constexpr auto JsonFields(const DiffHunk*) {
  using core::json::Field;
  using T = DiffHunk;
  return std::make_tuple(Field("oldStart", &T::oldStart), Field("oldCount", &T::oldCount),
                         Field("newStart", &T::newStart), Field("newCount", &T::newCount), Field("lines", &T::lines));
}

// HunkList is a list of hunks that can be absent, written as null: the
// engine gives no list when nothing changed, and a list read from JSON keeps
// whether it was null or empty.
using HunkList = std::optional<std::vector<DiffHunk>>;

// AsHunkList is the engine's hunks as a HunkList: absent when empty.
HunkList AsHunkList(std::vector<DiffHunk> hunks);

// FileDiff is the diff of one file. The flags are the caller's to set.
struct FileDiff {
  std::string path;
  bool isNew = false;
  bool isDeleted = false;
  HunkList hunks;
};
constexpr auto JsonFields(const FileDiff*) {
  using core::json::Field;
  using core::json::OmitEmpty;
  using T = FileDiff;
  return std::make_tuple(Field("path", &T::path), OmitEmpty("isNew", &T::isNew), OmitEmpty("isDeleted", &T::isDeleted),
                         Field("hunks", &T::hunks));
}

// SearchReplaceEditDetail is one edit described by its position.
struct SearchReplaceEditDetail {
  std::string oldString;      // the replaced text
  std::string newString;      // its replacement
  int64_t oldLine = 0;        // 1-based line where oldString begins in the old text; below 1 reads as 1
  int64_t newLine = 0;        // the same in the new text
  std::string contextBefore;  // unchanged text just before the edit
  std::string contextAfter;   // unchanged text just after it
  std::string linePrefix;     // what precedes the replaced text on its first line
};
constexpr auto JsonFields(const SearchReplaceEditDetail*) {
  using core::json::Field;
  using core::json::OmitEmpty;
  using T = SearchReplaceEditDetail;
  return std::make_tuple(Field("oldString", &T::oldString), Field("newString", &T::newString),
                         Field("oldLine", &T::oldLine), Field("newLine", &T::newLine),
                         OmitEmpty("contextBefore", &T::contextBefore), OmitEmpty("contextAfter", &T::contextAfter),
                         OmitEmpty("linePrefix", &T::linePrefix));
}

// DiffRequest is what a client sends for a one-off diff: two texts, or
// edits by position (which, when there are any, take the texts' place).
// Its numbers are the client's, any int64; BuildDiffHunks refuses those it
// cannot count on.
struct DiffRequest {
  std::string path;
  std::string oldText;
  std::string newText;
  std::vector<SearchReplaceEditDetail> edits;
};
constexpr auto JsonFields(const DiffRequest*) {
  using core::json::Field;
  using T = DiffRequest;
  return std::make_tuple(Field("path", &T::path), Field("oldText", &T::oldText), Field("newText", &T::newText),
                         Field("edits", &T::edits));
}

// SplitLines cuts text into its lines as above; the views point into text.
std::vector<std::string_view> SplitLines(std::string_view text);

struct DiffOptions {
  // Once it ends, the diff gives up with its error.
  core::Context ctx;
  uint64_t costBound = kDefaultDiffCostBound;
  DiffCost* cost = nullptr;  // summed over the diff's alignments when given
};

// DiffTexts returns the hunks that turn oldText into newText; empty when
// the texts are byte for byte equal, and only then.
std::vector<DiffHunk> DiffTexts(std::string_view oldText, std::string_view newText);
// The same under options; fails only with the context's error.
core::Result<std::vector<DiffHunk>> DiffTexts(std::string_view oldText, std::string_view newText,
                                              const DiffOptions& opts);

// ErrLineNumberTooLarge: an edit's line numbers leave no room to number
// its lines; the line after an edit's last one, on either side, must have a
// number of at most INT64_MAX too. Numbers never wrap.
inline const core::Error ErrLineNumberTooLarge = core::NewSentinel("line number too large to number the edit's lines");

// BuildDiffHunks returns the hunks of each edit, in the order of the edits,
// concatenated; hunks of different edits are never merged or sorted. Each
// edit's lines are its context before (numbered back from its lines, raised
// to 1), the line diff of its old against its new string (an empty pair
// with some context shows one inserted empty line) with the line prefix in
// front of the first line of each side, and its context after. Fails with
// ErrLineNumberTooLarge, before any work, when an edit's numbers do not fit,
// and else only with the context's error.
core::Result<std::vector<DiffHunk>> BuildDiffHunks(const std::vector<SearchReplaceEditDetail>& edits,
                                                   const DiffOptions& opts);

// LineCounts is what a diff adds and removes, in lines, as the summaries
// "+<added> -<removed>" show it.
struct LineCounts {
  int64_t added = 0;    // lines tagged insert
  int64_t removed = 0;  // lines tagged delete
  bool operator==(const LineCounts&) const = default;
};

// CountLines counts the inserted and deleted lines of hunks; equal lines
// and unknown tags count for neither.
LineCounts CountLines(const std::vector<DiffHunk>& hunks);

// DiffLineRef is one line of a hunk as it lies in the texts diffed: the
// same numbers and tag as a DiffLine, without a copy of the text.
struct DiffLineRef {
  std::string_view text;
  int64_t oldLine = 0;
  int64_t newLine = 0;
  std::string_view tag;
};

// DiffHunkRef is a hunk whose lines are views. It and its lines are valid
// only while the visitor that is handed it runs.
struct DiffHunkRef {
  int64_t oldStart = 0;
  int64_t oldCount = 0;
  int64_t newStart = 0;
  int64_t newCount = 0;
  std::span<const DiffLineRef> lines;
};
using HunkVisitor = std::function<void(const DiffHunkRef&)>;

// VisitDiffTexts hands visit each hunk that DiffTexts returns, in order,
// as views into the two texts, and returns how many there were. Under
// options it fails only with the context's error, possibly after some
// hunks were handed out.
size_t VisitDiffTexts(std::string_view oldText, std::string_view newText, const HunkVisitor& visit);
core::Result<size_t> VisitDiffTexts(std::string_view oldText, std::string_view newText, const HunkVisitor& visit,
                                    const DiffOptions& opts);

// VisitHunks hands visit each of hunks as a view.
void VisitHunks(const std::vector<DiffHunk>& hunks, const HunkVisitor& visit);

// AppendUnifiedHeader and AppendUnifiedHunk write the pieces of the text
// FormatUnifiedDiff gives (the two header lines; one hunk with its lines)
// through append(std::string_view), which may escape what it writes: every
// piece ends at a line break or an ASCII marker.
template <class Append>
void AppendUnifiedHeader(Append&& append, std::string_view path, bool isNew, bool isDeleted) {
  append(std::string_view("--- "));
  if (isNew) {
    append(std::string_view("/dev/null"));
  } else {
    append(std::string_view("a/"));
    append(path);
  }
  append(std::string_view("\n+++ "));
  if (isDeleted) {
    append(std::string_view("/dev/null"));
  } else {
    append(std::string_view("b/"));
    append(path);
  }
  append(std::string_view("\n"));
}

template <class Append>
void AppendUnifiedHunk(Append&& append, const DiffHunkRef& h) {
  char header[96];
  auto n =
      fmt::format_to_n(header, sizeof header, "@@ -{},{} +{},{} @@\n", h.oldStart, h.oldCount, h.newStart, h.newCount)
          .size;
  append(std::string_view(header, std::min(n, sizeof header)));
  for (const DiffLineRef& l : h.lines) {
    append(l.tag == kTagDelete   ? std::string_view("-")
           : l.tag == kTagInsert ? std::string_view("+")
                                 : std::string_view(" "));
    append(l.text);
    if (l.text.empty() || l.text.back() != '\n') append(std::string_view("\n"));
  }
}

// FormatUnifiedDiff renders hunks as unified diff text: "--- a/<path>" (or
// "--- /dev/null" when isNew), "+++ b/<path>" (or "+++ /dev/null" when
// isDeleted), per hunk "@@ -s,c +s,c @@" with both counts always, then each
// line after "-", "+" or " " with a "\n" added when it has none. No marker
// for a missing final line break, no other lines. Empty when there are no
// hunks.
std::string FormatUnifiedDiff(std::string_view path, bool isNew, bool isDeleted, const std::vector<DiffHunk>& hunks);
std::string FormatUnifiedDiff(std::string_view path, bool isNew, bool isDeleted, const HunkList& hunks);

// DiffBandForTest is where the aligner's search for its band of the table
// begins: as in use, at the narrowest band (every widening step taken), or
// at the whole table.
enum class DiffBandForTest { kAsUsed, kNarrowestFirst, kWholeTable };

// LineDiffForTest returns every line of the alignment of the two texts
// (equal ones included, numbered from 1), computed with the given budget for
// the bit table, start of the band search and cost bound, so that tests can
// drive the checkpointed, the banded and the coarse paths with small inputs.
std::vector<DiffLine> LineDiffForTest(std::string_view oldText, std::string_view newText, size_t tableBudgetBytes,
                                      DiffBandForTest band = DiffBandForTest::kAsUsed,
                                      uint64_t costBound = kDefaultDiffCostBound, DiffCost* cost = nullptr);

}  // namespace planner
