// Plan and diff routes: execution plans, their diffs and review, and
// one-off diffs of two texts or of positioned edits.

#include <functional>
#include <thread>

#include "pkg/api/server.h"

namespace api {

using core::json::Json;
using core::json::Unmarshal;

namespace {

struct CreatePlanRequest {
  std::string threadId;
  std::string title;
  std::string summary;
  std::optional<std::vector<planner::PlanStep>> steps;
};
constexpr auto JsonFields(const CreatePlanRequest*) {
  using core::json::Field;
  using T = CreatePlanRequest;
  return std::make_tuple(Field("threadId", &T::threadId), Field("title", &T::title), Field("summary", &T::summary),
                         Field("steps", &T::steps));
}

struct AttachDiffRequest {
  std::string stepId;
  std::string path;
  std::string oldText;
  std::string newText;
};
constexpr auto JsonFields(const AttachDiffRequest*) {
  using core::json::Field;
  using T = AttachDiffRequest;
  return std::make_tuple(Field("stepId", &T::stepId), Field("path", &T::path), Field("oldText", &T::oldText),
                         Field("newText", &T::newText));
}

struct ReviewRequest {
  std::string decision;
};
constexpr auto JsonFields(const ReviewRequest*) {
  return std::make_tuple(core::json::Field("decision", &ReviewRequest::decision));
}

constexpr size_t kReviewBodyLimit = 4096;

// An edit's numbers must leave room for every line it numbers, the line
// after its last one included; numbers never wrap.
constexpr std::string_view kLineNumbersTooLarge = "oldLine and newLine must leave room to number the edit's lines";

// Blocks is a wire text written into blocks of a fixed size, each filled
// before the next is begun: no block grows (a growth copies what it holds),
// and one is left with no more room than a line's worst case (the
// connection copies one with much room into a string that fits).
class Blocks {
 public:
  static constexpr size_t kBlock = size_t{1} << 20;
  explicit Blocks(size_t first) { cur_.reserve(std::min(first, kBlock)); }
  // Room makes sure the block being written holds need more bytes.
  std::string& Room(size_t need) {
    if (cur_.capacity() - cur_.size() < need) {
      // Blocks double up to kBlock, so that a small answer that overflows
      // its first one takes little more.
      const size_t next = std::max(need, std::min(kBlock, 2 * cur_.capacity()));
      if (!cur_.empty()) done_.push_back(std::move(cur_));
      cur_ = std::string();
      cur_.reserve(next);
    }
    return cur_;
  }
  std::string& Last() { return cur_; }
  void MoveInto(std::vector<std::string>& pieces) {
    for (std::string& b : done_) pieces.push_back(std::move(b));
    pieces.push_back(std::move(cur_));
  }

