#include "pkg/approvals/ask.h"

#include <algorithm>

#include "pkg/core/gotext.h"
#include "pkg/core/json.h"
#include "pkg/core/time.h"

namespace approvals {

namespace {

using MarkPtr = std::shared_ptr<AutoMark>;
constexpr std::string_view kAutoMarkKey = "torvex_approvals_auto_mark";

constexpr std::chrono::seconds kDefaultTimeout{300};
constexpr int64_t kMaxTimeoutSeconds = int64_t{100} * 366 * 24 * 3600;

}  // namespace

std::string_view OutcomeWord(Outcome outcome) {
  switch (outcome) {
    case Outcome::kApproved:
      return "approved";
    case Outcome::kDenied:
      return "denied";
    case Outcome::kTimedOut:
      return "timeout";
    case Outcome::kCancelled:
      return "cancelled";
  }
  return "denied";
}

std::string DecisionNote(const models::ApprovalResolution& res) {
  const std::string_view answer = core::TrimSpace(res.answer);
  if (answer.empty()) return "";
  const auto doc = core::json::Parse(answer).value_or(core::json::Json());
  if (doc.is_object() && (doc.contains("accept") || doc.contains("reject") || doc.contains("note"))) {
    const auto note = doc.find("note");
    if (note == doc.end() || !note->is_string()) return "";
    return std::string(core::TrimSpace(note->get<std::string>()));
  }
  return std::string(answer);
}

std::string NoteForAgent(const models::ApprovalResolution& res) {
  std::string note = DecisionNote(res);
  return note.empty() ? note : "; the operator's note: " + note;
}

std::string ApprovalNoteForAgent(const models::ApprovalResolution& res) {
  std::string note = DecisionNote(res);
  return note.empty() ? note : "The operator approved this with a note: " + note;
}

std::chrono::nanoseconds ApprovalTimeout(const models::Bot* bot) {
  if (bot == nullptr || bot->approvalTimeout <= 0) return kDefaultTimeout;
  return std::chrono::seconds(std::min(bot->approvalTimeout, kMaxTimeoutSeconds));
}

void AutoMark::Mark(std::string approver) {
  core::MutexLock lock(mu_);
  approver_ = std::move(approver);
}

bool AutoMark::Marked() const {
  core::MutexLock lock(mu_);
  return !approver_.empty();
}

std::string AutoMark::Approver() const {
  core::MutexLock lock(mu_);
  return approver_;
}

core::Context WithAutoMark(const core::Context& ctx, std::shared_ptr<AutoMark> mark) {
  return core::WithValue(ctx, std::string(kAutoMarkKey), MarkPtr(std::move(mark)));
}

void MarkAuto(const core::Context& ctx, const models::ApprovalRequest& req) {
  if (req.autoApprover.empty()) return;
  if (const auto* mark = ctx.Value<MarkPtr>(kAutoMarkKey); mark != nullptr && *mark) (*mark)->Mark(req.autoApprover);
}

namespace {

// open is Ask's steps 1 to 5: the request registered, marked and announced.
core::Result<Channel> open(const core::Context& ctx, Broker& broker, models::ApprovalRequest& req,
                           const AskOptions& opts) {
  if (req.createdAt.IsZero()) req.createdAt = core::Time::Now();
  Channel ch = TRY(broker.Register(&req, opts.asker));
  MarkAuto(ctx, req);
  if (opts.registered) opts.registered(req);

  if (opts.bus != nullptr) {
    models::RuntimeEvent ev = models::NewEvent("request.opened");
    ev.provider = opts.provider;
    ev.threadId = req.threadId;
    ev.turnId = opts.turnId;
    // The event is as old as the request it opens.
    ev.createdAt = core::EventTime(req.createdAt);
    ev.request = req;
    opts.bus->BroadcastRuntimeEvent(std::move(ev));
  }
  return ch;
}

// answerOf is what the wait's end means: step 6's Answer.
Answer answerOf(const std::string& requestId, std::string autoApprover, core::Result<models::ApprovalResolution> res) {
  Answer answer;
  answer.autoApprover = std::move(autoApprover);
  if (res) {
    answer.outcome = models::Allows(*res) ? Outcome::kApproved : Outcome::kDenied;
    answer.resolution = std::move(*res);
    return answer;
  }
  answer.resolution.requestId = requestId;
  answer.resolution.behavior = "deny";
  if (core::Is(res.error(), ErrRequestTimedOut)) {
    answer.outcome = Outcome::kTimedOut;
    answer.resolution.source = "timeout";
    answer.cause = std::move(res).error();
  } else if (core::Is(res.error(), ErrRequestNotFound)) {
    // A channel closed without a decision counts as no.
    answer.outcome = Outcome::kDenied;
  } else {
    answer.outcome = Outcome::kCancelled;
    answer.resolution.source = "context_canceled";
    answer.cause = std::move(res).error();
  }
  return answer;
}

}  // namespace

core::Result<Answer> Ask(const core::Context& ctx, Broker& broker, models::ApprovalRequest& req,
                         const AskOptions& opts) {
  Channel ch = TRY(open(ctx, broker, req, opts));
  auto res = broker.WaitForResolution(ctx, req.requestId, ch, opts.timeout.value_or(ApprovalTimeout(opts.bot)));
  return answerOf(req.requestId, req.autoApprover, std::move(res));
}

core::Result<void> AskThen(const core::Context& ctx, Broker& broker, models::ApprovalRequest& req,
                           const AskOptions& opts, std::function<void(Answer)> then) {
  Channel ch = TRY(open(ctx, broker, req, opts));
  broker.WaitForResolutionThen(ctx, req.requestId, ch, opts.timeout.value_or(ApprovalTimeout(opts.bot)),
                               [requestId = req.requestId, autoApprover = req.autoApprover,
                                then = std::move(then)](core::Result<models::ApprovalResolution> res) mutable {
                                 then(answerOf(requestId, std::move(autoApprover), std::move(res)));
                               });
  return {};
}

}  // namespace approvals
