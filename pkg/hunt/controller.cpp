#include "pkg/hunt/controller.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "pkg/core/filepath.h"
#include "pkg/core/ids.h"
#include "pkg/core/json.h"
#include "pkg/core/log.h"
#include "pkg/hunt/internal/policy_text.h"
#include "pkg/workspace/file.h"

namespace hunt {

namespace {

using namespace std::chrono_literals;

// ownPaths are the paths that the batch accounts for itself: its own
// writes and those of requests a person approved during it. The scan's
// list of other changed files leaves them out, so that no write is told
// twice or credited to commands.
std::vector<std::string> ownPaths(const Batch& b) {
  std::vector<std::string> out;
  out.reserve(b.files.size() + b.approvedWrites.size());
  for (const FileRec& f : b.files) out.push_back(f.path);
  for (const ApprovedWrite& w : b.approvedWrites) out.push_back(w.path);
  return out;
}

struct OwnFile {
  std::string data;
  core::Time mtime;  // the file's modification time
};

// The most of the mode's own files that is read back; anything larger is
// not one the mode wrote, and is not read at all. The state file holds the
// batch with its undo snapshots: at most kDefaultUndoCap bytes of text,
// which JSON escaping grows at most sixfold (a control character becomes
// six bytes), so 96 MiB in the worst case, plus the batch's lists.
constexpr size_t kMaxStateFileBytes = 128u << 20;
// The scan file records at most internal::kMaxScanFiles files, each as its
// quoted path and at most 54 bytes of size and time: 50,000 paths as long
// as a program can name (4,095 bytes) come to under 200 MiB; a tree of
// 50,000 files with paths of 100 bytes writes about 8 MiB.
constexpr size_t kMaxScanFileBytes = 256u << 20;

const core::Error errOwnFileTooLarge = core::NewSentinel("more than the mode ever writes");

// readOwnFile reads one of the mode's own files (the state or the scan
// file), up to max bytes. A link or anything but a regular file at path is
// refused, so a link planted there cannot make the program read somewhere
// else; a file over max fails with errOwnFileTooLarge, read no further than
// its size.
core::Result<OwnFile> readOwnFile(const std::string& path, size_t max) {
  workspace::WorkspaceFile f = TRY(workspace::OpenEntry(AT_FDCWD, path.c_str(), path));
  workspace::ReadOutcome read = workspace::ReadOpenBounded(f, path, max);
  switch (read.state) {
    case workspace::ReadState::kRead:
      break;
    case workspace::ReadState::kTooLarge:
      return core::Fail(core::Wrapf(errOwnFileTooLarge, "over {}, more than the mode ever writes",
                                    internal::sizeWords(static_cast<int64_t>(max))));
    case workspace::ReadState::kMissing:
    case workspace::ReadState::kFailed:
      if (read.err) return core::Fail(*read.err);
      return core::Failf("read {}: failed", path);
  }
  const auto& mt = f.status().st_mtim;
  return OwnFile{std::move(read.content), core::Time::FromUnix(mt.tv_sec, static_cast<int32_t>(mt.tv_nsec))};
}

// writeOwnFile writes one of the mode's own files for this user only
// (mode 0600, missing folders 0700), atomically.
core::Result<void> writeOwnFile(const std::string& path, std::string_view data, bool replaceLink) {
  workspace::ReplaceOptions opts;
  opts.replaceLink = replaceLink;
  TRY(workspace::WritePrivateFile(core::filepath::Dir(path), core::filepath::Base(path), data, opts));
  return {};
}

std::chrono::nanoseconds watchTick(std::chrono::nanoseconds grace) {
  return std::max<std::chrono::nanoseconds>(grace / 5, 100ms);
}

}  // namespace

std::string StatePathFor(std::string_view settingsPath, std::string_view root) {
  return core::filepath::StatePathBeside(settingsPath, "honeytorvex", root);
}

std::unique_ptr<Controller> Controller::New(Config cfg) {
  if (!cfg.Now) cfg.Now = [] { return core::Time::Now(); };
  if (cfg.Unit <= 0ns) cfg.Unit = 60s;
  if (cfg.Grace <= 0ns) cfg.Grace = 15s;
  const int64_t cap = cfg.UndoCap > 0 && cfg.UndoCap < kDefaultUndoCap ? cfg.UndoCap : kDefaultUndoCap;
  std::unique_ptr<Controller> c(new Controller(std::move(cfg), cap));
  c->takeOver();
  // The state file is as the take-over left it once New returns.
  c->effects_.DrainAll();
  c->task_ = std::jthread([raw = c.get()](std::stop_token stop) { raw->loop(stop); });
  return c;
}

Controller::Controller(Config cfg, int64_t cap) : cfg_(std::move(cfg)), cap_(cap), tick_(watchTick(cfg_.Grace)) {}

Controller::~Controller() {
  task_.request_stop();
  if (task_.joinable()) task_.join();
  effects_.DrainAll();
}

// takeOver runs before the controller's task exists and before anyone else
// can reach it, so its reads need no care; its results go in under mu_ all
// the same, as every read of the fields expects.
void Controller::takeOver() {
  if (cfg_.StatePath.empty()) return;
  auto file = readOwnFile(cfg_.StatePath, kMaxStateFileBytes);
  if (!file) {
    if (core::Is(file.error(), errOwnFileTooLarge)) {
      core::Logf("[hunt] cannot read the state file {}: {}; the mode starts without a batch", cfg_.StatePath,
                 file.error().Text());
    }
    return;
  }
  auto batch = core::json::Unmarshal<Batch>(file->data);
  if (!batch || batch->id.empty() || !batch->decision.empty()) return;
  // A hash collision, or a file copied from elsewhere, must not put
  // another workspace's files up for Undo here.
  if (core::filepath::Clean(batch->root) != core::filepath::Clean(cfg_.Root)) return;
  std::shared_ptr<const internal::Scan> start;
  std::optional<internal::ScanDiff> diff;
  if (batch->reason.empty()) {
    // The process ended while the batch ran: it ended when its state was
    // last written.
    batch->endedAt = file->mtime;
    batch->reason = "app_closed";
    std::optional<internal::Scan> saved;
    if (auto scanFile = readOwnFile(scanPath(), kMaxScanFileBytes)) {
      saved = internal::DecodeScan(scanFile->data);
    } else if (core::Is(scanFile.error(), errOwnFileTooLarge)) {
      core::Logf("[hunt] cannot read the scan file {}: {}; the files changed by other means are unknown", scanPath(),
                 scanFile.error().Text());
    }
    if (saved) {
      start = std::make_shared<const internal::Scan>(std::move(*saved));
      if (auto fresh = internal::scanTree(cfg_.Root)) {
        diff = internal::DiffScans(*start, *fresh, ownPaths(*batch));
      }
    }
    batch->cmdFiles.clear();
    batch->cmdMore = 0;
    if (diff) {
      batch->cmdFiles = std::move(diff->files);
      batch->cmdMore = diff->more;
    } else {
      batch->cmdUnknown = true;
    }
  }
  countFiles(batch->files);
  core::MutexLock lock(mu_);
  b_ = std::move(*batch);
  scan0_ = std::move(start);
  persistLocked();
}

hunt::State Controller::State() {
  refreshCounts();
  core::MutexLock lock(mu_);
  return stateLocked();
}

bool Controller::On() {
  core::MutexLock lock(mu_);
  return on_ && b_ && cfg_.Now() < b_->endsAt;
}

hunt::State Controller::stateLocked() {
  hunt::State st;
  st.on = on_;
  st.project = cfg_.Project;
  st.root = cfg_.Root;
  st.durations.assign(kDurations.begin(), kDurations.end());
  st.defaultMinutes = kDefaultMinutes;
  st.unitMs = std::chrono::duration_cast<std::chrono::milliseconds>(cfg_.Unit).count();
  if (!b_) return st;
  // Copy everything but the snapshots, which never leave the controller.
  std::vector<FileRec> files = std::move(b_->files);
  st.batch = *b_;
  b_->files = std::move(files);
  st.batch->files.reserve(b_->files.size());
  for (const FileRec& f : b_->files) {
    FileRec view{f.path, f.existed, "", f.added, f.removed, "", f.changedSince};
    st.batch->files.push_back(std::move(view));
  }
  st.recap = !on_ && !b_->reason.empty() && b_->decision.empty();
  if (on_) {
    st.minutes = b_->minutes;
    st.startedAt = core::EventTime(b_->startedAt);
    st.endsAt = core::EventTime(b_->endsAt);
    int64_t left = std::chrono::duration_cast<std::chrono::milliseconds>(b_->endsAt.Sub(cfg_.Now())).count();
    if (left > 0) st.remainingMs = left;
  }
  return st;
}

core::Result<hunt::State> Controller::Start(int64_t minutes, std::string_view actor) {
  if (std::find(kDurations.begin(), kDurations.end(), minutes) == kDurations.end()) return core::Fail(ErrDuration);
  uint64_t gen = 0;
  std::function<void()> hook;
  {
    // No wait: a batch being scanned is on, one being ended or undone is
    // undecided, and either refusal holds whatever the outcome.
    core::MutexLock lock(mu_);
    if (on_) return core::Fail(ErrAlreadyOn);
    if (b_ && b_->decision.empty()) return core::Fail(ErrDecideFirst);
    core::Time now = cfg_.Now();
    auto length = minutes * cfg_.Unit;
    Batch nb;
    nb.id = fmt::format("hqv_{}", now.UnixNanos());
    nb.project = cfg_.Project;
    nb.root = cfg_.Root;
    nb.minutes = minutes;
    nb.startedAt = now;
    nb.endsAt = now.Add(length);
    b_ = std::move(nb);
    on_ = true;
    snap_ = 0;
    gen = ++gen_;
    scan0_.reset();
    scanning_ = true;
    armLocked(length);
    hook = startScanHook_;
  }

  // The walks run outside the lock: approvals are decided meanwhile.
  if (hook) hook();
  std::optional<internal::Scan> scan = internal::scanTree(cfg_.Root);
  std::vector<std::string> skipped = internal::scanSkipped(cfg_.Root);
  std::optional<std::string> encoded;
  if (scan && !scanPath().empty()) encoded = internal::EncodeScan(*scan);

  hunt::State st;
  uint64_t last = 0;
  {
    core::MutexLock lock(mu_);
    // Nothing else can end, decide or replace the batch while scanning_ is
    // set; the check guards the invariant, not a race.
    if (gen_ == gen && b_) {
      if (scan) scan0_ = std::make_shared<const internal::Scan>(std::move(*scan));
      b_->cmdSkipped = std::move(skipped);
      saveScanLocked(scan0_ ? std::move(encoded) : std::nullopt);
    }
    scanning_ = false;
    idleCv_.NotifyAll();
    persistLocked();
    st = stateLocked();
    last = std::max(auditLocked("hunt.started", std::string(actor),
                                fmt::format("Honey Torvex Mode on for {} · {} minutes", cfg_.Project, minutes)),
                    emitLocked("hunt.state", st));
  }
  effects_.DrainThrough(last);
  return st;
}

std::pair<hunt::State, bool> Controller::End(std::string_view reason) { return endFor(std::nullopt, reason); }

std::pair<hunt::State, bool> Controller::endFor(std::optional<uint64_t> gen, std::string_view reason) {
  uint64_t myGen = 0;
  std::string batchId;
  std::shared_ptr<const internal::Scan> start;
  std::vector<std::string> agentPaths;
  std::vector<FileRec> files;
  {
    core::UniqueLock lock(mu_);
    // A stop during Start's scan ends the batch once its picture is in.
    while (scanning_) idleCv_.Wait(lock);
    if (!on_ || (gen && *gen != gen_)) return {stateLocked(), false};
    on_ = false;
    ending_ = true;
    disarmLocked();
    b_->endedAt = cfg_.Now();
    b_->reason = std::string(reason);
    myGen = gen_;
    batchId = b_->id;
    start = scan0_;
    agentPaths = ownPaths(*b_);
    files = b_->files;
  }

  // The comparison and the counts run outside the lock.
  std::optional<internal::ScanDiff> diff;
  if (start) {
    if (auto fresh = internal::scanTree(cfg_.Root)) diff = internal::DiffScans(*start, *fresh, agentPaths);
  }
  countFiles(files);

  hunt::State st;
  uint64_t last = 0;
  {
    core::MutexLock lock(mu_);
    if (gen_ == myGen && b_ && b_->id == batchId) {
      b_->cmdFiles.clear();
      b_->cmdMore = 0;
      if (diff) {
        b_->cmdFiles = std::move(diff->files);
        b_->cmdMore = diff->more;
      } else {
        b_->cmdUnknown = true;
      }
      applyCountsLocked(batchId, files);
    }
    ending_ = false;
    idleCv_.NotifyAll();
    persistLocked();
    st = stateLocked();
    last = std::max(auditLocked("hunt.ended", "Honey Torvex",
                                fmt::format("Honey Torvex Mode ended ({}) · {} skipped · {} · {}", reason, b_->skipped,
                                            internal::countWords(static_cast<int64_t>(b_->files.size()), "file"),
                                            internal::countWords(static_cast<int64_t>(b_->ran.size()), "command"))),
                    emitLocked("hunt.state", st));
  }
  effects_.DrainThrough(last);
  return {std::move(st), true};
}

std::function<void()> Controller::TimerCallbackForTest() {
  core::MutexLock lock(mu_);
  if (!on_) return [] {};
  return [this, gen = gen_] { endFor(gen, "time"); };
}

void Controller::SetStartScanHookForTest(std::function<void()> fn) {
  core::MutexLock lock(mu_);
  startScanHook_ = std::move(fn);
}

bool Controller::ProjectChanged(std::string_view root) {
  if (core::filepath::Clean(root) == core::filepath::Clean(cfg_.Root)) return false;
  return End("project").second;
}

core::Result<hunt::State> Controller::Keep(std::string_view actor) {
  hunt::State st;
  uint64_t last = 0;
  {
    core::UniqueLock lock(mu_);
    waitDecidableLocked(lock);
    if (on_) return core::Fail(ErrStillOn);
    if (!b_ || !b_->decision.empty() || b_->reason.empty()) return core::Fail(ErrNoBatch);
    b_->decision = "kept";
    persistLocked();
    st = stateLocked();
    last = std::max(auditLocked("hunt.kept", std::string(actor),
                                "Kept the Honey Torvex batch · " +
                                    internal::countWords(static_cast<int64_t>(b_->files.size()), "file")),
                    emitLocked("hunt.state", st));
  }
  effects_.DrainThrough(last);
  return st;
}

void Controller::waitDecidableLocked(core::UniqueLock& lock) {
  while (ending_ || undoing_) idleCv_.Wait(lock);
}

uint64_t Controller::persistLocked() {
  if (cfg_.StatePath.empty() || !b_) return 0;
  // Until Start's picture is in, the scan file on disk is the last batch's:
  // a state file naming this batch beside it would, after a crash, compare
  // with the wrong picture. The end of the scan writes the state.
  if (scanning_) return 0;
  {
    core::MutexLock lock(persistMu_);
    pendingState_ = core::json::Marshal(*b_);
  }
  return effects_.Push([this] { writeStateJob(); });
}

// writeStateJob writes the newest state text; a job that finds none was
// overtaken by an earlier job that took it, which is then the newest.
void Controller::writeStateJob() {
  std::optional<std::string> text;
  {
    core::MutexLock lock(persistMu_);
    text = std::exchange(pendingState_, std::nullopt);
  }
  if (!text) return;
  // The batch in memory stays authoritative: the next change writes again,
  // and after a restart the last file written wins.
  // A link planted at the state path is replaced, as a rename replaces it,
  // so that it cannot keep the mode from recording its batch.
  auto written = writeOwnFile(cfg_.StatePath, *text, /*replaceLink=*/true);
  if (written) {
    lastWriteError_.clear();
    return;
  }
  std::string why = written.error().Text();
  if (why == lastWriteError_) return;
  lastWriteError_ = why;
  core::Logf("[hunt] cannot write the state file {}: {}", cfg_.StatePath, why);
}

void Controller::applyCountsLocked(const std::string& batchId, const std::vector<FileRec>& counted) {
  if (!b_ || b_->id != batchId) return;
  for (FileRec& f : b_->files) {
    auto it = std::find_if(counted.begin(), counted.end(), [&](const FileRec& c) { return c.path == f.path; });
    if (it == counted.end()) continue;
    f.changedSince = it->changedSince;
  }
}

void Controller::refreshCounts() {
  std::string batchId;
  std::vector<FileRec> files;
  {
    core::MutexLock lock(mu_);
    if (!b_ || b_->files.empty()) return;
    batchId = b_->id;
    files = b_->files;
  }
  countFiles(files);
  core::MutexLock lock(mu_);
  applyCountsLocked(batchId, files);
}

uint64_t Controller::auditLocked(std::string action, std::string actor, std::string details) {
  if (!cfg_.Audit) return 0;
  return effects_.Push(
      [audit = cfg_.Audit, action = std::move(action), actor = std::move(actor), details = std::move(details)] {
        models::AuditEntry e;
        e.id = core::NewID("aud_hqv_");
        e.action = action;
        e.actor = actor;
        e.details = details;
        e.createdAt = core::Time::Now();
        // The reporter behind Audit logs an entry it could not record.
        (void)audit(e);
      });
}

uint64_t Controller::emitLocked(std::string type, hunt::State st) {
  if (cfg_.Bus == nullptr) return 0;
  return effects_.Push([bus = cfg_.Bus, type = std::move(type), st = std::move(st)] {
    models::RuntimeEvent ev = models::NewEvent(type, "evt_hqv_");
    ev.message = core::json::Marshal(st);
    bus->BroadcastRuntimeEvent(std::move(ev));
  });
}

std::string Controller::scanPath() const { return cfg_.StatePath.empty() ? "" : cfg_.StatePath + ".scan"; }

uint64_t Controller::saveScanLocked(std::optional<std::string> encoded) {
  std::string path = scanPath();
  if (path.empty()) return 0;
  return effects_.Push([path, encoded = std::move(encoded)] {
    if (encoded) {
      if (auto w = writeOwnFile(path, *encoded, /*replaceLink=*/false); !w) {
        core::Logf("[hunt] cannot write the scan file {}: {}", path, w.error().Text());
      }
    } else {
      // No stale picture may stand in for a scan that could not be taken.
      ::unlink(path.c_str());
    }
  });
}

// The task's timetable. The timer and the watch carry the number of the
// batch they belong to.

void Controller::armLocked(std::chrono::nanoseconds after) {
  core::MutexLock lock(loopMu_);
  timerAt_ = Clock::now() + after;
  timerGen_ = gen_;
  if (cfg_.Clients) {
    watchGen_ = gen_;
    nextTick_ = Clock::now() + tick_;
    emptySince_.reset();
  }
  wake_ = true;
  loopCv_.NotifyAll();
}

void Controller::disarmLocked() {
  core::MutexLock lock(loopMu_);
  timerAt_.reset();
  watchGen_ = 0;
  emptySince_.reset();
  wake_ = true;
  loopCv_.NotifyAll();
}

void Controller::wakeLoopLocked() {
  core::MutexLock lock(loopMu_);
  effectsWaiting_ = true;
  wake_ = true;
  loopCv_.NotifyAll();
}

void Controller::loop(std::stop_token stop) {
  core::UniqueLock lock(loopMu_);
  while (!stop.stop_requested()) {
    wake_ = false;
    if (effectsWaiting_) {
      effectsWaiting_ = false;
      lock.Unlock();
      effects_.DrainAll();
      lock.Lock();
      continue;
    }
    auto now = Clock::now();
    if (timerAt_ && now >= *timerAt_) {
      uint64_t gen = timerGen_;
      timerAt_.reset();
      lock.Unlock();
      endFor(gen, "time");
      lock.Lock();
      continue;
    }
    if (watchGen_ != 0 && now >= nextTick_) {
      uint64_t gen = watchGen_;
      nextTick_ = now + tick_;
      lock.Unlock();
      size_t clients = cfg_.Clients();
      lock.Lock();
      if (watchGen_ != gen) continue;  // the batch ended meanwhile
      if (clients > 0) {
        emptySince_.reset();
      } else if (!emptySince_) {
        emptySince_ = Clock::now();
      } else if (Clock::now() - *emptySince_ >= cfg_.Grace) {
        watchGen_ = 0;
        emptySince_.reset();
        lock.Unlock();
        endFor(gen, "app_closed");
        lock.Lock();
      }
      continue;
    }
    std::optional<Clock::time_point> until = timerAt_;
    if (watchGen_ != 0 && (!until || nextTick_ < *until)) until = nextTick_;
    bool late = false;
    while (!wake_ && !late && !stop.stop_requested()) {
      if (until) {
        loopCv_.WaitUntil(lock, stop, *until, &late);
      } else {
        loopCv_.Wait(lock, stop);
      }
    }
  }
}

}  // namespace hunt
