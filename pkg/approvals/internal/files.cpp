#include "pkg/approvals/internal/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace approvals::internal {

std::optional<std::string> readSmallFile(const std::string& path, off_t limit, bool limitInclusive) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  auto tooBig = [&](off_t n) { return limitInclusive ? n > limit : n >= limit; };
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || tooBig(st.st_size)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (tooBig(static_cast<off_t>(out.size()))) {  // it grew while being read
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  return out;
}

}  // namespace approvals::internal
