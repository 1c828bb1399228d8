#pragma once
// Folder: one folder of the workspace held open by descriptor, so that
// every name a request or a turn resolves and opens below it is looked up
// beneath that descriptor, never by the folder's name again. A folder
// swapped for a link (or another folder) after it was opened changes
// nothing for its holders: they go on working in the folder they opened.
//
// Copies share the one descriptor, which closes with the last copy.
// Immutable once made: safe to share between threads.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/unique_fd.h"

namespace workspace {

class Folder {
 public:
  // A Folder that names nothing: every resolution beneath it fails with
  // "workspace cwd is required".
  Folder() = default;

  // Open opens the folder dir names (absolute, or relative to the process's
  // folder), the links in its own name resolved: for a workspace the
  // operator chose. It never fails as such: a folder that cannot be opened
  // keeps its error, which every resolution beneath it returns:
  //   "workspace cwd is required"   empty dir
  //   "invalid cwd: %w"             not made absolute, missing, its links unresolvable, not a folder
  static Folder Open(std::string_view dir);

  // Adopt holds fd, an open folder (readable or O_PATH), under the names
  // given: spelled as the caller gave it, path absolute and cleaned, and
  // realPath with every link resolved, as they were when it was opened.
  static Folder Adopt(core::UniqueFd fd, std::string spelled, std::string path, std::string realPath);

  bool IsOpen() const { return s_ != nullptr && s_->fd; }
  // The descriptor, -1 when not open; valid while any copy lives.
  int fd() const { return IsOpen() ? s_->fd.get() : -1; }
  // The folder as the caller spelled it, for texts relative to it.
  const std::string& spelled() const { return s_ != nullptr ? s_->spelled : empty(); }
  // Absolute and cleaned, links kept: the root that resolved paths are spelled under.
  const std::string& path() const { return s_ != nullptr ? s_->path : empty(); }
  // With every link resolved, as it was at the opening: only for telling
  // whether an absolute name lies inside, never for opening.
  const std::string& realPath() const { return s_ != nullptr ? s_->realPath : empty(); }
  // Why it is not open; nullptr when open.
  const core::Error* error() const;
  // Whether it names no folder at all (an empty name or a default Folder).
  bool Unnamed() const { return s_ == nullptr || s_->unnamed; }

 private:
  struct State {
    core::UniqueFd fd;
    std::string spelled, path, realPath;
    std::optional<core::Error> err;
    bool unnamed = false;
  };
  static const std::string& empty();
  std::shared_ptr<const State> s_;
};

// The folder a turn works in travels with the turn's context, from where
// the turn confines it to every driver and tool of that turn.
// WithFolder derives a context that carries dir.
core::Context WithFolder(const core::Context& parent, Folder dir);
// FolderOf is the folder ctx carries, else cwd opened now (Folder::Open):
// for a driver run outside a turn, as its own tests run it.
Folder FolderOf(const core::Context& ctx, std::string_view cwd);

}  // namespace workspace
