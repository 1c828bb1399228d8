#pragma once
// The package's reader of files that may lie outside the workspace (the
// repository's git folder, which a linked worktree keeps elsewhere).
// Workspace files are read through the workspace package instead.

#include <cstddef>
#include <optional>
#include <string>

namespace approvals::internal {

// readSmallFile reads a regular file of at most limit bytes. nullopt when
// the file is missing, unreadable, not a regular file, too big, or grows
// past the limit while being read. It opens without blocking, so that a
// FIFO cannot stall the caller (who may hold a lock).
std::optional<std::string> readSmallFile(const std::string& path, size_t limit);

}  // namespace approvals::internal
