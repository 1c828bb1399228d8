#pragma once
// File I/O beneath the workspace, without a window between the containment
// check and the open: the only code that opens, reads or writes a
// workspace file for the agent or a client.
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
// No shared state but the write journal (write_journal.h): safe to call
// from any thread. Each call blocks only for local file-system work, a
// write also for another writer of the same target (see ReplaceFile).

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "pkg/core/error.h"
#include "pkg/core/result.h"
#include "pkg/core/unique_fd.h"
#include "pkg/workspace/safe_path.h"

namespace workspace {

// An open descriptor of a workspace file or folder, closed on destruction.
// Move-only.
class WorkspaceFile {
 public:
  WorkspaceFile() = default;
  WorkspaceFile(core::UniqueFd fd, struct stat st) : fd_(std::move(fd)), st_(st) {}

  int fd() const { return fd_.get(); }
  // The status of what was opened, read from the descriptor itself.
  const struct stat& status() const { return st_; }
  bool IsDir() const { return S_ISDIR(st_.st_mode); }
  // Release hands the descriptor over; the WorkspaceFile holds none after.
  core::UniqueFd Release() { return std::move(fd_); }

 private:
  core::UniqueFd fd_;
  struct stat st_{};
};

// OpenRead opens a regular file or a folder for reading. Use the descriptor
// with openat(..., O_NOFOLLOW) to walk a folder's entries safely, or hand
// it to Walk (walk.h).
core::Result<WorkspaceFile> OpenRead(const SafePath& sp);

// ConfineFolder opens the folder that `folder` names as a working folder
// of the workspace `root`: the workspace itself for an empty folder, one
// inside it for a relative one. Whatever takes a working folder as the
// root it confines to (the workspace routes, the agent's tools) would open
// everything below it, so a folder outside the workspace, a link that leads
// out, a missing folder and a file are refused, each with an error that
// begins "cwd must be the workspace or a folder inside it". The answer is
// the folder held open beneath the workspace (found without following a
// link), its path() the resolved absolute folder: resolve every name of
// the request or turn beneath it (ResolveSafe of a Folder), never the
// folder's name again. A folder inside that the program may not read or
// search (its mode, or that of the workspace, changed under it) is no
// escape: "cannot read the workspace: %v" with the system's error, e.g.
// "open /ws: permission denied", wrapping ErrUnreadable.
core::Result<Folder> ConfineFolder(std::string_view root, std::string_view folder);

// ErrUnreadable is the cause of ConfineFolder's refusal of a folder the
// program may not read or search; callers test it with core::Is.
inline const core::Error ErrUnreadable = core::NewSentinel("cannot read the workspace");

// OpenEntry opens `name` in the open folder dirFd for reading, without
// following a link and without blocking on a FIFO; only a regular file
// opens ("open <path>: not a regular file" otherwise). path names it in
// errors. For walkers that read what they find (grep, hashing).
core::Result<WorkspaceFile> OpenEntry(int dirFd, const char* name, std::string_view path);

// ReadUpTo reads from fd until its end or until it holds limit+1 bytes,
// enough to tell a file over the limit apart without reading all of it.
// path names the file in the error.
core::Result<std::string> ReadUpTo(int fd, std::string_view path, size_t limit);

// ReadAll reads the whole regular file (no size bound): only for files the
// program knows to be small. Prefer ReadBounded.
core::Result<std::string> ReadAll(const SafePath& sp);

// ReadBounded's outcomes, which writers treat differently.
enum class ReadState { kRead, kMissing, kTooLarge, kFailed };

struct ReadOutcome {
  ReadState state = ReadState::kFailed;
  std::string content;             // kRead only
  std::optional<core::Error> err;  // kMissing and kFailed: the error of OpenRead or the read
};

// ReadBounded reads the regular file sp names; kTooLarge when it holds more
// than max bytes (checked before and while reading, so at most max+1 bytes
// are ever held). A folder is kFailed with "read <path>: is a directory".
ReadOutcome ReadBounded(const SafePath& sp, size_t max);

// ReadOpenBounded is ReadBounded of a file already open as f (path names
// it in errors), for callers that looked at what they opened first. It
// reads from the file's start, into a block the size the file had.
ReadOutcome ReadOpenBounded(const WorkspaceFile& f, std::string_view path, size_t max);

// VisitOpenBounded is ReadOpenBounded handing the text to visit a block of
// at most 64 KiB at a time instead of gathering it, so that a caller that
// turns the text into something else (an answer) holds no whole copy of
// it. It reads from the file's start by position, leaving the descriptor's
// offset alone, so the same file may be visited again; a file that grows
// past max while it is read is kTooLarge after visit saw its first max+1
// bytes. content stays empty.
ReadOutcome VisitOpenBounded(const WorkspaceFile& f, std::string_view path, size_t max,
                             const std::function<void(std::string_view)>& visit);

// MkdirAll creates the missing folders of sp (mode 0755 before the umask);
// every existing element must be a folder and not a link.
core::Result<void> MkdirAll(const SafePath& sp);

// Remove deletes the file, or the folder when it is empty.
core::Result<void> Remove(const SafePath& sp);

// FileId names one file on one device, to tell whether a path still leads
// to the file that was read. The type and change time are part of it: a
// freed inode number is soon handed to the next file (or link) made.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  mode_t type = 0;  // st_mode & S_IFMT
  int64_t ctimeNs = 0;
  bool operator==(const FileId&) const = default;
};
inline FileId IdOf(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_mode & S_IFMT,
          static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

// ErrTargetChanged: ReplaceFile's precondition (ReplaceOptions) no longer
// held when it came to rename; nothing was written.
inline const core::Error ErrTargetChanged = core::NewSentinel("the file changed before it could be replaced");

struct ReplaceOptions {
  // Set: the target must still be this very file (it was read and compared).
  std::optional<FileId> expect;
  // The target must not exist; one that appeared meanwhile is never
  // overwritten.
  bool mustBeNew = false;
  // Set: the file gets exactly this mode from its creation on (it is never
  // wider in between), whatever the old file's was; for files only their
  // owner may read.
  std::optional<mode_t> mode;
  // Folders this call creates get 0700 instead of 0755.
  bool privateDirs = false;
  // Missing folders are created; false fails with the open's "no such file
  // or directory" instead.
  bool createDirs = true;
  // A link as the target is replaced by the new file (the rename swaps the
  // folder entry; what the link names is never opened) instead of refused:
  // for the program's own files, where a planted link must not keep the
  // program from writing its state.
  bool replaceLink = false;
  // One of the program's own files kept beside its settings (state files,
  // the token file, connection records): its temporary is "<name>.tmp",
  // which start-up looks for by name, and the write journal skips it.
  bool stateFile = false;
};

struct WriteOutcome {
  bool created = false;  // the file did not exist and was made with mode 0644
};

// ReplaceFile writes content as the new file at sp, atomically: the
// target's temporary (TempNameFor) in the target's folder is written,
// flushed to disk (fsync), given the old file's mode (and owner, where
// allowed) and renamed over the target; a new file gets 0644 before the
// umask. The writer holds an exclusive flock on its temporary from its
// creation to the rename: a second writer of the same target, in this
// process or another, waits for the first's rename, and a temporary that
// nobody holds is a crash's leftover, which is removed and made anew. Where
// the temporary's name holds anything else (a link, a folder, a file with a
// second hard link), the write fails with "open <temporary>: file exists"
// and leaves it; with replaceLink a link or hard link there is removed as a
// name (never what it leads to) and the write goes on. A workspace write
// (not stateFile) first notes its folder in the write journal
// (NoteWriteFolder). Readers see the old or the new text, never a mix, and
// a failure leaves the old file as it was.
// The rename replaces the folder entry, so a file the target shared a hard
// link with (possibly outside the workspace) keeps its old text.
// Missing folders are created (0755, or 0700 with privateDirs). A link as
// the target is refused as an escape (see above) unless replaceLink, a folder with "open <path>: is a directory",
// anything else that is not a regular file with "open <path>: not a regular file"; a precondition that fails is
// ErrTargetChanged.
core::Result<WriteOutcome> ReplaceFile(const SafePath& sp, std::string_view content, const ReplaceOptions& opts = {});

// The program's own files outside any workspace (state beside the
// settings, per-user secrets): only their owner may read them.

// MkdirAllPrivate creates dir and its missing parents with mode 0700;
// folders that exist keep their mode, links among them are followed (dir
// is the program's own choice, not a client's). Something other than a
// folder in the way fails with "mkdir <path>: not a directory".
core::Result<void> MkdirAllPrivate(std::string_view dir);

// WritePrivateFile creates root with MkdirAllPrivate and writes data as
// root/rel (rel may name folders) through ReplaceFile with mode exactly
// 0600 and private folders; opts adds the other conditions (mustBeNew,
// replaceLink). Errors are MkdirAllPrivate's, ResolveSafeWrite's and
// ReplaceFile's.
core::Result<WriteOutcome> WritePrivateFile(std::string_view root, std::string_view rel, std::string_view data,
                                            ReplaceOptions opts = {});

// Temporaries of interrupted writes.

// TempNameFor is the one temporary name of a target named name in its
// folder: ".<name>.torvex-write.tmp", or "<name>.tmp" for a stateFile
// write; where that would pass the system's name limit,
// ".<FNV-1a 32 of name, 8 hex>.torvex-write.tmp".
std::string TempNameFor(std::string_view name, bool stateFile);

// IsWriteTempName: name has the form of a workspace write's temporary, of
// this build (".<name>.torvex-write.tmp") or of older ones
// (".torvex-write-<digits>.tmp").
bool IsWriteTempName(std::string_view name);

// WriteTempGlobs: fnmatch patterns of a single name that cover every name
// IsWriteTempName takes (the older form's digits only loosely, "[0-9]*"),
// for tools that select files by pattern, such as git's pathspecs.
std::span<const std::string_view> WriteTempGlobs();

// RemoveLeftoverTemp removes dir/name when it is a leftover temporary: a
// regular file with one link that no writer holds. It never waits: one a
// live writer holds stays, as does anything that is not such a file.
// Gives whether it removed the file; a failure removes nothing.
bool RemoveLeftoverTemp(std::string_view dir, std::string_view name);

// RemoveLeftoverTemps does RemoveLeftoverTemp for every entry of dir whose
// name match accepts and gives how many it removed; a folder that cannot
// be read gives 0.
int RemoveLeftoverTemps(std::string_view dir, const std::function<bool(std::string_view)>& match);

// Resolve-and-act in one call, for callers that need nothing else.
core::Result<std::string> ReadFile(std::string_view cwd, std::string_view path);
core::Result<WriteOutcome> WriteFile(std::string_view cwd, std::string_view path, std::string_view content);

}  // namespace workspace

namespace workspace {

// How OpenInRoot keeps a name inside its root.
enum class Beneath {
  kOpenat2,         // the kernel refuses every escape (openat2 RESOLVE_BENEATH), falling back when it cannot
  kCheckAfterOpen,  // open, then check where the opened file really is
};

// OpenInRoot opens the slash-separated relative name beneath the open
// folder rootFd with flags (O_CLOEXEC and O_NONBLOCK are the caller's to
// add), following links only while they stay inside: for a folder of files
// served as they are, where links inside the tree are welcome. Without
// openat2 (an old kernel, a sandbox refusing it, renames elsewhere that
// keep racing its lookup) it opens first and then compares the
// descriptor's real path with the root's. On failure it gives the
// system's error number, EXDEV when the name leads out of the root.
// Not for agent access: that goes through OpenRead, which follows no link.
std::expected<core::UniqueFd, int> OpenInRoot(int rootFd, std::string_view rel, int flags, Beneath how);

}  // namespace workspace
