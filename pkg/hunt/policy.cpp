// What the controller decides and records while a batch runs (the broker's
// auto policy and the run reports), and Undo.

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "pkg/approvals/command_class.h"
#include "pkg/approvals/risk_policy.h"
#include "pkg/approvals/tool_names.h"
#include "pkg/core/crypto.h"
#include "pkg/core/filepath.h"
#include "pkg/core/gotext.h"
#include "pkg/hunt/controller.h"
#include "pkg/hunt/internal/policy_text.h"
#include "pkg/planner/line_diff.h"

namespace hunt {

namespace {

constexpr size_t kMaxDirty = 500;
constexpr size_t kMaxEditedDuringRun = 200;
constexpr size_t kMaxAskFiles = 5;
// The approved-run window lasts at most this many of the mode's minutes.
constexpr int64_t kRunWindowMinutes = 15;

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  return fmt::format("{}", fmt::join(parts, sep));
}

bool contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

std::string capitalized(std::string s) {
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

}  // namespace

bool Controller::AutoApprove(models::ApprovalRequest& req) {
  {
    core::MutexLock lock(mu_);
    if (!on_ || !b_ || !(cfg_.Now() < b_->endsAt)) return false;
  }
  // The edited files and the workspace's git settings, index and
  // package.json are read before the lock: the decision must not wait for
  // the disk, nor make others wait for it. The verdict depends only on the
  // request and the root, so a batch that ends or starts meanwhile does not
  // make it stale; the mode is tested again below.
  std::vector<Preread> preread = prereadEdits(req);
  const approvals::HuntVerdict verdict = approvals::HuntRoutine(&req, cfg_.Root);
  core::UniqueLock lock(mu_);
  core::Time now = cfg_.Now();
  if (!on_ || !b_ || !(now < b_->endsAt)) return false;

  bool routine = verdict.routine;
  std::string category = verdict.category;

  std::string commandText = req.command ? req.command->command : "";
  std::string summary = internal::stripToolPrefix(req.summary.empty() ? commandText : req.summary, req.tool);
  std::string command = internal::stripToolPrefix(commandText, req.tool);

  std::vector<const models::EditProposal*> edits;
  if (req.edit) edits.push_back(&*req.edit);
  if (req.changeSet) {
    for (const auto& f : req.changeSet->files) edits.push_back(&f);
  }
  std::vector<std::string> editPaths;
  for (const auto* e : edits) editPaths.push_back(e->path);
  bool isEdit = approvals::IsEditTool(req.tool);
  bool isShell = approvals::IsShellTool(req.tool);
  bool isChecks = req.tool == "run_checks";

  // Once the agent has written files, code of the project runs only after
  // a person approved a run of it. Both the summary and the command text
  // are tested: a request asks when either one runs code.
  if (!routine && category == "other" && !isEdit && b_->codeDirty) {
    if (isChecks || (isShell && (approvals::RunsAgentCode(summary) || approvals::RunsAgentCode(command)))) {
      category = "run_code";
    }
  }
  if (routine && !isEdit && b_->codeDirty) {
    if (isChecks || (isShell && (approvals::RunsProjectCode(summary) || approvals::RunsProjectCode(command)))) {
      routine = false;
      category = "run_code";
    }
  }

  std::optional<std::string> undoNote;
  if (routine && isEdit) {
    switch (snapshotLocked(edits, preread)) {
      case Snapshot::kOk:
        break;
      case Snapshot::kOverCap:
        routine = false;
        category = "undo_full";
        if (!b_->undoFull) {
          b_->undoFull = true;
          undoNote = "Undo is full (" + internal::sizeWords(cap_) + "). Further writes will ask.";
        }
        break;
      case Snapshot::kFailed:
        routine = false;
        category = "other";
        break;
    }
  }

  if (routine) {
    b_->skipped++;
    if (isEdit) {
      b_->activity.push_back({now, "skipped", summary, "Skipped", ""});
      b_->requests.push_back(req.requestId);
      wroteLocked(editPaths);
      if (runOpenLocked(now)) {
        for (const auto& p : editPaths) {
          if (!contains(b_->editedDuringRun, p) && b_->editedDuringRun.size() < kMaxEditedDuringRun) {
            b_->editedDuringRun.push_back(p);
          }
        }
        b_->activity.push_back(
            {now, "note", "Edited while an approved run was running · " + join(editPaths, ", "), "Next run asks", ""});
      }
      for (const auto* e : edits) {
        for (FileRec& f : b_->files) {
          if (f.path != e->path) continue;
          f.afterHash = core::SHA256Hex(e->modified);
          // Counted once, here, from the agent's own write: a line the
          // operator types into the file later is not the run's.
          const planner::LineCounts counts = planner::CountLines(planner::DiffTexts(f.before, e->modified));
          f.added = counts.added;
          f.removed = counts.removed;
        }
      }
    }
    uint64_t saved = persistLocked();
    auditLocked("approval.auto", std::string(approvals::kAutoApprover), "Skipped routine approval: " + summary);
    emitLocked("hunt.activity", stateLocked());
    wakeLoopLocked();
    lock.Unlock();
    // The snapshot is on disk before the edit it guards can be applied.
    effects_.DrainThrough(saved);
    return true;
  }

  if (undoNote) b_->activity.push_back({now, "note", *undoNote, "Undo full", ""});
  std::string label = internal::categoryLabel(category);
  std::vector<std::string> files = category == "run_code" ? dirtyPathsLocked() : editPaths;
  models::HuntAsk ask;
  ask.category = category;
  ask.label = label;
  ask.files.assign(files.begin(), files.begin() + static_cast<ptrdiff_t>(std::min(files.size(), kMaxAskFiles)));
  if (files.size() > kMaxAskFiles) ask.more = static_cast<int64_t>(files.size() - kMaxAskFiles);
  std::vector<ApprovedWrite> writes;
  for (const auto* e : edits) {
    writes.push_back({core::Time{}, req.requestId, req.tool, e->path, e->isNew, e->added, e->removed});
  }
  b_->asked.push_back({now, req.requestId, summary, category, label, "waiting", req.tool, b_->dirtyGen,
                       std::move(files), std::move(writes)});
  req.hunt = std::move(ask);
  b_->activity.push_back({now, "asked", "Asked you · " + summary, "Waiting", req.requestId});
  uint64_t saved = persistLocked();
  emitLocked("hunt.activity", stateLocked());
  wakeLoopLocked();
  lock.Unlock();
  effects_.DrainThrough(saved);
  return false;
}

bool Controller::runOpenLocked(core::Time now) {
  if (!b_->runOpenAt) return false;
  if (now.Sub(*b_->runOpenAt) <= kRunWindowMinutes * cfg_.Unit) return true;
  b_->runOpenAt.reset();
  return false;
}

void Controller::wroteLocked(const std::vector<std::string>& paths) {
  b_->dirtyGen++;
  std::vector<std::string> named = paths.empty() ? std::vector<std::string>{"(unnamed edit)"} : paths;
  for (const auto& p : named) {
    auto it = std::find_if(b_->dirty.begin(), b_->dirty.end(), [&](const DirtyFile& d) { return d.path == p; });
    if (it != b_->dirty.end()) {
      it->gen = b_->dirtyGen;
    } else if (b_->dirty.size() < kMaxDirty) {
      b_->dirty.push_back({p, b_->dirtyGen});
    }
  }
  b_->codeDirty = true;
}

void Controller::approvedRunLocked(int64_t gen) {
  b_->approvedGen = std::max(b_->approvedGen, gen);
  const int64_t approved = b_->approvedGen;
  std::erase_if(b_->dirty, [&](const DirtyFile& d) { return d.gen <= approved; });
  b_->codeDirty = b_->approvedGen < b_->dirtyGen;
  b_->runOpenAt = cfg_.Now();
}

std::vector<std::string> Controller::dirtyPathsLocked() const {
  std::vector<std::string> out;
  out.reserve(b_->dirty.size());
  for (const auto& d : b_->dirty) out.push_back(d.path);
  return out;
}

void Controller::Decided(const std::string& requestId, const std::string& behavior, const std::string&) {
  uint64_t last = 0;
  {
    core::MutexLock lock(mu_);
    if (!b_) return;
    auto rec =
        std::find_if(b_->asked.rbegin(), b_->asked.rend(), [&](const AskRec& a) { return a.requestId == requestId; });
    if (rec == b_->asked.rend()) return;
    std::string outcome = behavior == "deny" ? "denied" : behavior == "allow" ? "approved" : "expired";
    rec->outcome = outcome;
    if (outcome == "approved" && rec->category == "run_code") {
      approvedRunLocked(rec->gen);
    } else if (outcome == "approved" && approvals::IsEditTool(rec->tool)) {
      // A person let through an edit the mode did not: it is still the
      // agent's write, and its code must not run unreviewed.
      wroteLocked(rec->files);
    }
    if (outcome == "approved") {
      // What the approved request writes is recorded apart from the
      // batch's own writes, under the tool that writes it.
      const core::Time now = cfg_.Now();
      for (ApprovedWrite w : rec->writes) {
        w.at = now;
        b_->approvedWrites.push_back(std::move(w));
      }
      rec->writes.clear();
    }
    std::string line = "Asked you · " + rec->what;
    for (Act& a : b_->activity) {
      if (a.kind == "asked" && a.requestId == requestId && a.what == line && a.state == "Waiting") {
        a.state = capitalized(outcome);
      }
    }
    persistLocked();
    last = emitLocked("hunt.activity", stateLocked());
  }
  effects_.DrainThrough(last);
}

void Controller::recordRunLocked(const std::string& tool, const std::string& summary, bool ok,
                                 const std::string& output, std::string_view okState) {
  core::Time now = cfg_.Now();
  RanRec rec{now, tool, internal::stripToolPrefix(summary, tool), ok, internal::exitStatusOf(output, ok), ""};
  std::string first = internal::firstLine(output);
  if (tool == "run_checks") {
    rec.what = "Ran checks";
    rec.detail = first;
    internal::CheckCounts counts = internal::checkCountsOf(output);
    Checks checks{counts.passed, counts.total,
                  ok && !first.starts_with("Checks failed") && counts.total > 0 && counts.passed == counts.total};
    b_->checks = checks;
    b_->activity.push_back({now, "checks", fmt::format("Ran checks · {} of {} passed", counts.passed, counts.total),
                            checks.ok ? "Verified" : fmt::format("{} of {} passed", counts.passed, counts.total), ""});
  } else {
    b_->activity.push_back(
        {now, "ran", "Ran " + rec.what, ok ? std::string(okState) : fmt::format("exit {}", rec.exit), ""});
  }
  b_->ran.push_back(std::move(rec));
}

void Controller::Ran(const std::string& tool, const std::string& summary, bool ok, const std::string& output) {
  uint64_t last = 0;
  {
    core::MutexLock lock(mu_);
    if (!b_ || !b_->decision.empty()) return;
    recordRunLocked(tool, summary, ok, output, "Skipped");
    persistLocked();
    last = emitLocked("hunt.activity", stateLocked());
  }
  effects_.DrainThrough(last);
}

void Controller::RunDone(const std::string& tool, const std::string& summary, bool ok, const std::string& output) {
  if (tool != "run_checks" && !approvals::IsShellTool(tool)) {
    if (!ok) unrecordFailedWrite(tool, summary);
    return;
  }
  uint64_t last = 0;
  {
    core::MutexLock lock(mu_);
    if (!b_) return;
    const bool closesWindow = b_->runOpenAt.has_value();
    b_->runOpenAt.reset();
    // A run a person approved while the batch runs is one of the batch's
    // runs too: the recap counts every check and command that ran in it.
    const bool inBatch = on_;
    if (!closesWindow && !inBatch) return;
    if (inBatch) recordRunLocked(tool, summary, ok, output, "Approved");
    last = persistLocked();
    if (inBatch) last = std::max(last, emitLocked("hunt.activity", stateLocked()));
  }
  effects_.DrainThrough(last);
}

void Controller::unrecordFailedWrite(const std::string& tool, const std::string& summary) {
  uint64_t last = 0;
  {
    core::MutexLock lock(mu_);
    if (!b_ || !b_->decision.empty()) return;
    // The run reported is the one of the latest approved request of this
    // tool and summary: the approval comes just before its run.
    const std::string what = internal::stripToolPrefix(summary, tool);
    auto rec = std::find_if(b_->asked.rbegin(), b_->asked.rend(), [&](const AskRec& a) {
      return a.tool == tool && a.what == what && a.outcome == "approved";
    });
    if (rec == b_->asked.rend()) return;
    const auto gone =
        std::erase_if(b_->approvedWrites, [&](const ApprovedWrite& w) { return w.requestId == rec->requestId; });
    if (gone == 0) return;
    persistLocked();
    last = emitLocked("hunt.activity", stateLocked());
  }
  effects_.DrainThrough(last);
}

}  // namespace hunt
