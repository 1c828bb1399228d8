#include "pkg/planner/plan_reviewer.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "pkg/approvals/ask.h"
#include "pkg/core/ids.h"
#include "pkg/core/log.h"

namespace planner {
namespace {

core::Error planNotFound(std::string_view planId) { return core::Errorf("plan {} not found", planId); }

core::Error stepNotFound(std::string_view stepId, std::string_view planId) {
  return core::Errorf("step {} not found in plan {}", stepId, planId);
}

PlanStep* findStep(ExecutionPlan& plan, std::string_view stepId) {
  if (!plan.steps) return nullptr;
  for (PlanStep& s : *plan.steps)
    if (s.id == stepId) return &s;
  return nullptr;
}

// copyPlan is what readers get: a plan without steps has no step list.
ExecutionPlan copyPlan(const ExecutionPlan& p) {
  ExecutionPlan c = p;
  if (c.steps && c.steps->empty()) c.steps.reset();
  return c;
}

}  // namespace

std::string ExecutionPlan::RenderSummary() const {
  std::string out;
  size_t count = steps ? steps->size() : 0;
  fmt::format_to(std::back_inserter(out), "Plan: {} ({} steps)\n", title, count);
  if (!steps) return out;
  size_t position = 0;
  for (const PlanStep& s : *steps) {
    fmt::format_to(std::back_inserter(out), "{}. [{}] {}\n", ++position, s.status, s.title);
    for (const FileDiff& d : s.diffs)
      fmt::format_to(std::back_inserter(out), "   - {} ({} hunk(s))\n", d.path, d.hunks ? d.hunks->size() : 0);
  }
  return out;
}

PlanReviewer::PlanReviewer(approvals::Broker* approvals, sse::Bus* bus) : approvals_(approvals), bus_(bus) {}

ExecutionPlan* PlanReviewer::findLocked(std::string_view planId) {
  auto it = plans_.find(std::string(planId));
  return it == plans_.end() ? nullptr : &it->second;
}

const ExecutionPlan* PlanReviewer::findLocked(std::string_view planId) const {
  auto it = plans_.find(std::string(planId));
  return it == plans_.end() ? nullptr : &it->second;
}

ExecutionPlan PlanReviewer::CreatePlan(std::string threadId, std::string title, std::string summary,
                                       std::optional<std::vector<PlanStep>> steps, std::string createdBy) {
  // One reading of the clock names the plan and stamps it; the stamp is
  // unique, so two plans made in the same tick still get different ids.
  int64_t nanos = core::UniqueNanos();
  core::Time now = core::Time::FromUnixNanos(nanos);
  if (steps) {
    size_t position = 0;
    for (PlanStep& s : *steps) {
      ++position;
      if (s.id.empty()) s.id = fmt::format("step_{}", position);
      if (s.status.empty()) s.status = std::string(kStepPending);
    }
  }
  ExecutionPlan plan;
  plan.id = fmt::format("plan_{}", nanos);
  plan.threadId = std::move(threadId);
  plan.title = std::move(title);
  plan.summary = std::move(summary);
  plan.steps = std::move(steps);
  plan.status = std::string(kPlanDraft);
  plan.createdAt = now;
  plan.updatedAt = now;
  plan.createdBy = std::move(createdBy);

  core::WriterLock lock(mu_);
  auto [it, inserted] = plans_.insert_or_assign(plan.id, std::move(plan));
  (void)inserted;
  return it->second;
}

std::optional<ExecutionPlan> PlanReviewer::GetPlan(std::string_view planId) const {
  core::ReaderLock lock(mu_);
  const ExecutionPlan* p = findLocked(planId);
  if (p == nullptr) return std::nullopt;
  return copyPlan(*p);
}

std::vector<ExecutionPlan> PlanReviewer::ListPlans(std::string_view threadId) const {
  core::ReaderLock lock(mu_);
  std::vector<ExecutionPlan> out;
  for (const auto& [id, p] : plans_)
    if (threadId.empty() || p.threadId == threadId) out.push_back(copyPlan(p));
  return out;
}

core::Result<std::vector<RenderedFileDiff>> PlanReviewer::RenderPlanDiffs(std::string_view planId) const {
  core::ReaderLock lock(mu_);
  const ExecutionPlan* p = findLocked(planId);
  if (p == nullptr) return core::Fail(planNotFound(planId));
  std::vector<RenderedFileDiff> out;
  if (!p->steps) return out;
  for (const PlanStep& s : *p->steps) {
    for (const FileDiff& d : s.diffs) {
      out.push_back(RenderedFileDiff{s.id, d.path, d.isNew, d.isDeleted,
                                     FormatUnifiedDiff(d.path, d.isNew, d.isDeleted, d.hunks), d.hunks});
    }
  }
  return out;
}

core::Result<void> PlanReviewer::AttachFileDiff(const core::Context& ctx, std::string_view planId,
                                                std::string_view stepId, std::string path, std::string_view oldContent,
                                                std::string_view newContent) {
  FileDiff diff;
  diff.path = std::move(path);
  diff.isNew = oldContent.empty() && !newContent.empty();
  diff.isDeleted = !oldContent.empty() && newContent.empty();
  DiffOptions opts;
  opts.ctx = ctx;
  diff.hunks = AsHunkList(TRY(DiffTexts(oldContent, newContent, opts)));

  core::WriterLock lock(mu_);
  ExecutionPlan* p = findLocked(planId);
  if (p == nullptr) return core::Fail(planNotFound(planId));
  PlanStep* s = findStep(*p, stepId);
  if (s == nullptr) return core::Fail(stepNotFound(stepId, planId));
  s->diffs.push_back(std::move(diff));
  p->updatedAt = core::Time::Now();
  return {};
}

core::Result<void> PlanReviewer::UpdateStepStatus(std::string_view planId, std::string_view stepId,
                                                  std::string status) {
  core::WriterLock lock(mu_);
  ExecutionPlan* p = findLocked(planId);
  if (p == nullptr) return core::Fail(planNotFound(planId));
  PlanStep* s = findStep(*p, stepId);
  if (s == nullptr) return core::Fail(stepNotFound(stepId, planId));
  s->status = std::move(status);
  p->updatedAt = core::Time::Now();
  return {};
}

core::Result<void> PlanReviewer::SetPlanStatus(std::string_view planId, std::string status) {
  core::WriterLock lock(mu_);
  ExecutionPlan* p = findLocked(planId);
  if (p == nullptr) return core::Fail(planNotFound(planId));
  p->status = std::move(status);
  p->updatedAt = core::Time::Now();
  return {};
}

core::Result<bool> PlanReviewer::RequestApproval(const core::Context& ctx, const models::Bot* bot,
                                                 std::string_view planId) {
  std::string summary, threadId;
  {
    core::WriterLock lock(mu_);
    ExecutionPlan* p = findLocked(planId);
    if (p == nullptr) return core::Fail(planNotFound(planId));
    p->status = std::string(kPlanAwaitingApproval);
    p->updatedAt = core::Time::Now();
    summary = p->RenderSummary();
    threadId = p->threadId;
  }
  // Plans are never deleted, so the status changes below cannot miss.
  auto settle = [&](std::string_view status) {
    if (auto r = SetPlanStatus(planId, std::string(status)); !r) {
      core::Logf("[planner] cannot mark plan {} {}: {}", planId, status, r.error().Text());
    }
  };

  if (approvals_ == nullptr) {
    settle(kPlanRejected);
    return core::Failf("no approval broker configured");
  }

  models::ApprovalRequest req;
  req.requestId = core::NewID(fmt::format("plan_appr_{}_", planId));
  req.threadId = threadId;
  req.botId = bot != nullptr ? bot->id : "";
  req.requestType = "permission";
  req.tool = "PlanReview";
  req.summary = std::move(summary);

  approvals::AskOptions opts;
  opts.bus = bus_;
  opts.provider = bot != nullptr ? bot->model.model : "";
  opts.bot = bot;
  core::Result<approvals::Answer> answer = approvals::Ask(ctx, *approvals_, req, opts);
  if (!answer) {
    settle(kPlanRejected);
    return core::Fail(std::move(answer).error());
  }
  if (answer->Approved()) {
    settle(kPlanApproved);
    return true;
  }
  settle(kPlanRejected);
  if (answer->cause) return core::Fail(*answer->cause);
  return false;
}

}  // namespace planner
