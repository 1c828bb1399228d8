#pragma once
// The mode's own files (the state file and the scan file) beside the
// settings file: written only for this user (mode 0600, folders made 0700)
// and never through a link, so a link planted at either name cannot make
// the program write, or read, somewhere else.
//
// No state; safe from any thread. Errors carry the system's text in Go's
// wording ("open <path>: ...").

#include <string>
#include <string_view>

#include "pkg/core/result.h"
#include "pkg/core/time.h"

namespace hunt::internal {

// MkdirAllPrivate creates the missing folders of dir with mode 0700;
// existing ones are left as they are.
core::Result<void> MkdirAllPrivate(std::string_view dir);

// WriteFileAtomic creates dir's missing folders, writes data to a fresh
// path+".tmp" (a stale one is removed first) with mode 0600, and renames it
// over path. A failure leaves path as it was.
core::Result<void> WriteFileAtomic(std::string_view path, std::string_view data);

// WriteFileInPlace creates dir's missing folders and writes data over the
// regular file at path, or a new one, with mode 0600. A link or any other
// kind of file at path is refused.
core::Result<void> WriteFileInPlace(std::string_view path, std::string_view data);

struct FileContent {
  std::string data;
  core::Time mtime;  // the file's modification time
};

// ReadFileNoFollow reads the regular file at path; a link or any other kind
// of file is refused.
core::Result<FileContent> ReadFileNoFollow(std::string_view path);

}  // namespace hunt::internal
