// Workspace file routes: a bot's workspace tree, reading one file, and
// writing one file once the operator has approved the exact change.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "pkg/api/server.h"
#include "pkg/core/filepath.h"
#include "pkg/core/gotext.h"
#include "pkg/core/ids.h"
#include "pkg/tools/safe_path.h"
#include "pkg/tools/workspace_fs.h"

namespace api {

using core::json::Json;
namespace fp = core::filepath;

namespace {

// The request cannot name a usable workspace (400), or names no bot (404).
const core::Error errBadWorkspace = core::NewSentinel("bad workspace");
const core::Error errNoBot = core::NewSentinel("no such bot");
// A file too large for the editor to hold (413).
const core::Error errTooLarge = core::NewSentinel("file exceeds 2 MiB editor limit");

constexpr size_t kTreeEntryLimit = 1000;
constexpr size_t kReadLimit = size_t{2} << 20;
constexpr size_t kWriteBodyLimit = (size_t{2} << 20) + (size_t{64} << 10);

struct WorkspaceEntry {
  std::string name;
  std::string path;
  bool isDir = false;
  int64_t size = 0;
};
constexpr auto JsonFields(const WorkspaceEntry*) {
  using core::json::Field;
  using core::json::OmitEmpty;
  using T = WorkspaceEntry;
  return std::make_tuple(Field("name", &T::name), Field("path", &T::path), Field("isDir", &T::isDir),
                         OmitEmpty("size", &T::size));
}

struct WriteFileRequest {
  std::string botId;
  std::string path;
  std::string content;
};
constexpr auto JsonFields(const WriteFileRequest*) {
  using core::json::Field;
  using T = WriteFileRequest;
  return std::make_tuple(Field("botId", &T::botId), Field("path", &T::path), Field("content", &T::content));
}

void workspaceErr(http::ResponseWriter& w, const core::Error& err) {
  jsonError(w, core::Is(err, errNoBot) ? 404 : 400, err.Text());
}

// A containment refusal is the client's path (400); anything else the
// platform's failure (500).
void fileErr(http::ResponseWriter& w, const core::Error& err) {
  jsonError(w, core::Is(err, tools::ErrPathEscapesRoot) ? 400 : 500, err.Text());
}

// The path shown to clients: below the workspace, with "/" separators.
std::string shownPath(const tools::SafePath& sp) { return sp.rel.empty() ? "." : sp.rel; }

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

int openatRetry(int dirfd, const char* name, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::openat(dirfd, name, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// readOpen reads the regular file open as f, refusing with errTooLarge one
// of more than `limit` bytes, checked before reading and again while
// reading (the file may grow in between). A folder gives "read <path>: is a
// directory".
core::Result<std::string> readOpen(const tools::WorkspaceFile& f, const tools::SafePath& sp, size_t limit) {
  if (f.IsDir()) return core::Fail(fp::PathError("read", sp.path, EISDIR));
  if (static_cast<uint64_t>(f.status().st_size) > limit) return core::Fail(errTooLarge);
  std::string out = TRY(tools::ReadUpTo(f.fd(), sp.path, limit));
  // The file may have grown after its size was read.
  if (out.size() > limit) return core::Fail(errTooLarge);
  return out;
}

// readCapped is readOpen of the file at sp, opened beneath the workspace
// without following a link (the errors of tools::OpenRead).
core::Result<std::string> readCapped(const tools::SafePath& sp, size_t limit) {
  tools::WorkspaceFile f = TRY(tools::OpenRead(sp));
  return readOpen(f, sp, limit);
}

// replaceFile writes content to sp without ever exposing a half-written
// file: it writes a temporary file in the target's folder, gives it the old
// file's mode (a new file gets 0644 before the umask), syncs it and renames
// it over the target. A failure leaves the old file as it was. The folders
// are created (0755) and walked beneath the workspace without following a
// link; a link in the last element is refused, and one swapped in after
// the check is replaced by the rename, never written through.
core::Result<void> replaceFile(const tools::SafePath& sp, std::string_view content) {
  if (sp.rel.empty()) return core::Fail(fp::PathError("open", sp.path, EISDIR));
  tools::SafePath parent = sp;
  const size_t slash = sp.rel.rfind('/');
  parent.rel = slash == std::string::npos ? "" : sp.rel.substr(0, slash);
  parent.path = fp::Dir(sp.path);
  const std::string name = slash == std::string::npos ? sp.rel : sp.rel.substr(slash + 1);

  TRY(tools::MkdirAll(parent));
  tools::WorkspaceFile dir = TRY(tools::OpenRead(parent));
  if (!dir.IsDir()) return core::Fail(fp::PathError("open", sp.path, ENOTDIR));

  struct stat old {};
  bool exists = false;
  if (::fstatat(dir.fd(), name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(old.st_mode)) {
      return core::Fail(core::Wrapf(tools::ErrPathEscapesRoot, "{}: {}", tools::ErrPathEscapesRoot.Text(),
                                    core::Quote(sp.arg)));
    }
    if (S_ISDIR(old.st_mode)) return core::Fail(fp::PathError("open", sp.path, EISDIR));
    if (!S_ISREG(old.st_mode)) return core::Failf("open {}: not a regular file", sp.path);
    exists = true;
  } else if (errno != ENOENT) {
    return core::Fail(fp::PathError("open", sp.path, errno));
  }

  const std::string tmp = fmt::format(".torvex-write-{}.tmp", core::UniqueNanos());
  Fd fd(openatRetry(dir.fd(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd.get() < 0) return core::Fail(fp::PathError("open", sp.path, errno));
  auto fail = [&](std::string_view op, int err) {
    fd = Fd();
    ::unlinkat(dir.fd(), tmp.c_str(), 0);
    return core::Fail(fp::PathError(op, sp.path, err));
  };
  size_t off = 0;
  while (off < content.size()) {
    ssize_t n = ::write(fd.get(), content.data() + off, content.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    off += static_cast<size_t>(n);
  }
  if (exists) {
    // The owner first: changing it may clear set-id bits that the mode restores.
    struct stat mine {};
    if (::fstat(fd.get(), &mine) == 0 && (mine.st_uid != old.st_uid || mine.st_gid != old.st_gid)) {
      (void)::fchown(fd.get(), old.st_uid, old.st_gid);
    }
    if (::fchmod(fd.get(), old.st_mode & 07777) != 0) return fail("chmod", errno);
  }
  if (::fsync(fd.get()) != 0) return fail("sync", errno);
  if (::close(fd.release()) != 0) return fail("close", errno);
  if (::renameat(dir.fd(), tmp.c_str(), dir.fd(), name.c_str()) != 0) return fail("rename", errno);
  (void)::fsync(dir.fd());
  return {};
}

// walkTree lists the folder reached from startFd through the names `below`
// depth first, names in byte order, without following links, until `out`
// holds kTreeEntryLimit entries. Each folder is read whole and closed before
// its subfolders are entered, and each is reached afresh from the start, so
// the walk holds a few descriptors at a time however deep the tree goes.
void walkTree(int startFd, const std::vector<std::string>& below, const std::string& relPrefix,
              std::vector<WorkspaceEntry>& out) {
  Fd dirFd;
  {
    // Re-walk from the start one element at a time, never through a link.
    Fd cur(::fcntl(startFd, F_DUPFD_CLOEXEC, 0));
    for (const auto& elem : below) {
      if (cur.get() < 0) return;
      cur = Fd(openatRetry(cur.get(), elem.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    }
    if (cur.get() < 0) return;
    dirFd = std::move(cur);
  }
  struct Item {
    std::string name;
    bool isDir;
    int64_t size;
  };
  std::vector<Item> items;
  {
    const int listFd = ::fcntl(dirFd.get(), F_DUPFD_CLOEXEC, 0);
    DIR* d = listFd < 0 ? nullptr : ::fdopendir(listFd);
    if (d == nullptr) {
      if (listFd >= 0) ::close(listFd);
      return;
    }
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n == "." || n == "..") continue;
      struct stat st {};
      // An entry whose status cannot be had is still listed, with size 0.
      const bool haveStat = ::fstatat(dirFd.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
      const bool isDir = haveStat ? S_ISDIR(st.st_mode) : e->d_type == DT_DIR;
      items.push_back({std::string(n), isDir, isDir || !haveStat ? 0 : static_cast<int64_t>(st.st_size)});
    }
    ::closedir(d);
  }
  dirFd = Fd();
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.name < b.name; });
  for (const auto& it : items) {
    if (out.size() >= kTreeEntryLimit) return;
    if (it.isDir && (it.name == ".git" || it.name == "node_modules" || it.name == "target")) continue;
    std::string path = relPrefix.empty() ? it.name : relPrefix + "/" + it.name;
    out.push_back({it.name, path, it.isDir, it.size});
    if (it.isDir && out.size() < kTreeEntryLimit) {
      std::vector<std::string> next = below;
      next.push_back(it.name);
      walkTree(startFd, next, path, out);
    }
  }
}

const core::Error errBodyTooLarge = core::NewSentinel("request body too large");

// LimitedSax builds the value and remembers where the reader gave up.
struct LimitedSax : core::json::DomBuilder {
  explicit LimitedSax(Json& j) : DomBuilder(j) {}
  bool parse_error(std::size_t position, const std::string& /*token*/, const nlohmann::detail::exception& /*ex*/) {
    failedAt = position;
    return false;
  }
  std::optional<size_t> failedAt;
};

// decodeWriteBody reads the first JSON value of the body as a
// WriteFileRequest, refusing unknown members, through a limit of
// kWriteBodyLimit bytes: a value still open at the limit is
// errBodyTooLarge, anything else that does not decode another error.
core::Result<WriteFileRequest> decodeWriteBody(std::string_view body) {
  const bool cut = body.size() > kWriteBodyLimit;
  const std::string text = core::ToValidUTF8(cut ? body.substr(0, kWriteBodyLimit) : body);
  Json j;
  LimitedSax sax(j);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &sax, Json::input_format_t::json, false);
  } catch (const std::exception& e) {
    return core::Failf("invalid JSON: {}", e.what());
  }
  if (!ok || sax.is_errored()) {
    // The reader met the end of what it was given before the value ended.
    if (cut && sax.failedAt && *sax.failedAt > text.size()) return core::Fail(errBodyTooLarge);
    return core::Fail(core::Error("invalid JSON"));
  }
  WriteFileRequest req;
  TRY(core::json::Decode(j, req, {.disallowUnknownFields = true}));
  return req;
}

}  // namespace

core::Result<std::string> Server::resolveWorkspaceRoot(const http::Request& r, std::string botId) {
  if (botId.empty()) botId = http::FirstValue(r.Query(), "botId");
  if (botId.empty()) return core::Fail(core::Wrap(errBadWorkspace, "botId is required"));
  auto bot = store_->GetBot(r.ctx, botId);
  if (!bot) return core::Fail(core::Wrapf(errNoBot, "bot {} not found", core::Quote(botId)));
  if (bot->cwd.empty() || !fp::IsAbs(bot->cwd)) {
    return core::Fail(core::Wrapf(errBadWorkspace, "bot {} has no absolute workspace directory", core::Quote(botId)));
  }
  return bot->cwd;
}

void Server::handleWorkspaceTree(http::ResponseWriter& w, http::Request& r) {
  auto root = resolveWorkspaceRoot(r, "");
  if (!root) return workspaceErr(w, root.error());
  std::string path = http::FirstValue(r.Query(), "path");
  if (path.empty()) path = ".";
  auto sp = tools::ResolveSafe(*root, path);
  if (!sp) return jsonError(w, 400, sp.error().Text());

  std::vector<WorkspaceEntry> entries;
  // The starting point is not listed; one that is a file or missing has
  // nothing below it.
  if (auto start = tools::OpenRead(*sp); start && start->IsDir()) walkTree(start->fd(), {}, sp->rel, entries);
  std::stable_sort(entries.begin(), entries.end(), [](const WorkspaceEntry& a, const WorkspaceEntry& b) {
    if (a.isDir != b.isDir) return a.isDir;
    return a.path < b.path;
  });
  Json out = Json::object();
  out["root"] = sp->root;
  out["entries"] = core::json::Encode(entries);
  jsonResponse(w, 200, out);
}

void Server::handleWorkspaceReadFile(http::ResponseWriter& w, http::Request& r) {
  auto root = resolveWorkspaceRoot(r, "");
  if (!root) return workspaceErr(w, root.error());
  std::string path = http::FirstValue(r.Query(), "path");
  if (path.empty()) return jsonError(w, 400, "path query parameter is required");
  auto sp = tools::ResolveSafe(*root, path);
  if (!sp) return jsonError(w, 400, sp.error().Text());

  auto f = tools::OpenRead(*sp);
  if (!f) {
    if (core::Is(f.error(), fp::ErrNotExist)) return jsonError(w, 404, "file not found");
    return fileErr(w, f.error());
  }
  if (f->IsDir()) return jsonError(w, 400, "path is a directory");
  auto content = readOpen(*f, *sp, kReadLimit);
  if (!content) {
    if (core::Is(content.error(), errTooLarge)) return jsonError(w, 413, "file exceeds 2 MiB editor limit");
    return fileErr(w, content.error());
  }
  Json out = Json::object();
  out["path"] = shownPath(*sp);
  out["content"] = core::ToValidUTF8(*content);
  out["size"] = content->size();
  jsonResponse(w, 200, out);
}

void Server::handleWorkspaceWriteFile(http::ResponseWriter& w, http::Request& r) {
  if (!r.ReadBodyPrefix(kWriteBodyLimit + 1)) return jsonError(w, 400, "unreadable request body");
  auto req = decodeWriteBody(r.body);
  if (!req) {
    if (core::Is(req.error(), errBodyTooLarge)) return jsonError(w, 413, "request body too large");
    return jsonError(w, 400, "invalid request body");
  }
  if (req->path.empty()) return jsonError(w, 400, "path is required");
  const std::string botId = req->botId.empty() ? http::FirstValue(r.Query(), "botId") : req->botId;
  auto root = resolveWorkspaceRoot(r, botId);
  if (!root) return workspaceErr(w, root.error());
  auto sp = tools::ResolveSafeWrite(*root, req->path);
  if (!sp) return jsonError(w, 400, sp.error().Text());

  WorkspaceChange shown;
  if (auto approved = approveWorkspaceWrite(r, botId, req->path, req->content, *sp, shown); !approved) {
    if (core::Is(approved.error(), errNoBot)) return workspaceErr(w, approved.error());
    if (core::Is(approved.error(), errTooLarge)) return jsonError(w, 413, approved.error().Text());
    return jsonError(w, 403, approved.error().Text());
  }
  // The tree may have changed while the operator decided: the target is
  // checked again, and the write walks the approved location without
  // following a link, so a link swapped in meanwhile is refused.
  if (auto again = tools::ResolveSafeWrite(*root, req->path); !again) return jsonError(w, 400, again.error().Text());

  std::string old;
  bool isNew = false;
  if (auto cur = readCapped(*sp, kReadLimit)) {
    old = std::move(*cur);
  } else if (core::Is(cur.error(), fp::ErrNotExist)) {
    isNew = true;
  } else if (core::Is(cur.error(), errTooLarge)) {
    return jsonError(w, 413, cur.error().Text());
  }
  if (auto written = replaceFile(*sp, req->content); !written) return fileErr(w, written.error());

  planner::FileDiff diff;
  diff.path = shownPath(*sp);
  diff.isNew = isNew;
  // The diff of a large file is costly; the one shown for the approval
  // still holds when the file did not change meanwhile.
  const bool unchanged = old == shown.original && isNew == shown.isNew;
  diff.hunks = planner::AsHunkList(unchanged ? std::move(shown.hunks) : planner::DiffTexts(old, req->content));

  std::string actor = extractVerifiedActor(r, "operator");
  models::AuditEntry e;
  e.botId = botId;
  e.action = "workspace.file.write";
  e.actor = actor;
  e.details = fmt::format("Saved {} ({} bytes) by {}", diff.path, req->content.size(), actor);
  recordAudit(r, std::move(e));

  Json out = Json::object();
  out["path"] = diff.path;
  out["size"] = req->content.size();
  out["diff"] = core::json::Encode(diff);
  out["unifiedDiff"] = planner::FormatUnifiedDiff(diff.path, diff.isNew, diff.isDeleted, diff.hunks);
  jsonResponse(w, 200, out);
}

core::Result<void> Server::approveWorkspaceWrite(http::Request& r, const std::string& botId, std::string_view path,
                                                 std::string_view content, const tools::SafePath& resolved,
                                                 WorkspaceChange& shown) {
  if (approvals_ == nullptr) return core::Fail(core::Error("write denied: approval broker unavailable"));

  // The operator decides beside the exact change. A file larger than the
  // editor can open is refused before anyone is asked: its diff would be
  // neither readable nor quick to compute.
  std::string old;
  bool isNew = false;
  if (auto cur = readCapped(resolved, kReadLimit)) {
    old = std::move(*cur);
  } else if (core::Is(cur.error(), errTooLarge)) {
    return core::Fail(cur.error());
  } else {
    isNew = core::Is(cur.error(), fp::ErrNotExist);
  }
  auto hunks = planner::DiffTexts(old, content);
  int64_t added = 0;
  int64_t removed = 0;
  for (const auto& h : hunks) {
    for (const auto& l : h.lines) {
      if (l.tag == planner::kTagInsert) added++;
      if (l.tag == planner::kTagDelete) removed++;
    }
  }

  auto bot = store_->GetBot(r.ctx, botId);
  if (!bot) return core::Fail(core::Wrapf(errNoBot, "bot {} not found", core::Quote(botId)));

  const std::string summary = fmt::format("Write {} (+{} -{}, {} bytes)", path, added, removed, content.size());
  models::ApprovalRequest req;
  req.requestId = core::NewID("ws_write_");
  req.botId = botId;
  req.requestType = "permission";
  req.tool = "write_file";
  req.summary = summary;
  req.command = models::ShellCommand{summary, bot->cwd};
  models::EditProposal edit;
  edit.path = shownPath(resolved);
  edit.isNew = isNew;
  edit.original = old;
  edit.modified = std::string(content);
  edit.unified = planner::FormatUnifiedDiff(edit.path, isNew, false, hunks);
  edit.added = added;
  edit.removed = removed;
  req.edit = std::move(edit);
  shown.original = std::move(old);
  shown.isNew = isNew;
  shown.hunks = std::move(hunks);
  req.createdAt = core::Time::Now();

  auto ch = approvals_->Register(&req);
  if (!ch) return core::Failf("write denied: {}", ch.error().Text());

  const std::string actor = extractVerifiedActor(r, "operator");
  models::AuditEntry requested;
  requested.botId = botId;
  requested.action = "workspace.file.write.requested";
  requested.actor = actor;
  requested.details = summary;
  recordAudit(r, std::move(requested));

  if (bus_ != nullptr) {
    models::RuntimeEvent ev = models::NewEvent("request.opened");
    ev.request = req;
    bus_->BroadcastRuntimeEvent(std::move(ev));
  }

  auto res = approvals_->WaitForResolution(r.ctx, req.requestId, *ch, approvals::BotApprovalTimeout(*bot));
  if (res && models::Allows(*res)) {
    models::AuditEntry approved;
    approved.botId = botId;
    approved.action = "workspace.file.write.approved";
    approved.actor = extractVerifiedActor(r, res->source);
    approved.details = summary;
    recordAudit(r, std::move(approved));
    return {};
  }
  models::AuditEntry denied;
  denied.botId = botId;
  denied.action = "workspace.file.write.denied";
  denied.actor = actor;
  denied.details = summary;
  recordAudit(r, std::move(denied));
  if (res) return core::Fail(core::Error("write denied by operator"));
  return core::Failf("write denied: {}", res.error().Text());
}

}  // namespace api
