#pragma once
// The package's one reader of workspace files.

#include <sys/types.h>

#include <optional>
#include <string>

namespace approvals::internal {

// readSmallFile reads a regular file of at most limit bytes (limit itself
// allowed when limitInclusive). nullopt when the file is missing,
// unreadable, not a regular file, too big, or grows past the limit while
// being read. It opens without blocking, so that a FIFO in the workspace
// cannot stall the caller (who may hold a lock).
std::optional<std::string> readSmallFile(const std::string& path, off_t limit, bool limitInclusive);

}  // namespace approvals::internal
