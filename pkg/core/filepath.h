#pragma once
// Path handling with the rules of Go's path/filepath on Unix ("/" is the
// only separator), and the few file-system queries those rules need, with
// errors worded as Go's *fs.PathError ("lstat /a/b: no such file or
// directory"). Texts that users and models read quote these errors, so the
// wording is part of the contract.
//
// The lexical functions touch nothing and never fail. Abs, Lstat, Stat,
// Readlink and EvalSymlinks read the file system on the caller's thread and
// keep no state; all are safe to call from any thread.
//
// A path holding a NUL byte cannot name a file: the queries answer it with
// EINVAL ("invalid argument") instead of looking up a shortened path.

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/core/result.h"

namespace core::filepath {

// ErrNotExist is the cause of every error made from ENOENT, so callers test
// "does not exist" with core::Is(err, ErrNotExist).
inline const Error ErrNotExist = NewSentinel("file does not exist");

// ErrInvalidName is the cause of every error made from a name the system
// refuses as a name (ENAMETOOLONG, EILSEQ): the caller's input is at
// fault, not the file system, so routes answer it as a bad request.
inline const Error ErrInvalidName = NewSentinel("file name not accepted");

// ErrPermission is the cause of every error made from EACCES or EPERM: the
// file is there, but the program may not read, search or change it.
inline const Error ErrPermission = NewSentinel("permission denied");

// ErrnoText is Go's text of a system error number: the C library's
// description with a lower-case first letter ("no such file or directory").
std::string ErrnoText(int err);

// PathError is the error "<op> <path>: <ErrnoText(err)>", wrapping
// ErrNotExist when err is ENOENT, ErrPermission for EACCES and EPERM, and
// ErrInvalidName for a refused name.
Error PathError(std::string_view op, std::string_view path, int err);

// Clean returns the shortest lexically equal path: repeated slashes
// collapse, "." elements go, "x/.." pairs go, ".." at the root of an
// absolute path goes. The empty path cleans to ".".
std::string Clean(std::string_view path);

// Join joins the non-empty elements with "/" and cleans the result; all
// elements empty gives "".
std::string Join(std::string_view a, std::string_view b);
std::string Join(const std::vector<std::string>& elems);

// Dir is everything but the last element, cleaned ("a" gives ".", "/a" gives
// "/"). Base is the last element, trailing slashes ignored ("" gives ".", a
// path of slashes only gives "/").
std::string Dir(std::string_view path);
std::string Base(std::string_view path);

bool IsAbs(std::string_view path);

// StatePathBeside names a feature's per-workspace state file in the folder
// of the settings file: "<feature>-%08x.json", the FNV-1a 32-bit hash of
// the lexically cleaned workspace root, so that every spelling of one root
// shares one file and two roots never do. An empty settings path gives the
// bare name (the working folder).
std::string StatePathBeside(std::string_view settingsPath, std::string_view feature, std::string_view root);

// Abs makes path absolute against the process's current directory and
// cleans it. Fails only when the current directory cannot be read.
Result<std::string> Abs(std::string_view path);

// Rel returns a path that Join(base, Rel(base, targ)) makes lexically equal
// to targ. Fails ("Rel: can't make <targ> relative to <base>") when one path
// is absolute and the other is not, or when base would need to climb out of
// a ".." it starts with.
Result<std::string> Rel(std::string_view base, std::string_view targ);

// Lstat and Stat fill a stat record; Lstat does not follow a link in the last
// element. Errors: PathError with op "lstat" or "stat".
Result<struct stat> Lstat(std::string_view path);
Result<struct stat> Stat(std::string_view path);

// Readlink returns a link's target text. Errors: PathError with op
// "readlink".
Result<std::string> Readlink(std::string_view path);

// EvalSymlinks returns path with every symbolic link resolved, element by
// element, and cleaned; a relative result stays relative to the current
// directory. Every element must exist: errors are the Lstat or Readlink
// error of the element that fails, the bare text "not a directory" when an
// element that is not a directory has more elements after it, or
// "EvalSymlinks: too many links" after 255 links.
Result<std::string> EvalSymlinks(std::string_view path);

}  // namespace core::filepath
