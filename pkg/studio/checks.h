#pragma once
// Checks is the studio's acceptance checks: the list a workspace declares
// (.torvex/checks.json, or defaults by its marker files), one run at a time
// on a runner thread of its own, each check a bash command in the root
// under its own deadline, and the report the agent's run_checks tool waits
// for.
//
// Thread-safe. mu_ guards the latest run (every field of it), the under-way
// mark and the runner thread; no lock is held while a check or git runs,
// an event is sent or an entry recorded. The runner thread is owned here
// and joined by Close, which also ends a check still running (its process
// group is killed).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/json.h"
#include "pkg/core/mutex.h"
#include "pkg/core/result.h"
#include "pkg/core/time.h"
#include "pkg/platform/http.h"
#include "pkg/platform/router.h"
#include "pkg/studio/common.h"
#include "pkg/studio/git.h"
#include "pkg/tools/registry.h"
#include "pkg/workspace/folder.h"

namespace studio {

// ErrChecksAlreadyRunning: a check run is under way; nothing was started.
inline const core::Error ErrChecksAlreadyRunning = core::NewSentinel("checks are already running");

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

// CheckedFile: a file that differed from HEAD when a run started, as the
// run found it: the SHA-256 hex of its bytes, empty when it was gone, not a
// regular file or too large to read.
struct CheckedFile {
  std::string path;
  std::string sha256;
};
constexpr auto JsonFields(const CheckedFile*) {
  using core::json::Field;
  return std::make_tuple(Field("path", &CheckedFile::path), Field("sha256", &CheckedFile::sha256));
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
  // Why .torvex/checks.json was there but not used, so that checks holds
  // the defaults; empty when it was used or there is none.
  std::string checksFileError;
  bool done = false;
  // Files of the workspace changed after the run started: its results
  // tell about the workspace as it was, not as it is.
  bool stale = false;
  // The working tree differed from HEAD when the run started: what passed
  // or failed is those changes over head, not head itself.
  bool uncommitted = false;
  // The changed files as the run found them at its start (at most
  // kCheckedFiles of them): the evidence is about these contents.
  std::vector<CheckedFile> files;
};
constexpr auto JsonFields(const CheckRun*) {
  using core::json::Field;
  using core::json::OmitEmpty;
  using T = CheckRun;
  return std::make_tuple(Field("id", &T::id), Field("startedAt", &T::startedAt), Field("by", &T::by),
                         OmitEmpty("botId", &T::botId), OmitEmpty("threadId", &T::threadId), Field("head", &T::head),
                         Field("checks", &T::checks), OmitEmpty("checksFileError", &T::checksFileError),
                         Field("done", &T::done), OmitEmpty("stale", &T::stale),
                         OmitEmpty("uncommitted", &T::uncommitted), Field("files", &T::files));
}

namespace internal {
// CheckListing: the checks a run would execute, and fileError, why
// .torvex/checks.json was there and yet the defaults apply: it could not
// be read, was larger than kChecksFileLimit, was not JSON, not an array of
// objects, or held no check with a command. Each text names the file.
// Empty when the file gave the checks or is missing.
struct CheckListing {
  std::vector<tools::CheckCommand> checks;
  std::string fileError;
};
inline constexpr size_t kChecksFileLimit = 1u << 20;

// ParseChecksFile reads the checks file's text: its entries with a command
// (at least one), or the fileError why it gives none.
core::Result<std::vector<tools::CheckCommand>> ParseChecksFile(std::string_view fileText);

// ListChecks reads .torvex/checks.json beneath root (read anew each time)
// and, when it gives no check, the defaults chosen by the marker files
// beneath root: for a Go module a build, a vet and a test of each of
// pkg/approvals, pkg/tools and pkg/api that is a folder there, or of
// ./... when none is. Every name is opened beneath root's descriptor.
CheckListing ListChecks(const workspace::Folder& root);
}  // namespace internal

class Checks final : public tools::ChecksRunner {
 public:
  // git gives a run its head. common and git must outlive this.
  Checks(const Common& common, Git& git);
  // Close's work when it has not run.
  ~Checks() override;
  Checks(const Checks&) = delete;
  Checks& operator=(const Checks&) = delete;

