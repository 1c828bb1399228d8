#pragma once
// Ask is the one approval round-trip: everything that needs a person's
// consent (a tool call, a proposed edit, a workspace write, a plan) puts its
// request to the broker through it and gets one Answer back. The caller
// builds the request and decides what each answer means to it; Ask
// registers, marks, announces and waits, the same way for every caller.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/approvals/broker.h"
#include "pkg/core/context.h"
#include "pkg/core/mutex.h"
#include "pkg/core/result.h"
#include "pkg/models/models.h"
#include "pkg/sse/bus.h"

namespace approvals {

// How a request that was registered ended.
enum class Outcome {
  kApproved,   // the decision was "allow" (from the operator or the auto policy)
  kDenied,     // any other decision, or the broker's own cancellation of it
  kTimedOut,   // nobody decided within the time-out; the broker withdrew it
  kCancelled,  // ctx ended first (a stopped turn, a closed request); withdrawn
};

// OutcomeWord: "approved", "denied", "timeout" or "cancelled", the words the
// callers' outcome events use.
std::string_view OutcomeWord(Outcome outcome);

struct Answer {
  Outcome outcome = Outcome::kDenied;
  // The decision as delivered (kApproved, kDenied); for kTimedOut and
  // kCancelled the broker's withdrawal ("deny" from "timeout" or
  // "context_canceled").
  models::ApprovalResolution resolution;
  // kTimedOut: ErrRequestTimedOut; kCancelled: ctx's error. Empty otherwise.
  std::optional<core::Error> cause;
  // The auto policy that approved the request at registration (the broker's
  // kAutoApprover), empty when a person was asked.
  std::string autoApprover;

  bool Approved() const { return outcome == Outcome::kApproved; }
};

struct AskOptions {
  // Where "request.opened" is announced; none: nothing is.
  sse::Bus* bus = nullptr;
  // The opened event's provider and turnId; its threadId is the request's.
  std::string provider;
  std::string turnId;
  // Whose approval time-out applies (see ApprovalTimeout); may be null.
  const models::Bot* bot = nullptr;
  // Set: replaces the bot's time-out; zero or less waits until a decision
  // or the end of ctx (for a request that stays open until someone decides).
  std::optional<std::chrono::nanoseconds> timeout;
  // Who asks, kept by the broker beside the request (Broker::Lookup), for
  // one whose request means something other than what its record says.
  std::string asker;
  // Called once the broker holds the request and before it is announced,
  // on the asking thread (an audit entry that must precede the frame).
  std::function<void(const models::ApprovalRequest& req)> registered;
};

// Ask, on the calling thread and in this order:
//   1. stamps req.createdAt with the current time when it is zero;
//   2. registers req with the broker; a refusal (invalid request,
//      ErrAlreadyPending) is returned unchanged as the error, and nothing
//      is marked, announced or waited for;
//   3. when the auto policy approved it (req.autoApprover is then set),
//      marks ctx's AutoMark with that name (see WithAutoMark);
//   4. calls opts.registered;
//   5. announces "request.opened" with a copy of req on opts.bus, also for
//      an auto-approved request;
//   6. waits for the decision under ctx for opts.timeout, else
//      ApprovalTimeout(opts.bot); an auto-approved request is answered at
//      once.
// Ask announces no outcome: "request.resolved" is the resolve route's, and
// callers with outcome events of their own (edits, change sets) send them
// from the Answer. A time-out or an ended ctx withdraws the request from the
// broker (the auto policy hears "cancelled") before Ask returns.
//
// Blocks the caller until the decision, the time-out or the end of ctx.
// Thread-safe: any number of requests may be asked at once. req is
// written (createdAt, autoApprover) and must not be shared meanwhile.
core::Result<Answer> Ask(const core::Context& ctx, Broker& broker, models::ApprovalRequest& req,
                         const AskOptions& opts);

// AskThen is Ask without a thread waiting for the decision: steps 1 to 5
// on the calling thread (a refusal is returned, and `then` is never
// called), then `then` gets the Answer once, on the thread that ends the
// wait (see Broker::WaitForResolutionThen), or at once, on the caller's,
// for an auto-approved request. `then` must be quick; an HTTP handler
// resumes its deferred answer with it.
core::Result<void> AskThen(const core::Context& ctx, Broker& broker, models::ApprovalRequest& req,
                           const AskOptions& opts, std::function<void(Answer)> then);

// DecisionNote is the note a person gave with a decision: the answer's
// text, or, for a change set's answer (a JSON object holding "accept",
// "reject" or "note"), its "note" member; white space trimmed, empty when
// there is none.
std::string DecisionNote(const models::ApprovalResolution& res);

// NoteForAgent is what a refusal meant for the agent ends with when the
// person left a note: "; the operator's note: " and the note, so that the
// model reads what was asked for instead; empty without a note.
std::string NoteForAgent(const models::ApprovalResolution& res);

// ApprovalNoteForAgent is what the result of an approved action tells the
// agent when the person left a note with the approval: "The operator
// approved this with a note: " and the note; empty without a note.
std::string ApprovalNoteForAgent(const models::ApprovalResolution& res);

// ApprovalTimeout is the bot's approval time-out when positive, capped at a
// century (a longer wait is endless anyway, and the cap keeps the deadline
// from overflowing); else, and for a null bot, 300 s.
std::chrono::nanoseconds ApprovalTimeout(const models::Bot* bot);

// AutoMark records, for one call, that a request asked under it was approved
// by the auto policy, and by which. Thread-safe.
class AutoMark {
 public:
  void Mark(std::string approver) EXCLUDES(mu_);
  bool Marked() const EXCLUDES(mu_);
  // The approver's name; empty when not marked.
  std::string Approver() const EXCLUDES(mu_);

 private:
  mutable core::Mutex mu_;
  std::string approver_ GUARDED_BY(mu_);
};

// WithAutoMark derives a ctx under which Ask (and MarkAuto) mark `mark`.
// The mark is shared, not owned, by the derived contexts.
core::Context WithAutoMark(const core::Context& ctx, std::shared_ptr<AutoMark> mark);

// MarkAuto marks the AutoMark of ctx, if it has one, when req was approved
// by the auto policy at registration; for one who registers without Ask.
void MarkAuto(const core::Context& ctx, const models::ApprovalRequest& req);

}  // namespace approvals
