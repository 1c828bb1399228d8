/*
 * Creates private directories and reads or writes whole files, reporting each failure as a path
 * error. Both writers first create the parent directories, then share one open step and one write
 * loop. They differ in what they touch: one fills a temporary sibling and renames it over the
 * target, the other rewrites the existing file. Links are refused only in the last path component;
 * linked parent directories are followed.
 */
#include "pkg/hunt/internal/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/core/filepath.h"

namespace hunt::internal {

namespace {

using core::filepath::PathError;

// Sole owner of a descriptor, closing it on every early return. Copying is deleted because two
// owners would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // closeNow closes at once and reports the close's failure (a late write error).
  int closeNow() {
    int r = ::close(fd_);
    // Cleared even when close fails, so the destructor does not close the number again.
    fd_ = -1;
    return r;
  }

 private:
  int fd_;
};

core::Result<void> writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Fail(PathError("write", path, errno));
    }
    // A write may take only part of the data: if 4 of 10 bytes go out, the loop continues with the
    // other 6.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// openForWrite opens a regular file for writing without following a link
// and without waiting on a FIFO, and makes its mode exactly 0600.
core::Result<int> openForWrite(const std::string& path, int extraFlags) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | extraFlags, 0600);
  if (fd < 0) return core::Fail(PathError("open", path, errno));
  struct stat st {};
  // Checked on the open descriptor, so the answer concerns the very file that will be written.
  int err = ::fstat(fd, &st) != 0 ? errno : (S_ISREG(st.st_mode) ? 0 : EINVAL);
  if (err != 0) {
    ::close(fd);
    return core::Fail(PathError("open", path, err));
  }
  // The mode given to open applies only to a new file and is narrowed by the umask; this also
  // covers a file that already existed.
  if (::fchmod(fd, 0600) != 0) {
    err = errno;
    ::close(fd);
    return core::Fail(PathError("chmod", path, err));
  }
  return fd;
}

}  // namespace

core::Result<void> MkdirAllPrivate(std::string_view dir) {
  std::string d(dir);
  if (d.empty()) return {};
  struct stat st {};
  if (::stat(d.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return core::Fail(PathError("mkdir", d, ENOTDIR));
  }
  std::string parent = core::filepath::Dir(d);
  // Recurses up to the nearest existing ancestor, then creates downwards. Dir of a root gives the
  // root itself, which ends the recursion.
  if (parent != d) TRY(MkdirAllPrivate(parent));
  // EEXIST is accepted because another process may create the directory after the stat above.
  if (::mkdir(d.c_str(), 0700) != 0 && errno != EEXIST) return core::Fail(PathError("mkdir", d, errno));
  return {};
}

core::Result<void> WriteFileAtomic(std::string_view path, std::string_view data) {
  std::string target(path);
  TRY(MkdirAllPrivate(core::filepath::Dir(target)));
  std::string tmp = target + ".tmp";
  // A fresh file: whatever sat at the temporary name (a link included) is
  // removed, never written through.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return core::Fail(PathError("remove", tmp, errno));
  Fd fd(TRY(openForWrite(tmp, O_EXCL)));
  if (auto r = writeAll(fd.get(), data, tmp); !r) {
    ::unlink(tmp.c_str());
    return r;
  }
  if (fd.closeNow() != 0) {
    // Saved first, since unlink can overwrite errno.
    int err = errno;
    ::unlink(tmp.c_str());
    return core::Fail(PathError("close", tmp, err));
  }
  // rename replaces a link at the target itself, not what it points to.
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return core::Fail(PathError("rename", tmp, err));
  }
  return {};
}

core::Result<void> WriteFileInPlace(std::string_view path, std::string_view data) {
  std::string target(path);
  TRY(MkdirAllPrivate(core::filepath::Dir(target)));
  Fd fd(TRY(openForWrite(target, 0)));
  // Truncates only after openForWrite has accepted the file, so a rejected one keeps its content.
  if (::ftruncate(fd.get(), 0) != 0) return core::Fail(PathError("truncate", target, errno));
  TRY(writeAll(fd.get(), data, target));
  if (fd.closeNow() != 0) return core::Fail(PathError("close", target, errno));
  return {};
}

core::Result<FileContent> ReadFileNoFollow(std::string_view path) {
  std::string p(path);
  int raw = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (raw < 0) return core::Fail(PathError("open", p, errno));
  Fd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return core::Fail(PathError("stat", p, errno));
  if (!S_ISREG(st.st_mode)) return core::Fail(PathError("open", p, EINVAL));
  FileContent out;
  out.mtime = core::Time::FromUnix(st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Fail(PathError("read", p, errno));
    }
    if (n == 0) break;
    out.data.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace hunt::internal
