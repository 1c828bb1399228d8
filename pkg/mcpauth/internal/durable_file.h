#pragma once
// The connection store's file primitives: private folders, a replace that
// survives a crash (the old file or the new one, never an empty or partial
// one), a create that never replaces, and the process-wide lock of a path.
//
// These are kept to one small file so that they can fold into the shared
// workspace file package's atomic replace once it offers a private (0600)
// mode and a fresh temporary name.
//
// No state but the lock table; safe from any thread. Errors are worded as
// Go's *fs.PathError ("open <path>: permission denied").

#include <mutex>
#include <string>
#include <string_view>

#include "pkg/core/result.h"

namespace mcpauth::internal {

// MkdirAllPrivate creates dir and its missing parents with mode 0700;
// folders that exist keep their mode. Something else than a folder in the
// way fails with "mkdir <path>: not a directory".
core::Result<void> MkdirAllPrivate(std::string_view dir);

// ReplaceFileDurable writes data to a new temporary file in dir named
// tmpPrefix and a random part (mode 0600), flushes it to disk, renames it
// over dir/name and flushes the folder. Whatever fails, no temporary file
// is left behind and dir/name is as it was. dir must exist.
core::Result<void> ReplaceFileDurable(const std::string& dir, const std::string& name, std::string_view data,
                                      std::string_view tmpPrefix);

// CreateFileDurable is ReplaceFileDurable that never replaces: when
// dir/name exists already (another writer won), it fails with an error for
// which core::Is(err, ErrExist) holds, and leaves it as it is.
core::Result<void> CreateFileDurable(const std::string& dir, const std::string& name, std::string_view data,
                                     std::string_view tmpPrefix);

// ErrExist marks CreateFileDurable's "file exists".
inline const core::Error ErrExist = core::NewSentinel("file already exists");

// PathLock is the one lock of a file path in this process (the path is
// made absolute and cleaned first, so two spellings share it). Never freed.
std::mutex& PathLock(std::string_view path);

}  // namespace mcpauth::internal
