#include "pkg/approvals/broker.h"

#include <atomic>
#include <functional>
#include <optional>
#include <stop_token>
#include <tuple>

#include <fmt/format.h>

#include "pkg/core/gotext.h"
#include "pkg/core/long_wait.h"

namespace approvals {

ResolutionChannel::Outcome ResolutionChannel::Receive(const core::Context& ctx,
                                                      std::optional<core::Clock::time_point> until,
                                                      models::ApprovalResolution& out) {
  core::UniqueLock lock(mu_);
  core::Result<void> r;
  while (!value_ && !closed_) {
    r = until ? core::WaitUntil(ctx, cv_, lock, *until) : core::Wait(ctx, cv_, lock);
    if (!r) break;
  }
  if (value_) {
    out = std::move(*value_);
    value_.reset();
    return Outcome::kValue;
  }
  if (closed_) return Outcome::kClosedEmpty;
  if (!r && core::Is(r.error(), core::ErrDeadlineExceeded) && !ctx.Done()) return Outcome::kTimedOut;
  return Outcome::kContextDone;
}

bool ResolutionChannel::Settled() {
  core::MutexLock lock(mu_);
  return value_.has_value() || closed_;
}

void ResolutionChannel::SendAndClose(models::ApprovalResolution res) {
  std::function<void()> settled;
  {
    core::MutexLock lock(mu_);
    if (closed_) return;
    value_ = std::move(res);
    closed_ = true;
    settled = std::move(onSettled_);
    onSettled_ = nullptr;
  }
  cv_.NotifyAll();
  if (settled) settled();
}

void ResolutionChannel::OnSettled(std::function<void()> fn) {
  {
    core::MutexLock lock(mu_);
    if (!value_ && !closed_) {
      onSettled_ = std::move(fn);
      return;
    }
  }
  fn();
}

ResolutionChannel::Outcome ResolutionChannel::TryReceive(models::ApprovalResolution& out) {
  core::MutexLock lock(mu_);
  if (value_) {
    out = std::move(*value_);
    value_.reset();
    return Outcome::kValue;
  }
  return closed_ ? Outcome::kClosedEmpty : Outcome::kTimedOut;
}

void Broker::SetAutoPolicy(AutoPolicy* policy) {
  core::MutexLock lock(mu_);
  auto_ = policy;
}

void Broker::SetReporter(const report::Reporter* reporter) {
  core::MutexLock lock(mu_);
  reporter_ = reporter;
}

namespace {
bool validRequestId(std::string_view id) {
  if (id.size() > 160) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}
}  // namespace

core::Result<Channel> Broker::Register(models::ApprovalRequest* req, std::string asker) {
  if (req == nullptr || req->requestId.empty()) return core::Fail(core::Error("invalid approval request"));
  if (!validRequestId(req->requestId)) return core::Fail(core::Error("invalid approval request id"));
  AutoPolicy* policy;
  {
    core::MutexLock lock(mu_);
    policy = auto_;
  }
  if (policy != nullptr && req->requestType == "permission" && policy->AutoApprove(*req)) {
    req->autoApprover = std::string(kAutoApprover);
    auto ch = std::make_shared<ResolutionChannel>();
    ch->SendAndClose(models::ApprovalResolution{req->requestId, "allow", std::string(kAutoApprover), ""});
    core::MutexLock lock(mu_);
    autoN_++;
    return ch;
  }
  core::MutexLock lock(mu_);
  if (pending_.contains(req->requestId)) return core::Fail(ErrAlreadyPending);
  auto ch = std::make_shared<ResolutionChannel>();
  pending_.emplace(req->requestId,
                   Pending{std::make_shared<const models::ApprovalRequest>(*req), ch, std::move(asker), std::nullopt});
  return ch;
}

core::Result<void> Broker::Resolve(const models::ApprovalResolution* res) {
  if (res == nullptr || res->requestId.empty()) return core::Fail(core::Error("invalid approval resolution"));
  Channel ch;
  AutoPolicy* policy;
  {
    core::MutexLock lock(mu_);
    auto it = pending_.find(res->requestId);
    if (it == pending_.end()) {
      return core::Fail(core::Wrapf(ErrRequestNotFound, "{}: {}", ErrRequestNotFound.Text(), res->requestId));
    }
    ch = it->second.ch;
    pending_.erase(it);
    policy = auto_;
  }
  ch->SendAndClose(*res);
  if (policy != nullptr) policy->Decided(res->requestId, res->behavior, res->source);
  return {};
}

void Broker::Cancel(const std::string& requestId, const std::string& reason) { (void)cancel(requestId, reason); }

std::shared_ptr<const models::ApprovalRequest> Broker::cancel(const std::string& requestId, const std::string& reason) {
  Channel ch;
  AutoPolicy* policy;
  std::shared_ptr<const models::ApprovalRequest> req;
  {
    core::MutexLock lock(mu_);
    auto it = pending_.find(requestId);
    policy = auto_;
    if (it == pending_.end()) return nullptr;
    ch = it->second.ch;
    req = it->second.req;
    pending_.erase(it);
  }
  if (policy != nullptr) policy->Decided(requestId, "cancelled", reason);
  ch->SendAndClose(models::ApprovalResolution{requestId, "deny", reason, ""});
  return req;
}

void Broker::timedOut(const std::string& requestId, std::chrono::nanoseconds waited) {
  auto req = cancel(requestId, "timeout");
  const report::Reporter* reporter;
  {
    core::MutexLock lock(mu_);
    reporter = reporter_;
  }
  if (req == nullptr || reporter == nullptr) return;
  // Nobody decided, so no route announces or records it: without this the
  // request would vanish from every window and from the trail alike.
  models::RuntimeEvent ev = models::NewEvent("request.resolved");
  ev.threadId = req->threadId;
  ev.resolution = models::ApprovalResolution{requestId, "deny", "timeout", ""};
  reporter->Event(std::move(ev));
  models::AuditEntry e;
  e.botId = req->botId;
  e.threadId = req->threadId;
  e.action = "approval.timeout";
  e.actor = "timeout";
  e.details =
      fmt::format("Approval request {} timed out after {} without a decision", requestId, core::FormatDuration(waited));
  (void)reporter->Audit(core::Context::Background(), std::move(e));
}

void Broker::expiresIn(const std::string& requestId, std::chrono::nanoseconds timeout) {
  if (timeout.count() <= 0) return;
  const core::Time at = core::Time::Now().Add(timeout);
  core::MutexLock lock(mu_);
  if (auto it = pending_.find(requestId); it != pending_.end()) it->second.expiresAt = at;
}

core::Result<models::ApprovalResolution> Broker::WaitForResolution(const core::Context& ctx,
                                                                   const std::string& requestId, const Channel& ch,
                                                                   std::chrono::nanoseconds timeout) {
  if (!ch) return core::Fail(core::Error("nil resolution channel"));
  std::optional<core::Clock::time_point> until;
  if (timeout.count() > 0) until = core::Clock::now() + timeout;
  expiresIn(requestId, timeout);
  models::ApprovalResolution res;
  // However long the person takes, a handler thread waiting here must not
  // count against its server's bound: the waits list, the page and the
  // decision itself need room to be served. A decision already there (the
  // auto policy's) is no wait.
  const auto outcome = [&] {
    std::optional<core::LongWait> forAPerson;
    if (!ch->Settled()) forAPerson.emplace();
    return ch->Receive(ctx, until, res);
  }();
  switch (outcome) {
    case ResolutionChannel::Outcome::kValue:
      return res;
    case ResolutionChannel::Outcome::kClosedEmpty:
      return core::Fail(ErrRequestNotFound);
    case ResolutionChannel::Outcome::kTimedOut:
      timedOut(requestId, timeout);
      return core::Fail(ErrRequestTimedOut);
    case ResolutionChannel::Outcome::kContextDone:
      Cancel(requestId, "context_canceled");
      return core::Fail(ctx.Err().value_or(core::ErrCanceled));
  }
  return core::Fail(ErrRequestNotFound);
}

namespace {
// One wait of WaitForResolutionThen: whichever of the decision and the end
// of its context comes first claims it and tells done.
struct AsyncWait {
  std::atomic<bool> claimed{false};
  Broker::ResolutionCallback done;
  core::Context caller;        // the caller's ctx: its end is no time-out
  core::Context waiting;       // with the time-out, when there is one
  core::CancelFunc stopTimer;  // of waiting, when it has a time-out of its own
  std::optional<std::stop_callback<std::function<void()>>> onEnd;

