#include "pkg/workspace/safe_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <optional>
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

namespace {

std::vector<std::string> splitPath(std::string_view p) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < p.size()) {
    size_t slash = p.find('/', at);
    if (slash == std::string_view::npos) slash = p.size();
    if (slash > at) out.emplace_back(p.substr(at, slash - at));
    at = slash + 1;
  }
  return out;
}

int openDirAt(int dirFd, const char* name) {
  int fd;
  do {
    fd = ::openat(dirFd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

std::optional<std::string> readLinkAt(int dirFd, const char* name) {
  std::string buf(256, '\0');
  while (true) {
    ssize_t n = ::readlinkat(dirFd, name, buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

// One name still to look up: from the path argument, or from the target
// of a link met on the way. Names of a link's target always come first.
struct Pending {
  std::string name;
  bool fromLink = false;
};

// beneath resolves the lexically clean, ".."-free relative name `rel`
// beneath the open folder dir, one element at a time and never by the
// folder's own name: the names that exist are looked up without following
// a link, each link met is read and its target resolved in its place, and
// the names from the first one missing on are kept as given. The result is
// link-free and relative to the folder ("" for the folder itself).
core::Result<std::string> beneath(const Folder& dir, const std::vector<std::string>& rel, const std::string& quoted,
                                  bool forWrite) {
  const std::string& realRoot = dir.realPath();
  std::deque<Pending> todo;
  for (const auto& n : rel) todo.push_back({n, false});
  std::vector<std::string> resolved;  // link-free names below the folder
  std::vector<core::UniqueFd> dirs;   // dirs[i] is the folder of resolved[0..i]
  bool lastIsFile = false;            // resolved.back() is not a folder
  std::vector<std::string> missing;
  int links = 0;
  auto cur = [&] { return dirs.empty() ? dir.fd() : dirs.back().get(); };
  // The system's own wording of a name on the way, under the real root.
  auto absOf = [&](const std::string& name) {
    std::vector<std::string> parts{realRoot};
    parts.insert(parts.end(), resolved.begin(), resolved.end());
    parts.push_back(name);
    return fp::Join(parts);
  };
  auto dangling = [&](core::Error system) { return unresolved(quoted + " is a dangling symlink", std::move(system)); };
  // A link that leads out of the folder: refused, worded as a resolution
  // by name would word it (a target that leads nowhere is dangling). The
  // name is only looked at, never opened.
  auto leadsOut = [&](std::string target) {
    std::vector<std::string> parts{std::move(target)};
    for (const auto& p : todo) {
      if (!p.fromLink) break;
      parts.push_back(p.name);
    }
    if (auto probe = fp::EvalSymlinks(fp::Join(parts)); !probe) return dangling(probe.error());
    return escapes(quoted);
  };

  while (!todo.empty()) {
    Pending p = std::move(todo.front());
    todo.pop_front();
    if (p.name == "." || p.name.empty()) continue;
    if (p.name == "..") {
      // Only a link's target holds "..": the argument was cleaned.
      if (resolved.empty()) return core::Fail(leadsOut(fp::Join(realRoot, "..")));
      resolved.pop_back();
      if (!lastIsFile) dirs.pop_back();
      lastIsFile = false;
      continue;
    }
    struct stat st{};
    int err = 0;
    if (lastIsFile) {
      err = ENOTDIR;
    } else if (::fstatat(cur(), p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      err = errno;
    }
    if (err != 0) {
      if (p.fromLink) {
        if (err == ENOTDIR && lastIsFile) return core::Fail(dangling(core::Error(fp::ErrnoText(ENOTDIR))));
        return core::Fail(dangling(fp::PathError("lstat", absOf(p.name), err)));
      }
      // The first name of the argument that is not there: it and what
      // follows are kept as given.
      missing.push_back(std::move(p.name));
      for (auto& rest : todo) missing.push_back(std::move(rest.name));
      break;
    }
    if (S_ISLNK(st.st_mode)) {
      if (forWrite && !p.fromLink && todo.empty()) {
        return core::Fail(escapes("refusing to write through symlink " + quoted));
      }
      if (++links > 255) return core::Fail(dangling(core::Error("EvalSymlinks: too many links")));
      auto target = readLinkAt(cur(), p.name.c_str());
      if (!target) return core::Fail(dangling(fp::PathError("readlink", absOf(p.name), errno)));
      std::vector<std::string> names;
      if (fp::IsAbs(*target)) {
        const std::string clean = fp::Clean(*target);
        std::optional<std::string> relTarget;
        if (under(clean, realRoot)) {
          relTarget = fp::Rel(realRoot, clean).value_or("");
        } else if (under(clean, dir.path())) {
          relTarget = fp::Rel(dir.path(), clean).value_or("");
        }
        if (!relTarget) return core::Fail(leadsOut(clean));
        names = splitPath(*relTarget);
        resolved.clear();
        dirs.clear();
        lastIsFile = false;
      } else {
        names = splitPath(*target);
      }
      for (auto it = names.rbegin(); it != names.rend(); ++it) todo.push_front({std::move(*it), true});
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      core::UniqueFd sub(openDirAt(cur(), p.name.c_str()));
      if (!sub) {
        // Replaced between the look and the open: what is there now is
        // looked at again.
        todo.push_front(std::move(p));
        if (++links > 255) return core::Fail(dangling(core::Error("EvalSymlinks: too many links")));
        continue;
      }
      dirs.push_back(std::move(sub));
    } else {
      lastIsFile = true;
    }
    resolved.push_back(std::move(p.name));
  }
  resolved.insert(resolved.end(), std::make_move_iterator(missing.begin()), std::make_move_iterator(missing.end()));
  return resolved.empty() ? std::string() : fp::Join(resolved);
}

core::Result<SafePath> resolveIn(const Folder& dir, std::string_view path, bool forWrite) {
  if (dir.Unnamed()) return core::Fail(core::Error("workspace cwd is required"));
  if (path.find('\0') != std::string_view::npos) return core::Failf("invalid path {}", core::Quote(path));
  if (!dir.IsOpen()) return core::Fail(*dir.error());
  const std::string& root = dir.path();
  const std::string& realRoot = dir.realPath();

  const std::string quoted = core::Quote(path);
  const std::string candidate = fp::IsAbs(path) ? fp::Clean(path) : fp::Join(root, path);
  const bool inRoot = under(candidate, root);
  if (!inRoot && !under(candidate, realRoot)) {
    // Outside either way; a link there is only named in the refusal.
    if (forWrite && !path.empty()) {
      if (auto lst = fp::Lstat(candidate); lst && S_ISLNK(lst->st_mode)) {
        return core::Fail(escapes("refusing to write through symlink " + quoted));
      }
    }
    return core::Fail(escapes(quoted));
  }
  auto lexical = fp::Rel(inRoot ? root : realRoot, candidate);
  if (!lexical) return core::Fail(escapes(quoted));
  std::vector<std::string> names = *lexical == "." ? std::vector<std::string>{} : splitPath(*lexical);
  // An empty argument names the folder itself, which is never a link.
  auto rel = TRY(beneath(dir, names, quoted, forWrite && !path.empty()));

  SafePath out;
  out.path = rel.empty() ? root : fp::Join(root, rel);
  out.root = root;
  out.realRoot = realRoot;
  out.rel = std::move(rel);
  out.arg = std::string(path);
  out.base = dir;
  return out;
}

}  // namespace

core::Result<SafePath> ResolveSafe(const Folder& dir, std::string_view path) { return resolveIn(dir, path, false); }

core::Result<SafePath> ResolveSafeWrite(const Folder& dir, std::string_view path) { return resolveIn(dir, path, true); }

core::Result<SafePath> ResolveSafe(std::string_view cwd, std::string_view path) {
  return resolveIn(Folder::Open(cwd), path, false);
}

core::Result<SafePath> ResolveSafeWrite(std::string_view cwd, std::string_view path) {
  return resolveIn(Folder::Open(cwd), path, true);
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
