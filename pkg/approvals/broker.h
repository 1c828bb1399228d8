#pragma once
// Broker is the one meeting point between something that needs a person's
// consent and the decision on it. A writer registers an ApprovalRequest and
// gets a one-slot channel on which exactly one ApprovalResolution arrives:
// from Resolve (the operator), from Cancel (time-out, ended context), or at
// once from the auto policy. Thread-safe; the lock is never held while the
// auto policy is called or a decision is delivered. Those who ask do so
// through Ask (ask.h), which registers, announces and waits in one place.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/core/mutex.h"
#include "pkg/core/result.h"
#include "pkg/core/time.h"
#include "pkg/models/models.h"
#include "pkg/report/report.h"

namespace approvals {

inline const core::Error ErrAlreadyPending = core::NewSentinel("approval request already pending");
inline const core::Error ErrRequestNotFound = core::NewSentinel("approval request not found");
inline const core::Error ErrRequestTimedOut = core::NewSentinel("approval request timed out");

// The name the broker writes into `auto` of requests its policy approved.
inline constexpr std::string_view kAutoApprover = "Honey Torvex";

// AutoPolicy is asked first about each permission request and told how
// every pending request ended.
class AutoPolicy {
 public:
  virtual ~AutoPolicy() = default;
  // May add to req (a note it attaches when it still asks); true approves at once.
  virtual bool AutoApprove(models::ApprovalRequest& req) = 0;
  // behavior and source of the decision, or "cancelled" and the reason.
  virtual void Decided(const std::string& requestId, const std::string& behavior, const std::string& source) = 0;
};
// Optional parts of a policy, found with dynamic_cast.
class RanReporter {
 public:
  virtual ~RanReporter() = default;
  virtual void Ran(const std::string& tool, const std::string& summary, bool ok, const std::string& output) = 0;
};
class RunDoneReporter {
 public:
  virtual ~RunDoneReporter() = default;
  // A run that a person approved (or that needed no approval) finished,
  // with the same report as Ran.
  virtual void RunDone(const std::string& tool, const std::string& summary, bool ok, const std::string& output) = 0;
};

// ResolutionChannel receives exactly one resolution and is then closed; a
// waiter that comes late still finds the value until someone takes it.
class ResolutionChannel {
 public:
  // Receive takes the value. Blocks until one arrives, the channel is closed
  // empty (nullopt, closed=true), `until` passes or ctx ends.
  enum class Outcome { kValue, kClosedEmpty, kTimedOut, kContextDone };
  Outcome Receive(const core::Context& ctx, std::optional<core::Clock::time_point> until,
                  models::ApprovalResolution& out) EXCLUDES(mu_);
  // Settled: a value waits or the channel is closed, so Receive would not block.
  bool Settled() EXCLUDES(mu_);
  // Send delivers the one value and closes; later sends do nothing.
  void SendAndClose(models::ApprovalResolution res) EXCLUDES(mu_);
  // OnSettled calls fn once the channel is settled: at once, on the
  // caller's thread, when it is already, else on the sender's, after the
  // send. One callback per channel; a later one replaces it.
  void OnSettled(std::function<void()> fn) EXCLUDES(mu_);
  // TryReceive takes the value without waiting: kValue, else kClosedEmpty
  // (closed without one) or kTimedOut (nothing yet).
  Outcome TryReceive(models::ApprovalResolution& out) EXCLUDES(mu_);

 private:
  core::Mutex mu_;
  core::CondVar cv_;
  std::optional<models::ApprovalResolution> value_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  std::function<void()> onSettled_ GUARDED_BY(mu_);
};

using Channel = std::shared_ptr<ResolutionChannel>;

// PendingInfo is what the broker knows of a pending request besides the
// record itself, which the record's JSON (the waits list) does not carry.
struct PendingInfo {
  models::ApprovalRequest req;
  // Who asked, as the asker named itself at registration; empty when it
  // gave no name.
  std::string asker;
  // When the wait for a decision ends by itself (its time-out); none
  // before anyone waits, or when the wait has no time-out.
  std::optional<core::Time> expiresAt;
};

class Broker {
 public:
  // Installs (or with nullptr removes) the auto policy. The policy must
  // outlive the broker or be removed first.
  void SetAutoPolicy(AutoPolicy* policy) EXCLUDES(mu_);
  // Installs (or with nullptr removes) the reporter told of requests that
  // time out: for each, a runtime event "request.resolved" in the
  // request's thread carrying the withdrawal ({id, "deny", "timeout"}) and
  // an audit entry "approval.timeout" (actor "timeout", the request's bot
  // and thread, details "Approval request <id> timed out after <wait>
  // without a decision"), both after the request left the pending list. The
  // reporter must outlive the broker or be removed first.
  void SetReporter(const report::Reporter* reporter) EXCLUDES(mu_);

