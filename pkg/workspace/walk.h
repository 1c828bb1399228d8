#pragma once
// Walk: the program's one directory walker, for listing, searching and
// scanning a tree (list_files, grep, the workspace tree route, the
// auto-approve mode's scan).
//
// It holds each folder open by descriptor and opens every entry relative
// to it without following links, so a link swapped in during the walk
// leads nowhere outside: links are handed to the visitor as links, never
// entered. Folders are read whole and their entries visited depth first;
// only a few descriptors are held at a time however deep the tree goes
// (a deep folder is reached again from a held ancestor, and the walk of
// it ends when what it reaches is no longer the same folder).
//
// Unreadable folders and entries are passed over. No shared state: safe
// from any thread; blocks for local file-system work and checks ctx before
// each entry.

#include <dirent.h>
#include <sys/stat.h>

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "pkg/core/context.h"
#include "pkg/core/result.h"
#include "pkg/workspace/file.h"
#include "pkg/workspace/safe_path.h"

namespace workspace {

// The folders the agent's tools and the workspace tree never enter:
// git's own data, dependencies and build output.
inline constexpr std::string_view kSkippedFolders[] = {".git", "node_modules", "target"};
bool IsSkippedFolder(std::string_view name);

enum class EntryType { kFile, kDir, kLink, kOther };

// WalkEntry is one entry found by the walk. The views and the descriptor
// are valid only during the visit.
struct WalkEntry {
  int dirFd = -1;         // the folder holding the entry (readable, usable with *at calls)
  std::string_view name;  // its name there (NUL-terminated); "" for a start that is a file
  std::string_view path;  // "/"-joined from the start's prefix, e.g. "src/main.cpp"
  EntryType type = EntryType::kOther;
  int depth = 0;                    // 0 for entries of the starting folder
  const struct stat* st = nullptr;  // the entry's own status (not a link's target), when asked for
  int fd = -1;                      // a start that is a file: its open descriptor; else -1

  // Open opens a regular file entry for reading (OpenEntry's rules).
  core::Result<WorkspaceFile> Open() const;
};

enum class Visit {
  kContinue,
  kSkip,  // for a folder: do not enter it
  kStop,  // end the walk here
};
using Visitor = std::function<Visit(const WalkEntry&)>;

struct WalkOptions {
  bool sorted = true;        // names in byte order; false: the folder's own order (cheaper)
  bool visitDirs = false;    // hand folders to the visitor before entering them
  bool statEntries = false;  // fill WalkEntry::st (one fstatat per entry)
  bool visitOther = true;    // hand devices, pipes and sockets to the visitor
  // Folders below the start whose name this accepts are neither visited
  // nor entered. Empty: IsSkippedFolder.
  std::function<bool(std::string_view name)> skipDir;
  // The most entries handed to the visitor; one more ends the walk with
  // WalkEnd::kBudget. 0: no bound.
  size_t maxEntries = 0;
};

enum class WalkEnd {
  kDone,     // every entry was visited
  kStopped,  // the visitor said kStop
  kBudget,   // more entries than maxEntries
};

struct WalkResult {
  WalkEnd end = WalkEnd::kDone;
  size_t visited = 0;  // entries handed to the visitor
};

// WalkFolder walks below the open folder dirFd (not consumed; entries are
// named prefix + "/" + name, or name when prefix is empty). Errors: only
// ctx's error when it ends the walk.
core::Result<WalkResult> WalkFolder(const core::Context& ctx, int dirFd, std::string_view prefix,
                                    const WalkOptions& opts, const Visitor& fn);

// Walk walks below a resolved workspace path, entries named from sp.rel.
// A start that is a file is handed to the visitor alone (name "", fd set);
// a start that cannot be opened, or is itself a skipped folder below the
// workspace, yields nothing, unless the tree changed under the check (the
// escape is returned as such, see file.h). Errors: that escape, or ctx's.
core::Result<WalkResult> Walk(const core::Context& ctx, const SafePath& sp, const WalkOptions& opts, const Visitor& fn);

}  // namespace workspace
