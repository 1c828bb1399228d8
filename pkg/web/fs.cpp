#include "pkg/web/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>

#include "pkg/core/unique_fd.h"
#include "pkg/web/internal/embedded.h"
#include "pkg/workspace/file.h"

namespace web {

bool ValidPath(std::string_view name) {
  if (name == ".") return true;
  for (;;) {
    size_t i = name.find('/');
    std::string_view elem = name.substr(0, i);
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (i == std::string_view::npos) return true;
    name.remove_prefix(i + 1);
  }
}

File File::Folder(std::string name) {
  File f;
  f.info_ = FileInfo{.name = std::move(name), .isDir = true, .size = 0};
  return f;
}

File File::Static(std::string name, std::string_view contents) {
  File f;
  f.info_ = FileInfo{.name = std::move(name), .isDir = false, .size = contents.size()};
  f.contents_ = contents;
  return f;
}

File File::Owned(std::string name, std::string contents) {
  File f;
  f.owned_ = std::make_shared<const std::string>(std::move(contents));
  f.info_ = FileInfo{.name = std::move(name), .isDir = false, .size = f.owned_->size()};
  f.contents_ = *f.owned_;
  return f;
}

namespace {

std::string baseName(std::string_view name) {
  size_t slash = name.rfind('/');
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

core::Error notExist(std::string_view name) {
  return core::Wrapf(ErrNotExist, "open {}: {}", name, ErrNotExist.Text());
}

core::Error invalid(std::string_view name) { return core::Wrapf(ErrInvalid, "open {}: {}", name, ErrInvalid.Text()); }

// The compiled-in tree: a sorted table of files whose folders are implied by
// the names.
class TableFS final : public FileSystem {
 public:
  explicit TableFS(std::span<const internal::EmbeddedEntry> table) : table_(table) {}

  core::Result<File> Open(std::string_view name) const override {
    if (!ValidPath(name)) return core::Fail(invalid(name));
    if (name == ".") return File::Folder(".");
    if (const internal::EmbeddedEntry* e = find(name)) return File::Static(baseName(name), e->Contents());
    if (isFolder(name)) return File::Folder(baseName(name));
    return core::Fail(notExist(name));
  }

  core::Result<FileInfo> Stat(std::string_view name) const override {
    File f = TRY(Open(name));
    return f.Info();
  }

 private:
  static bool byName(const internal::EmbeddedEntry& e, std::string_view name) { return e.name < name; }

  const internal::EmbeddedEntry* find(std::string_view name) const {
    auto it = std::lower_bound(table_.begin(), table_.end(), name, byName);
    return it != table_.end() && it->name == name ? &*it : nullptr;
  }

  // A folder exists when some file's name starts with name + "/". Those names
  // sort together from name + "/" on; names such as "name-x" or "name.x" sort
  // between name and name + "/", so the search starts at the slash form.
  bool isFolder(std::string_view name) const {
    std::string prefix = std::string(name) + "/";
    auto it = std::lower_bound(table_.begin(), table_.end(), std::string_view(prefix), byName);
    return it != table_.end() && it->name.starts_with(prefix);
  }

  std::span<const internal::EmbeddedEntry> table_;
};

class SubFS final : public FileSystem {
 public:
  SubFS(std::shared_ptr<const FileSystem> parent, std::string dir) : parent_(std::move(parent)), dir_(std::move(dir)) {}

  core::Result<File> Open(std::string_view name) const override {
    if (!ValidPath(name)) return core::Fail(invalid(name));
    return parent_->Open(full(name));
  }
  core::Result<FileInfo> Stat(std::string_view name) const override {
    if (!ValidPath(name)) return core::Fail(invalid(name));
    return parent_->Stat(full(name));
  }

 private:
  std::string full(std::string_view name) const { return name == "." ? dir_ : dir_ + "/" + std::string(name); }

  std::shared_ptr<const FileSystem> parent_;
  std::string dir_;
};

struct Opened {
  core::UniqueFd fd;
  FileInfo info;
};

core::Error errnoError(std::string_view name, int err) {
  std::string text = fmt::format("open {}: {}", name, std::system_category().message(err));
  switch (err) {
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
      return core::Wrap(ErrNotExist, std::move(text));
    case EACCES:
    case EPERM:
      return core::Wrap(ErrPermission, std::move(text));
    default:
      return core::Error(std::move(text));
  }
}

core::Error escapes(std::string_view name) {
  return core::Wrapf(ErrNotExist, "open {}: path escapes from parent", name);
}

constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;  // O_NONBLOCK: a FIFO must not hang us

class DirFS final : public FileSystem {
 public:
  DirFS(std::string root, bool useOpenat2) : root_(std::move(root)), useOpenat2_(useOpenat2) {}

  core::Result<File> Open(std::string_view name) const override {
    Opened f = TRY(openFile(name));
    if (f.info.isDir) return File::Folder(std::move(f.info.name));
    std::string data = TRY(readAll(name, f.fd.get(), f.info.size));
    return File::Owned(std::move(f.info.name), std::move(data));
  }

  core::Result<FileInfo> Stat(std::string_view name) const override {
    Opened f = TRY(openFile(name));
    return std::move(f.info);
  }

 private:
  // Opens name beneath the root and says what it is.
  core::Result<Opened> openFile(std::string_view name) const {
    if (!ValidPath(name) || name.find('\0') != std::string_view::npos) return core::Fail(invalid(name));
    core::UniqueFd rootFd(::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!rootFd) return core::Fail(errnoError(name, errno));
    auto got = workspace::OpenInRoot(rootFd.get(), name, kOpenFlags,
                                     useOpenat2_ ? workspace::Beneath::kOpenat2 : workspace::Beneath::kCheckAfterOpen);
    if (!got) return core::Fail(got.error() == EXDEV ? escapes(name) : errnoError(name, got.error()));
    core::UniqueFd opened = std::move(*got);

    struct stat st{};
    if (::fstat(opened.get(), &st) != 0) return core::Fail(errnoError(name, errno));
    FileInfo info{.name = baseName(name), .isDir = S_ISDIR(st.st_mode), .size = 0};
    if (!info.isDir) {
      if (!S_ISREG(st.st_mode)) return core::Fail(core::Wrapf(ErrNotExist, "open {}: not a regular file", name));
      info.size = static_cast<uint64_t>(st.st_size);
    }
    return Opened{std::move(opened), std::move(info)};
  }

  // Reads to the end, which may differ from the size seen at open when the
  // file is being rewritten.
  static core::Result<std::string> readAll(std::string_view name, int fd, uint64_t size) {
    std::string data(static_cast<size_t>(size), '\0');
    size_t got = 0;
    for (;;) {
      if (got == data.size()) data.resize(std::max<size_t>(data.size() * 2, 4096));
      ssize_t n = ::read(fd, data.data() + got, data.size() - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        return core::Failf("read {}: {}", name, std::system_category().message(errno));
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    data.resize(got);
    return data;
  }

  std::string root_;
  bool useOpenat2_;
};

std::string absoluteRoot(std::string root) {
  if (root.empty()) return root;
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(root, ec);
  return ec ? root : abs.string();
}

}  // namespace

namespace internal {
std::shared_ptr<const FileSystem> NewTableFS(std::span<const EmbeddedEntry> table) {
  return std::make_shared<TableFS>(table);
}
}  // namespace internal

std::shared_ptr<const FileSystem> Embedded() {
  static const std::shared_ptr<const FileSystem> embedded = internal::NewTableFS(internal::EmbeddedTable());
  return embedded;
}

core::Result<std::shared_ptr<const FileSystem>> Sub(std::shared_ptr<const FileSystem> parent, std::string_view dir) {
  if (!ValidPath(dir)) return core::Fail(core::Wrapf(ErrInvalid, "sub {}: {}", dir, ErrInvalid.Text()));
  if (dir == ".") return parent;
  return std::make_shared<SubFS>(std::move(parent), std::string(dir));
}

std::shared_ptr<const FileSystem> NewDirFS(std::string root) {
  return std::make_shared<DirFS>(absoluteRoot(std::move(root)), true);
}

std::shared_ptr<const FileSystem> NewDirFSWithoutOpenat2ForTest(std::string root) {
  return std::make_shared<DirFS>(absoluteRoot(std::move(root)), false);
}

std::shared_ptr<const FileSystem> FS() {
  const char* dir = std::getenv("TORVEX_WEB_DIR");
  if (dir != nullptr && *dir != '\0') return NewDirFS(dir);
  std::shared_ptr<const FileSystem> embedded = Embedded();
  auto info = embedded->Stat("static");
  if (info && info->isDir) return MUST(Sub(embedded, "static"));
  return embedded;
}

}  // namespace web
