#include "pkg/studio/studio.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "pkg/auth/auth.h"
#include "pkg/core/filepath.h"
#include "pkg/core/gotext.h"
#include "pkg/core/ids.h"
#include "pkg/core/log.h"
#include "pkg/models/models.h"
#include "pkg/studio/jira.h"
#include "pkg/workspace/file.h"
#include "pkg/workspace/path_lock.h"

namespace studio {

namespace fp = core::filepath;
using core::json::Json;

namespace {

constexpr size_t kFileLimit = 4u << 20;  // reads refused above, write bodies cut at
constexpr size_t kBinarySniff = 8000;

std::string timeText(const core::Time& t) { return core::json::Encode(t).get<std::string>(); }

// A name the system refuses (too long, say) is the caller's; any other
// failure of the disk is the program's.
int fileErrorStatus(const core::Error& err) { return core::Is(err, fp::ErrInvalidName) ? 400 : 500; }

}  // namespace

core::Result<std::unique_ptr<Studio>> Studio::New(Config cfg) {
  std::string abs = TRY(fp::Abs(cfg.Workspace));
  std::string root = TRY(fp::EvalSymlinks(abs));
  std::error_code ec;
  if (!std::filesystem::is_directory(root, ec)) return core::Failf("{} is not a directory", cfg.Workspace);
  return std::unique_ptr<Studio>(new Studio(std::move(cfg), std::move(root)));
}

namespace {

JiraConfig jiraConfig(const Config& cfg, const Outbox& out) {
  JiraConfig j;
  j.MCPURL = cfg.JiraMCPURL;
  j.ConnectionsDir = cfg.ConnectionsDir;
  j.ListenAddr = cfg.ListenAddr;
  j.Approvals = cfg.Approvals;
  j.Out = &out;
  return j;
}

}  // namespace

Studio::Studio(Config cfg, std::string root)
    : cfg_(std::move(cfg)),
      root_(std::move(root)),
      out_(cfg_.Bus, cfg_.Store, cfg_.Actor),
      life_(core::WithCancel(core::Context::Background())),
      jira_(std::make_unique<JiraRail>(jiraConfig(cfg_, out_))) {}

Studio::~Studio() { Close(); }

void Studio::Close() {
  life_.second();
  std::jthread runner, restore;
  std::vector<PlanWait> waits;
  {
    std::lock_guard lock(checks_.mu);
    runner = std::move(checks_.runner);
  }
  {
    std::lock_guard lock(plans_.mu);
    plans_.closed = true;
    waits = std::move(plans_.waits);
    plans_.waits.clear();
  }
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    restore = std::move(restore_);
  }
  // The threads end with life_ and are joined here, outside every lock.
}

void Studio::Register(http::ServeMux& mux) {
  auto bind = [this](void (Studio::*h)(http::ResponseWriter&, http::Request&)) {
    return [this, h](http::ResponseWriter& w, http::Request& r) { (this->*h)(w, r); };
  };
  mux.Handle("GET /api/studio/info", bind(&Studio::handleInfo));
  mux.Handle("GET /api/studio/git/status", bind(&Studio::handleGitStatus));
  mux.Handle("GET /api/studio/git/diff", bind(&Studio::handleGitDiff));
  mux.Handle("GET /api/studio/git/log", bind(&Studio::handleGitLog));
  mux.Handle("POST /api/studio/git/stage",
             [this](http::ResponseWriter& w, http::Request& r) { handleGitStage(w, r, true); });
  mux.Handle("POST /api/studio/git/unstage",
             [this](http::ResponseWriter& w, http::Request& r) { handleGitStage(w, r, false); });
  mux.Handle("POST /api/studio/git/commit", bind(&Studio::handleGitCommit));
  mux.Handle("GET /api/studio/settings", bind(&Studio::handleGetSettings));
  mux.Handle("PUT /api/studio/settings", bind(&Studio::handlePutSettings));
  mux.Handle("GET /api/studio/search", bind(&Studio::handleSearch));
  mux.Handle("GET /api/studio/file", bind(&Studio::handleRead));
  mux.Handle("PUT /api/studio/file", bind(&Studio::handleWrite));
  mux.Handle("GET /api/studio/checks", bind(&Studio::handleGetChecks));
  mux.Handle("POST /api/studio/checks/run", bind(&Studio::handleRunChecks));
  mux.Handle("POST /api/studio/term/ticket", bind(&Studio::handleTermTicket));
  mux.Handle("GET /ws/term", bind(&Studio::handleTerm));
  mux.Handle("GET /api/studio/plans/{id}/files", bind(&Studio::handlePlanFiles));
  mux.Handle("POST /api/studio/plans/{id}/request-approval", bind(&Studio::handlePlanRequestApproval));
  mux.Handle("POST /api/studio/plans/{id}/apply", bind(&Studio::handlePlanApply));
  mux.Handle("GET /api/studio/plans/applied", bind(&Studio::handleApplied));
  mux.Handle("GET /api/studio/waits/{id}/review", bind(&Studio::handleReview));
  registerModel(mux);
  registerAgentContext(mux);
  jira_->Register(mux);
}

