#include "pkg/workspace/file.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "pkg/core/filepath.h"
#include "pkg/core/fnv.h"
#include "pkg/core/gotext.h"
#include "pkg/workspace/internal/write_hold_testing.h"
#include "pkg/workspace/walk.h"
#include "pkg/workspace/write_journal.h"

namespace workspace {

namespace fp = core::filepath;
using core::UniqueFd;

namespace {

constexpr int kDirFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int kReadFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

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
    struct stat st{};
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
// The folder sp lies beneath: its resolution's own descriptor, so that the
// open goes where the check looked whatever has been renamed since; only a
// SafePath made by hand, without one, opens its real root by name.
core::Result<UniqueFd> openBase(const SafePath& sp, std::string_view op) {
  int fd = sp.base.IsOpen() ? ::fcntl(sp.base.fd(), F_DUPFD_CLOEXEC, 0)
                            : retryOpenat(AT_FDCWD, sp.realRoot.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return core::Fail(fp::PathError(op, sp.path, errno));
  return UniqueFd(fd);
}

// openBeneath opens the folder rel names beneath dirFd in one call where
// the kernel can refuse every link and every way out by itself (openat2);
// nullopt where it cannot, or refused, so that the element-by-element
// walk finds and words the failure.
std::optional<UniqueFd> openBeneath(int dirFd, const std::string& rel) {
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  int fd;
  do {
    fd = static_cast<int>(::syscall(SYS_openat2, dirFd, rel.c_str(), &how, sizeof how));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  return UniqueFd(fd);
}

core::Result<UniqueFd> walkDirs(const SafePath& sp, const std::vector<std::string>& comps, size_t n, bool create,
                                std::string_view op, mode_t dirMode = 0755) {
  UniqueFd dir = TRY(openBase(sp, op));
  if (n > 0 && !create) {
    std::string rel = comps[0];
    for (size_t i = 1; i < n; ++i) rel += "/" + comps[i];
    if (auto fd = openBeneath(dir.get(), rel)) return std::move(*fd);
  }
  std::string prefix = sp.root;
  for (size_t i = 0; i < n; ++i) {
    const std::string& name = comps[i];
    prefix = fp::Join(prefix, name);
    int fd = retryOpenat(dir.get(), name.c_str(), kDirFlags);
    if (fd < 0 && errno == ENOENT && create) {
      if (::mkdirat(dir.get(), name.c_str(), dirMode) != 0 && errno != EEXIST) {
        return core::Fail(fp::PathError("mkdir", prefix, errno));
      }
      fd = retryOpenat(dir.get(), name.c_str(), kDirFlags);
    }
    if (fd < 0) {
      int err = errno;
      return core::Fail(failAt(sp, dir.get(), name, err, create ? "mkdir" : op, create ? prefix : sp.path));
    }
    dir.reset(fd);
  }
  return dir;
}

core::Error notRegular(std::string_view path) { return core::Errorf("open {}: not a regular file", path); }

core::Result<void> writeFully(int fd, std::string_view content, std::string_view path) {
  size_t off = 0;
  while (off < content.size()) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Fail(fp::PathError("write", path, errno));
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

constexpr std::string_view kWriteTempSuffix = ".torvex-write.tmp";

int lockFile(int fd, int how) {
  int rc;
  do {
    rc = ::flock(fd, how);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// Whether name in dirFd is still the file open as fd: a writer renames its
// temporary into place, and another may have removed it before it was
// locked.
bool stillNamed(int dirFd, const char* name, int fd) {
  struct stat mine{}, named{};
  if (::fstat(fd, &mine) != 0 || ::fstatat(dirFd, name, &named, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return mine.st_dev == named.st_dev && mine.st_ino == named.st_ino;
}

enum class Leftover { kRemoved, kGone, kBusy, kNotOurs };

// removeLeftover removes the temporary name in dirFd once no writer holds
// it: every writer holds its temporary's lock from its creation to its
// rename, so one that nobody holds was left by a crash. wait: wait for a
// writer that holds it (the next write of the same target), else give
// kBusy. Only a regular file with one link is one of ours; anything else
// (a link, a folder, a hard link to some other file) is kNotOurs and stays.
Leftover removeLeftover(int dirFd, const char* name, bool wait) {
  struct stat st{};
  if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? Leftover::kGone : Leftover::kNotOurs;
  // No link left: another writer removed it between the lookup and the
  // status.
  if (S_ISREG(st.st_mode) && st.st_nlink == 0) return Leftover::kGone;
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return Leftover::kNotOurs;
  // A temporary takes its target's mode before the rename: a read-only
  // one opens only for reading, a write-only one only for writing.
  UniqueFd fd(retryOpenat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd && errno == EACCES) fd.reset(retryOpenat(dirFd, name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return errno == ENOENT ? Leftover::kGone : Leftover::kNotOurs;
  // A file system without flock cannot tell a leftover from a live
  // temporary; callers under PathLock still take turns there.
  if (lockFile(fd.get(), LOCK_EX | (wait ? 0 : LOCK_NB)) != 0 && errno == EWOULDBLOCK) return Leftover::kBusy;
  if (!stillNamed(dirFd, name, fd.get())) return Leftover::kGone;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink > 1) return Leftover::kNotOurs;
  if (st.st_nlink == 0) return Leftover::kGone;
  if (::unlinkat(dirFd, name, 0) != 0) return errno == ENOENT ? Leftover::kGone : Leftover::kNotOurs;
  return Leftover::kRemoved;
}

// createTemp creates the target's temporary tmp in parent and gives it
// locked. Two writers of one target, in this process or another, take
// turns on the one name; a crash's leftover is removed and made anew.
// replaceLink: a link or a hard link at that name, which no writer of the
// program made, is removed as a name (what it leads to stays as it is), so
// that a planted one cannot keep the program from writing its own files.
core::Result<UniqueFd> createTemp(const SafePath& sp, int parent, const std::string& tmp, mode_t mode,
                                  bool replaceLink) {
  // Each round either creates the file or waits for the writer that holds
  // it; only a writer that keeps winning the name back on every round could
  // exhaust them.
  constexpr int kRounds = 64;
  for (int round = 0; round < kRounds; ++round) {
    UniqueFd fd(retryOpenat(parent, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd) {
      (void)lockFile(fd.get(), LOCK_EX);
      // Before it was locked, another writer may have taken it for a
      // leftover and removed it.
      if (stillNamed(parent, tmp.c_str(), fd.get())) return fd;
      continue;
    }
    if (errno != EEXIST) return core::Fail(fp::PathError("open", sp.path, errno));
    if (removeLeftover(parent, tmp.c_str(), true) != Leftover::kNotOurs) continue;
    struct stat st{};
    const bool aName = ::fstatat(parent, tmp.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                       (S_ISLNK(st.st_mode) || (S_ISREG(st.st_mode) && st.st_nlink > 1));
    if (!replaceLink || !aName || ::unlinkat(parent, tmp.c_str(), 0) != 0) {
      return core::Fail(fp::PathError("open", fp::Join(fp::Dir(sp.path), tmp), EEXIST));
    }
  }
  return core::Fail(fp::PathError("open", sp.path, EAGAIN));
}

enum class Exchange { kDone, kChanged, kFailed, kUnsupported };

// exchangeExpected puts the written temporary tmp in the place of name only
// while name is still the file `expect` names: the file in place is opened
// and compared by its descriptor, then the two entries are exchanged in one
// step, so a target renamed away in between fails the exchange (nothing
// is put back at its name) and one replaced in between is seen at the
// temporary's name afterwards and exchanged back. The displaced file's
// name is removed while its descriptor holds its lock: a writer waiting
// for the temporary's name then finds it gone instead of taking the old
// file for a leftover. kUnsupported: the file cannot be opened or the file
// system cannot exchange; the caller compares by name instead.
Exchange exchangeExpected(int parent, const std::string& tmp, const std::string& name, const FileId& expect) {
  UniqueFd old(retryOpenat(parent, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!old) {
    if (errno == ENOENT || errno == ELOOP) return Exchange::kChanged;
    return Exchange::kUnsupported;
  }
  struct stat st{};
  if (::fstat(old.get(), &st) != 0 || IdOf(st) != expect) return Exchange::kChanged;
  // Never waits: a lock some other program holds on the file (an editor's)
  // must not stall the write; without the lock only the name's removal
  // below can meet another writer's temporary.
  (void)lockFile(old.get(), LOCK_EX | LOCK_NB);
  if (::renameat2(parent, tmp.c_str(), parent, name.c_str(), RENAME_EXCHANGE) != 0) {
    if (errno == ENOENT) return Exchange::kChanged;
    if (errno == EINVAL || errno == ENOSYS) return Exchange::kUnsupported;
    return Exchange::kFailed;
  }
  struct stat displaced{};
  // The rename moved the change time on: the very file is its device and inode.
  if (::fstatat(parent, tmp.c_str(), &displaced, AT_SYMLINK_NOFOLLOW) != 0 || displaced.st_dev != st.st_dev ||
      displaced.st_ino != st.st_ino) {
    (void)::renameat2(parent, tmp.c_str(), parent, name.c_str(), RENAME_EXCHANGE);
    return Exchange::kChanged;
  }
  (void)::unlinkat(parent, tmp.c_str(), 0);
  return Exchange::kDone;
}

}  // namespace

core::Result<WorkspaceFile> OpenRead(const SafePath& sp) {
  const auto comps = splitRel(sp.rel);
  UniqueFd fd;
  if (comps.empty()) {
    UniqueFd base = TRY(openBase(sp, "open"));
    fd.reset(retryOpenat(base.get(), ".", kReadFlags));
    if (!fd) return core::Fail(fp::PathError("open", sp.path, errno));
  } else {
    UniqueFd parent = TRY(walkDirs(sp, comps, comps.size() - 1, false, "open"));
    fd.reset(retryOpenat(parent.get(), comps.back().c_str(), kReadFlags));
    if (!fd) {
      int err = errno;
      return core::Fail(failAt(sp, parent.get(), comps.back(), err, "open", sp.path));
    }
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return core::Fail(fp::PathError("stat", sp.path, errno));
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return core::Fail(notRegular(sp.path));
  return WorkspaceFile(std::move(fd), st);
}

core::Result<WorkspaceFile> OpenEntry(int dirFd, const char* name, std::string_view path) {
  UniqueFd fd(retryOpenat(dirFd, name, kReadFlags));
  if (!fd) return core::Fail(fp::PathError("open", path, errno));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return core::Fail(fp::PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return core::Fail(notRegular(path));
  return WorkspaceFile(std::move(fd), st);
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

ReadOutcome ReadBounded(const SafePath& sp, size_t max) {
  auto f = OpenRead(sp);
  if (!f) {
    ReadOutcome out;
    out.state = core::Is(f.error(), fp::ErrNotExist) ? ReadState::kMissing : ReadState::kFailed;
    out.err = f.error();
    return out;
  }
  return ReadOpenBounded(*f, sp.path, max);
}

ReadOutcome ReadOpenBounded(const WorkspaceFile& f, std::string_view path, size_t max) {
  std::string content;
  // Room for the whole file at once, and a byte to see its end: the text
  // is read into its one block rather than grown through copies.
  if (!f.IsDir() && f.status().st_size >= 0 && f.status().st_size <= static_cast<off_t>(max)) {
    content.reserve(static_cast<size_t>(f.status().st_size) + 1);
  }
  ReadOutcome out = VisitOpenBounded(f, path, max, [&](std::string_view piece) { content.append(piece); });
  if (out.state == ReadState::kRead) out.content = std::move(content);
  return out;
}

ReadOutcome VisitOpenBounded(const WorkspaceFile& f, std::string_view path, size_t max,
                             const std::function<void(std::string_view)>& visit) {
  ReadOutcome out;
  if (f.IsDir()) {
    out.state = ReadState::kFailed;
    out.err = fp::PathError("read", path, EISDIR);
    return out;
  }
  if (f.status().st_size > static_cast<off_t>(max)) {
    out.state = ReadState::kTooLarge;
    return out;
  }
  char buf[65536];
  size_t at = 0;
  while (at <= max) {
    size_t want = std::min(sizeof buf, max + 1 - at);
    ssize_t n = ::pread(f.fd(), buf, want, static_cast<off_t>(at));
    if (n < 0) {
      if (errno == EINTR) continue;
      out.state = ReadState::kFailed;
      out.err = fp::PathError("read", path, errno);
      return out;
    }
    if (n == 0) break;
    at += static_cast<size_t>(n);
    visit(std::string_view(buf, static_cast<size_t>(n)));
  }
  out.state = at > max ? ReadState::kTooLarge : ReadState::kRead;
  return out;
}

core::Result<void> MkdirAll(const SafePath& sp) {
  const auto comps = splitRel(sp.rel);
  TRY(walkDirs(sp, comps, comps.size(), true, "mkdir"));
  return {};
}

core::Result<void> Remove(const SafePath& sp) {
  const auto comps = splitRel(sp.rel);
  // The workspace itself is never removed through here.
  if (comps.empty()) return core::Fail(fp::PathError("remove", sp.path, EPERM));
  UniqueFd parent = TRY(walkDirs(sp, comps, comps.size() - 1, false, "remove"));
  const char* name = comps.back().c_str();
  if (::unlinkat(parent.get(), name, 0) == 0) return {};
  int err = errno;
  if (::unlinkat(parent.get(), name, AT_REMOVEDIR) == 0) return {};
  if (errno != ENOTDIR) err = errno;
  return core::Fail(fp::PathError("remove", sp.path, err));
}

core::Result<WriteOutcome> ReplaceFile(const SafePath& sp, std::string_view content, const ReplaceOptions& opts) {
  const auto comps = splitRel(sp.rel);
  // The workspace itself: a folder, which is never replaced by a file.
  if (comps.empty()) return core::Fail(fp::PathError("open", sp.path, EISDIR));
  // The folders are created and walked beneath the workspace without
  // following a link (a link swapped in for one is an escape).
  UniqueFd parent = TRY(walkDirs(sp, comps, comps.size() - 1, opts.createDirs, "open", opts.privateDirs ? 0700 : 0755));
  const std::string& name = comps.back();

  struct stat old{};
  bool exists = false;
  if (::fstatat(parent.get(), name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) {
    // A precondition first: a link or folder where the compared file was
    // is a changed target, not a refusal.
    if (opts.mustBeNew || (opts.expect && IdOf(old) != *opts.expect)) return core::Fail(ErrTargetChanged);
    if (S_ISLNK(old.st_mode) && !opts.replaceLink) return core::Fail(escaped(sp));
    if (S_ISDIR(old.st_mode)) return core::Fail(fp::PathError("open", sp.path, EISDIR));
    if (!S_ISREG(old.st_mode) && !S_ISLNK(old.st_mode)) return core::Fail(notRegular(sp.path));
    // A replaced link hands down neither mode nor owner: they are the link's.
    exists = S_ISREG(old.st_mode);
  } else if (errno != ENOENT) {
    return core::Fail(fp::PathError("open", sp.path, errno));
  }
  if (opts.expect && !exists) return core::Fail(ErrTargetChanged);

  // One temporary per target, so that a crash leaves at most one, which
  // the target's next write replaces. O_PATH descriptors cannot be written
  // through, but *at calls accept them.
  const std::string tmp = TempNameFor(name, opts.stateFile);
  if (!opts.stateFile) NoteWriteFolder(fp::Dir(fp::Join(sp.realRoot, sp.rel)));
  UniqueFd fd = TRY(createTemp(sp, parent.get(), tmp, opts.mode.value_or(0644), opts.replaceLink));
#ifdef TORVEX_TEST_SEAMS
  internal::HoldWrite(tmp);
#endif
  // The temporary's lock is held until the rename (fd stays open until
  // then): a writer that waits for it then finds the name gone.
  auto fail = [&](core::Error err) {
    ::unlinkat(parent.get(), tmp.c_str(), 0);
    fd.reset();
    return core::Fail(std::move(err));
  };
  if (auto w = writeFully(fd.get(), content, sp.path); !w) return fail(w.error());
  if (opts.mode) {
    // Exactly this mode: the umask may have narrowed it, never widened.
    if (::fchmod(fd.get(), *opts.mode) != 0) return fail(fp::PathError("chmod", sp.path, errno));
  } else if (exists) {
    // The owner first: changing it may clear set-id bits that the mode restores.
    struct stat mine{};
    if (::fstat(fd.get(), &mine) == 0 && (mine.st_uid != old.st_uid || mine.st_gid != old.st_gid)) {
      (void)::fchown(fd.get(), old.st_uid, old.st_gid);
    }
    if (::fchmod(fd.get(), old.st_mode & 07777) != 0) return fail(fp::PathError("chmod", sp.path, errno));
  }
  if (::fsync(fd.get()) != 0) return fail(fp::PathError("sync", sp.path, errno));

  bool placed = false;
  if (opts.expect) {
    switch (exchangeExpected(parent.get(), tmp, name, *opts.expect)) {
      case Exchange::kDone:
        placed = true;
        break;
      case Exchange::kChanged:
        return fail(ErrTargetChanged);
      case Exchange::kFailed:
        return fail(fp::PathError("rename", sp.path, errno));
      case Exchange::kUnsupported: {
        // The precondition once more, as late as it can be checked; the
        // rename then swaps folder entries and never writes through what
        // sits there.
        struct stat now{};
        if (::fstatat(parent.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || IdOf(now) != *opts.expect) {
          return fail(ErrTargetChanged);
        }
        break;
      }
    }
  }
  const unsigned flags = opts.mustBeNew ? RENAME_NOREPLACE : 0;
  if (!placed && ::renameat2(parent.get(), tmp.c_str(), parent.get(), name.c_str(), flags) != 0) {
    if (errno == EEXIST && opts.mustBeNew) return fail(ErrTargetChanged);
    return fail(fp::PathError("rename", sp.path, errno));
  }
  fd.reset();  // the text is on disk (fsync): closing only frees the name for a waiting writer
  // The new entry's durability; the text itself is already on disk.
  if (UniqueFd dirFd(retryOpenat(parent.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dirFd) {
    (void)::fsync(dirFd.get());
  }
  return WriteOutcome{.created = !exists};
}

std::string TempNameFor(std::string_view name, bool stateFile) {
  std::string tmp = stateFile ? fmt::format("{}.tmp", name) : fmt::format(".{}{}", name, kWriteTempSuffix);
  // A name near the system's limit gets a short stand-in; two such names
  // of one folder sharing it still take turns on it.
  if (tmp.size() > NAME_MAX) tmp = fmt::format(".{:08x}{}", core::Fnv1a32(name), kWriteTempSuffix);
  return tmp;
}

bool IsWriteTempName(std::string_view name) {
  if (name.size() > 1 + kWriteTempSuffix.size() && name.front() == '.' && name.ends_with(kWriteTempSuffix)) {
    return true;
  }
  // The form of older builds: ".torvex-write-<nanoseconds>.tmp".
  constexpr std::string_view kOldPrefix = ".torvex-write-", kOldSuffix = ".tmp";
  if (!name.starts_with(kOldPrefix) || !name.ends_with(kOldSuffix)) return false;
  std::string_view digits = name.substr(kOldPrefix.size(), name.size() - kOldPrefix.size() - kOldSuffix.size());
  return !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
}

std::span<const std::string_view> WriteTempGlobs() {
  static constexpr std::string_view kGlobs[] = {".?*.torvex-write.tmp", ".torvex-write-[0-9]*.tmp"};
  return kGlobs;
}

bool RemoveLeftoverTemp(std::string_view dir, std::string_view name) {
  UniqueFd d(retryOpenat(AT_FDCWD, std::string(dir).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!d) return false;
  return removeLeftover(d.get(), std::string(name).c_str(), false) == Leftover::kRemoved;
}

int RemoveLeftoverTemps(std::string_view dir, const std::function<bool(std::string_view)>& match) {
  UniqueFd d(retryOpenat(AT_FDCWD, std::string(dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d) return 0;
  // The folder's own entries only: no folder below it is entered.
  WalkOptions one;
  one.sorted = false;
  one.visitOther = false;
  one.skipDir = [](std::string_view) { return true; };
  std::vector<std::string> names;
  (void)WalkFolder(core::Context::Background(), d.get(), "", one, [&](const WalkEntry& e) {
    if (e.type == EntryType::kFile && match(e.name)) names.emplace_back(e.name);
    return Visit::kContinue;
  });
  int removed = 0;
  for (const auto& n : names) removed += removeLeftover(d.get(), n.c_str(), false) == Leftover::kRemoved;
  return removed;
}

core::Result<void> MkdirAllPrivate(std::string_view dir) {
  std::string d(dir);
  if (d.empty()) return {};
  struct stat st{};
  if (::stat(d.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return core::Fail(fp::PathError("mkdir", d, ENOTDIR));
  }
  std::string parent = fp::Dir(d);
  if (parent != d) TRY(MkdirAllPrivate(parent));
  if (::mkdir(d.c_str(), 0700) != 0 && errno != EEXIST) return core::Fail(fp::PathError("mkdir", d, errno));
  return {};
}

core::Result<WriteOutcome> WritePrivateFile(std::string_view root, std::string_view rel, std::string_view data,
                                            ReplaceOptions opts) {
  TRY(MkdirAllPrivate(root));
  SafePath sp;
  if (opts.replaceLink) {
    // ResolveSafeWrite refuses a link as the target and ResolveSafe would
    // follow it: only the folder is resolved, the last element is taken as
    // it is, and ReplaceFile swaps whatever entry sits there.
    const std::string cleanRel = fp::Clean(rel);
    const std::string base = fp::Base(cleanRel);
    if (base == "." || base == ".." || base == "/") return core::Fail(fp::PathError("open", cleanRel, EISDIR));
    sp = TRY(ResolveSafe(root, fp::Dir(cleanRel)));
    sp.path = fp::Join(sp.path, base);
    sp.rel = sp.rel.empty() ? base : sp.rel + "/" + base;
    sp.arg = std::string(rel);
  } else {
    sp = TRY(ResolveSafeWrite(root, rel));
  }
  opts.mode = 0600;
  opts.privateDirs = true;
  opts.stateFile = true;
  return ReplaceFile(sp, data, opts);
}

core::Result<std::string> ReadFile(std::string_view cwd, std::string_view path) {
  return ReadAll(TRY(ResolveSafe(cwd, path)));
}

core::Result<WriteOutcome> WriteFile(std::string_view cwd, std::string_view path, std::string_view content) {
  return ReplaceFile(TRY(ResolveSafeWrite(cwd, path)), content);
}

namespace {

// The canonical path of an open descriptor, as the kernel knows it.
std::optional<std::string> fdPath(int fd) {
  std::string link = fmt::format("/proc/self/fd/{}", fd);
  std::string buf(4096, '\0');
  ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  if (n < 0 || static_cast<size_t>(n) >= buf.size()) return std::nullopt;
  buf.resize(static_cast<size_t>(n));
  return buf;
}

}  // namespace

std::expected<UniqueFd, int> OpenInRoot(int rootFd, std::string_view rel, int flags, Beneath how) {
  const std::string name(rel);
  if (how == Beneath::kOpenat2) {
    // RESOLVE_BENEATH refuses, in the kernel and without races, every
    // resolution that leaves the root: "..", absolute links, links that
    // point outside.
    open_how req{};
    req.flags = static_cast<uint64_t>(flags);
    req.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    // EAGAIN: a rename or mount anywhere on the machine raced a ".." of
    // the lookup (inside a link, say), so that the kernel could not be sure
    // it stayed beneath, and it asks for the lookup again.
    constexpr int kRacedLookups = 16;
    int raced = 0;
    int fd;
    do {
      fd = static_cast<int>(::syscall(SYS_openat2, rootFd, name.c_str(), &req, sizeof req));
    } while (fd < 0 && (errno == EINTR || (errno == EAGAIN && ++raced < kRacedLookups)));
    if (fd >= 0) return UniqueFd(fd);
    // ENOSYS: an old kernel; EPERM: a sandbox that forbids the call;
    // EAGAIN still: renames keep racing the lookup. All fall back to the
    // check below, which needs no such guarantee.
    if (errno != ENOSYS && errno != EPERM && errno != EAGAIN) return std::unexpected(errno);
  }
  UniqueFd opened(retryOpenat(rootFd, name.c_str(), flags));
  if (!opened) return std::unexpected(errno);
  // Where the opened file really is, after every link: it must be the root
  // or lie under it. Unresolvable means refused.
  auto rootPath = fdPath(rootFd);
  auto path = fdPath(opened.get());
  if (!rootPath || !path) return std::unexpected(EXDEV);
  std::string prefix = *rootPath == "/" ? "/" : *rootPath + "/";
  if (*path != *rootPath && !path->starts_with(prefix)) return std::unexpected(EXDEV);
  return opened;
}

core::Result<Folder> ConfineFolder(std::string_view root, std::string_view folder) {
  constexpr std::string_view kBad = "cwd must be the workspace or a folder inside it";
  if (root.empty()) return core::Failf("{}: no workspace is open", kBad);
  // Refused for want of rights, not for where it leads: said as such. A
  // link that leads out stays an escape whatever the system answered.
  auto refuse = [&](const core::Error& err) {
    if (core::Is(err, fp::ErrPermission) && !core::Is(err, ErrPathEscapesRoot)) {
      return core::Wrapf(ErrUnreadable, "{}: {}", ErrUnreadable.Text(), err.Text());
    }
    return core::WithPrefix(err, kBad);
  };
  auto sp = ResolveSafe(Folder::Open(root), folder);
  if (!sp) return core::Fail(refuse(sp.error()));
  // Opened beneath the workspace without following a link, so that what
  // is checked is what the confinement resolved, and held from here on.
  auto dir = OpenRead(*sp);
  if (!dir) {
    if (core::Is(dir.error(), fp::ErrNotExist)) return core::Failf("{}: {} does not exist", kBad, core::Quote(folder));
    return core::Fail(refuse(dir.error()));
  }
  if (!dir->IsDir()) return core::Failf("{}: {} is not a folder", kBad, core::Quote(folder));
  std::string real = sp->rel.empty() ? sp->realRoot : fp::Join(sp->realRoot, sp->rel);
  return Folder::Adopt(dir->Release(), sp->path, sp->path, std::move(real));
}

}  // namespace workspace
