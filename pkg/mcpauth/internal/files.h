#pragma once
// The connection store's process-wide lock of a path. Its files are
// written through the workspace package's WritePrivateFile.
//
// No state but the lock table; safe from any thread.

#include <mutex>
#include <string_view>

namespace mcpauth::internal {

// PathLock is the one lock of a file path in this process (the path is
// made absolute and cleaned first, so two spellings share it). Never freed.
std::mutex& PathLock(std::string_view path);

}  // namespace mcpauth::internal