 private:
  std::vector<std::string> done_;
  std::string cur_;
};

// wireBound is the most bytes a text of n bytes takes in wire form (every
// byte a \u escape), with room for a line's or a hunk's other fields.
constexpr size_t wireBound(size_t n) { return 6 * n + 256; }

// diffAnswer is the wire form of the diff route's answer, the object of
// `diff` (the FileDiff of path, the flags and the hunks) and `unifiedDiff`
// (their unified text), with its newline, in pieces to send one after the
// other. hunks hands each hunk to the
// visitor it is given and returns how many there were, or fails before the
// first; sizeHint is about the size of the texts diffed. Writing a large
// answer takes a while too: once ctx ends, the rest of the hunks is
// skipped and the answer fails with its error.
core::Result<std::vector<std::string>> diffAnswer(
    std::string_view path, bool isNew, bool isDeleted,
    const std::function<core::Result<size_t>(const planner::HunkVisitor&)>& hunks, size_t sizeHint,
    const core::Context& ctx) {
  using core::json::AppendWireString;
  using core::json::internal::AppendWireInteger;
  // The answer is {"diff":<FileDiff>,"unifiedDiff":<text>}, written as the
  // hunks come: each line's record into the answer's blocks and its unified
  // form, escaped already, into blocks of its own that follow once the
  // hunks are done.
  Blocks outBlocks(sizeHint + sizeHint / 2 + 256 + wireBound(path.size()));
  Blocks unifiedBlocks(sizeHint / 2 + 256);
  bool anyHunk = false;
  auto escaped = [&unifiedBlocks](std::string_view piece) {
    core::json::AppendWireChars(unifiedBlocks.Room(wireBound(piece.size())), piece);
  };
  std::string& head = outBlocks.Last();
  head.append(R"({"diff":{"path":)");
  AppendWireString(head, path);
  if (isNew) head.append(R"(,"isNew":true)");
  if (isDeleted) head.append(R"(,"isDeleted":true)");
  head.append(R"(,"hunks":[)");
  const std::stop_token stop = ctx.StopToken();
  bool stopped = false;
  size_t sinceLook = 0;
  core::Result<size_t> count = hunks([&](const planner::DiffHunkRef& h) {
    if (stopped) return;
    std::string* out = &outBlocks.Room(wireBound(0));
    if (!anyHunk) {
      anyHunk = true;
      planner::AppendUnifiedHeader(escaped, path, isNew, isDeleted);
    } else {
      out->push_back(',');
    }
    out->append(R"({"oldStart":)");
    AppendWireInteger(*out, h.oldStart);
    out->append(R"(,"oldCount":)");
    AppendWireInteger(*out, h.oldCount);
    out->append(R"(,"newStart":)");
    AppendWireInteger(*out, h.newStart);
    out->append(R"(,"newCount":)");
    AppendWireInteger(*out, h.newCount);
    out->append(R"(,"lines":[)");
    bool first = true;
    for (const planner::DiffLineRef& l : h.lines) {
      if (++sinceLook == 4096) {
        sinceLook = 0;
        if (stop.stop_requested()) {
          stopped = true;
          return;
        }
      }
      out = &outBlocks.Room(wireBound(l.text.size()));
      out->append(first ? R"({"text":)" : R"(,{"text":)");
      first = false;
      AppendWireString(*out, l.text);
      out->append(R"(,"oldLine":)");
      AppendWireInteger(*out, l.oldLine);
      out->append(R"(,"newLine":)");
      AppendWireInteger(*out, l.newLine);
      out->append(R"(,"tag":)");
      AppendWireString(*out, l.tag);
      out->push_back('}');
    }
    out->append("]}");
    planner::AppendUnifiedHunk(escaped, h);
  });
  if (!count) return core::Fail(count.error());
  if (stopped) return core::Fail(ctx.Err().value_or(core::ErrCanceled));
  if (*count == 0) {
    std::string& hunksOpen = outBlocks.Last();  // nothing followed the header
    hunksOpen.resize(hunksOpen.size() - 1);     // no hunks: null, not []
  }
  std::string& tail = outBlocks.Room(wireBound(0));
  tail.append(*count == 0 ? "null" : "]");
  // The parts go out one after the other, never joined into a copy.
  tail.append(R"(},"unifiedDiff":")");
  unifiedBlocks.Room(wireBound(0)).append("\"}\n");
  std::vector<std::string> pieces;
  outBlocks.MoveInto(pieces);
  unifiedBlocks.MoveInto(pieces);
  return pieces;
}

}  // namespace

bool Server::diffBodyTooLarge(http::ResponseWriter& w, http::Request& r, size_t limit) {
  // Diffs cost time with the size of the texts: bound the texts a request
  // can hand in.
  return !http::ReadBodyOrAnswer(w, r, limit);
}

void Server::handleListPlans(http::ResponseWriter& w, http::Request& r) {
  auto plans = planner_->ListPlans(http::FirstValue(r.Query(), "threadId"));
  jsonResponse(w, 200, plans);
}

void Server::handleCreatePlan(http::ResponseWriter& w, http::Request& r) {
  if (diffBodyTooLarge(w, r)) return;
  auto req = Unmarshal<CreatePlanRequest>(r.body);
  if (!req) return jsonError(w, 400, "invalid request body");
  if (req->title.empty()) return jsonError(w, 400, "title is required");
  auto plan = planner_->CreatePlan(req->threadId, req->title, req->summary, std::move(req->steps),
                                   extractVerifiedActor(r, "operator"));
  // Open windows list plans from the reviewer; without a frame a plan made
  // here would show only at their next full reload.
  if (bus_ != nullptr) {
    models::RuntimeEvent ev = models::NewEvent("plan.created");
    ev.threadId = plan.threadId;
    ev.summary = plan.title;
    ev.output = plan.id;
    bus_->BroadcastRuntimeEvent(std::move(ev));
  }
  jsonResponse(w, 201, plan);
}

void Server::handleGetPlan(http::ResponseWriter& w, http::Request& r) {
  auto plan = planner_->GetPlan(r.PathValue("id"));
  if (!plan) return jsonError(w, 404, "plan not found");
  jsonResponse(w, 200, *plan);
}

void Server::handleGetPlanDiffs(http::ResponseWriter& w, http::Request& r) {
  auto diffs = planner_->RenderPlanDiffs(r.PathValue("id"));
  if (!diffs) return jsonError(w, 404, diffs.error().Text());
  jsonResponse(w, 200, *diffs);
}

void Server::handleAttachPlanDiff(http::ResponseWriter& w, http::Request& r) {
  if (diffBodyTooLarge(w, r)) return;
  auto req = Unmarshal<AttachDiffRequest>(r.body);
  if (!req) return jsonError(w, 400, "invalid request body");
  if (req->stepId.empty() || req->path.empty()) return jsonError(w, 400, "stepId and path are required");
  std::string planId = r.PathValue("id");
  // As the diff route's, the diff ends with the request.
  if (auto attached = planner_->AttachFileDiff(r.ctx, planId, req->stepId, req->path, req->oldText, req->newText);
      !attached) {
    if (r.ctx.Err()) return jsonError(w, 503, attached.error().Text());
    return jsonError(w, 404, attached.error().Text());
  }
  auto plan = planner_->GetPlan(planId);
  if (!plan) return jsonError(w, 404, "plan not found");
  jsonResponse(w, 200, *plan);
}

void Server::handleReviewPlan(http::ResponseWriter& w, http::Request& r) {
  if (!r.ReadBodyPrefix(kReviewBodyLimit)) return jsonError(w, 400, "unreadable request body");
  std::string_view body = r.body;
  auto req = Unmarshal<ReviewRequest>(body);
  if (!req) return jsonError(w, 400, "invalid request body");
  std::string behavior;
  const std::string& d = req->decision;
  if (d == "allow" || d == "approve" || d == "approved") {
    behavior = "allow";
  } else if (d == "deny" || d == "reject" || d == "rejected") {
    behavior = "deny";
  } else {
    return jsonError(w, 400, "decision must be 'allow' or 'deny'");
  }
  std::string planId = r.PathValue("id");
  auto plan = planner_->GetPlan(planId);
  if (!plan) return jsonError(w, 404, "plan not found");
  if (approvals_ == nullptr) return jsonError(w, 409, "no approval broker: plan cannot be reviewed");
  std::string requestId;
  const std::string studioId = "apply-" + planId;
  const std::string reviewerPrefix = "plan_appr_" + planId + "_";
  for (const auto& p : approvals_->ListPending()) {
    if (p.requestId == studioId || p.requestId.rfind(reviewerPrefix, 0) == 0) {
      requestId = p.requestId;
      break;
    }
  }
  if (requestId.empty()) return jsonError(w, 409, "plan has no pending approval request");
  std::string actor = extractVerifiedActor(r, "operator");
  models::ApprovalResolution res{requestId, behavior, actor, ""};
  if (auto resolved = approvals_->Resolve(&res); !resolved) return jsonError(w, 409, resolved.error().Text());
  models::AuditEntry e;
  e.threadId = plan->threadId;
  e.action = "plan.review." + behavior;
  e.actor = actor;
  e.details =
      fmt::format("Plan {} ({}): {} by {} via broker request {}", planId, plan->title, behavior, actor, requestId);
  recordAudit(r, std::move(e));
  // The party waiting on the request moves the plan; give it a moment so the
  // answer usually shows the new status.
  for (int i = 0; i < 100; i++) {
    auto now = planner_->GetPlan(planId);
    if (!now || now->status != "awaiting_approval") break;
    if (!r.ctx.Sleep(std::chrono::milliseconds(10))) break;
  }
  auto final = planner_->GetPlan(planId);
  if (!final) return jsonError(w, 404, "plan not found");
  jsonResponse(w, 200, *final);
}

void Server::handleComputeDiff(http::ResponseWriter& w, http::Request& r) {
  if (diffBodyTooLarge(w, r, kDiffBodyLimit)) return;
  auto req = Unmarshal<planner::DiffRequest>(r.body);
  if (!req) return jsonError(w, 400, "invalid request body");
  std::string_view path = req->path.empty() ? std::string_view("untitled") : std::string_view(req->path);
  bool isNew = false, isDeleted = false;
  // The diff ends with the request: a client that leaves, or a shutdown
  // past its grace, stops it within a millisecond.
  planner::DiffOptions opts;
  opts.ctx = r.ctx;
  std::vector<planner::DiffHunk> built;
  if (!req->edits.empty()) {
    auto hunks = planner::BuildDiffHunks(req->edits, opts);
    if (!hunks && core::Is(hunks.error(), planner::ErrLineNumberTooLarge))
      return jsonError(w, 400, kLineNumbersTooLarge);
    if (!hunks) return jsonError(w, 503, hunks.error().Text());
    built = std::move(*hunks);
  } else {
    isNew = req->oldText.empty() && !req->newText.empty();
    isDeleted = !req->oldText.empty() && req->newText.empty();
  }
  auto answer = diffAnswer(
      path, isNew, isDeleted,
      [&](const planner::HunkVisitor& visit) -> core::Result<size_t> {
        if (!req->edits.empty()) {
          planner::VisitHunks(built, visit);
          return built.size();
        }
        return planner::VisitDiffTexts(req->oldText, req->newText, visit, opts);
      },
      req->oldText.size() + req->newText.size(), r.ctx);
  // Only an ended request fails the diff; nobody may be left to read this.
  if (!answer) return jsonError(w, 503, answer.error().Text());
  http::WriteJSONWire(w, 200, std::move(*answer));
}

}  // namespace api