  // Close ends a check still running and joins the runner thread. A run
  // started afterwards fails each check at once; later calls do nothing.
  void Close();

  // Register mounts the checks routes; a conflicting pattern aborts.
  void Register(http::ServeMux& mux);

  // ChecksRunner. CheckList reads the checks file anew (or the defaults);
  // never fails. RunChecksAndWait starts a run (ErrChecksAlreadyRunning when
  // one is under way) and waits for its end or ctx's; when ctx ends first
  // it gives ctx's error and the run goes on. The report carries the run's
  // checksFileError.
  std::vector<tools::CheckCommand> CheckList() override;
  core::Result<tools::ChecksReport> RunChecksAndWait(const core::Context& ctx, const std::string& botId,
                                                     const std::string& threadId,
                                                     const std::string& startedBy) override;

  // Commands: CheckList as results not yet run, with why the checks file
  // was not used (empty when it was, or there is none). A reason is logged
  // once, when it first shows or differs from the one logged before.
  struct Configured {
    std::vector<CheckResult> checks;
    std::string fileError;
  };
  Configured Commands();

  // NoteWorkspaceChanged: files of the workspace have just changed (a save,
  // a plan applied). The latest run, done or under way, becomes stale
  // until the next run starts, and "studio.checks" with the summary
  // "stale" tells the windows when it was not stale yet.
  //
  // Changes made by anything else (the agent, an undo, a shell) are seen
  // in git's status: each answer of GET /api/studio/checks compares the
  // working tree (HEAD, and each changed file's status, size, identity and
  // times) with the one seen last, and a difference makes a finished run
  // stale the same way. While a run is under way, and at its end, what git
  // shows is taken as the run's own doing (checks write build output), so
  // only a change noted here makes a run stale before it has finished.
  void NoteWorkspaceChanged();

 private:
  struct RunState;
  // listing reads the configured list and logs a new reason (see Commands).
  internal::CheckListing listing();
  core::Result<std::shared_ptr<RunState>> start(const core::Context& ctx, const std::string& who,
                                                const std::string& botId, const std::string& threadId);
  void exec(std::shared_ptr<RunState> run);
  // observe compares the working tree as git shows it now with the one
  // seen last (see NoteWorkspaceChanged).
  void observe(const core::Context& ctx);
  // fingerprints reads the changed files of status as they are now.
  std::vector<CheckedFile> fingerprints(const GitStatus& status) const;
  // markStaleLocked marks the latest run stale; true when it was not.
  bool markStaleLocked() REQUIRES(mu_);
  void handleGet(http::ResponseWriter& w, http::Request& r);
  void handleRun(http::ResponseWriter& w, http::Request& r);

  const Common& common_;
  Git& git_;
  // Ends a check still running when the checks close.
  const std::pair<core::Context, core::CancelFunc> life_;

  core::Mutex mu_;
  std::shared_ptr<RunState> latest_ GUARDED_BY(mu_);  // none before the first run
  bool running_ GUARDED_BY(mu_) = false;
  std::jthread runner_ GUARDED_BY(mu_);          // the latest run's thread
  std::string tree_ GUARDED_BY(mu_);             // the working tree as last seen (TreePrint)
  uint64_t baselines_ GUARDED_BY(mu_) = 0;       // counts the runs' starts and ends (see observe)
  std::string loggedFileError_ GUARDED_BY(mu_);  // the checks file's reason logged last
};

// summarizeFailure: the failing test names (first seen, once each) and the
// excerpt (at most 8 useful lines joined by LF) of a check's output.
struct FailureSummary {
  std::vector<std::string> failures;
  std::string excerpt;
};
FailureSummary SummarizeFailure(std::string_view output);

namespace internal {
// TreePrint is what tells two states of the working tree apart: HEAD and
// the branch, and for each changed path of the status its states, size,
// identity and times. A save of a changed file shows in its times; a save
// that leaves a clean file as it was changes nothing here.
std::string TreePrint(const std::string& root, const GitStatus& status);
}  // namespace internal

}  // namespace studio
