#pragma once
// Studio is the IDE back end over the one workspace: file read, write and
// search, the git panel, the acceptance checks, the application of plans a
// person approved, the review cards of pending requests, the model and
// settings routes, the agent's workspace context and the summary the window
// opens with. Built once at start-up (before the API server, which mounts
// its routes as a route extension) and alive until the process ends.
//
// Every path from a client goes through Resolve before it touches the disk,
// and every file access goes through pkg/workspace (no link followed past
// the check). git, rg and bash run through the process runner, each under a
// deadline and in a process group of its own. Read-only git commands run
// with git's file-system monitor switched off and no external diff or text
// conversion, so opening an untrusted repository runs none of its programs;
// a commit keeps the repository's own hooks.
//
// The issues rail is a JiraRail (jira.h) the studio holds and mounts.
//
// Thread-safe. Each concern keeps its own state under its own lock: the
// checks (the latest run, the under-way mark and the runner thread), the
// plans (the applied plans and each plan's wait for a decision), the
// terminal tickets, and mu_ for the focused file and the start-up model
// check. No lock is held while git, rg or bash runs, while an event is
// sent, an audit entry recorded or a reply written. The check runner thread
// is owned here and joined by the destructor, which also ends a check still
// running.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/json.h"
#include "pkg/core/result.h"
#include "pkg/core/time.h"
#include "pkg/driver/gemini.h"
#include "pkg/driver/model_provider.h"
#include "pkg/platform/http.h"
#include "pkg/platform/router.h"
#include "pkg/sse/bus.h"
#include "pkg/approvals/broker.h"
#include "pkg/planner/plan_reviewer.h"
#include "pkg/studio/outbox.h"
#include "pkg/studio/plans.h"
#include "pkg/studio/settings.h"
#include "pkg/store/store.h"
#include "pkg/studio/terminal.h"
#include "pkg/tools/registry.h"
#include "pkg/workspace/safe_path.h"

namespace approvals {
class Broker;
}

