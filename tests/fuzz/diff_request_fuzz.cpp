// The body of POST /api/diff as the route decodes it, and the diff the
// route then computes: texts, or edits whose line numbers are the client's,
// any int64. Edits the engine cannot number are refused, never wrapped: a
// diff's numbers start at 1 and never fall within a hunk, and each hunk's
// counts are those of its lines. (Overflow itself is the sanitizer's to see.)
#include <cstdlib>

#include "pkg/core/json.h"
#include "pkg/planner/line_diff.h"
#include "tests/fuzz/fuzz.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void checkHunks(const std::vector<planner::DiffHunk>& hunks) {
  for (const planner::DiffHunk& h : hunks) {
    check(!h.lines.empty() && h.oldStart >= 0 && h.newStart >= 0);
    int64_t oldCount = 0, newCount = 0, oldAt = 1, newAt = 1;
    for (const planner::DiffLine& l : h.lines) {
      check(l.oldLine >= oldAt && l.newLine >= newAt);
      oldAt = l.oldLine;
      newAt = l.newLine;
      if (l.tag != planner::kTagInsert) ++oldCount;
      if (l.tag != planner::kTagDelete) ++newCount;
    }
    check(h.oldCount == oldCount && h.newCount == newCount);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto req = core::json::Unmarshal<planner::DiffRequest>(fuzz::Text(data, size));
  if (!req) return 0;
  planner::DiffOptions opts;
  opts.costBound = uint64_t{1} << 16;  // the coarse paths are the line diff target's
  if (!req->edits.empty()) {
    auto hunks = planner::BuildDiffHunks(req->edits, opts);
    if (!hunks) {
      check(core::Is(hunks.error(), planner::ErrLineNumberTooLarge));
      return 0;
    }
    checkHunks(*hunks);
    (void)planner::FormatUnifiedDiff(req->path, false, false, *hunks);
    return 0;
  }
  auto hunks = planner::DiffTexts(req->oldText, req->newText, opts);
  check(hunks.has_value() && hunks->empty() == (req->oldText == req->newText));
  checkHunks(*hunks);
  return 0;
}
