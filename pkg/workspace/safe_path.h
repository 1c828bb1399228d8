#pragma once
// The one containment rule of every file access made for the agent: a path
// supplied by a model or a client, relative to the workspace or absolute
// inside it, becomes an absolute path under the workspace with every link on
// the way resolved, and is refused when it would end outside the
// link-resolved workspace.
//
// Each resolution looks every name up beneath the workspace's descriptor
// (folder.h), one element at a time, and the SafePath it gives keeps that
// descriptor: opening through file.h then walks the resolved, link-free
// path beneath the same descriptor without following links, so neither
// the check nor the use ever goes by the workspace's name again. The forms
// taking a Folder work beneath a folder opened once for a whole request or
// turn; those taking a cwd text open it for the one call.
//
// No state, no locks: safe to call from any thread. They read the file
// system (status requests, link resolution) and change nothing.

#include <string>
#include <string_view>

#include "pkg/core/error.h"
#include "pkg/core/result.h"
#include "pkg/workspace/folder.h"

namespace workspace {

// ErrPathEscapesRoot is the cause of every containment refusal; callers test
// it with core::Is, never by text.
inline const core::Error ErrPathEscapesRoot = core::NewSentinel("path escapes workspace root");

// UnresolvedLink is the record of a refusal because a link on the way
// could not be resolved (it leads nowhere, or a folder cannot be read):
// `system` is the system's error for it, e.g. "lstat /ws/gone: no such
// file or directory".
struct UnresolvedLink {
  core::Error system;
};

// SafePath is a resolution in full: what ResolveSafePath returns, and what
// a race-free open beneath the workspace needs.
struct SafePath {
  std::string path;      // the result: under the root as the caller spells it
  std::string root;      // the workspace made absolute and cleaned, links kept
  std::string realRoot;  // the root with every link resolved
  std::string rel;       // path below realRoot, link-free when resolved; "" for the root itself
  std::string arg;       // the path argument as given, for error texts
  Folder base;           // the folder rel lies beneath; not open: realRoot is opened by name
};

// ResolveSafePath resolves `path` (relative to the workspace directory `cwd`,
// or absolute) for reading, listing and searching. A path that does not
// exist yet is allowed; its missing tail is kept as given, after cleaning.
// Errors, in the order they are tested:
//   "workspace cwd is required"                       empty cwd
//   "invalid path %q"                                 NUL in path
//   "invalid cwd: %w"                                 cwd not absolute-able, missing, or links unresolvable
//   "path escapes workspace root: %q"                 outside root and real root, nothing exists on the
//                                                     way, resolved target outside, or no relative form
//   "path escapes workspace root: %q is a dangling symlink"
//   "path escapes workspace root: %v"                 the existing part's links cannot be resolved
// The last three wrap ErrPathEscapesRoot; the first three do not. The last
// two also carry an UnresolvedLink (core::As) with the system's own error.
core::Result<std::string> ResolveSafePath(std::string_view cwd, std::string_view path);

// ResolveSafeWritePath is ResolveSafePath for a write target, after first
// refusing a target that is itself a symbolic link with
// "path escapes workspace root: refusing to write through symlink %q"
// (wrapping ErrPathEscapesRoot). Links among the folders on the way are
// resolved and allowed while the target stays inside.
core::Result<std::string> ResolveSafeWritePath(std::string_view cwd, std::string_view path);

// The same resolutions, keeping the parts a race-free open needs.
core::Result<SafePath> ResolveSafe(std::string_view cwd, std::string_view path);
core::Result<SafePath> ResolveSafeWrite(std::string_view cwd, std::string_view path);

// The same beneath a folder already open, whose path and realPath stand
// for the root and the real root; a Folder that is not open gives its own
// error in place of the cwd's. Links inside the folder are followed while
// they stay inside it: a link whose target climbs above the folder is
// refused as leading out.
core::Result<SafePath> ResolveSafe(const Folder& dir, std::string_view path);
core::Result<SafePath> ResolveSafeWrite(const Folder& dir, std::string_view path);

}  // namespace workspace
