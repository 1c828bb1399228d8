#include "pkg/workspace/walk.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "pkg/core/filepath.h"
#include "pkg/core/unique_fd.h"

namespace workspace {

using core::UniqueFd;

bool IsSkippedFolder(std::string_view name) {
  return std::find(std::begin(kSkippedFolders), std::end(kSkippedFolders), name) != std::end(kSkippedFolders);
}

core::Result<WorkspaceFile> WalkEntry::Open() const {
  if (fd >= 0) {
    UniqueFd dup(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!dup) return core::Fail(core::filepath::PathError("open", path, errno));
    struct stat s{};
    if (::fstat(dup.get(), &s) != 0) return core::Fail(core::filepath::PathError("stat", path, errno));
    return WorkspaceFile(std::move(dup), s);
  }
  return OpenEntry(dirFd, std::string(name).c_str(), path);
}

namespace {

// Every this many levels a folder stays open while its subfolders are
// walked; the folders between are closed and reached again from it, so a
// deep tree costs a few descriptors, not one per level.
constexpr int kHoldEvery = 8;

constexpr int kSubdirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

int openatRetry(int dirfd, const char* name, int flags) {
  int fd;
  do {
    fd = ::openat(dirfd, name, flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

EntryType typeOf(unsigned char dt) {
  switch (dt) {
    case DT_REG:
      return EntryType::kFile;
    case DT_DIR:
      return EntryType::kDir;
    case DT_LNK:
      return EntryType::kLink;
    default:
      return EntryType::kOther;
  }
}

struct Item {
  std::string name;
  unsigned char type;
};

// listFolder reads every entry name of the open folder; an unreadable
// folder has none.
std::vector<Item> listFolder(int dirFd, bool sorted) {
  std::vector<Item> items;
  UniqueFd dup(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
  if (!dup) return items;
  // fdopendir owns the descriptor from here on, closedir closes it.
  DIR* d = ::fdopendir(dup.get());
  if (d == nullptr) return items;
  (void)dup.release();
  ::rewinddir(d);
  while (const dirent* e = ::readdir(d)) {
    const char* n = e->d_name;
    if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
    items.push_back({n, e->d_type});
  }
  ::closedir(d);
  if (sorted) std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.name < b.name; });
  return items;
}

class Walker {
 public:
  Walker(const core::Context& ctx, const WalkOptions& opts, const Visitor& fn) : ctx_(ctx), opts_(opts), fn_(fn) {}

  // walkDir visits the entries of the folder open as dir. `anchor` is a
  // held ancestor from which `names` reach dir again, and `self` says
  // which folder that must be. Returns true when the walk ends.
  core::Result<bool> walkDir(UniqueFd& dir, int anchor, const std::vector<std::string>& names, FileId self,
                             const std::string& prefix, int depth) {
    const bool held = depth % kHoldEvery == 0;
    std::string path;
    for (const Item& item : listFolder(dir.get(), opts_.sorted)) {
      if (auto err = ctx_.Err()) return core::Fail(*err);
      if (!dir && !reopen(dir, anchor, names, self)) return false;  // the folder was replaced meanwhile
      struct stat st{};
      bool haveStat = false;
      unsigned char dt = item.type;
      if (dt == DT_UNKNOWN || opts_.statEntries) {
        // An entry whose status cannot be had is still visited when the
        // folder said what it is (st left null).
        haveStat = ::fstatat(dir.get(), item.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
        if (haveStat) dt = IFTODT(st.st_mode);
        if (dt == DT_UNKNOWN) continue;
      }
      const EntryType type = typeOf(dt);
      path = prefix.empty() ? item.name : prefix + "/" + item.name;
      WalkEntry e{dir.get(), item.name, path, type, depth, haveStat ? &st : nullptr, -1};

      if (type != EntryType::kDir) {
        if (type == EntryType::kOther && !opts_.visitOther) continue;
        if (visit(e) == Visit::kStop) return true;
        continue;
      }
      if (opts_.skipDir ? opts_.skipDir(item.name) : IsSkippedFolder(item.name)) continue;
      if (opts_.visitDirs) {
        Visit v = visit(e);
        if (v == Visit::kStop) return true;
        if (v == Visit::kSkip) continue;
      }
      UniqueFd sub(openatRetry(dir.get(), item.name.c_str(), kSubdirFlags));
      if (!sub) continue;
      struct stat subSt{};
      if (::fstat(sub.get(), &subSt) != 0) continue;
      std::vector<std::string> subNames;
      int subAnchor = anchor;
      if (held) {
        subAnchor = dir.get();
        subNames = {item.name};
      } else {
        subNames = names;
        subNames.push_back(item.name);
        dir.reset();  // reached again from the anchor after the subfolder
      }
      if (TRY(walkDir(sub, subAnchor, subNames, IdOf(subSt), path, depth + 1))) return true;
    }
    return false;
  }

  WalkResult result() const { return result_; }

 private:
  Visit visit(const WalkEntry& e) {
    if (opts_.maxEntries > 0 && result_.visited >= opts_.maxEntries) {
      result_.end = WalkEnd::kBudget;
      return Visit::kStop;
    }
    ++result_.visited;
    Visit v = fn_(e);
    if (v == Visit::kStop) result_.end = WalkEnd::kStopped;
    return v;
  }

  static bool reopen(UniqueFd& dir, int anchor, const std::vector<std::string>& names, FileId self) {
    UniqueFd cur(::fcntl(anchor, F_DUPFD_CLOEXEC, 0));
    for (const auto& n : names) {
      if (!cur) return false;
      cur.reset(openatRetry(cur.get(), n.c_str(), kSubdirFlags));
    }
    struct stat st{};
    // The same folder by device and inode only: its change time moves with
    // every entry made or removed in it, which is no reason to stop.
    if (!cur || ::fstat(cur.get(), &st) != 0 || st.st_dev != self.dev || st.st_ino != self.ino) return false;
    dir = std::move(cur);
    return true;
  }

  const core::Context& ctx_;
  const WalkOptions& opts_;
  const Visitor& fn_;
  WalkResult result_;
};

}  // namespace

core::Result<WalkResult> WalkFolder(const core::Context& ctx, int dirFd, std::string_view prefix,
                                    const WalkOptions& opts, const Visitor& fn) {
  UniqueFd start(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
  struct stat st{};
  if (!start || ::fstat(start.get(), &st) != 0) return WalkResult{};
  Walker w(ctx, opts, fn);
  (void)TRY(w.walkDir(start, dirFd, {}, IdOf(st), std::string(prefix), 0));
  return w.result();
}

core::Result<WalkResult> Walk(const core::Context& ctx, const SafePath& sp, const WalkOptions& opts,
                              const Visitor& fn) {
  auto start = OpenRead(sp);
  if (!start) {
    if (core::Is(start.error(), ErrPathEscapesRoot)) return core::Fail(start.error());
    return WalkResult{};
  }
  if (auto err = ctx.Err()) return core::Fail(*err);
  if (!start->IsDir()) {
    WalkEntry e{-1, "", sp.rel, EntryType::kFile, 0, opts.statEntries ? &start->status() : nullptr, start->fd()};
    WalkResult r;
    r.visited = 1;
    if (fn(e) == Visit::kStop) r.end = WalkEnd::kStopped;
    return r;
  }
  // The skipped names are folders inside the workspace: a workspace that
  // is itself named "target" is still walked.
  if (!sp.rel.empty()) {
    const std::string base = core::filepath::Base(sp.rel);
    if (opts.skipDir ? opts.skipDir(base) : IsSkippedFolder(base)) return WalkResult{};
  }
  return WalkFolder(ctx, start->fd(), sp.rel, opts, fn);
}

}  // namespace workspace
