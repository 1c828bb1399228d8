#include <limits>
#include "pkg/tools/workspace_fs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "pkg/core/filepath.h"
#include "pkg/core/gotext.h"

namespace tools {

namespace fp = core::filepath;

WorkspaceFile& WorkspaceFile::operator=(WorkspaceFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    st_ = o.st_;
    o.fd_ = -1;
  }
  return *this;
}

WorkspaceFile::~WorkspaceFile() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

constexpr int kDirFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

std::vector<std::string> splitRel(const std::string& rel) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string::npos) end = rel.size();
    if (end > start) out.emplace_back(rel, start, end - start);
    start = end + 1;
  }
  return out;
}

core::Error escaped(const SafePath& sp) {
  return core::Wrapf(ErrPathEscapesRoot, "{}: {}", ErrPathEscapesRoot.Text(), core::Quote(sp.arg));
}

// A link where the resolution saw none means the tree changed after the
// check; anything else is the platform's own failure.
core::Error failAt(const SafePath& sp, int dirfd, const std::string& name, int err, std::string_view op,
                   std::string_view errPath) {
  if (err == ELOOP || err == ENOTDIR) {
    struct stat st {};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) return escaped(sp);
  }
  return fp::PathError(op, errPath, err);
}

int retryOpenat(int dirfd, const char* name, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::openat(dirfd, name, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Opens the folder that holds the first n elements of comps, beneath the
// real root, creating missing folders when asked.
core::Result<Fd> walkDirs(const SafePath& sp, const std::vector<std::string>& comps, size_t n, bool create,
                          std::string_view op) {
  Fd dir(retryOpenat(AT_FDCWD, sp.realRoot.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return core::Fail(fp::PathError(op, sp.path, errno));
  std::string prefix = sp.root;
  for (size_t i = 0; i < n; ++i) {
    const std::string& name = comps[i];
    prefix = fp::Join(prefix, name);
    int fd = retryOpenat(dir.get(), name.c_str(), kDirFlags);
    if (fd < 0 && errno == ENOENT && create) {
      if (::mkdirat(dir.get(), name.c_str(), 0755) != 0 && errno != EEXIST) {
        return core::Fail(fp::PathError("mkdir", prefix, errno));
      }
      fd = retryOpenat(dir.get(), name.c_str(), kDirFlags);
    }
    if (fd < 0) {
      int err = errno;
      return core::Fail(failAt(sp, dir.get(), name, err, create ? "mkdir" : op, create ? prefix : sp.path));
    }
    dir = Fd(fd);
  }
  return dir;
}

core::Error notRegular(const SafePath& sp) { return core::Errorf("open {}: not a regular file", sp.path); }

}  // namespace

core::Result<WorkspaceFile> OpenRead(const SafePath& sp) {
  constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  const auto comps = splitRel(sp.rel);
  Fd fd;
  if (comps.empty()) {
    fd = Fd(retryOpenat(AT_FDCWD, sp.realRoot.c_str(), kFlags));
    if (fd.get() < 0) return core::Fail(fp::PathError("open", sp.path, errno));
  } else {
    Fd parent = TRY(walkDirs(sp, comps, comps.size() - 1, false, "open"));
    fd = Fd(retryOpenat(parent.get(), comps.back().c_str(), kFlags));
    if (fd.get() < 0) {
      int err = errno;
      return core::Fail(failAt(sp, parent.get(), comps.back(), err, "open", sp.path));
    }
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return core::Fail(fp::PathError("stat", sp.path, errno));
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return core::Fail(notRegular(sp));
  return WorkspaceFile(fd.release(), st);
}

core::Result<std::string> ReadUpTo(int fd, std::string_view path, size_t limit) {
  std::string out;
  char buf[65536];
  while (out.size() <= limit) {
    size_t want = std::min(sizeof buf, limit + 1 - out.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Fail(fp::PathError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

core::Result<std::string> ReadAll(const SafePath& sp) {
  WorkspaceFile f = TRY(OpenRead(sp));
  if (f.IsDir()) return core::Fail(fp::PathError("read", sp.path, EISDIR));
  return ReadUpTo(f.fd(), sp.path, std::numeric_limits<size_t>::max() - 1);
}

core::Result<void> MkdirAll(const SafePath& sp) {
  const auto comps = splitRel(sp.rel);
  TRY(walkDirs(sp, comps, comps.size(), true, "mkdir"));
  return {};
}

core::Result<WriteOutcome> WriteAll(const SafePath& sp, std::string_view content) {
  constexpr int kFlags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  const auto comps = splitRel(sp.rel);
  if (comps.empty()) {
    // The workspace itself: the platform refuses (a folder), as it would
    // for any write to it.
    Fd fd(retryOpenat(AT_FDCWD, sp.realRoot.c_str(), kFlags));
    if (fd.get() < 0) return core::Fail(fp::PathError("open", sp.path, errno));
    return core::Fail(notRegular(sp));
  }
  Fd parent = TRY(walkDirs(sp, comps, comps.size() - 1, true, "open"));
  const std::string& name = comps.back();

  WriteOutcome outcome;
  Fd fd;
  // Create exclusively first, so that "created" is exact and an existing
  // file is opened without O_CREAT (which would follow a dangling link).
  for (int attempt = 0; attempt < 2 && fd.get() < 0; ++attempt) {
    fd = Fd(retryOpenat(parent.get(), name.c_str(), kFlags | O_CREAT | O_EXCL, 0644));
    if (fd.get() >= 0) {
      outcome.created = true;
      break;
    }
    if (errno != EEXIST) {
      int err = errno;
      return core::Fail(failAt(sp, parent.get(), name, err, "open", sp.path));
    }
    fd = Fd(retryOpenat(parent.get(), name.c_str(), kFlags));
    if (fd.get() < 0 && errno != ENOENT) {
      int err = errno;
      return core::Fail(failAt(sp, parent.get(), name, err, "open", sp.path));
    }
  }
  if (fd.get() < 0) return core::Fail(fp::PathError("open", sp.path, ENOENT));

  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return core::Fail(fp::PathError("stat", sp.path, errno));
  if (!S_ISREG(st.st_mode)) return core::Fail(notRegular(sp));
  if (!outcome.created && ::ftruncate(fd.get(), 0) != 0) return core::Fail(fp::PathError("open", sp.path, errno));

  size_t off = 0;
  while (off < content.size()) {
    ssize_t n = ::write(fd.get(), content.data() + off, content.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Fail(fp::PathError("write", sp.path, errno));
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd.release()) != 0) return core::Fail(fp::PathError("close", sp.path, errno));
  return outcome;
}

core::Result<void> Remove(const SafePath& sp) {
  const auto comps = splitRel(sp.rel);
  // The workspace itself is never removed through here.
  if (comps.empty()) return core::Fail(fp::PathError("remove", sp.path, EPERM));
  Fd parent = TRY(walkDirs(sp, comps, comps.size() - 1, false, "remove"));
  const char* name = comps.back().c_str();
  if (::unlinkat(parent.get(), name, 0) == 0) return {};
  int err = errno;
  if (::unlinkat(parent.get(), name, AT_REMOVEDIR) == 0) return {};
  if (errno != ENOTDIR) err = errno;
  return core::Fail(fp::PathError("remove", sp.path, err));
}

core::Result<std::string> ReadFile(std::string_view cwd, std::string_view path) {
  return ReadAll(TRY(ResolveSafe(cwd, path)));
}

core::Result<WriteOutcome> WriteFile(std::string_view cwd, std::string_view path, std::string_view content) {
  return WriteAll(TRY(ResolveSafeWrite(cwd, path)), content);
}

}  // namespace tools
