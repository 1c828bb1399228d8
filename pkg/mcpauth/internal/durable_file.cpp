#include "pkg/mcpauth/internal/durable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>

#include "pkg/core/filepath.h"

namespace mcpauth::internal {

namespace {

using core::filepath::PathError;

// writeTemp writes data to a fresh temporary file in dir and flushes it;
// the caller renames or links it into place and always unlinks the name.
core::Result<std::string> writeTemp(const std::string& dir, std::string_view data, std::string_view prefix) {
  std::string tmp = dir + "/" + std::string(prefix) + "XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return core::Fail(PathError("open", dir + "/" + std::string(prefix) + "*", errno));
  auto failClosed = [&](std::string_view op, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return core::Fail(PathError(op, tmp, err));
  };
  if (::fchmod(fd, 0600) != 0) return failClosed("chmod", errno);
  for (size_t done = 0; done < data.size();) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failClosed("write", errno);
    done += static_cast<size_t>(n);
  }
  // Flushed before the rename: otherwise a crash can leave the new name
  // pointing at an empty file.
  if (::fsync(fd) != 0) return failClosed("sync", errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return core::Fail(PathError("close", tmp, err));
  }
  return tmp;
}

// syncDir makes a rename in dir durable. Best effort: the rename has
// happened, and a folder that cannot be flushed cannot be helped.
void syncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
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
  if (parent != d) TRY(MkdirAllPrivate(parent));
  if (::mkdir(d.c_str(), 0700) != 0 && errno != EEXIST) return core::Fail(PathError("mkdir", d, errno));
  return {};
}

core::Result<void> ReplaceFileDurable(const std::string& dir, const std::string& name, std::string_view data,
                                      std::string_view tmpPrefix) {
  std::string tmp = TRY(writeTemp(dir, data, tmpPrefix));
  std::string target = dir + "/" + name;
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return core::Fail(PathError("rename", tmp, err));
  }
  syncDir(dir);
  return {};
}

core::Result<void> CreateFileDurable(const std::string& dir, const std::string& name, std::string_view data,
                                     std::string_view tmpPrefix) {
  std::string tmp = TRY(writeTemp(dir, data, tmpPrefix));
  std::string target = dir + "/" + name;
  // link, unlike rename, fails when the target exists: of two writers
  // racing, exactly one creates the file and the other learns it.
  int rc = ::link(tmp.c_str(), target.c_str());
  int err = errno;
  ::unlink(tmp.c_str());
  if (rc != 0 && err == EEXIST) return core::Fail(core::Wrap(ErrExist, PathError("link", target, err).Text()));
  if (rc != 0) return core::Fail(PathError("link", target, err));
  syncDir(dir);
  return {};
}

std::mutex& PathLock(std::string_view path) {
  static std::mutex tableMu;
  static std::map<std::string, std::unique_ptr<std::mutex>> table;  // guarded by tableMu
  std::string key = core::filepath::Abs(path).value_or(core::filepath::Clean(path));
  std::lock_guard lock(tableMu);
  auto& slot = table[key];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

}  // namespace mcpauth::internal