namespace studio {

namespace http = platform::http;

class JiraRail;

// errPathEscapesWorkspace: every refusal of Resolve that is a containment
// refusal; compared with core::Is.
inline const core::Error ErrPathEscapesWorkspace = core::NewSentinel("path escapes workspace");
// ErrChecksAlreadyRunning: a check run is under way; nothing was started.
inline const core::Error ErrChecksAlreadyRunning = core::NewSentinel("checks are already running");

// Config is what start-up hands the studio; copied at construction.
struct Config {
  std::string Workspace;
  planner::PlanReviewer* Planner = nullptr;  // none: every plan is unknown
  // The broker: plans are approved and Jira reads asked through it; none:
  // plans cannot be approved, no request is pending, and every Jira read is
  // declined unless trusted.
  approvals::Broker* Approvals = nullptr;
  sse::Bus* Bus = nullptr;        // none: no events are sent
  store::Store* Store = nullptr;  // none: no audit entries, no thread lines
  std::string Version;
  std::string Driver;
  // Who acts in a request; none: the signed-in actor, else "operator".
  std::function<std::string(const http::Request&)> Actor;
  std::string GitName;   // commit author name when the repository has none
  std::string GitEmail;  // commit e-mail when the repository has none (-git-email)
  std::string SettingsPath;  // the settings file (-settings); "" keeps none
  driver::ModelProvider* Model = nullptr;  // the Gemini driver, or none
  // The issues rail (jira.h): the remote Jira MCP server ("" means the
  // vendor's hosted endpoint), the folder of OAuth connection records (""
  // disables connecting) and the loopback "host:port" the program listens
  // on, from which the sign-in's redirect URI is built ("" refuses to
  // connect).
  std::string JiraMCPURL;
  std::string ConnectionsDir;
  std::string ListenAddr;
};

// branchInfo: the head of git's status.
struct BranchInfo {
  std::string branch;
  std::string upstream;
  int64_t ahead = 0;
  int64_t behind = 0;
  std::string head;
  bool isRepo = false;
};
constexpr auto JsonFields(const BranchInfo*) {
  using core::json::Field;
  using core::json::OmitEmpty;
  using T = BranchInfo;
  return std::make_tuple(Field("branch", &T::branch), OmitEmpty("upstream", &T::upstream), Field("ahead", &T::ahead),
                         Field("behind", &T::behind), Field("head", &T::head), Field("isRepo", &T::isRepo));
}

// fileStatus: one changed path of the status.
struct FileStatus {
  std::string path;
  std::string status;
  bool staged = false;
  std::string index;
  std::string work;
  int64_t added = 0;
  int64_t removed = 0;
  bool conflict = false;
};
constexpr auto JsonFields(const FileStatus*) {
  using core::json::Field;
  using core::json::OmitEmpty;
  using T = FileStatus;
  return std::make_tuple(Field("path", &T::path), Field("status", &T::status), Field("staged", &T::staged),
                         Field("index", &T::index), Field("work", &T::work), Field("added", &T::added),
                         Field("removed", &T::removed), OmitEmpty("conflict", &T::conflict));
}

// CheckResult: one check within a run (or of the configured list).
struct CheckResult {
  std::string id;
  std::string title;
  std::string command;
  std::string status;  // "", "queued", "running", "passed", "failed"
  std::string output;  // the last 20,000 bytes of the combined output
  int64_t exitCode = 0;
  int64_t durationMs = 0;
  core::Time finishedAt;
  std::vector<std::string> failures;
  std::string excerpt;
};
constexpr auto JsonFields(const CheckResult*) {
  using core::json::Field;
  using core::json::OmitEmpty;
  using T = CheckResult;
  return std::make_tuple(Field("id", &T::id), Field("title", &T::title), Field("command", &T::command),
                         Field("status", &T::status), Field("output", &T::output), Field("exitCode", &T::exitCode),
                         Field("durationMs", &T::durationMs), Field("finishedAt", &T::finishedAt),
                         OmitEmpty("failures", &T::failures), OmitEmpty("excerpt", &T::excerpt));
}

// CheckRun: one run of the checks.
struct CheckRun {
  std::string id;
  core::Time startedAt;
  std::string by;
  std::string botId;
  std::string threadId;
  std::string head;
  std::vector<CheckResult> checks;
  bool done = false;
};
constexpr auto JsonFields(const CheckRun*) {
  using core::json::Field;
  using core::json::OmitEmpty;
  using T = CheckRun;
  return std::make_tuple(Field("id", &T::id), Field("startedAt", &T::startedAt), Field("by", &T::by),
                         OmitEmpty("botId", &T::botId), OmitEmpty("threadId", &T::threadId), Field("head", &T::head),
                         Field("checks", &T::checks), Field("done", &T::done));
}

class Studio final : public tools::ChecksRunner {
 public:
  // New makes the workspace absolute and resolves every link in it; either
  // step's error is returned as it is, as is "<path> is not a directory".
  static core::Result<std::unique_ptr<Studio>> New(Config cfg);
  // Ends a check still running (its process group is killed) and joins the
  // runner thread; Close's work when it has not run.
  ~Studio() override;
  // Close ends the studio's own tasks and joins them: a check still running,
  // the start-up model check, and each plan's wait for a decision (its
  // request is withdrawn and the plan becomes "rejected"). Call it while
  // the plan store, broker, bus and model provider still exist; later calls
  // do nothing.
  void Close();
  Studio(const Studio&) = delete;
  Studio& operator=(const Studio&) = delete;

  // Register mounts the studio's routes; a conflicting pattern aborts.
  void Register(http::ServeMux& mux);

  // The workspace root with every link resolved; fixed.
  const std::string& Root() const { return root_; }

  // Resolve confines a client path to the workspace: backslashes become
  // slashes, the path is cleaned as if rooted (so ../x names root/x), and
  // every link on the existing part is resolved. Errors:
  // ErrPathEscapesWorkspace (empty, NUL, or a link leading outside), or the
  // system's text for a link that cannot be resolved. forWrite also refuses
  // a target that is itself a link.
  core::Result<workspace::SafePath> Resolve(std::string_view p, bool forWrite = false) const;

