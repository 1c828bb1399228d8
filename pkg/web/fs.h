#pragma once
// Read-only file systems that hold the browser client's files: the tree
// compiled into the program, or a folder on disk.
//
// Names are Go's io/fs names: slash-separated, relative to the root, with no
// empty, "." or ".." element and no leading or trailing slash; "." names the
// root itself. A file system never lists a folder's entries.
//
// Every FileSystem here is immutable and safe to use from many threads.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/core/error.h"
#include "pkg/core/result.h"

namespace web {

// Nothing is there, or the name leads out of the root (for example through
// a symbolic link that points outside a folder on disk).
inline const core::Error ErrNotExist = core::NewSentinel("file does not exist");
// The name is not a valid name (see ValidPath).
inline const core::Error ErrInvalid = core::NewSentinel("invalid argument");
// The operating system refused access.
inline const core::Error ErrPermission = core::NewSentinel("permission denied");

// ValidPath reports whether name is a valid name, as Go's fs.ValidPath.
bool ValidPath(std::string_view name);

struct FileInfo {
  std::string name;  // the last element of the name it was opened by; "." for the root
  bool isDir = false;
  uint64_t size = 0;  // bytes of a regular file; 0 for a folder
};

// File is an opened regular file with all its bytes, or a folder (which has
// no bytes and offers no listing). Copies share the bytes; a file of the
// compiled-in tree points straight at the program's read-only data.
class File {
 public:
  // A folder named name.
  static File Folder(std::string name);
  // A file whose bytes live as long as the program (no copy is made).
  static File Static(std::string name, std::string_view contents);
  // A file that owns its bytes.
  static File Owned(std::string name, std::string contents);

  const FileInfo& Info() const { return info_; }
  bool IsDir() const { return info_.isDir; }
  // The bytes of a regular file; empty for a folder. Valid while any copy
  // of this File lives.
  std::string_view Contents() const { return contents_; }
  // Whether the bytes live as long as the program (a file made by Static).
  bool Lasting() const { return !owned_ && !info_.isDir; }

 private:
  File() = default;
  FileInfo info_;
  std::shared_ptr<const std::string> owned_;
  std::string_view contents_;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Open returns the regular file or folder called name. Fails with
  // ErrInvalid for a name that is not valid, ErrNotExist when nothing is
  // there (or it is neither a regular file nor a folder, or it lies outside
  // the root), ErrPermission when access is refused, or another error
  // (the system's text) when reading fails.
  virtual core::Result<File> Open(std::string_view name) const = 0;
  // Stat is Open without reading the bytes; the same errors.
  virtual core::Result<FileInfo> Stat(std::string_view name) const = 0;
};

// Embedded is the tree compiled into the program; the browser client's
// files are under "static".
std::shared_ptr<const FileSystem> Embedded();

// Sub is the folder dir of parent as a file system of its own, as Go's
// fs.Sub: its name "x" is parent's dir + "/x". Fails with ErrInvalid when dir
// is not a valid name; it does not check that dir exists.
core::Result<std::shared_ptr<const FileSystem>> Sub(std::shared_ptr<const FileSystem> parent, std::string_view dir);

// NewDirFS serves the folder root (a relative root is taken relative to the
// working folder now). Every name is resolved inside root: a symbolic link
// is followed only while it stays inside, and a name that would lead out is
// ErrNotExist. The folder is opened anew on each call, so it may be missing
// now (every Open fails with ErrNotExist) and appear or be replaced later.
std::shared_ptr<const FileSystem> NewDirFS(std::string root);

// NewDirFSWithoutOpenat2ForTest is NewDirFS confined the way it is on
// kernels without openat2: open first, then check where the opened file is.
std::shared_ptr<const FileSystem> NewDirFSWithoutOpenat2ForTest(std::string root);

// FS is the file system the browser client is served from, with index.html
// at its root: the folder named by the environment variable TORVEX_WEB_DIR
// when that is not empty, else the compiled-in tree's "static" folder (the
// whole compiled-in tree when it has no such folder). It reports no failure.
std::shared_ptr<const FileSystem> FS();

}  // namespace web
