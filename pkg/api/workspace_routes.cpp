// Workspace file routes: a bot's workspace tree, reading one file, and
// writing one file once the operator has approved the exact change.

#include <algorithm>
#include <cerrno>

#include "pkg/api/server.h"
#include "pkg/approvals/ask.h"
#include "pkg/core/filepath.h"
#include "pkg/core/gotext.h"
#include "pkg/core/ids.h"
#include "pkg/workspace/file.h"
#include "pkg/workspace/path_lock.h"
#include "pkg/workspace/safe_path.h"
#include "pkg/workspace/walk.h"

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

// A workspace the program may not read is the platform's failure (500),
// not the request's.
void workspaceErr(http::ResponseWriter& w, const core::Error& err) {
  const int status = core::Is(err, errNoBot) ? 404 : core::Is(err, workspace::ErrUnreadable) ? 500 : 400;
  jsonError(w, status, err.Text());
}

// A containment refusal or a name the system refuses is the client's path
// (400); anything else the platform's failure (500).
void fileErr(http::ResponseWriter& w, const core::Error& err) {
  const bool clients = core::Is(err, workspace::ErrPathEscapesRoot) || core::Is(err, fp::ErrInvalidName);
  jsonError(w, clients ? 400 : 500, err.Text());
}

// The path shown to clients: below the workspace, with "/" separators.
std::string shownPath(const workspace::SafePath& sp) { return sp.rel.empty() ? "." : sp.rel; }

// readBounded reads the regular file open as f, refusing with errTooLarge
// one of more than `limit` bytes (workspace::ReadOpenBounded).
core::Result<std::string> readBounded(const workspace::WorkspaceFile& f, const workspace::SafePath& sp, size_t limit) {
  auto got = workspace::ReadOpenBounded(f, sp.path, limit);
  switch (got.state) {
    case workspace::ReadState::kRead:
      return std::move(got.content);
    case workspace::ReadState::kTooLarge:
      return core::Fail(errTooLarge);
    case workspace::ReadState::kMissing:
    case workspace::ReadState::kFailed:
      break;
  }
  return core::Fail(*got.err);
}

constexpr std::string_view kChangedOnDisk =
    "the file changed on disk after the change was shown for approval; nothing was written";

// readCapped is readBounded of the file at sp, opened beneath the workspace
// without following a link (the errors of workspace::OpenRead).
core::Result<std::string> readCapped(const workspace::SafePath& sp, size_t limit) {
  workspace::WorkspaceFile f = TRY(workspace::OpenRead(sp));
  return readBounded(f, sp, limit);
}

// listTree lists the folder open as dirFd depth first, names in byte order,
// folders before what they hold, without following links, until `out`
// holds kTreeEntryLimit entries.
void listTree(const core::Context& ctx, int dirFd, const std::string& relPrefix, std::vector<WorkspaceEntry>& out) {
  workspace::WalkOptions opts;
  opts.visitDirs = true;
  opts.statEntries = true;
  opts.maxEntries = kTreeEntryLimit;
  // A walk ended by the request's end lists what it found so far.
  (void)workspace::WalkFolder(ctx, dirFd, relPrefix, opts, [&](const workspace::WalkEntry& e) {
    const bool isDir = e.type == workspace::EntryType::kDir;
    // An entry whose status cannot be had is still listed, with size 0.
    const int64_t size = isDir || e.st == nullptr ? 0 : static_cast<int64_t>(e.st->st_size);
    out.push_back({std::string(e.name), std::string(e.path), isDir, size});
    return workspace::Visit::kContinue;
  });
}

const core::Error errBodyTooLarge = core::NewSentinel("request body too large");

// decodeWriteBody reads the first JSON value of the body as a
// WriteFileRequest, refusing unknown members, through a limit of
// kWriteBodyLimit bytes: a value still open at the limit is
// errBodyTooLarge, anything else that does not decode another error.
core::Result<WriteFileRequest> decodeWriteBody(std::string_view body) {
  const bool cut = body.size() > kWriteBodyLimit;
  auto j = core::json::ParseFirst(cut ? body.substr(0, kWriteBodyLimit) : body);
  if (!j) {
    // The reader met the end of what it was given before the value ended.
    if (cut && core::Is(j.error(), core::json::ErrUnexpectedEnd)) return core::Fail(errBodyTooLarge);
    return core::Fail(core::Error("invalid JSON"));
  }
  WriteFileRequest req;
  TRY(core::json::Decode(*j, req, {.disallowUnknownFields = true}));
  return req;
}

}  // namespace

