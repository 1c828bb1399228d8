#include "pkg/mcpauth/internal/files.h"

#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <memory>

#include "pkg/core/filepath.h"
#include "pkg/workspace/file.h"

namespace mcpauth::internal {

core::Result<void> MkdirAllPrivate(std::string_view dir) {
  std::string d(dir);
  if (d.empty()) return {};
  struct stat st {};
  if (::stat(d.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return core::Fail(core::filepath::PathError("mkdir", d, ENOTDIR));
  }
  std::string parent = core::filepath::Dir(d);
  if (parent != d) TRY(MkdirAllPrivate(parent));
  if (::mkdir(d.c_str(), 0700) != 0 && errno != EEXIST) {
    return core::Fail(core::filepath::PathError("mkdir", d, errno));
  }
  return {};
}

core::Result<void> WritePrivateFile(const std::string& root, const std::string& rel, std::string_view data,
                                    bool mustBeNew) {
  TRY(MkdirAllPrivate(root));
  workspace::SafePath sp = TRY(workspace::ResolveSafeWrite(root, rel));
  workspace::ReplaceOptions opts;
  opts.mode = 0600;
  opts.privateDirs = true;
  opts.mustBeNew = mustBeNew;
  TRY(workspace::ReplaceFile(sp, data, opts));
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
