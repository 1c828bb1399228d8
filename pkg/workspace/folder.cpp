#include "pkg/workspace/folder.h"

#include <fcntl.h>

#include <cerrno>

#include "pkg/core/filepath.h"

namespace workspace {

namespace fp = core::filepath;

const std::string& Folder::empty() {
  static const std::string kEmpty;
  return kEmpty;
}

const core::Error* Folder::error() const {
  static const core::Error kUnnamed("workspace cwd is required");
  if (s_ == nullptr) return &kUnnamed;
  if (s_->err) return &*s_->err;
  return nullptr;
}

Folder Folder::Open(std::string_view dir) {
  auto st = std::make_shared<State>();
  st->spelled = std::string(dir);
  Folder out;
  out.s_ = st;
  if (dir.empty()) {
    st->unnamed = true;
    st->err = core::Error("workspace cwd is required");
    return out;
  }
  auto root = fp::Abs(dir);
  if (!root) {
    st->err = core::WithPrefix(root.error(), "invalid cwd");
    return out;
  }
  auto real = fp::EvalSymlinks(*root);
  if (!real) {
    st->err = core::WithPrefix(real.error(), "invalid cwd");
    return out;
  }
  int fd;
  do {
    fd = ::open(real->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    st->err = core::WithPrefix(fp::PathError("open", *real, errno), "invalid cwd");
    return out;
  }
  st->fd.reset(fd);
  st->path = std::move(*root);
  st->realPath = std::move(*real);
  return out;
}

Folder Folder::Adopt(core::UniqueFd fd, std::string spelled, std::string path, std::string realPath) {
  auto st = std::make_shared<State>();
  st->fd = std::move(fd);
  st->spelled = std::move(spelled);
  st->path = std::move(path);
  st->realPath = std::move(realPath);
  Folder out;
  out.s_ = std::move(st);
  return out;
}

namespace {
constexpr std::string_view kFolderKey = "torvex_workspace_folder";
}  // namespace

core::Context WithFolder(const core::Context& parent, Folder dir) {
  return core::WithValue(parent, std::string(kFolderKey), std::move(dir));
}

Folder FolderOf(const core::Context& ctx, std::string_view cwd) {
  if (const auto* dir = ctx.Value<Folder>(kFolderKey)) return *dir;
  return Folder::Open(cwd);
}

}  // namespace workspace
