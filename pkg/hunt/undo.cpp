// The controller's access to the workspace's files: the undo snapshots of
// edited files, their counts and Undo. Every read and write here runs
// outside the controller's lock; the *Locked functions only use what was
// read before. Undo's check of a file and its restore run under that
// file's workspace::PathLock.

#include <algorithm>

#include <fmt/format.h>

#include "pkg/core/filepath.h"
#include "pkg/core/gotext.h"
#include "pkg/hunt/controller.h"
#include "pkg/hunt/internal/policy_text.h"
#include "pkg/workspace/file.h"
#include "pkg/workspace/path_lock.h"
#include "pkg/workspace/safe_path.h"

namespace hunt {

std::vector<Controller::Preread> Controller::prereadEdits(const models::ApprovalRequest& req) const {
  std::vector<Preread> out;
  if (req.tool != "propose_edit" && req.tool != "propose_change_set") return out;
  std::vector<const models::EditProposal*> edits;
  if (req.edit) edits.push_back(&*req.edit);
  if (req.changeSet) {
    for (const auto& f : req.changeSet->files) edits.push_back(&f);
  }
  for (const auto* e : edits) {
    if (std::any_of(out.begin(), out.end(), [&](const Preread& p) { return p.path == e->path; })) continue;
    Preread p{e->path, std::nullopt};
    // A file over the whole undo cap can never be snapshotted: reading
    // stops one byte past it.
    if (auto sp = workspace::ResolveSafe(cfg_.Root, e->path)) {
      p.read = workspace::ReadBounded(*sp, static_cast<size_t>(cap_));
    }
    out.push_back(std::move(p));
  }
  return out;
}

Controller::Snapshot Controller::snapshotLocked(const std::vector<const models::EditProposal*>& edits,
                                                const std::vector<Preread>& preread) {
  std::vector<FileRec> fresh;
  int64_t bytes = 0;
  auto known = [&](const std::string& path) REQUIRES(mu_) {
    auto same = [&](const FileRec& f) { return f.path == path; };
    return std::any_of(b_->files.begin(), b_->files.end(), same) || std::any_of(fresh.begin(), fresh.end(), same);
  };
  bool overCap = false;
  for (const auto* e : edits) {
    if (known(e->path)) continue;
    auto p = std::find_if(preread.begin(), preread.end(), [&](const Preread& r) { return r.path == e->path; });
    if (p == preread.end() || !p->read) return Snapshot::kFailed;
    switch (p->read->state) {
      case workspace::ReadState::kMissing:
        fresh.push_back({e->path, false, "", 0, 0, "", false});
        continue;
      case workspace::ReadState::kTooLarge:
        overCap = true;
        continue;
      case workspace::ReadState::kFailed:
        return Snapshot::kFailed;
      case workspace::ReadState::kRead:
        break;
    }
    const std::string& content = p->read->content;
    // The snapshot must come back byte for byte from the state file after
    // a restart, and JSON text cannot carry invalid UTF-8: such a file is
    // not one Undo could put back, so its edit asks.
    if (!core::IsValidUTF8(content)) return Snapshot::kFailed;
    bytes += static_cast<int64_t>(content.size());
    fresh.push_back({e->path, true, content, 0, 0, "", false});
  }
  if (overCap || snap_ + bytes > cap_) return Snapshot::kOverCap;
  snap_ += bytes;
  for (auto& f : fresh) b_->files.push_back(std::move(f));
  return Snapshot::kOk;
}

void Controller::countFile(FileRec& f) const {
  std::string content;
  bool exists = false;
  if (auto sp = workspace::ResolveSafe(cfg_.Root, f.path)) {
    exists = core::filepath::Stat(sp->path).has_value();
    if (auto text = workspace::ReadAll(*sp)) content = std::move(*text);
  }
  f.changedSince = internal::changedSince(f, content, exists);
}

void Controller::countFiles(std::vector<FileRec>& files) const {
  for (FileRec& f : files) countFile(f);
}

void Controller::SetBeforeRestoreHookForTest(std::function<void(const std::string&)> fn) {
  core::MutexLock lock(mu_);
  beforeRestoreHook_ = std::move(fn);
}

UndoResult Controller::Undo(std::string_view actor, const std::vector<std::string>& restoreAnyway) {
  UndoResult out;
  std::string batchId;
  std::vector<FileRec> files;
  std::function<void(const std::string&)> beforeRestore;
  {
    core::UniqueLock lock(mu_);
    waitDecidableLocked(lock);
    if (on_) {
      out.error = ErrStillOn;
      return out;
    }
    if (!b_ || !b_->decision.empty() || b_->reason.empty()) {
      out.error = ErrNoBatch;
      return out;
    }
    // Until the batch is decided nobody else decides it, starts another
    // or restores files: they wait for undoing_ to clear.
    undoing_ = true;
    batchId = b_->id;
    files = b_->files;
    beforeRestore = beforeRestoreHook_;
  }

  std::vector<std::string> leftAlone;
  std::vector<std::string> failures;
  for (FileRec& f : files) {
    const bool anyway = std::find(restoreAnyway.begin(), restoreAnyway.end(), f.path) != restoreAnyway.end();
    auto sp = workspace::ResolveSafeWrite(cfg_.Root, f.path);
    if (!sp) {
      countFile(f);
      if (f.changedSince && !anyway) {
        leftAlone.push_back(f.path);
      } else {
        failures.push_back(f.path + ": " + sp.error().Text());
      }
      continue;
    }
    // The check and the restore are one step per file, under the lock of
    // every other checked write: a save that comes meanwhile lands after
    // the restore (and a save that checks finds the file changed), never
    // in between, where the restore would silently replace it.
    workspace::PathLock oneWriter(*sp);
    countFile(f);
    if (f.changedSince && !anyway) {
      leftAlone.push_back(f.path);
      continue;
    }
    if (beforeRestore) beforeRestore(f.path);
    if (f.existed) {
      if (auto w = workspace::ReplaceFile(*sp, f.before); !w) {
        failures.push_back(f.path + ": " + w.error().Text());
        continue;
      }
    } else if (auto r = workspace::Remove(*sp); !r && !core::Is(r.error(), core::filepath::ErrNotExist)) {
      failures.push_back(f.path + ": " + r.error().Text());
      continue;
    }
    out.restored.push_back(f.path);
  }

  uint64_t last = 0;
  {
    core::MutexLock lock(mu_);
    undoing_ = false;
    idleCv_.NotifyAll();
    applyCountsLocked(batchId, files);
    if (!failures.empty()) {
      out.error = core::Error(fmt::format("could not restore {}", fmt::join(failures, "; ")));
      return out;
    }
    b_->decision = "undone";
    b_->undoRestored = out.restored;
    b_->undoSkipped = leftAlone;
    last = persistLocked();
    out.state = stateLocked();
    std::string details = fmt::format("Undid the Honey Torvex batch · restored {}", fmt::join(out.restored, ", "));
    if (!leftAlone.empty()) details += fmt::format(" · left {} as it is (changed since)", fmt::join(leftAlone, ", "));
    last = std::max({last, auditLocked("hunt.undone", std::string(actor), std::move(details)),
                     emitLocked("hunt.state", out.state)});
  }
  effects_.DrainThrough(last);
  return out;
}

}  // namespace hunt