core::Result<workspace::SafePath> Studio::Resolve(std::string_view p, bool forWrite) const {
  if (p.empty() || p.find('\0') != std::string_view::npos) return core::Fail(ErrPathEscapesWorkspace);
  std::string s(p);
  std::replace(s.begin(), s.end(), '\\', '/');
  // Cleaning as a rooted path keeps every ".." at the top: the candidate is
  // always lexically inside the root.
  std::string rel = fp::Clean("/" + s).substr(1);
  if (rel.empty()) rel = ".";
  auto sp = forWrite ? workspace::ResolveSafeWrite(root_, rel) : workspace::ResolveSafe(root_, rel);
  if (!sp) {
    // A link that cannot be resolved escapes nothing: the system says why.
    if (const auto* link = core::As<workspace::UnresolvedLink>(sp.error())) return core::Fail(link->system);
    if (core::Is(sp.error(), workspace::ErrPathEscapesRoot)) return core::Fail(ErrPathEscapesWorkspace);
    return core::Fail(sp.error());
  }
  return sp;
}

void Studio::handleRead(http::ResponseWriter& w, http::Request& r) {
  const std::string path = http::FirstValue(r.Query(), "path");
  auto sp = Resolve(path);
  if (!sp) return http::WriteJSONError(w, 400, sp.error().Text());
  auto f = workspace::OpenRead(*sp);
  if (!f) {
    if (core::Is(f.error(), fp::ErrNotExist)) return http::WriteJSONError(w, 404, "file not found");
    return http::WriteJSONError(w, fileErrorStatus(f.error()), f.error().Text());
  }
  if (f->IsDir()) return http::WriteJSONError(w, 404, "file not found");
  auto got = workspace::ReadOpenBounded(*f, sp->path, kFileLimit);
  if (got.state == workspace::ReadState::kTooLarge) return http::WriteJSONError(w, 413, "file is larger than 4 MB");
  if (got.state != workspace::ReadState::kRead) {
    return http::WriteJSONError(w, 500, got.err ? got.err->Text() : "read failed");
  }
  const bool binary = std::string_view(got.content).substr(0, kBinarySniff).find('\0') != std::string_view::npos;
  const auto& st = f->status();
  Json out = Json::object();
  out["path"] = path;
  out["content"] = binary ? std::string() : core::ToValidUTF8(got.content);
  out["binary"] = binary;
  out["size"] = static_cast<int64_t>(got.content.size());
  out["modTime"] = timeText(core::Time::FromUnix(st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec)));
  // What the editor sends back as the base of its save, so that a file
  // changed on disk since is never overwritten unasked.
  out["sha256"] = auth::SHA256Hex(got.content);
  http::WriteJSON(w, 200, out);
}

namespace {
struct WriteBody {
  std::string path;
  std::string content;
  // The SHA-256 of the text the edit started from; absent, the write
  // replaces whatever is there (older callers send none).
  std::optional<std::string> baseHash;
};
constexpr auto JsonFields(const WriteBody*) {
  using core::json::Field;
  return std::make_tuple(Field("path", &WriteBody::path), Field("content", &WriteBody::content),
                         Field("baseHash", &WriteBody::baseHash));
}

// changedOnDisk tells whether the file sp names no longer holds the text
// whose hash is base. A file that is gone, unreadable or too large to hash
// counts as changed.
bool changedOnDisk(const workspace::SafePath& sp, std::string_view base) {
  auto got = workspace::ReadBounded(sp, kFileLimit);
  return got.state != workspace::ReadState::kRead || auth::SHA256Hex(got.content) != base;
}
}  // namespace