  bool Claim() { return !claimed.exchange(true); }
  void Finish(core::Result<models::ApprovalResolution> r) {
    if (stopTimer) stopTimer();
    auto tell = std::move(done);
    done = nullptr;
    tell(std::move(r));
  }
};
}  // namespace

void Broker::WaitForResolutionThen(const core::Context& ctx, const std::string& requestId, const Channel& ch,
                                   std::chrono::nanoseconds timeout, ResolutionCallback done) {
  if (!ch) {
    done(core::Fail(core::Error("nil resolution channel")));
    return;
  }
  expiresIn(requestId, timeout);
  auto w = std::make_shared<AsyncWait>();
  w->done = std::move(done);
  w->caller = ctx;
  w->waiting = ctx;
  if (timeout.count() > 0) std::tie(w->waiting, w->stopTimer) = core::WithTimeout(ctx, timeout);
  // The channel holds the wait until it settles; the context's callback
  // only looks, so that nothing holds itself.
  ch->OnSettled([w, ch] {
    if (!w->Claim()) return;
    models::ApprovalResolution res;
    if (ch->TryReceive(res) == ResolutionChannel::Outcome::kValue) return w->Finish(std::move(res));
    w->Finish(core::Fail(ErrRequestNotFound));
  });
  std::weak_ptr<AsyncWait> weak = w;
  w->onEnd.emplace(w->waiting.StopToken(), std::function<void()>([this, weak, requestId, timeout] {
                     auto held = weak.lock();
                     if (!held || !held->Claim()) return;
                     if (!held->caller.Done()) {
                       timedOut(requestId, timeout);
                       return held->Finish(core::Fail(ErrRequestTimedOut));
                     }
                     Cancel(requestId, "context_canceled");
                     held->Finish(core::Fail(held->caller.Err().value_or(core::ErrCanceled)));
                   }));
}

core::Result<models::ApprovalResolution> Broker::Wait(const core::Context& ctx, const std::string& requestId,
                                                      std::chrono::nanoseconds timeout) {
  Channel ch;
  {
    core::MutexLock lock(mu_);
    auto it = pending_.find(requestId);
    if (it == pending_.end()) {
      return core::Fail(core::Wrapf(ErrRequestNotFound, "{}: {}", ErrRequestNotFound.Text(), requestId));
    }
    ch = it->second.ch;
  }
  return WaitForResolution(ctx, requestId, ch, timeout);
}

std::vector<models::ApprovalRequest> Broker::ListPending() const {
  core::MutexLock lock(mu_);
  std::vector<models::ApprovalRequest> out;
  out.reserve(pending_.size());
  for (const auto& [id, p] : pending_) out.push_back(*p.req);
  return out;
}

std::optional<models::ApprovalRequest> Broker::GetPending(const std::string& requestId) const {
  core::MutexLock lock(mu_);
  auto it = pending_.find(requestId);
  if (it == pending_.end()) return std::nullopt;
  return *it->second.req;
}

std::optional<PendingInfo> Broker::Lookup(const std::string& requestId) const {
  core::MutexLock lock(mu_);
  auto it = pending_.find(requestId);
  if (it == pending_.end()) return std::nullopt;
  return PendingInfo{*it->second.req, it->second.asker, it->second.expiresAt};
}

void Broker::NoteRan(const std::string& tool, const std::string& summary, bool ok, const std::string& output) {
  AutoPolicy* policy;
  {
    core::MutexLock lock(mu_);
    policy = auto_;
  }
  if (auto* r = dynamic_cast<RanReporter*>(policy)) r->Ran(tool, summary, ok, output);
}

void Broker::NoteDone(const std::string& tool, const std::string& summary, bool ok, const std::string& output) {
  AutoPolicy* policy;
  {
    core::MutexLock lock(mu_);
    policy = auto_;
  }
  if (auto* r = dynamic_cast<RunDoneReporter*>(policy)) r->RunDone(tool, summary, ok, output);
}

uint64_t Broker::AutoCount() const {
  core::MutexLock lock(mu_);
  return autoN_;
}

}  // namespace approvals