  // AgentContext: the workspace context of an agent's turn (root, the
  // repository's name, the branch, the file focused in the editor); git is
  // bounded by 2 s in all; never fails.
  driver::WorkspaceContext AgentContext(const core::Context& ctx);

  // ChecksRunner. CheckList reads the checks file anew (or the defaults);
  // never fails. RunChecksAndWait starts a run (ErrChecksAlreadyRunning when
  // one is under way) and waits for its end or ctx's; when ctx ends first
  // it gives ctx's error and the run goes on.
  std::vector<tools::CheckCommand> CheckList() override;
  core::Result<tools::ChecksReport> RunChecksAndWait(const core::Context& ctx, const std::string& botId,
                                                     const std::string& threadId,
                                                     const std::string& startedBy) override;

  // The status of the repository at the root: the empty summary and no
  // files when git fails. Blocks on git until ctx ends.
  struct GitStatus {
    BranchInfo branch;
    std::vector<FileStatus> files;
  };
  GitStatus Status(const core::Context& ctx);

 private:
  struct RunState;
  explicit Studio(Config cfg, std::string root);

  // Shared operations.
  std::string actor(const http::Request& r) const { return out_.Actor(r); }
  void broadcast(const std::string& type, const std::string& summary,
                 const std::optional<core::json::Json>& payload) {
    out_.Broadcast(type, summary, payload);
  }
  void auditID(const http::Request& r, std::string_view prefix, const std::string& action,
               const std::string& details) {
    out_.Audit(r, prefix, action, details);
  }

  // Files and search.
  void handleSearch(http::ResponseWriter& w, http::Request& r);
  void handleRead(http::ResponseWriter& w, http::Request& r);
  void handleWrite(http::ResponseWriter& w, http::Request& r);
  void handleInfo(http::ResponseWriter& w, http::Request& r);

  // Git.
  struct GitOut {
    std::string out;
    std::string err;  // standard error, trimmed
    std::optional<core::Error> failure;  // "git <first arg>: <status>: <stderr>"
  };
  GitOut git(const core::Context& ctx, const std::vector<std::string>& args, bool readOnly = true);
  GitOut gitStdin(const core::Context& ctx, const std::string& input, const std::vector<std::string>& args);
  core::Result<std::vector<std::string>> cleanPaths(const std::vector<std::string>& paths) const;
  void gitChanged(const http::Request& r, const std::string& action, const std::string& text);
  void writeStatus(http::ResponseWriter& w, const core::Context& ctx);
  void threadLine(const std::string& threadId, const std::string& text);
  void handleGitStatus(http::ResponseWriter& w, http::Request& r);
  void handleGitDiff(http::ResponseWriter& w, http::Request& r);
  void handleGitLog(http::ResponseWriter& w, http::Request& r);
  void handleGitStage(http::ResponseWriter& w, http::Request& r, bool stage);
  void handleGitCommit(http::ResponseWriter& w, http::Request& r);

  // Terminals: each websocket runs the operator's shell on its handler's
  // thread until either side ends it.
  void handleTermTicket(http::ResponseWriter& w, http::Request& r);
  void handleTerm(http::ResponseWriter& w, http::Request& r);
  // Plans and the review card.
  // A plan's wait for a decision; `done` is set by its thread as it ends.
  struct PlanWait {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  core::Result<std::pair<std::vector<PlanFile>, planner::ExecutionPlan>> planFiles(const std::string& planId);
  ReviewInfo review(const models::ApprovalRequest& req);
  bool outsideRoot(std::string_view path) const;
  void handlePlanFiles(http::ResponseWriter& w, http::Request& r);
  void handlePlanRequestApproval(http::ResponseWriter& w, http::Request& r);
  void handlePlanApply(http::ResponseWriter& w, http::Request& r);
  void handleApplied(http::ResponseWriter& w, http::Request& r);
  void handleReview(http::ResponseWriter& w, http::Request& r);
  // Takes the waits whose threads have ended, to be joined without plans_.mu.
  std::vector<PlanWait> reapWaitsLocked();

