/*
 * Reads a file through one descriptor: the type check and the content both come from the file that
 * was opened, so replacing the path in between cannot pair one file's check with another's
 * content.
 */
#include "pkg/approvals/internal/files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "pkg/core/unique_fd.h"
#include "pkg/workspace/file.h"

namespace approvals::internal {

std::optional<std::string> readSmallFile(const std::string& path, size_t limit) {
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  workspace::ReadOutcome read = workspace::ReadOpenBounded(workspace::WorkspaceFile(std::move(fd), st), path, limit);
  if (read.state != workspace::ReadState::kRead) return std::nullopt;
  return std::move(read.content);
}

}  // namespace approvals::internal
