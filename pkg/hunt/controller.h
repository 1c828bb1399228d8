#pragma once
// Controller runs the timed auto-approve mode of one workspace, shown to
// the operator as "Honey Torvex Mode": for 15, 30, 60 or 120 of the mode's
// minutes, routine approval requests pass without a person, and everything
// that happens is recorded in a batch (the agent's edited files with undo
// snapshots, the runs, the requests that still asked, an activity log, the
// last checks result, the other files that changed). A batch ends by time,
// by the operator, when no browser window stays connected for the grace
// period, or at shutdown; it then waits for Keep or Undo, and no new batch
// starts before that decision. The batch survives a restart (also a crash)
// in its state file.
//
// As the broker's auto policy (approvals::AutoPolicy, with RanReporter and
// RunDoneReporter) it is asked about every permission request and told
// every decision and every run; Register mounts its routes under /api/hunt.
//
// Thread-safe. One lock guards the batch, and no file is read, walked or
// written under it, so an approval is decided in microseconds while a scan
// of a big workspace runs: the work is done outside and its result swapped
// in under the lock, for the batch it was done for (the batch's generation
// still matches). While Start's scan runs the batch is on and approvals
// are decided (its state is written once the scan is in); End waits for
// that scan, and Keep and Undo wait for End's comparison and for another
// Undo, so each sees a whole picture. A second Start is refused at once.
//
// The state file, the scan file, audit entries and events go out after
// the lock is released, in the order the controller made them (a state
// write carries the newest state when it runs, so a burst of changes costs
// one write). The operations that report a change (Start, End, Keep, Undo,
// Decided, Ran, RunDone) return once theirs are done; AutoApprove waits
// only for its state write (a snapshot must be on disk before the edit it
// guards is applied) and has its audit entry and event sent by the
// controller's own task (its task is a turn's). A state file that cannot be written is logged
// ("[hunt] cannot write the state file ...") once per distinct failure;
// the batch in memory stays authoritative and the next change tries again.
//
// The controller owns one task: the batch's timer, the watch on connected
// windows and the sending of AutoApprove's reports. The destructor stops it
// (it does not end a running batch: call End first) and sends what is
// still queued; the store behind Audit and the Bus must outlive it.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/approvals/broker.h"
#include "pkg/core/error.h"
#include "pkg/core/mutex.h"
#include "pkg/core/result.h"
#include "pkg/core/time.h"
#include "pkg/hunt/batch.h"
#include "pkg/hunt/internal/effect_queue.h"
#include "pkg/hunt/internal/scan.h"
#include "pkg/models/models.h"
#include "pkg/platform/router.h"
#include "pkg/sse/bus.h"
#include "pkg/workspace/file.h"

