#pragma once
// File I/O for the agent beneath the workspace, without a window between
// the containment check and the open.
//
// Every function here takes a SafePath from ResolveSafe or ResolveSafeWrite
// (safe_path.h) and opens its `rel` beneath the link-resolved workspace
// root one element at a time, never following a link (O_NOFOLLOW on every
// element). `rel` held no link when it was resolved, so meeting one means the
// tree changed after the check: that open is refused as an escape,
// "path escapes workspace root: %q" with the path argument, wrapping
// ErrPathEscapesRoot. A write never follows a link in its last element.
//
// Other failures are the platform's, worded as Go's: "open <path>: no such
// file or directory" (wrapping core::filepath::ErrNotExist), "read <path>:
// is a directory", "mkdir <path>: not a directory", "remove <path>: ...",
// with <path> the SafePath's `path`. Files are opened non-blocking and only
// regular files are read or written, so a FIFO or device placed in the
// workspace cannot stall the caller ("open <path>: not a regular file").
//
// No shared state: safe to call from any thread. Each call blocks only for
// local file-system work.

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "pkg/core/result.h"
#include "pkg/tools/safe_path.h"

namespace tools {

// An open descriptor of a workspace file or folder, closed on destruction.
// Move-only.
class WorkspaceFile {
 public:
  WorkspaceFile() = default;
  WorkspaceFile(int fd, struct stat st) : fd_(fd), st_(st) {}
  WorkspaceFile(WorkspaceFile&& o) noexcept : fd_(o.fd_), st_(o.st_) { o.fd_ = -1; }
  WorkspaceFile& operator=(WorkspaceFile&& o) noexcept;
  WorkspaceFile(const WorkspaceFile&) = delete;
  WorkspaceFile& operator=(const WorkspaceFile&) = delete;
  ~WorkspaceFile();

  int fd() const { return fd_; }
  // The status of what was opened, read from the descriptor itself.
  const struct stat& status() const { return st_; }
  bool IsDir() const { return S_ISDIR(st_.st_mode); }

 private:
  int fd_ = -1;
  struct stat st_ {};
};

// OpenRead opens a regular file or a folder for reading. Use the descriptor
// with openat(..., O_NOFOLLOW) to walk a folder's entries safely.
core::Result<WorkspaceFile> OpenRead(const SafePath& sp);

// ReadAll reads the whole regular file (no size bound).
core::Result<std::string> ReadAll(const SafePath& sp);

// ReadUpTo reads from fd until its end or until it holds limit+1 bytes,
// enough to tell a file over the limit apart without reading all of it.
// path names the file in the error.
core::Result<std::string> ReadUpTo(int fd, std::string_view path, size_t limit);

// MkdirAll creates the missing folders of sp (mode 0755 before the umask);
// every existing element must be a folder and not a link.
core::Result<void> MkdirAll(const SafePath& sp);

struct WriteOutcome {
  bool created = false;  // the file did not exist and was made with mode 0644
};

// WriteAll creates the missing parent folders (0755), then writes content
// over the file: a new file gets mode 0644 (before the umask), an existing
// one keeps its mode. A failed write leaves what the platform left.
core::Result<WriteOutcome> WriteAll(const SafePath& sp, std::string_view content);

// Remove deletes the file, or the folder when it is empty.
core::Result<void> Remove(const SafePath& sp);

// Resolve-and-act in one call, for callers that need nothing else.
core::Result<std::string> ReadFile(std::string_view cwd, std::string_view path);
core::Result<WriteOutcome> WriteFile(std::string_view cwd, std::string_view path, std::string_view content);

}  // namespace tools
