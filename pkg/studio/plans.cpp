#include "pkg/studio/plans.h"

#include <sys/stat.h>

#include <limits>
#include <map>
#include <set>

#include <fmt/format.h>

#include "pkg/approvals/ask.h"
#include "pkg/approvals/risk_policy.h"
#include "pkg/core/crypto.h"
#include "pkg/core/filepath.h"
#include "pkg/core/log.h"
#include "pkg/driver/driver.h"
#include "pkg/workspace/file.h"
#include "pkg/workspace/path_lock.h"

namespace studio {

namespace fp = core::filepath;
using core::json::Json;

namespace {

constexpr size_t kApprovalBodyLimit = 64u << 10;
constexpr size_t kPlanFileLimit = 4u << 20;  // as the studio's file read

std::string_view withoutLF(std::string_view s) {
  if (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> splitOld(std::string_view text) {
  std::vector<std::string_view> out;
  text = withoutLF(text);
  for (;;) {
    size_t nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// oldIndexOf is the 0-based index of a hunk's first old line. A plan's
// hunks come from its creator, so the start may be any number: one that
// lies before the first line stays before it, never wrapping past the end.
int64_t oldIndexOf(const planner::DiffHunk& h) {
  if (h.oldCount == 0 || h.oldStart == std::numeric_limits<int64_t>::min()) return h.oldStart;
  return h.oldStart - 1;
}

planner::LineCounts countsOf(const planner::FileDiff& d) {
  return d.hunks ? planner::CountLines(*d.hunks) : planner::LineCounts{};
}

}  // namespace

std::string internal::applyHunks(std::string_view current, const planner::FileDiff& diff) {
  std::string out;
  if (diff.isNew) {
    if (!diff.hunks) return out;
    for (const auto& h : *diff.hunks) {
      for (const auto& l : h.lines) {
        if (l.tag == planner::kTagDelete) continue;
        out.append(withoutLF(l.text));
        out.push_back('\n');
      }
    }
    return out;
  }
  const bool endsLF = !current.empty() && current.back() == '\n';
  const std::vector<std::string_view> old = splitOld(current);
  std::vector<std::string_view> lines;
  size_t cursor = 0;
  if (diff.hunks) {
    for (const auto& h : *diff.hunks) {
      int64_t start = oldIndexOf(h);
      start = std::clamp<int64_t>(start, static_cast<int64_t>(cursor), static_cast<int64_t>(old.size()));
      while (cursor < static_cast<size_t>(start)) lines.push_back(old[cursor++]);
      for (const auto& l : h.lines) {
        if (l.tag == planner::kTagEqual) {
          if (cursor < old.size()) lines.push_back(old[cursor]);
          cursor++;
        } else if (l.tag == planner::kTagDelete) {
          cursor++;
        } else if (l.tag == planner::kTagInsert) {
          lines.push_back(withoutLF(l.text));
        }
      }
    }
  }
  while (cursor < old.size()) lines.push_back(old[cursor++]);
  for (size_t i = 0; i < lines.size(); i++) {
    if (i > 0) out.push_back('\n');
    out.append(lines[i]);
  }
  if (endsLF) out.push_back('\n');
  return out;
}

bool internal::hunksMatch(std::string_view current, const planner::FileDiff& diff) {
  if (!diff.hunks) return true;
  // The diff's lines keep their line ends, so comparing them with the
  // file's own lines (line ends kept) also notices a changed last line end.
  const std::vector<std::string_view> old = planner::SplitLines(current);
  size_t cursor = 0;
  for (const auto& h : *diff.hunks) {
    const int64_t start = oldIndexOf(h);
    if (start < static_cast<int64_t>(cursor) || start > static_cast<int64_t>(old.size())) return false;
    cursor = static_cast<size_t>(start);
    for (const auto& l : h.lines) {
      if (l.tag != planner::kTagEqual && l.tag != planner::kTagDelete) continue;
      if (cursor >= old.size() || old[cursor] != l.text) return false;
      cursor++;
    }
  }
  return true;
}

std::string Plural(int64_t n, std::string_view noun) {
  if (n == 1) return fmt::format("1 {}", noun);
  return fmt::format("{} {}s", n, noun);
}

std::string ToolTitle(const models::ApprovalRequest& req) {
  const std::string& tool = req.tool;
  if (tool == "bash" || tool == "shell" || tool == "run_command") return "Run a shell command";
  if (tool == "edit_file" || tool == "write_file") return "Write a file";
  if (tool == "read_file") return "Read a file";
  if (tool == "apply_plan") return "Apply plan: " + req.summary;
  if (tool == "run_checks") return "Run the checks";
  if (tool == "propose_edit" && req.edit) return (req.edit->isNew ? "Create " : "Edit ") + req.edit->path;
  if (tool == "propose_edit" || tool.empty()) return req.summary;
  if (tool.starts_with("mcp:jira/")) return "Read from Jira";
  std::string words = tool;
  std::replace(words.begin(), words.end(), '_', ' ');
  return "Use the " + words + " tool";
}

Json ReviewInfoJSON(const ReviewInfo& info) {
  Json out = Json::object();
  out["requestId"] = info.requestId;
  out["title"] = info.title;
  out["digest"] = info.digest;
  out["risk"] = info.risk;
  out["riskWhy"] = info.riskWhy;
  out["files"] = info.files;
  out["expiresAt"] = info.expiresAt ? core::json::Encode(*info.expiresAt) : Json(nullptr);
  out["revision"] = nullptr;
  if (!info.paths.empty()) out["paths"] = info.paths;
  return out;
}

std::string internal::reviewDigestLine(const models::ApprovalRequest& req) {
  Json line = Json::array();
  line.push_back(req.requestId);
  line.push_back(req.tool);
  line.push_back(req.summary);
  line.push_back(req.command ? core::json::Encode(*req.command) : Json(nullptr));
  line.push_back(req.edit ? core::json::Encode(*req.edit) : Json(nullptr));
  return core::json::ToWire(line) + "\n";
}

Plans::Plans(const Common& common, planner::PlanReviewer* planner, approvals::Broker* approvals)
    : common_(common), planner_(planner), approvals_(approvals), life_(core::WithCancel(core::Context::Background())) {}

Plans::~Plans() { Close(); }

void Plans::Close() {
  {
    core::MutexLock lock(mu_);
    closed_ = true;
  }
  // Ending life_ ends every open wait on this thread, but a decision may be
  // at work on another (the one that resolved it): wait for it too, since
  // it uses the planner and the bus.
  life_.second();
  core::UniqueLock lock(mu_);
  while (waits_ > 0) waitsEnded_.Wait(lock);
}

void Plans::Register(http::ServeMux& mux) {
  auto bind = [this](void (Plans::*h)(http::ResponseWriter&, http::Request&)) {
    return [this, h](http::ResponseWriter& w, http::Request& r) { (this->*h)(w, r); };
  };
  mux.Handle("GET /api/studio/plans/{id}/files", bind(&Plans::handleFiles));
  mux.Handle("POST /api/studio/plans/{id}/request-approval", bind(&Plans::handleRequestApproval));
  mux.Handle("POST /api/studio/plans/{id}/apply", bind(&Plans::handleApply));
  mux.Handle("GET /api/studio/plans/applied", bind(&Plans::handleApplied));
  mux.Handle("GET /api/studio/waits/{id}/review", bind(&Plans::handleReview));
}

bool Plans::outsideRoot(std::string_view path) const {
  if (path.empty()) return false;
  const std::string full = fp::Clean(fp::IsAbs(path) ? std::string(path) : common_.Root() + "/" + std::string(path));
  return !(full == common_.Root() || full.starts_with(common_.Root() + "/"));
}

core::Result<std::pair<std::vector<PlanFile>, planner::ExecutionPlan>> Plans::planFiles(const std::string& planId) {
  std::optional<planner::ExecutionPlan> plan;
  if (planner_ != nullptr) plan = planner_->GetPlan(planId);
  if (!plan) return core::Failf("plan not found");
  std::vector<PlanFile> files;
  if (plan->steps) {
    for (const auto& step : *plan->steps) {
      for (const auto& diff : step.diffs) {
        workspace::SafePath sp = TRY(common_.Resolve(diff.path));
        PlanFile f;
        f.path = diff.path;
        f.stepId = step.id;
        auto read = workspace::ReadBounded(sp, kPlanFileLimit);
        if (read.state == workspace::ReadState::kRead) f.original = std::move(read.content);
        f.modified = diff.isDeleted ? std::string() : internal::applyHunks(f.original, diff);
        const planner::LineCounts n = countsOf(diff);
        f.added = n.added;
        f.removed = n.removed;
        f.isNew = diff.isNew;
        f.isDeleted = diff.isDeleted;
        files.push_back(std::move(f));
      }
    }
  }
  return std::make_pair(std::move(files), std::move(*plan));
}

void Plans::handleFiles(http::ResponseWriter& w, http::Request& r) {
  auto got = planFiles(r.PathValue("id"));
  if (!got) return http::WriteJSONError(w, 404, got.error().Text());
  http::WriteJSON(w, 200, core::json::Encode(got->first));
}

namespace {
struct ApprovalBody {
  std::string botId;
  std::string threadId;
};
constexpr auto JsonFields(const ApprovalBody*) {
  using core::json::Field;
  return std::make_tuple(Field("botId", &ApprovalBody::botId), Field("threadId", &ApprovalBody::threadId));
}
}  // namespace

void Plans::waitEnded() {
  core::MutexLock lock(mu_);
  if (--waits_ == 0) waitsEnded_.NotifyAll();
}

void Plans::decided(const std::string& planId, const approvals::Answer& answer) {
  // Only a person's decision approves: an allow the auto policy gave at
  // registration does not count for applying a plan.
  const bool byPerson =
      answer.Approved() && answer.autoApprover.empty() && answer.resolution.source != approvals::kAutoApprover;
  const std::string status(byPerson ? planner::kPlanApproved : planner::kPlanRejected);
  if (auto set = planner_->SetPlanStatus(planId, status); !set) {
    core::Logf("[ide] cannot mark plan {} {}: {}", planId, status, set.error().Text());
  }
  common_.Event("request.resolved", fmt::format("plan {} {}", planId, status));
}

void Plans::handleRequestApproval(http::ResponseWriter& w, http::Request& r) {
  const std::string planId = r.PathValue("id");
  std::optional<planner::ExecutionPlan> plan;
  if (planner_ != nullptr) plan = planner_->GetPlan(planId);
  if (!plan) return http::WriteJSONError(w, 404, "plan not found");
  // The body is optional and one that does not decode is ignored; only its
  // size is bounded.
  if (!http::ReadBodyOrAnswer(w, r, kApprovalBodyLimit)) return;
  ApprovalBody body = core::json::Unmarshal<ApprovalBody>(r.body).value_or(ApprovalBody{});
  if (auto set = planner_->SetPlanStatus(planId, std::string(planner::kPlanAwaitingApproval)); !set) {
    return http::WriteJSONError(w, 500, set.error().Text());
  }
  if (approvals_ == nullptr) return http::WriteJSONError(w, 409, "no approval broker configured");

  models::ApprovalRequest req;
  req.requestId = "apply-" + planId;
  req.threadId = body.threadId.empty() ? plan->threadId : body.threadId;
  req.botId = body.botId;
  req.requestType = "permission";
  req.tool = "apply_plan";
  req.summary = plan->title;
  req.createdAt = core::Time::Now();
  // A person asks here, for a plan whoever made it: the window credits
  // them, not the bot of the plan's thread.
  req.requestedBy = common_.Actor(r);
  const std::string requestId = req.requestId;
  const std::string title = plan->title;

  // The request stays open, with no time-out of its own, until someone
  // decides or the studio closes; no thread waits for it meanwhile. The
  // route answers once the broker took it.
  {
    core::MutexLock lock(mu_);
    if (closed_) return http::WriteJSONError(w, 409, "the studio is closing");
    ++waits_;
  }
  approvals::AskOptions opts;
  opts.timeout = std::chrono::nanoseconds(0);
  opts.registered = [&](const models::ApprovalRequest&) {
    Json payload = Json::object();
    payload["requestId"] = requestId;
    common_.Event("request.opened", title, payload);
  };
  auto asked = approvals::AskThen(life_.first, *approvals_, req, opts, [this, planId](approvals::Answer answer) {
    decided(planId, answer);
    waitEnded();
  });
  if (!asked) {
    waitEnded();
    if (!core::Is(asked.error(), approvals::ErrAlreadyPending)) {
      return http::WriteJSONError(w, 409, asked.error().Text());
    }
  }
  Json out = Json::object();
  out["requestId"] = requestId;
  http::WriteJSON(w, 200, out);
}

namespace {

// One file the apply touches: its state when read, and what it becomes
// after every diff of the plan that names it, in plan order.
struct Target {
  workspace::SafePath sp;
  std::string path;  // as the plan first gives it
  bool existed = false;
  workspace::FileId id;
  bool exists = false;
  std::string text;
};

}  // namespace

void Plans::handleApply(http::ResponseWriter& w, http::Request& r) {
  const std::string planId = r.PathValue("id");
  auto got = planFiles(planId);
  if (!got) return http::WriteJSONError(w, 404, got.error().Text());
  const planner::ExecutionPlan& plan = got->second;
  if (plan.status != planner::kPlanApproved) {
    return http::WriteJSONError(w, 403, "plan must be approved by a human before it is applied");
  }

  // Every file is read and checked before any is written: a file that no
  // longer holds what the plan was made against is reported and nothing
  // is overwritten.
  std::vector<Target> targets;
  std::map<std::string, size_t> byPath;  // resolved path to its target
  std::vector<std::string> changed;
  std::set<std::string> changedSeen;
  auto markChanged = [&](const std::string& p) {
    if (changedSeen.insert(p).second) changed.push_back(p);
  };
  const std::vector<planner::PlanStep> steps = plan.steps.value_or(std::vector<planner::PlanStep>{});
  std::vector<workspace::SafePath> resolved;  // each diff's target, in plan order
  for (const auto& step : steps) {
    for (const auto& diff : step.diffs) {
      auto sp = common_.Resolve(diff.path, true);
      if (!sp) return http::WriteJSONError(w, 400, sp.error().Text());
      resolved.push_back(std::move(*sp));
    }
  }
  // From the first read to the last write no other checked write of these
  // files lands in between.
  workspace::PathLock oneWriter(resolved);
  size_t at = 0;
  for (const auto& step : steps) {
    for (const auto& diff : step.diffs) {
      const workspace::SafePath* sp = &resolved[at++];
      auto [it, fresh] = byPath.try_emplace(sp->path, targets.size());
      if (fresh) {
        Target t;
        t.sp = *sp;
        t.path = diff.path;
        auto f = workspace::OpenRead(*sp);
        if (f && f->IsDir()) return http::WriteJSONError(w, 500, fmt::format("open {}: is a directory", sp->path));
        if (f) {
          auto read = workspace::ReadOpenBounded(*f, sp->path, kPlanFileLimit);
          if (read.state == workspace::ReadState::kTooLarge) {
            return http::WriteJSONError(w, 500, fmt::format("{} is larger than 4 MB", diff.path));
          }
          if (read.state != workspace::ReadState::kRead) {
            return http::WriteJSONError(w, 500, read.err ? read.err->Text() : "read failed");
          }
          t.existed = t.exists = true;
          t.id = workspace::IdOf(f->status());
          t.text = std::move(read.content);
        } else if (!core::Is(f.error(), fp::ErrNotExist)) {
          return http::WriteJSONError(w, 500, f.error().Text());
        }
        targets.push_back(std::move(t));
      }
      Target& t = targets[it->second];
      if (diff.isNew) {
        // A new file may only take the place of nothing (or of an empty file).
        if (t.exists && !t.text.empty()) {
          markChanged(diff.path);
          continue;
        }
        t.text = internal::applyHunks("", diff);
        t.exists = true;
        continue;
      }
      if (!t.exists || !internal::hunksMatch(t.text, diff)) {
        markChanged(diff.path);
        continue;
      }
      std::string next = internal::applyHunks(t.text, diff);
      if (diff.isDeleted) {
        // Removing the file must lose nothing the plan did not show.
        if (!withoutLF(next).empty()) {
          markChanged(diff.path);
          continue;
        }
        t.exists = false;
        t.text.clear();
        continue;
      }
      t.text = std::move(next);
    }
  }
  if (!changed.empty()) {
    Json out = Json::object();
    std::string list;
    for (const auto& p : changed) list += (list.empty() ? "" : ", ") + p;
    out["error"] = "the file changed after the plan was made: " + list;
    out["changed"] = changed;
    return http::WriteJSON(w, 409, out);
  }

  std::vector<std::string> written;
  for (const Target& t : targets) {
    if (t.exists) {
      workspace::ReplaceOptions opts;
      if (t.existed) {
        opts.expect = t.id;
      } else {
        opts.mustBeNew = true;
      }
      if (auto ok = workspace::ReplaceFile(t.sp, t.text, opts); !ok) {
        if (core::Is(ok.error(), workspace::ErrTargetChanged)) {
          Json out = Json::object();
          out["error"] = "the file changed after the plan was made: " + t.path;
          out["changed"] = std::vector<std::string>{t.path};
          out["written"] = written;
          return http::WriteJSON(w, 409, out);
        }
        return http::WriteJSONError(w, 500, ok.error().Text());
      }
    } else if (t.existed) {
      auto again = workspace::OpenRead(t.sp);
      if (!again || workspace::IdOf(again->status()) != t.id) {
        Json out = Json::object();
        out["error"] = "the file changed after the plan was made: " + t.path;
        out["changed"] = std::vector<std::string>{t.path};
        out["written"] = written;
        return http::WriteJSON(w, 409, out);
      }
      if (auto ok = workspace::Remove(t.sp); !ok) return http::WriteJSONError(w, 500, ok.error().Text());
    } else {
      continue;  // created and removed by the same plan: nothing on disk
    }
    written.push_back(t.path);
  }

  for (const auto& step : plan.steps.value_or(std::vector<planner::PlanStep>{})) {
    if (step.diffs.empty()) continue;
    if (auto set = planner_->UpdateStepStatus(planId, step.id, "completed"); !set) {
      core::Logf("[ide] cannot mark step {} of plan {} completed: {}", step.id, planId, set.error().Text());
    }
  }
  if (auto set = planner_->SetPlanStatus(planId, "executing"); !set) {
    core::Logf("[ide] cannot mark plan {} executing: {}", planId, set.error().Text());
  }

  AppliedInfo info;
  info.by = common_.Actor(r);
  info.at = core::Time::Now();
  if (!written.empty()) info.files = written;
  {
    core::MutexLock lock(mu_);
    applied_[planId] = info;
  }
  if (!written.empty()) common_.WorkspaceChanged();
  common_.Audit(r, "aud_apply-" + planId, "plan.applied",
                fmt::format("Approved · {} · {}", plan.title, Plural(static_cast<int64_t>(written.size()), "file")));
  Json payload = Json::object();
  payload["planId"] = planId;
  common_.Event("studio.plan.applied", plan.title, payload);
  http::WriteJSON(w, 200, core::json::Encode(info));
}

void Plans::handleApplied(http::ResponseWriter& w, http::Request&) {
  Json out = Json::object();
  {
    core::MutexLock lock(mu_);
    for (const auto& [id, info] : applied_) out[id] = core::json::Encode(info);
  }
  http::WriteJSON(w, 200, out);
}

ReviewInfo Plans::review(const approvals::PendingInfo& pending) {
  const models::ApprovalRequest& req = pending.req;
  ReviewInfo info;
  info.requestId = req.requestId;
  info.expiresAt = pending.expiresAt;
  info.title = ToolTitle(req);
  std::string digested = internal::reviewDigestLine(req);
  const std::string& tool = req.tool;
  const std::string command = req.command ? req.command->command : "";
  if (pending.asker == driver::kEchoDemonstration) {
    // The command is shown, never run: saying it runs would be false.
    info.risk = "low";
    info.riskWhy = "A demonstration: approving runs nothing, and the agent then sends its canned reply";
  } else if (tool == "bash" || tool == "shell" || tool == "run_command") {
    info.risk = "high";
    auto listed = approvals::IsStopListedCommand(command);
    info.riskWhy =
        listed.listed ? "On the stop-list: " + listed.words : "Runs a shell command with your user's permissions";
  } else if (tool == "apply_plan") {
    std::string planId = req.requestId;
    if (planId.starts_with("apply-")) planId.erase(0, 6);
    if (auto got = planFiles(planId)) {
      for (const auto& f : got->first) {
        Json pair = Json::array({f.path, f.modified});
        digested += core::json::ToWire(pair) + "\n";
        info.paths.push_back(f.path);
      }
      info.files = static_cast<int64_t>(got->first.size());
    }
    info.risk = "medium";
    info.riskWhy = fmt::format("Writes {} in the workspace", Plural(info.files, "file"));
  } else if (tool == "run_checks") {
    if (auto listed = approvals::IsStopListedCommand(command); listed.listed) {
      info.risk = "high";
      info.riskWhy = "On the stop-list: " + listed.words;
    } else {
      info.risk = "medium";
      info.riskWhy =
          "Runs the project's configured checks as you. Tests and builds can write files and use the network.";
    }
  } else if (tool == "propose_edit") {
    if (req.edit) {
      const auto& e = *req.edit;
      info.files = 1;
      info.paths = {e.path};
      info.risk = "medium";
      info.riskWhy = fmt::format(
          "{} 1 file {} (+{} \u2212{}); written only if it still matches what you see", e.isNew ? "Creates" : "Changes",
          outsideRoot(e.path) ? "outside the workspace" : "in the workspace", e.added, e.removed);
    }
  } else {
    info.risk = "medium";
    info.riskWhy = "Uses a tool on your behalf";
  }
  if (req.hunt && req.hunt->category == "run_code" && info.risk != "high" &&
      pending.asker != driver::kEchoDemonstration) {
    info.risk = "high";
    info.riskWhy = "Runs code the agent wrote in this run. " + info.riskWhy;
  }
  info.digest = "sha256:" + core::SHA256Hex(digested);
  return info;
}

void Plans::handleReview(http::ResponseWriter& w, http::Request& r) {
  std::optional<approvals::PendingInfo> pending;
  if (approvals_ != nullptr) pending = approvals_->Lookup(r.PathValue("id"));
  if (!pending) return http::WriteJSONError(w, 404, "no pending request with that id");
  http::WriteJSON(w, 200, ReviewInfoJSON(review(*pending)));
}

}  // namespace studio