namespace hunt {

// The refusals of the lifecycle; compare with core::Is.
inline const core::Error ErrDuration = core::NewSentinel("duration must be 15, 30, 60 or 120 minutes");
inline const core::Error ErrAlreadyOn = core::NewSentinel("Honey Torvex Mode is already on");
inline const core::Error ErrDecideFirst =
    core::NewSentinel("decide the last Honey Torvex batch first (Undo this batch or Keep)");
inline const core::Error ErrStillOn = core::NewSentinel("Honey Torvex Mode is still on; stop it first");
inline const core::Error ErrNoBatch = core::NewSentinel("no Honey Torvex batch to decide");

// The durations a batch may have, in the mode's minutes, and the default.
inline constexpr std::array<int64_t, 4> kDurations = {15, 30, 60, 120};
inline constexpr int64_t kDefaultMinutes = 30;
// The undo cap unless Config::UndoCap lowers it.
inline constexpr int64_t kDefaultUndoCap = 16'777'216;

// Config is what start-up fills.
struct Config {
  std::string Root;     // the workspace root
  std::string Project;  // display name; start-up passes the root's last element
  // The state file, from StatePathFor; "" keeps no state file and no scan file.
  std::string StatePath;
  sse::Bus* Bus = nullptr;  // none: no events
  // Records an audit entry (start-up: the program's reporter, which logs an
  // entry it cannot record); none: no audit. Its outcome is not looked at.
  std::function<core::Result<void>(const models::AuditEntry&)> Audit;
  // The controller's clock for every time it keeps or compares; none: the
  // system clock. Audit and event times and the window watch use the
  // system clock whatever this says; the timer counts real time.
  std::function<core::Time()> Now;
  // One of the mode's minutes. Zero or less: 60 s (the tests shorten it).
  std::chrono::nanoseconds Unit{0};
  // The number of connected browser event streams; none: no window watch.
  std::function<size_t()> Clients;
  // How long no window may be connected before a running batch ends. Zero
  // or less: 15 s (the tests shorten it).
  std::chrono::nanoseconds Grace{0};
  // The most bytes of undo a batch keeps. Zero or less, or past
  // kDefaultUndoCap: kDefaultUndoCap (the tests lower it).
  int64_t UndoCap = 0;
};

// StatePathFor is the state file beside the settings file:
// "honeytorvex-%08x.json", the FNV-1a 32-bit hash of the lexically cleaned
// root, in the settings path's folder (the working folder for an empty
// settings path). The scan file is the same path with ".scan" appended.
std::string StatePathFor(std::string_view settingsPath, std::string_view root);

// UndoResult: on success the new state and the restored paths; on failure
// `error` ("could not restore ..." or a lifecycle refusal) and the paths
// that were restored all the same.
struct UndoResult {
  State state;
  std::vector<std::string> restored;  // in the order of the batch's files
  std::optional<core::Error> error;
};

class Controller final : public approvals::AutoPolicy,
                         public approvals::RanReporter,
                         public approvals::RunDoneReporter {
 public:
  // New fills in the clock, unit, grace and undo cap (from the environment
  // where Config leaves them), takes over the batch in the state file when
  // that holds an undecided batch of this same root (a batch that was still
  // running becomes ended with the reason "app_closed" and the file's time
  // as its end), and starts the controller's task. Never fails: an
  // unreadable, undecodable, decided or other workspace's state file is
  // left alone and the controller starts idle. A state file over 128 MiB or
  // a scan file over 256 MiB, more than the mode ever writes, is not read
  // and is logged ("[hunt] cannot read the state file ..."); without its
  // scan file a taken-over batch's other changed files are unknown.
  static std::unique_ptr<Controller> New(Config cfg);
  ~Controller() override;
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // State is the current view, with the edited files re-read and counted.
  hunt::State State() EXCLUDES(mu_);
  // On: a batch runs and the controller's clock is before its end.
  bool On() EXCLUDES(mu_);

  // Start begins a batch of `minutes` (one of kDurations, else ErrDuration
  // before anything else), takes the start scan and records "hunt.started"
  // for actor. ErrAlreadyOn while one runs; ErrDecideFirst while the last
  // one awaits Keep or Undo.
  core::Result<hunt::State> Start(int64_t minutes, std::string_view actor) EXCLUDES(mu_);
  // End ends the running batch with `reason` ("time", "stopped",
  // "app_closed", "project"), compares the workspace with the start scan and
  // records "hunt.ended". Without a running batch: the current state and
  // false, nothing changed.
  std::pair<hunt::State, bool> End(std::string_view reason) EXCLUDES(mu_);
  // ProjectChanged ends a running batch with "project" when root, cleaned,
  // is another workspace than the controller's; tells whether it ended one.
  bool ProjectChanged(std::string_view root) EXCLUDES(mu_);
  // Keep decides the ended batch as "kept"; no file changes. ErrStillOn
  // while running; ErrNoBatch without an ended, undecided batch.
  core::Result<hunt::State> Keep(std::string_view actor) EXCLUDES(mu_);
  // Undo puts every file the agent edited through skipped approvals back
  // as it was before the batch (removing the ones it created), except those
  // changed since the agent's edit that are not listed in restoreAnyway,
  // and decides the batch as "undone". Refusals as Keep. When some file
  // cannot be restored the batch stays undecided and nothing is recorded.
  UndoResult Undo(std::string_view actor, const std::vector<std::string>& restoreAnyway) EXCLUDES(mu_);

  // The broker's auto policy. AutoApprove is true for a routine request of
  // a running batch that fits the undo cap and the rule on running code
  // after writes; a request that still asks gets `hunt` attached.
  bool AutoApprove(models::ApprovalRequest& req) override EXCLUDES(mu_);
  void Decided(const std::string& requestId, const std::string& behavior, const std::string& source) override
      EXCLUDES(mu_);
  void Ran(const std::string& tool, const std::string& summary, bool ok, const std::string& output) override
      EXCLUDES(mu_);
  // RunDone closes the approved-run window and, while a batch runs,
  // records a shell or checks run that a person approved as Ran does.
  void RunDone(const std::string& tool, const std::string& summary, bool ok, const std::string& output) override
      EXCLUDES(mu_);

  // Register mounts GET /api/hunt and POST /api/hunt/{start,stop,keep,undo}.
  // The controller must outlive the mux's use of them.
  void Register(platform::http::ServeMux& mux);

  // What New chose, for tests of the environment's rules.
  struct Settings {
    std::chrono::nanoseconds unit;
    std::chrono::nanoseconds grace;
    std::chrono::nanoseconds tick;  // of the window watch
    int64_t cap;
  };
  Settings SettingsForTest() const { return {cfg_.Unit, cfg_.Grace, tick_, cap_}; }
  // What the running batch's timer runs when it fires, bound to that batch
  // as the timer is; a no-op function when none runs.
  std::function<void()> TimerCallbackForTest() EXCLUDES(mu_);
  // fn runs in each Start, on Start's thread, just before its scan and
  // outside every lock: a test holds the scan there to act meanwhile.
  void SetStartScanHookForTest(std::function<void()> fn) EXCLUDES(mu_);
  // fn runs in Undo for each file it restores, with the file's path, after
  // the check that it is unchanged since and before the restore, on Undo's
  // thread while the file's PathLock is held: a test saves the file there.
  void SetBeforeRestoreHookForTest(std::function<void(const std::string&)> fn) EXCLUDES(mu_);

 private:
  using Clock = std::chrono::steady_clock;
  enum class Snapshot { kOk, kOverCap, kFailed };

  Controller(Config cfg, int64_t cap);
  void takeOver() EXCLUDES(mu_);

  // endFor ends the running batch only while it is batch number `gen`, so
  // a timer or watch of an earlier batch can never end a later one.
  std::pair<hunt::State, bool> endFor(std::optional<uint64_t> gen, std::string_view reason) EXCLUDES(mu_);
  void loop(std::stop_token stop) EXCLUDES(loopMu_);

  // A file an edit names, read before the lock is taken.
  struct Preread {
    std::string path;
    std::optional<workspace::ReadOutcome> read;  // none: the path does not resolve inside the workspace
  };
  std::vector<Preread> prereadEdits(const models::ApprovalRequest& req) const;
  // countFiles re-reads the edited files and fills in changedSince; their
  // line counts are the agent's writes' own. Reads files: call without mu_.
  void countFiles(std::vector<FileRec>& files) const;
  void countFile(FileRec& f) const;
  // refreshCounts counts the current batch's files outside the lock and
  // swaps the counts in when the batch is still the same one. Takes mu_
  // itself: call without it.
  void refreshCounts() EXCLUDES(mu_);
  std::string scanPath() const;
  void writeStateJob() EXCLUDES(persistMu_);
  // waitDecidableLocked waits (releasing mu_) until no End comparison and
  // no Undo is in flight, so that a decision sees the whole recap.
  void waitDecidableLocked(core::UniqueLock& lock) REQUIRES(mu_);

  // Each of these needs mu_ held.
  hunt::State stateLocked() REQUIRES(mu_);
  // persistLocked queues a write of the state file; the number is its job's.
  uint64_t persistLocked() REQUIRES(mu_) EXCLUDES(persistMu_);
  uint64_t saveScanLocked(std::optional<std::string> encoded) REQUIRES(mu_);
  void applyCountsLocked(const std::string& batchId, const std::vector<FileRec>& counted) REQUIRES(mu_);
  uint64_t auditLocked(std::string action, std::string actor, std::string details) REQUIRES(mu_);
  uint64_t emitLocked(std::string type, hunt::State st) REQUIRES(mu_);
  void armLocked(std::chrono::nanoseconds after) REQUIRES(mu_) EXCLUDES(loopMu_);
  void disarmLocked() REQUIRES(mu_) EXCLUDES(loopMu_);
  void wakeLoopLocked() REQUIRES(mu_) EXCLUDES(loopMu_);
  Snapshot snapshotLocked(const std::vector<const models::EditProposal*>& edits, const std::vector<Preread>& preread)
      REQUIRES(mu_);
  bool runOpenLocked(core::Time now) REQUIRES(mu_);
  void wroteLocked(const std::vector<std::string>& paths) REQUIRES(mu_);
  void approvedRunLocked(int64_t gen) REQUIRES(mu_);
  std::vector<std::string> dirtyPathsLocked() const REQUIRES(mu_);
  // unrecordFailedWrite takes back the writes recorded for the approved
  // request whose run of tool failed: it wrote nothing. Takes mu_ itself.
  void unrecordFailedWrite(const std::string& tool, const std::string& summary) EXCLUDES(mu_);
  // recordRunLocked appends a finished run to the batch's runs and its
  // activity; okState is the state of a command that succeeded.
  void recordRunLocked(const std::string& tool, const std::string& summary, bool ok, const std::string& output,
                       std::string_view okState) REQUIRES(mu_);

  // Constant after construction.
  Config cfg_;  // Now, Unit and Grace filled in
  const int64_t cap_;
  const std::chrono::nanoseconds tick_;

  // Self-synchronised.
  internal::EffectQueue effects_;

  core::Mutex mu_;
  core::CondVar idleCv_;  // signalled when one of the three flags below clears
  bool on_ GUARDED_BY(mu_) = false;
  std::optional<Batch> b_ GUARDED_BY(mu_);  // the current batch
  int64_t snap_ GUARDED_BY(mu_) = 0;        // snapshot bytes of this batch
  // The start scan; shared so that End compares it outside the lock.
  std::shared_ptr<const internal::Scan> scan0_ GUARDED_BY(mu_);
  uint64_t gen_ GUARDED_BY(mu_) = 0;       // raised by each Start
  bool scanning_ GUARDED_BY(mu_) = false;  // Start's scan of batch gen_ runs
  bool ending_ GUARDED_BY(mu_) = false;    // End's scan and comparison run
  bool undoing_ GUARDED_BY(mu_) = false;   // an Undo restores files
  std::function<void()> startScanHook_ GUARDED_BY(mu_);
  std::function<void(const std::string&)> beforeRestoreHook_ GUARDED_BY(mu_);

  // The state text the next state write takes; taken after mu_ when both
  // are needed. lastWriteError_ is the writer's alone (jobs run one at a time).
  core::Mutex persistMu_ ACQUIRED_AFTER(mu_);
  std::optional<std::string> pendingState_ GUARDED_BY(persistMu_);
  std::string lastWriteError_;  // effect jobs only

  // The task's timetable; taken after mu_ when both are needed.
  core::Mutex loopMu_ ACQUIRED_AFTER(mu_);
  core::CondVar loopCv_;
  bool wake_ GUARDED_BY(loopMu_) = false;            // the timetable or the effect queue changed
  bool effectsWaiting_ GUARDED_BY(loopMu_) = false;  // AutoApprove left jobs to run
  std::optional<Clock::time_point> timerAt_ GUARDED_BY(loopMu_);
  uint64_t timerGen_ GUARDED_BY(loopMu_) = 0;
  uint64_t watchGen_ GUARDED_BY(loopMu_) = 0;  // 0 when no watch runs
  Clock::time_point nextTick_ GUARDED_BY(loopMu_);
  std::optional<Clock::time_point> emptySince_ GUARDED_BY(loopMu_);

  std::jthread task_;  // last: starts after every member above exists, stops first
};

}  // namespace hunt