  // Model, settings and the agent's context.
  driver::ModelStatus modelStatus() const;
  void modelChanged(const driver::ModelStatus& st);
  void registerModel(http::ServeMux& mux);
  void registerAgentContext(http::ServeMux& mux);
  void handleGetSettings(http::ResponseWriter& w, http::Request& r);
  void handlePutSettings(http::ResponseWriter& w, http::Request& r);
  void handleModelStatus(http::ResponseWriter& w, http::Request& r);
  void handleSetModel(http::ResponseWriter& w, http::Request& r);
  void handleModelCheck(http::ResponseWriter& w, http::Request& r);
  void handleFocus(http::ResponseWriter& w, http::Request& r);

  // Checks.
  std::vector<CheckResult> checkCommands();
  core::Result<std::shared_ptr<RunState>> startChecks(const core::Context& ctx, const std::string& who,
                                                      const std::string& botId, const std::string& threadId);
  void execChecks(std::shared_ptr<RunState> run);
  void handleGetChecks(http::ResponseWriter& w, http::Request& r);
  void handleRunChecks(http::ResponseWriter& w, http::Request& r);

  const Config cfg_;
  const std::string root_;
  const Outbox out_;
  // Ends a check still running when the studio goes.
  const std::pair<core::Context, core::CancelFunc> life_;

  // The acceptance checks; mu also guards the fields of every run.
  struct Checks {
    std::mutex mu;
    std::shared_ptr<RunState> latest;  // guarded by mu; none before the first run
    bool running = false;              // guarded by mu
    std::jthread runner;               // guarded by mu; the latest run's thread
  };
  Checks checks_;

  // The plans' applications and waits for a decision.
  struct Plans {
    std::mutex mu;
    std::map<std::string, AppliedInfo> applied;  // guarded by mu; plan id to its last application
    std::vector<PlanWait> waits;                 // guarded by mu; running and not yet reaped
    bool closed = false;                         // guarded by mu; no wait starts once set
  };
  Plans plans_;

  internal::TicketBook tickets_;  // self-synchronised

  std::mutex mu_;
  std::string openFile_;  // guarded by mu_; workspace-relative, "/" separated
  std::jthread restore_;  // guarded by mu_; the start-up model check
  bool closed_ = false;   // guarded by mu_; no model check starts once set

  const std::unique_ptr<JiraRail> jira_;  // the issues rail; made at construction
};

// summarizeFailure: the failing test names (first seen, once each) and the
// excerpt (at most 8 useful lines joined by LF) of a check's output.
struct FailureSummary {
  std::vector<std::string> failures;
  std::string excerpt;
};
FailureSummary SummarizeFailure(std::string_view output);

// describe: "<verb> all changes", "<verb> <path>" or "<verb> <n> files".
std::string Describe(std::string_view verb, const std::vector<std::string>& paths, bool all);

namespace internal {
// Parsers of the NUL-separated outputs of git, and of one JSON line of rg.
Studio::GitStatus parseStatusZ(std::string_view out);
struct LineCounts {
  int64_t added = 0;
  int64_t removed = 0;
};
std::vector<std::pair<std::string, LineCounts>> parseNumstatZ(std::string_view out);
struct SearchHit {
  std::string path;
  int64_t line = 0;
  int64_t col = 0;
  std::string text;
};
constexpr auto JsonFields(const SearchHit*) {
  using core::json::Field;
  return std::make_tuple(Field("path", &SearchHit::path), Field("line", &SearchHit::line),
                         Field("col", &SearchHit::col), Field("text", &SearchHit::text));
}
std::optional<SearchHit> parseRgLine(std::string_view line);
// The checks a workspace declares in .torvex/checks.json text (nullopt
// text: no file); the defaults by marker files otherwise.
std::vector<tools::CheckCommand> checksFrom(const std::optional<std::string>& fileText, bool hasGoMod,
                                            bool hasPackageJSON);
}  // namespace internal

}  // namespace studio
