#include "pkg/tools/file_tools.h"

#include <cerrno>
#include <limits>
#include <optional>

#include "pkg/core/filepath.h"
#include "pkg/tools/internal/schema.h"
#include "pkg/tools/internal/write_seam.h"
#include "pkg/workspace/file.h"
#include "pkg/workspace/lines.h"
#include "pkg/workspace/path_lock.h"
#include "pkg/workspace/safe_path.h"

namespace tools {

namespace fp = core::filepath;
using workspace::ErrPathEscapesRoot;
using workspace::ResolveSafe;
using workspace::ResolveSafeWrite;
using workspace::SafePath;

namespace {

struct ReadArgs {
  std::string path;
  int64_t offset = 0;
  int64_t limit = 0;
};
constexpr auto JsonFields(const ReadArgs*) {
  using core::json::Field;
  return std::make_tuple(Field("path", &ReadArgs::path), Field("offset", &ReadArgs::offset),
                         Field("limit", &ReadArgs::limit));
}

struct WriteArgs {
  std::string path;
  std::string content;
};
constexpr auto JsonFields(const WriteArgs*) {
  using core::json::Field;
  return std::make_tuple(Field("path", &WriteArgs::path), Field("content", &WriteArgs::content));
}

struct ReplaceArgs {
  std::string path;
  std::string old_string;
  std::string new_string;
  bool replace_all = false;
};
constexpr auto JsonFields(const ReplaceArgs*) {
  using core::json::Field;
  using T = ReplaceArgs;
  return std::make_tuple(Field("path", &T::path), Field("old_string", &T::old_string),
                         Field("new_string", &T::new_string), Field("replace_all", &T::replace_all));
}

template <class T>
core::Result<T> decodeArgs(std::string_view tool, std::string_view args) {
  auto r = core::json::Unmarshal<T>(args);
  if (!r) return core::Fail(core::WithPrefix(r.error(), std::string(tool) + " invalid args"));
  return r;
}

int64_t saturatingAdd(int64_t a, int64_t b) {
  if (b > 0 && a > std::numeric_limits<int64_t>::max() - b) return std::numeric_limits<int64_t>::max();
  return a + b;
}

// The path a written file is shown under: relative to the tool's
// directory, or the argument as given when no relative form exists (a
// relative directory against an absolute path).
std::string shownWritePath(const std::string& cwd, const std::string& resolved, const std::string& arg) {
  auto rel = fp::Rel(cwd, resolved);
  return rel ? *rel : arg;
}

// read_file's bounds: a longer line is cut (with workspace::kLineTruncated
// at its end), and the rows shown stop before this much output, saying
// where to read on; memory stays near these figures whatever the file.
constexpr size_t kReadMaxLineBytes = 16u << 10;
constexpr size_t kReadOutputBudget = 256u << 10;

core::Error tooLarge(std::string_view tool, std::string_view path) {
  return core::Errorf("{}: {} is larger than 16 MiB, the most the file tools handle", tool, path);
}

core::Error resultTooLarge(std::string_view tool, std::string_view path) {
  return core::Errorf("{}: the result for {} would be larger than 16 MiB, the most the file tools handle", tool, path);
}

// finishPlan diffs the plan's texts; the diff stops once ctx ends (the
// turn was stopped), with ctx's error.
core::Result<void> finishPlan(const core::Context& ctx, internal::PlannedWrite& plan) {
  planner::DiffOptions opts;
  opts.ctx = ctx;
  plan.hunks = TRY(planner::DiffTexts(plan.original, plan.modified, opts));
  plan.unified = planner::FormatUnifiedDiff(plan.shown, plan.isNew, false, plan.hunks);
  return {};
}

// commitWrite writes the plan's text. With `bound` set the plan is the one
// the operator allowed: the target must resolve to the same file and still
// be what the plan was computed from, else nothing is written. The file in
// place is opened and its bytes and identity are taken from that
// descriptor, and the replace puts the new text only in the place of that
// very file (or of nothing, for a new one): a file renamed away or
// replaced after the check is never brought back or written over.
core::Result<ToolResult> commitWrite(std::string_view tool, const workspace::Folder& root, std::string_view pathArg,
                                     const internal::PlannedWrite& plan, bool bound, std::string output) {
  SafePath sp = TRY(ResolveSafeWrite(root, pathArg));
  auto changed = [&] {
    return core::Fail(
        core::Wrapf(ErrFileChanged, "{}: {} ({}); nothing was written", tool, ErrFileChanged.Text(), plan.shown));
  };
  // The check below and the replace are one step for every checked writer.
  workspace::PathLock oneWriter(sp);
  workspace::ReplaceOptions precondition;
  if (bound) {
    if (sp.path != plan.resolved) return changed();
    auto f = workspace::OpenRead(sp);
    workspace::ReadOutcome now;
    if (f) {
      now = workspace::ReadOpenBounded(*f, sp.path, kMaxWriteFileBytes);
    } else {
      now.state = core::Is(f.error(), fp::ErrNotExist) ? workspace::ReadState::kMissing : workspace::ReadState::kFailed;
    }
    bool same = false;
    switch (now.state) {
      case workspace::ReadState::kMissing:
        same = plan.isNew;
        precondition.mustBeNew = true;
        break;
      case workspace::ReadState::kRead:
        same = !plan.isNew && plan.oldRead && now.content == plan.original;
        precondition.expect = workspace::IdOf(f->status());
        break;
      case workspace::ReadState::kTooLarge:
        same = false;
        break;
      case workspace::ReadState::kFailed:
        same = !plan.isNew && !plan.oldRead;
        break;
    }
    if (!same) return changed();
    internal::BetweenCheckAndWrite(sp.path);
  }
  auto written = workspace::ReplaceFile(sp, plan.modified, precondition);
  if (!written && core::Is(written.error(), workspace::ErrTargetChanged)) return changed();
  if (!written) return core::Fail(written.error());
  ToolResult res;
  res.output = std::move(output);
  res.diff = planner::FileDiff{plan.shown, plan.isNew, false, planner::AsHunkList(plan.hunks)};
  res.unifiedDiff = plan.unified;
  return res;
}

const internal::PlannedWrite* approvedPlan(const core::Context& ctx) {
  const auto* p = ctx.Value<internal::ApprovedWrite>(internal::kApprovedWriteKey);
  return p == nullptr ? nullptr : p->get();
}

}  // namespace

namespace internal {

models::EditProposal ProposalOf(const PlannedWrite& plan) {
  models::EditProposal e;
  e.path = plan.shown;
  e.isNew = plan.isNew;
  e.original = plan.original;
  e.modified = plan.modified;
  e.unified = plan.unified;
  const planner::LineCounts counts = planner::CountLines(plan.hunks);
  e.added = counts.added;
  e.removed = counts.removed;
  return e;
}

}  // namespace internal

// ---- read_file

ToolSpec ReadFileTool::Spec() const {
  return {
      "read_file", "Read a file inside the workspace, optionally specifying 1-based start line and max lines.",
      internal::ObjectSchema({{"path", "string", ""}, {"offset", "integer", ""}, {"limit", "integer", ""}}, {"path"})};
}

core::Result<ToolResult> ReadFileTool::Execute(const core::Context& ctx, std::string_view args) {
  ReadArgs a = TRY(decodeArgs<ReadArgs>("read_file", args));
  SafePath sp = TRY(ResolveSafe(Root, a.path));
  workspace::WorkspaceFile f = TRY(workspace::OpenRead(sp));
  if (f.IsDir()) return core::Fail(fp::PathError("read", sp.path, EISDIR));

  // Lines are cut at every "\n"; a final "\n" leaves an empty last line.
  // Only the lines from `start` on are formatted, up to the window's widest
  // extent, and reading stops once the window's end is known to lie before
  // the last line. Whatever the file holds, the reader keeps one cut line
  // and the output at most kReadOutputBudget bytes.
  const int64_t start = a.offset > 1 ? a.offset - 1 : 0;
  const int64_t keep = a.limit > 0 ? a.limit : 500;
  const int64_t keepEnd = saturatingAdd(start, keep);
  workspace::LineReader reader(f.fd(), sp.path, kReadMaxLineBytes, true);
  std::string out;
  size_t outAt500 = std::string::npos;  // where the output stood after 500 rows
  int64_t total = 0;                    // lines seen
  bool beyond = false;                  // a line exists at index keepEnd: the file goes on past the window
  std::optional<int64_t> stoppedAt;     // the first line not shown for the budget
  while (true) {
    auto line = TRY(reader.Next(ctx));
    if (!line) break;
    const int64_t idx = line->number - 1;
    total = line->number;
    if (idx < start) continue;
    if (idx >= keepEnd) {
      beyond = true;
      break;
    }
    std::string row = fmt::format("{}: {}{}\n", line->number, line->text, line->cut ? workspace::kLineTruncated : "");
    if (out.size() + row.size() > kReadOutputBudget) {
      stoppedAt = line->number;
      break;
    }
    out += row;
    if (idx - start + 1 == 500) outAt500 = out.size();
  }
  if (stoppedAt) {
    out += fmt::format(
        "[output stopped before line {}: read_file shows at most {} KiB at a time; call read_file with "
        "offset={} to read on]\n",
        *stoppedAt, kReadOutputBudget >> 10, *stoppedAt);
  } else if (!beyond) {
    // The file ended inside the window: as many rows as it has, at most 500.
    if (start >= total) return ToolResult{};
    if (outAt500 != std::string::npos) out.resize(outAt500);
  }
  ToolResult res;
  res.output = std::move(out);
  return res;
}

// ---- write_file

ToolSpec WriteFileTool::Spec() const {
  return {"write_file", "Create or overwrite a file inside the workspace and return the resulting diff.",
          internal::ObjectSchema({{"path", "string", ""}, {"content", "string", ""}}, {"path", "content"})};
}

core::Result<internal::PlannedWrite> WriteFileTool::PlanWrite(const core::Context& ctx, std::string_view args) const {
  WriteArgs a = TRY(decodeArgs<WriteArgs>("write_file", args));
  SafePath sp = TRY(ResolveSafeWrite(Root, a.path));
  internal::PlannedWrite plan;
  plan.resolved = sp.path;
  plan.shown = shownWritePath(Cwd, sp.path, a.path);
  if (a.content.size() > kMaxWriteFileBytes) return core::Fail(resultTooLarge("write_file", a.path));
  auto old = workspace::ReadBounded(sp, kMaxWriteFileBytes);
  switch (old.state) {
    case workspace::ReadState::kRead:
      plan.original = std::move(old.content);
      break;
    case workspace::ReadState::kMissing:
      plan.isNew = true;
      break;
    case workspace::ReadState::kTooLarge:
      return core::Fail(tooLarge("write_file", a.path));
    case workspace::ReadState::kFailed:
      // The tree changed under the check: never write there.
      if (old.err && core::Is(*old.err, ErrPathEscapesRoot)) return core::Fail(*old.err);
      // Otherwise the write goes on over what could not be read (a folder
      // fails when written; an unreadable file is replaced).
      plan.oldRead = false;
      break;
  }
  plan.modified = std::move(a.content);
  TRY(finishPlan(ctx, plan));
  return plan;
}

core::Result<ToolResult> WriteFileTool::Execute(const core::Context& ctx, std::string_view args) {
  const internal::PlannedWrite* plan = approvedPlan(ctx);
  std::optional<internal::PlannedWrite> fresh;
  if (plan == nullptr) {
    fresh = TRY(PlanWrite(ctx, args));
    plan = &*fresh;
  }
  WriteArgs a = TRY(decodeArgs<WriteArgs>("write_file", args));
  return commitWrite("write_file", Root, a.path, *plan, !fresh.has_value(),
                     fmt::format("Wrote {} ({} bytes)", plan->shown, plan->modified.size()));
}

// ---- search_replace

ToolSpec SearchReplaceTool::Spec() const {
  return {"search_replace", "Replace an exact string occurrence inside a workspace file and return the resulting diff.",
          internal::ObjectSchema({{"path", "string", ""},
                                  {"old_string", "string", ""},
                                  {"new_string", "string", ""},
                                  {"replace_all", "boolean", ""}},
                                 {"path", "old_string", "new_string"})};
}

core::Result<internal::PlannedWrite> SearchReplaceTool::PlanWrite(const core::Context& ctx,
                                                                  std::string_view args) const {
  ReplaceArgs a = TRY(decodeArgs<ReplaceArgs>("search_replace", args));
  if (a.old_string.empty()) return core::Failf("search_replace: old_string must not be empty");
  SafePath sp = TRY(ResolveSafeWrite(Root, a.path));
  auto old = workspace::ReadBounded(sp, kMaxWriteFileBytes);
  if (old.state == workspace::ReadState::kTooLarge) return core::Fail(tooLarge("search_replace", a.path));
  if (old.state != workspace::ReadState::kRead) return core::Fail(*old.err);

  internal::PlannedWrite plan;
  plan.resolved = sp.path;
  plan.shown = shownWritePath(Cwd, sp.path, a.path);
  plan.original = std::move(old.content);
  const std::string& text = plan.original;
  int64_t count = 0;
  for (size_t pos = text.find(a.old_string); pos != std::string::npos;
       pos = text.find(a.old_string, pos + a.old_string.size())) {
    ++count;
  }
  if (count == 0) return core::Failf("search_replace: old_string not found in {}", a.path);
  if (count > 1 && !a.replace_all) {
    return core::Failf(
        "search_replace: old_string matched {} times in {}; set replace_all=true or provide more context", count,
        a.path);
  }
  std::string out;
  size_t from = 0;
  for (size_t pos = text.find(a.old_string); pos != std::string::npos; pos = text.find(a.old_string, from)) {
    out.append(text, from, pos - from);
    out += a.new_string;
    from = pos + a.old_string.size();
    if (out.size() > kMaxWriteFileBytes) return core::Fail(resultTooLarge("search_replace", a.path));
    if (!a.replace_all) break;
  }
  out.append(text, from, std::string::npos);
  if (out.size() > kMaxWriteFileBytes) return core::Fail(resultTooLarge("search_replace", a.path));
  plan.modified = std::move(out);
  plan.replacements = count;
  TRY(finishPlan(ctx, plan));
  return plan;
}

core::Result<ToolResult> SearchReplaceTool::Execute(const core::Context& ctx, std::string_view args) {
  const internal::PlannedWrite* plan = approvedPlan(ctx);
  std::optional<internal::PlannedWrite> fresh;
  if (plan == nullptr) {
    fresh = TRY(PlanWrite(ctx, args));
    plan = &*fresh;
  }
  ReplaceArgs a = TRY(decodeArgs<ReplaceArgs>("search_replace", args));
  return commitWrite("search_replace", Root, a.path, *plan, !fresh.has_value(),
                     fmt::format("Updated {} ({} replacement(s))", plan->shown, plan->replacements));
}

}  // namespace tools
