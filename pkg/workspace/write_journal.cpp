#include "pkg/workspace/write_journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string_view>

#include "pkg/core/filepath.h"
#include "pkg/core/log.h"
#include "pkg/core/mutex.h"
#include "pkg/core/unique_fd.h"
#include "pkg/workspace/file.h"

namespace workspace {

namespace fp = core::filepath;
using core::UniqueFd;

namespace {

struct Journal {
  core::Mutex mu_;
  std::string path_ GUARDED_BY(mu_);               // "": no journal
  UniqueFd fd_ GUARDED_BY(mu_);                    // opened at the first note
  std::set<std::string> folders_ GUARDED_BY(mu_);  // the folders already written down
  bool failed_ GUARDED_BY(mu_) = false;            // writing failed; the journal is no longer used
};

Journal& journal() {
  static Journal* j = new Journal;  // never freed: writes may run while statics are destroyed
  return *j;
}

int openRetrying(const std::string& path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// openJournal opens the journal at path for appending, creating it (0600,
// its folder 0700); a link planted in its place is replaced.
core::Result<UniqueFd> openJournal(const std::string& path) {
  TRY(MkdirAllPrivate(fp::Dir(path)));
  constexpr int kFlags = O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd fd(openRetrying(path, kFlags, 0600));
  if (!fd && errno == ELOOP && ::unlink(path.c_str()) == 0) fd.reset(openRetrying(path, kFlags | O_EXCL, 0600));
  if (!fd) return core::Fail(fp::PathError("open", path, errno));
  return fd;
}

}  // namespace

core::Result<int> StartWriteJournal(const std::string& path) {
  int removed = 0;
  if (auto sp = ResolveSafe(fp::Dir(path), fp::Base(path))) {
    // Bounded: a journal holds one entry per folder written in a run.
    ReadOutcome before = ReadBounded(*sp, 64u << 20);
    std::string_view rest = before.content;
    // An entry that a crash cut short has no NUL yet: no temporary was made
    // in its folder before it was written whole.
    for (size_t end; (end = rest.find('\0')) != std::string_view::npos; rest.remove_prefix(end + 1)) {
      const std::string folder(rest.substr(0, end));
      if (fp::IsAbs(folder)) removed += RemoveLeftoverTemps(folder, IsWriteTempName);
    }
  }
  // Emptied, not made: the first note of this run makes it.
  if (UniqueFd fd(openRetrying(path, O_WRONLY | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)); !fd) {
    if (errno == ELOOP || errno == ENXIO) {
      (void)::unlink(path.c_str());
    } else if (errno != ENOENT) {
      return core::Fail(fp::PathError("open", path, errno));
    }
  }
  Journal& j = journal();
  core::MutexLock lock(j.mu_);
  j.path_ = path;
  j.fd_.reset();
  j.folders_.clear();
  j.failed_ = false;
  return removed;
}

void NoteWriteFolder(const std::string& folder) {
  Journal& j = journal();
  core::MutexLock lock(j.mu_);
  if (j.path_.empty() || j.failed_ || j.folders_.contains(folder)) return;
  if (!j.fd_) {
    auto fd = openJournal(j.path_);
    if (!fd) {
      j.failed_ = true;
      core::Logf("[workspace] write journal: {}", fd.error().Text());
      return;
    }
    j.fd_ = std::move(*fd);
  }
  // One write of the whole entry: a short one would leave a part that the
  // next entry runs on from, so the journal is given up instead.
  const std::string entry = folder + '\0';
  ssize_t n;
  do {
    n = ::write(j.fd_.get(), entry.data(), entry.size());
  } while (n < 0 && errno == EINTR);
  int err = 0;
  if (n < 0) {
    err = errno;
  } else if (static_cast<size_t>(n) != entry.size()) {
    err = EIO;
  } else if (::fdatasync(j.fd_.get()) != 0) {
    err = errno;
  }
  if (err == 0) {
    j.folders_.insert(folder);
    return;
  }
  j.failed_ = true;
  j.fd_.reset();
  core::Logf("[workspace] write journal: {}", fp::PathError("write", j.path_, err).Text());
}

void StopWriteJournal() {
  Journal& j = journal();
  core::MutexLock lock(j.mu_);
  j.path_.clear();
  j.fd_.reset();
  j.folders_.clear();
}

}  // namespace workspace
