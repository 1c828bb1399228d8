#pragma once
// The connection store's file helpers beyond the workspace package's
// atomic replace (which writes its records and the sealing key): private
// folders outside any root, and the process-wide lock of a path.
//
// No state but the lock table; safe from any thread. Errors are worded as
// Go's *fs.PathError ("mkdir <path>: not a directory").

#include <mutex>
#include <string>
#include <string_view>

#include "pkg/core/result.h"

namespace mcpauth::internal {

// MkdirAllPrivate creates dir and its missing parents with mode 0700;
// folders that exist keep their mode. Something else than a folder in the
// way fails with "mkdir <path>: not a directory".
core::Result<void> MkdirAllPrivate(std::string_view dir);

// WritePrivateFile writes data as root/rel (rel may name folders, created
// 0700) through the workspace package's atomic, durable replace: never
// through a link, mode exactly 0600 from the start, the old file or the
// new one after a crash. With mustBeNew an existing file is left alone and
// the error is workspace::ErrTargetChanged. root is created first.
core::Result<void> WritePrivateFile(const std::string& root, const std::string& rel, std::string_view data,
                                    bool mustBeNew = false);

// PathLock is the one lock of a file path in this process (the path is
// made absolute and cleaned first, so two spellings share it). Never freed.
std::mutex& PathLock(std::string_view path);

}  // namespace mcpauth::internal