core::Result<workspace::Folder> Server::resolveWorkspaceRoot(const http::Request& r, std::string botId) {
  if (botId.empty()) botId = http::FirstValue(r.Query(), "botId");
  if (botId.empty()) return core::Fail(core::Wrap(errBadWorkspace, "botId is required"));
  auto bot = store_->GetBot(r.ctx, botId);
  if (!bot) return core::Fail(core::Wrapf(errNoBot, "bot {} not found", core::Quote(botId)));
  if (bot->cwd.empty() || !fp::IsAbs(bot->cwd)) {
    return core::Fail(core::Wrapf(errBadWorkspace, "bot {} has no absolute workspace directory", core::Quote(botId)));
  }
  // Checked again on every use: a folder inside the workspace may have been
  // replaced by a link to somewhere else since the bot was given it. Held
  // open from here on, so that a swap during the request changes nothing.
  auto folder = workspace::ConfineFolder(workspace_, bot->cwd);
  if (!folder) {
    if (core::Is(folder.error(), workspace::ErrUnreadable)) return core::Fail(folder.error());
    return core::Fail(core::Wrapf(errBadWorkspace, "bot {} works outside the workspace: {}", core::Quote(botId),
                                  folder.error().Text()));
  }
  return *std::move(folder);
}

void Server::handleWorkspaceTree(http::ResponseWriter& w, http::Request& r) {
  auto root = resolveWorkspaceRoot(r, "");
  if (!root) return workspaceErr(w, root.error());
  std::string path = http::FirstValue(r.Query(), "path");
  if (path.empty()) path = ".";
  auto sp = workspace::ResolveSafe(*root, path);
  if (!sp) return jsonError(w, 400, sp.error().Text());

  std::vector<WorkspaceEntry> entries;
  // The starting point is not listed; one that is a file or missing has
  // nothing below it.
  if (auto start = workspace::OpenRead(*sp); start && start->IsDir()) listTree(r.ctx, start->fd(), sp->rel, entries);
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
  auto sp = workspace::ResolveSafe(*root, path);
  if (!sp) return jsonError(w, 400, sp.error().Text());

  auto f = workspace::OpenRead(*sp);
  if (!f) {
    if (core::Is(f.error(), fp::ErrNotExist)) return jsonError(w, 404, "file not found");
    return fileErr(w, f.error());
  }
  if (f->IsDir()) return jsonError(w, 400, "path is a directory");
  auto content = readBounded(*f, *sp, kReadLimit);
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
  auto sp = workspace::ResolveSafeWrite(*root, req->path);
  if (!sp) return jsonError(w, 400, sp.error().Text());

  // What the client sent stays with the request until the decision.
  auto body = std::make_shared<WriteFileRequest>(std::move(*req));
  approveWorkspaceWrite(
      w, r, botId, body->path, body->content, *sp,
      [this, body, root = *root, botId, sp = *sp](http::ResponseWriter& out, http::Request& asked,
                                                  core::Result<void> approved, WorkspaceChange shown) {
        if (!approved) {
          const core::Error& err = approved.error();
          if (core::Is(err, errNoBot)) return workspaceErr(out, err);
          if (core::Is(err, errTooLarge)) return jsonError(out, 413, err.Text());
          if (core::Is(err, fp::ErrInvalidName)) return fileErr(out, err);
          return jsonError(out, 403, err.Text());
        }
        writeApproved(out, asked, root, botId, body->path, body->content, sp, std::move(shown));
      });
}

void Server::writeApproved(http::ResponseWriter& w, http::Request& r, const workspace::Folder& root,
                           const std::string& botId, const std::string& path, const std::string& content,
                           const workspace::SafePath& sp, WorkspaceChange shown) {
  // The tree may have changed while the operator decided: the target is
  // checked again, and the write walks the approved location without
  // following a link, so a link swapped in meanwhile is refused.
  if (auto again = workspace::ResolveSafeWrite(root, path); !again) return jsonError(w, 400, again.error().Text());

  // The file must still be what the operator was shown: a change made on
  // disk meanwhile is never overwritten. The replace then checks that the
  // very file read is the one it renames over; the lock keeps another
  // checked write of the file from landing between the two.
  workspace::PathLock oneWriter(sp);
  std::string old;
  bool isNew = false;
  workspace::ReplaceOptions precondition;
  // What cannot be read (a folder, a file in the way of a folder) is left
  // to the replace, which refuses it with its own text.
  if (auto f = workspace::OpenRead(sp)) {
    auto cur = readBounded(*f, sp, kReadLimit);
    if (!cur && core::Is(cur.error(), errTooLarge)) return jsonError(w, 413, cur.error().Text());
    if (cur) {
      old = std::move(*cur);
      precondition.expect = workspace::IdOf(f->status());
    }
  } else if (core::Is(f.error(), fp::ErrNotExist)) {
    isNew = true;
    precondition.mustBeNew = true;
  } else if (core::Is(f.error(), workspace::ErrPathEscapesRoot)) {
    return fileErr(w, f.error());
  }
  if (old != shown.original || isNew != shown.isNew) return jsonError(w, 409, kChangedOnDisk);
  if (auto written = workspace::ReplaceFile(sp, content, precondition); !written) {
    if (core::Is(written.error(), workspace::ErrTargetChanged)) return jsonError(w, 409, kChangedOnDisk);
    return fileErr(w, written.error());
  }

  planner::FileDiff diff;
  diff.path = shownPath(sp);
  diff.isNew = isNew;
  // The file is what was shown, so the diff shown for the approval holds.
  diff.hunks = planner::AsHunkList(std::move(shown.hunks));

  std::string actor = extractVerifiedActor(r, "operator");
  models::AuditEntry e;
  e.botId = botId;
  e.action = "workspace.file.write";
  e.actor = actor;
  e.details = fmt::format("Saved {} ({} bytes) by {}", diff.path, content.size(), actor);
  recordAudit(r, std::move(e));

  Json out = Json::object();
  out["path"] = diff.path;
  out["size"] = content.size();
  out["diff"] = core::json::Encode(diff);
  out["unifiedDiff"] = planner::FormatUnifiedDiff(diff.path, diff.isNew, diff.isDeleted, diff.hunks);
  jsonResponse(w, 200, out);
}

