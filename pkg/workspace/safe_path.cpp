#include "pkg/workspace/safe_path.h"

#include <sys/stat.h>

#include <vector>

#include "pkg/core/filepath.h"
#include "pkg/core/gotext.h"

namespace workspace {

namespace fp = core::filepath;

namespace {

// Byte for byte, with no folding of letter case: a spelling of the workspace
// that differs only in case is a different path here even where the file
// system would not care.
// A root that ends in a separator (the top of a volume) matches nothing
// below it: root plus one more separator is never a prefix of a cleaned path.
bool under(std::string_view candidate, std::string_view base) {
  if (candidate == base) return true;
  return candidate.size() > base.size() + 1 && candidate.starts_with(base) && candidate[base.size()] == '/';
}

core::Error escapes(std::string_view detail) {
  return core::Wrapf(ErrPathEscapesRoot, "{}: {}", ErrPathEscapesRoot.Text(), detail);
}

// A refusal because a link on the way could not be resolved; it keeps the
// system's own error for callers that answer with it.
core::Error unresolved(std::string_view detail, core::Error system) {
  return core::WithDetail(fmt::format("{}: {}", ErrPathEscapesRoot.Text(), detail), UnresolvedLink{std::move(system)},
                          &ErrPathEscapesRoot);
}

}  // namespace

core::Result<SafePath> ResolveSafe(std::string_view cwd, std::string_view path) {
  if (cwd.empty()) return core::Fail(core::Error("workspace cwd is required"));
  if (path.find('\0') != std::string_view::npos) return core::Failf("invalid path {}", core::Quote(path));

  auto root = fp::Abs(cwd);
  if (!root) return core::Fail(core::WithPrefix(root.error(), "invalid cwd"));
  auto realRoot = fp::EvalSymlinks(*root);
  if (!realRoot) return core::Fail(core::WithPrefix(realRoot.error(), "invalid cwd"));

  const std::string quoted = core::Quote(path);
  const std::string candidate = fp::IsAbs(path) ? fp::Clean(path) : fp::Join(*root, path);
  if (!under(candidate, *root) && !under(candidate, *realRoot)) return core::Fail(escapes(quoted));

  // The deepest element that exists; what lies below it is kept as given.
  std::string existing = candidate;
  std::vector<std::string> missing;
  struct stat st{};
  while (true) {
    auto lst = fp::Lstat(existing);
    if (lst) {
      st = *lst;
      break;
    }
    std::string parent = fp::Dir(existing);
    if (parent == existing) return core::Fail(escapes(quoted));
    missing.insert(missing.begin(), fp::Base(existing));
    existing = std::move(parent);
  }
  auto resolved = fp::EvalSymlinks(existing);
  if (S_ISLNK(st.st_mode)) {
    if (auto target = fp::Stat(existing); !target) {
      return core::Fail(unresolved(quoted + " is a dangling symlink", resolved ? target.error() : resolved.error()));
    }
  }
  if (!resolved) return core::Fail(unresolved(resolved.error().Text(), resolved.error()));

  std::vector<std::string> parts;
  parts.reserve(missing.size() + 1);
  parts.push_back(*resolved);
  parts.insert(parts.end(), missing.begin(), missing.end());
  const std::string resolvedCandidate = fp::Join(parts);
  if (!under(resolvedCandidate, *realRoot)) return core::Fail(escapes(quoted));

  auto rel = fp::Rel(*realRoot, resolvedCandidate);
  if (!rel) return core::Fail(escapes(quoted));

  SafePath out;
  out.path = fp::Join(*root, *rel);
  out.root = std::move(*root);
  out.realRoot = std::move(*realRoot);
  out.rel = *rel == "." ? "" : std::move(*rel);
  out.arg = std::string(path);
  return out;
}

core::Result<SafePath> ResolveSafeWrite(std::string_view cwd, std::string_view path) {
  if (!cwd.empty() && !path.empty()) {
    std::string target;
    if (fp::IsAbs(path)) {
      target = std::string(path);
    } else if (auto absCwd = fp::Abs(cwd)) {
      target = fp::Join(*absCwd, path);
    }
    if (!target.empty()) {
      auto lst = fp::Lstat(target);
      if (lst && S_ISLNK(lst->st_mode)) {
        return core::Fail(escapes("refusing to write through symlink " + core::Quote(path)));
      }
    }
  }
  return ResolveSafe(cwd, path);
}

core::Result<std::string> ResolveSafePath(std::string_view cwd, std::string_view path) {
  auto sp = TRY(ResolveSafe(cwd, path));
  return std::move(sp.path);
}

core::Result<std::string> ResolveSafeWritePath(std::string_view cwd, std::string_view path) {
  auto sp = TRY(ResolveSafeWrite(cwd, path));
  return std::move(sp.path);
}

}  // namespace workspace
