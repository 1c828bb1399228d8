// The diff engine as one small process, for timing it beside
// `git diff --no-index`: reads the two files named on the command line and
// writes their unified diff to standard output. Built with the benchmarks.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "pkg/planner/line_diff.h"

namespace {

// Mapped is a file's bytes, mapped rather than copied, as git reads them.
class Mapped {
 public:
  explicit Mapped(const char* path) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st{};
    if (::fstat(fd, &st) == 0) {
      size_ = static_cast<size_t>(st.st_size);
      ok_ = true;
      if (size_ > 0) {
        void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
        if (p == MAP_FAILED) {
          ok_ = false;
        } else {
          data_ = static_cast<const char*>(p);
        }
      }
    }
    ::close(fd);
  }
  ~Mapped() {
    if (data_ != nullptr) ::munmap(const_cast<char*>(data_), size_);
  }
  Mapped(const Mapped&) = delete;
  Mapped& operator=(const Mapped&) = delete;

  bool Ok() const { return ok_; }
  std::string_view Text() const { return {data_ == nullptr ? "" : data_, size_}; }

 private:
  const char* data_ = nullptr;
  size_t size_ = 0;
  bool ok_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: line_diff_tool OLD NEW\n", stderr);
    return 2;
  }
  Mapped a(argv[1]), b(argv[2]);
  if (!a.Ok() || !b.Ok()) {
    std::fputs("line_diff_tool: cannot read the files\n", stderr);
    return 2;
  }
  // The hunks are written as the engine hands them over, as the diff
  // route does, with the same bytes as FormatUnifiedDiff of DiffTexts.
  std::string out;
  auto append = [&out](std::string_view piece) { out.append(piece); };
  size_t hunks = planner::VisitDiffTexts(a.Text(), b.Text(), [&](const planner::DiffHunkRef& h) {
    if (out.empty()) planner::AppendUnifiedHeader(append, argv[2], false, false);
    planner::AppendUnifiedHunk(append, h);
  });
  for (size_t at = 0; at < out.size();) {
    ssize_t n = ::write(STDOUT_FILENO, out.data() + at, out.size() - at);
    if (n <= 0) return 2;
    at += static_cast<size_t>(n);
  }
  return hunks == 0 ? 0 : 1;
}