void Server::approveWorkspaceWrite(http::ResponseWriter& w, http::Request& r, const std::string& botId,
                                   std::string_view path, std::string_view content, const workspace::SafePath& resolved,
                                   WriteDecided then) {
  WorkspaceChange shown;
  if (approvals_ == nullptr) {
    return then(w, r, core::Fail(core::Error("write denied: approval broker unavailable")), std::move(shown));
  }

  // The operator decides beside the exact change. A file larger than the
  // editor can open is refused before anyone is asked: its diff would be
  // neither readable nor quick to compute.
  std::string old;
  bool isNew = false;
  if (auto cur = readCapped(resolved, kReadLimit)) {
    old = std::move(*cur);
  } else if (core::Is(cur.error(), errTooLarge) || core::Is(cur.error(), fp::ErrInvalidName)) {
    // Nobody is asked about a write that cannot happen.
    return then(w, r, core::Fail(cur.error()), std::move(shown));
  } else {
    isNew = core::Is(cur.error(), fp::ErrNotExist);
  }
  // The diff ends with the request: nobody is asked for a client gone.
  planner::DiffOptions diffOpts;
  diffOpts.ctx = r.ctx;
  auto diffed = planner::DiffTexts(old, content, diffOpts);
  if (!diffed) return then(w, r, core::Fail(diffed.error()), std::move(shown));
  std::vector<planner::DiffHunk> hunks = std::move(*diffed);
  const auto [added, removed] = planner::CountLines(hunks);

  auto bot = store_->GetBot(r.ctx, botId);
  if (!bot) {
    return then(w, r, core::Fail(core::Wrapf(errNoBot, "bot {} not found", core::Quote(botId))), std::move(shown));
  }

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

  const std::string actor = extractVerifiedActor(r, "operator");
  req.requestedBy = actor;
  approvals::AskOptions opts;
  opts.bus = bus_;
  opts.bot = &*bot;
  // Each step of the request goes on record under the same bot and summary.
  auto audit = [this, botId, summary](http::Request& on, std::string action, std::string who) {
    models::AuditEntry entry;
    entry.botId = botId;
    entry.action = std::move(action);
    entry.actor = std::move(who);
    entry.details = summary;
    recordAudit(on, std::move(entry));
  };
  // The request is on record before anyone can see it.
  opts.registered = [&](const models::ApprovalRequest&) { audit(r, "workspace.file.write.requested", actor); };
  // What the decision means for the write; audited against the request
  // the decision resumes.
  auto outcome = [this, audit, actor](http::Request& asked,
                                      const core::Result<approvals::Answer>& answer) -> core::Result<void> {
    if (!answer) return core::Failf("write denied: {}", answer.error().Text());
    if (answer->Approved()) {
      audit(asked, "workspace.file.write.approved", extractVerifiedActor(asked, answer->resolution.source));
      return {};
    }
    audit(asked, "workspace.file.write.denied", actor);
    if (!answer->cause) return core::Fail(core::Error("write denied by operator"));
    return core::Failf("write denied: {}", answer->cause->Text());
  };
  // The wait for the person holds no thread: the answer is parked and the
  // decision resumes it.
  auto parked = w.Defer();
  if (!parked) {
    auto answer = approvals::Ask(r.ctx, *approvals_, req, opts);
    return then(w, r, outcome(r, answer), std::move(shown));
  }
  auto decided = std::make_shared<std::pair<WriteDecided, WorkspaceChange>>(std::move(then), std::move(shown));
  auto opened = approvals::AskThen(r.ctx, *approvals_, req, opts, [parked, decided, outcome](approvals::Answer answer) {
    parked->Resume([decided, outcome, answer = std::move(answer)](http::ResponseWriter& w2, http::Request& r2) {
      decided->first(w2, r2, outcome(r2, answer), std::move(decided->second));
    });
  });
  if (!opened) {
    parked->Resume([decided, outcome, refused = opened.error()](http::ResponseWriter& w2, http::Request& r2) {
      decided->first(w2, r2, outcome(r2, core::Fail(refused)), std::move(decided->second));
    });
  }
}

}  // namespace api