void Studio::handleWrite(http::ResponseWriter& w, http::Request& r) {
  auto read = r.ReadBody(kFileLimit);
  auto body = read ? core::json::Unmarshal<WriteBody>(r.body) : core::Result<WriteBody>(core::Fail(read.error()));
  if (!body || !core::json::Parse(r.body).value_or(Json()).is_object()) {
    return http::WriteJSONError(w, 400, "invalid body or file too large");
  }
  auto sp = Resolve(body->path, true);
  if (!sp) return http::WriteJSONError(w, 400, sp.error().Text());
  {
    // The check and the replace are one step: of two saves from one base,
    // the second finds the first's text and is refused.
    workspace::PathLock oneWriter(*sp);
    if (body->baseHash && changedOnDisk(*sp, *body->baseHash)) {
      return http::WriteJSONError(w, 409, "file changed on disk");
    }
    // A temporary file in the same folder renamed over the target: a failed
    // write leaves the old text whole. Missing folders are not made.
    workspace::ReplaceOptions opts;
    opts.createDirs = false;
    if (auto written = workspace::ReplaceFile(*sp, body->content, opts); !written) {
      return http::WriteJSONError(w, fileErrorStatus(written.error()), written.error().Text());
    }
  }
  auditID(r, "aud", "workspace.file.saved", "Saved " + body->path);
  Json payload = Json::object();
  payload["path"] = body->path;
  broadcast("studio.file.saved", body->path, payload);
  Json out = Json::object();
  out["ok"] = true;
  out["path"] = body->path;
  out["savedAt"] = timeText(core::Time::Now());
  out["sha256"] = auth::SHA256Hex(body->content);
  http::WriteJSON(w, 200, out);
}

void Studio::handleInfo(http::ResponseWriter& w, http::Request& r) {
  GitStatus st = Status(r.ctx);
  Json out = Json::object();
  out["workspace"] = fp::Base(root_);
  out["root"] = root_;
  out["git"] = core::json::Encode(st.branch);
  out["changed"] = static_cast<int64_t>(st.files.size());
  out["actor"] = actor(r);
  out["version"] = cfg_.Version;
  out["driver"] = cfg_.Driver;
  out["checks"] = core::json::Encode(checkCommands());
  out["model"] = driver::ModelStatusJSON(modelStatus());
  http::WriteJSON(w, 200, out);
}

driver::WorkspaceContext Studio::AgentContext(const core::Context& ctx) {
  // One 2 s budget shared by every git call; each field keeps its fallback
  // when its command fails.
  auto [bounded, cancel] = core::WithTimeout(ctx, std::chrono::seconds(2));
  driver::WorkspaceContext wc;
  wc.Root = root_;
  wc.Repo = fp::Base(root_);
  if (GitOut url = git(bounded, {"remote", "get-url", "origin"}); !url.failure) {
    std::string u(core::TrimSpace(url.out));
    std::replace(u.begin(), u.end(), '\\', '/');
    while (!u.empty() && u.back() == '/') u.pop_back();
    std::string last = u.substr(u.find_last_of('/') == std::string::npos ? 0 : u.find_last_of('/') + 1);
    if (last.size() >= 4 && last.ends_with(".git")) last.resize(last.size() - 4);
    if (!last.empty() && last != ".") wc.Repo = last;
  }
  if (GitOut sym = git(bounded, {"symbolic-ref", "--short", "HEAD"}); !sym.failure) {
    wc.Branch = std::string(core::TrimSpace(sym.out));
  } else if (GitOut head = git(bounded, {"rev-parse", "--short", "HEAD"}); !head.failure) {
    wc.Branch = "detached HEAD at " + std::string(core::TrimSpace(head.out));
  }
  cancel();
  std::lock_guard lock(mu_);
  wc.OpenFile = openFile_;
  return wc;
}

}  // namespace studio
