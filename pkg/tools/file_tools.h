#pragma once
// The agent's file tools: read_file, write_file, search_replace, list_files
// and grep, each working beneath its workspace folder `Root`, held open for
// the turn (pkg/workspace/folder.h); `Cwd` is that folder as it was spelled
// (absolute, or relative to the process's current folder; "." when the bot
// has none), for the paths the tools show.
//
// Every path is confined by ResolveSafe/ResolveSafeWrite beneath `Root`
// (pkg/workspace/safe_path.h) and every open goes through
// pkg/workspace/file.h, element by element without
// following links: the folder is never looked up by its name again. The tools never ask for approval (the registry's
// gate does) and never set isError: a failure is an error, whose text the model reads. Their texts:
//   "<tool> invalid args: <decoder's error>"        arguments that do not decode
//   the confinement's error, unchanged              a path outside the workspace
//   the platform's error, unchanged                 "open <path>: no such file or directory", ...
//   "search_replace: old_string must not be empty"
//   "search_replace: old_string not found in <path>"
//   "search_replace: old_string matched <n> times in <path>; set replace_all=true or provide more context"
//   "grep: pattern is required", "grep invalid regex: error parsing regexp: ..."
//   "<tool>: <path> is larger than 16 MiB, the most the file tools handle"
//   "<tool>: the result for <path> would be larger than 16 MiB, the most the file tools handle"
//   "<tool>: the file changed after the edit was proposed (<path>); nothing was written"
//                                                   (wraps ErrFileChanged; an approved write whose
//                                                    file is no longer what the operator was shown)
//   the context's error                             the call ended during a walk
//
// The tools keep no state between calls: safe from any thread. Each call
// blocks for its local file-system work; walks stop when ctx ends.

#include <cstddef>
#include <string>
#include <string_view>

#include "pkg/tools/internal/planned_write.h"
#include "pkg/tools/registry.h"
#include "pkg/workspace/folder.h"

namespace tools {

// The writers refuse a file, or a result, above this many bytes.
inline constexpr size_t kMaxWriteFileBytes = 16u << 20;

// read_file: `path`, `offset` (1-based first line), `limit` (lines). Reads
// only up to the end of the window it shows: rows "<n>: <line>\n", at most
// 500 unless `limit` ends before the last line.
class ReadFileTool : public Tool {
 public:
  explicit ReadFileTool(workspace::Folder root) : Root(std::move(root)), Cwd(Root.spelled()) {}
  ToolSpec Spec() const override;
  core::Result<ToolResult> Execute(const core::Context& ctx, std::string_view args) override;
  const workspace::Folder Root;
  const std::string Cwd;
};

// write_file: `path`, `content`. Creates missing folders (0755) and the
// file (0644), keeps an existing file's mode; "Wrote <path> (<n> bytes)"
// with the diff.
class WriteFileTool : public Tool, public internal::WritePlanner {
 public:
  explicit WriteFileTool(workspace::Folder root) : Root(std::move(root)), Cwd(Root.spelled()) {}
  ToolSpec Spec() const override;
  core::Result<ToolResult> Execute(const core::Context& ctx, std::string_view args) override;
  core::Result<internal::PlannedWrite> PlanWrite(const core::Context& ctx, std::string_view args) const override;
  const workspace::Folder Root;
  const std::string Cwd;
};

// search_replace: `path`, `old_string`, `new_string`, `replace_all`;
// "Updated <path> (<n> replacement(s))" with the diff.
class SearchReplaceTool : public Tool, public internal::WritePlanner {
 public:
  explicit SearchReplaceTool(workspace::Folder root) : Root(std::move(root)), Cwd(Root.spelled()) {}
  ToolSpec Spec() const override;
  core::Result<ToolResult> Execute(const core::Context& ctx, std::string_view args) override;
  core::Result<internal::PlannedWrite> PlanWrite(const core::Context& ctx, std::string_view args) const override;
  const workspace::Folder Root;
  const std::string Cwd;
};

// list_files: `path` (default "."), `limit` (1..1000, else 200). Every
// entry that is not a folder, depth first in byte order of names, never
// entering .git, node_modules or target (the workspace itself excepted);
// one path per line, no final newline.
class ListFilesTool : public Tool {
 public:
  explicit ListFilesTool(workspace::Folder root) : Root(std::move(root)), Cwd(Root.spelled()) {}
  ToolSpec Spec() const override;
  core::Result<ToolResult> Execute(const core::Context& ctx, std::string_view args) override;
  const workspace::Folder Root;
  const std::string Cwd;
};

// grep: `pattern` (RE2), `path` (default "."), `limit` (1..500, else 100).
// Walks as list_files does, skipping links and anything that is not a
// regular file; rows "<path>:<n>: <line>" joined by "\n", or
// "No matches found.". A line of 64 KiB or more ends the search of its file.
class GrepTool : public Tool {
 public:
  explicit GrepTool(workspace::Folder root) : Root(std::move(root)), Cwd(Root.spelled()) {}
  ToolSpec Spec() const override;
  core::Result<ToolResult> Execute(const core::Context& ctx, std::string_view args) override;
  const workspace::Folder Root;
  const std::string Cwd;
};

}  // namespace tools