  // Register validates the request and either has the auto policy approve
  // it (the channel already holds "allow" from "Honey Torvex"; nothing is
  // stored) or stores it as pending. Errors: "invalid approval request"
  // (missing or empty id), "invalid approval request id" (over 160 bytes or
  // not [A-Za-z0-9_-]), ErrAlreadyPending.
  // asker, kept beside a stored request, names who asked (Lookup).
  core::Result<Channel> Register(models::ApprovalRequest* req, std::string asker = "") EXCLUDES(mu_);

  // Resolve delivers a decision for a pending request, unchanged. Errors:
  // "invalid approval resolution", ErrRequestNotFound wrapped as "%w: <id>".
  core::Result<void> Resolve(const models::ApprovalResolution* res) EXCLUDES(mu_);

  // WaitForResolution waits on ch for the decision, for at most `timeout`
  // (zero or less: no limit) and until ctx ends, inside a core::LongWait
  // (a handler's thread waiting here is counted out of its server's
  // bound). A positive timeout sets the request's expiresAt (Lookup). A
  // time-out cancels the request with "timeout", tells the reporter and
  // fails with ErrRequestTimedOut; an ended ctx cancels it with "context_canceled" and
  // fails with ctx's error.
  core::Result<models::ApprovalResolution> WaitForResolution(const core::Context& ctx, const std::string& requestId,
                                                             const Channel& ch, std::chrono::nanoseconds timeout)
      EXCLUDES(mu_);
  // WaitForResolutionThen is WaitForResolution without a thread waiting:
  // done gets what WaitForResolution would return, once, on the thread
  // that ends the wait (the one that resolves or cancels the request, the
  // process's deadline timer, or the one that ends ctx), or at once on the
  // caller's when the decision is already there. A time-out or an ended
  // ctx cancels the request before done is called, as above. done must be
  // quick: hand longer work to a thread of its own.
  using ResolutionCallback = std::function<void(core::Result<models::ApprovalResolution>)>;
  void WaitForResolutionThen(const core::Context& ctx, const std::string& requestId, const Channel& ch,
                             std::chrono::nanoseconds timeout, ResolutionCallback done) EXCLUDES(mu_);
  // Wait looks up a pending request's channel and waits as above.
  core::Result<models::ApprovalResolution> Wait(const core::Context& ctx, const std::string& requestId,
                                                std::chrono::nanoseconds timeout) EXCLUDES(mu_);

  // Cancel ends a pending request with a denial whose source is `reason`;
  // nothing for an id that is not pending.
  void Cancel(const std::string& requestId, const std::string& reason) EXCLUDES(mu_);

  // Copies of the pending requests, in no particular order; empty when none.
  std::vector<models::ApprovalRequest> ListPending() const EXCLUDES(mu_);
  std::optional<models::ApprovalRequest> GetPending(const std::string& requestId) const EXCLUDES(mu_);
  // Lookup is GetPending with what the broker keeps beside the record.
  std::optional<PendingInfo> Lookup(const std::string& requestId) const EXCLUDES(mu_);

  void NoteRan(const std::string& tool, const std::string& summary, bool ok, const std::string& output) EXCLUDES(mu_);
  void NoteDone(const std::string& tool, const std::string& summary = "", bool ok = true,
                const std::string& output = "") EXCLUDES(mu_);
  uint64_t AutoCount() const EXCLUDES(mu_);

 private:
  struct Pending {
    std::shared_ptr<const models::ApprovalRequest> req;
    Channel ch;
    std::string asker;
    std::optional<core::Time> expiresAt;
  };
  // cancel is Cancel giving the withdrawn request, or null when the id was
  // not pending.
  std::shared_ptr<const models::ApprovalRequest> cancel(const std::string& requestId, const std::string& reason)
      EXCLUDES(mu_);
  // timedOut withdraws a request whose wait of `waited` ran out and tells
  // the reporter when it was still pending.
  void timedOut(const std::string& requestId, std::chrono::nanoseconds waited) EXCLUDES(mu_);
  // expiresIn records when a pending request's wait ends by itself.
  void expiresIn(const std::string& requestId, std::chrono::nanoseconds timeout) EXCLUDES(mu_);

  mutable core::Mutex mu_;
  std::unordered_map<std::string, Pending> pending_ GUARDED_BY(mu_);
  AutoPolicy* auto_ GUARDED_BY(mu_) = nullptr;
  const report::Reporter* reporter_ GUARDED_BY(mu_) = nullptr;
  uint64_t autoN_ GUARDED_BY(mu_) = 0;
};

}  // namespace approvals
