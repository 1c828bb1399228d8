/*
 * Carries each issue attempt from "issuing" to its outcome. IssueGoep checks the request against a
 * fresh read of the package file, records the attempt, saves it, calls the gateway and stores the
 * answer. The loop thread then asks after the pending records until they read as published, and
 * refreshes the gateway's status between polls. These steps share one pattern: copy what is needed
 * under mu_, do the slow work unlocked, then lock again to store the result. Since save, emit and
 * title take mu_ or read files, they are called with mu_ released.
 */
#include "pkg/qarvo/service.h"

#include <algorithm>

#include <fmt/format.h>

#include "pkg/core/crypto.h"
#include "pkg/core/filepath.h"
#include "pkg/core/gotext.h"
#include "pkg/core/log.h"
#include "pkg/core/time.h"
#include "pkg/workspace/file.h"
#include "pkg/workspace/safe_path.h"

namespace qarvo {

using core::json::Field;
using core::json::Json;
using core::json::OmitEmpty;
using namespace std::chrono_literals;
namespace fp = core::filepath;

constexpr auto JsonFields(const Fail*) {
  return std::make_tuple(Field("code", &Fail::code), OmitEmpty("status", &Fail::status), Field("label", &Fail::label),
                         Field("action", &Fail::action), Field("tone", &Fail::tone),
                         OmitEmpty("requestId", &Fail::requestId), Field("retry", &Fail::retry));
}
// One table serves both the state file and the JSON sent to windows and routes. The key is part of
// it, so it has to be blanked in a copy before encoding for anyone outside; see Snapshot and the
// end of IssueGoep.
constexpr auto JsonFields(const Issue*) {
  return std::make_tuple(Field("key", &Issue::key), Field("goepId", &Issue::goepId),
                         Field("revision", &Issue::revision), Field("sha", &Issue::sha), Field("state", &Issue::state),
                         OmitEmpty("eventId", &Issue::eventId), OmitEmpty("transitionId", &Issue::transitionId),
                         OmitEmpty("replay", &Issue::replay), OmitEmpty("attempts", &Issue::attempts),
                         Field("startedAt", &Issue::startedAt), OmitEmpty("occurredAt", &Issue::occurredAt),
                         OmitEmpty("publishedAt", &Issue::publishedAt), OmitEmpty("fail", &Issue::fail));
}
// At most one of sha and problem is set: Packages fingerprints the prompt only after every check
// on the entry has passed.
constexpr auto JsonFields(const Package*) {
  return std::make_tuple(Field("goepId", &Package::goepId), Field("title", &Package::title),
                         Field("promptFile", &Package::promptFile), Field("revision", &Package::revision),
                         OmitEmpty("sha", &Package::sha), OmitEmpty("problem", &Package::problem),
                         Field("issues", &Package::issues));
}
constexpr auto JsonFields(const Status*) {
  return std::make_tuple(Field("enabled", &Status::enabled), OmitEmpty("base", &Status::base),
                         Field("token", &Status::token), Field("state", &Status::state),
                         OmitEmpty("checkedAt", &Status::checkedAt), OmitEmpty("contract", &Status::contract),
                         OmitEmpty("error", &Status::error));
}
constexpr auto JsonFields(const Snapshot*) {
  return std::make_tuple(Field("status", &Snapshot::status), Field("packages", &Snapshot::packages),
                         OmitEmpty("problem", &Snapshot::problem));
}

namespace {

// Entries past the fiftieth are not listed, so IssueGoep answers ErrNotListed for them too.
constexpr size_t kMaxPackages = 50;
constexpr size_t kMaxTitle = 120;
// The package file and the state file are small; a prompt file is read
// whole to be hashed, up to this much.
constexpr size_t kMaxPackageFile = 1u << 20;
constexpr size_t kMaxPromptFile = 16u << 20;
constexpr size_t kMaxStateFile = 64u << 20;
constexpr std::chrono::nanoseconds kMinPoll = 5s;
constexpr std::chrono::nanoseconds kDefaultHealth = 30s;
// Bounds one health check or one event lookup. Issuing doesn't use it: IssueGoep runs under its
// caller's ctx alone.
constexpr std::chrono::nanoseconds kCallTimeout = 10s;

struct GoepEntry {
  std::string goep_id;
  std::string title;
  std::string prompt_file;
  int64_t prompt_revision = 0;
};
constexpr auto JsonFields(const GoepEntry*) {
  return std::make_tuple(Field("goep_id", &GoepEntry::goep_id), Field("title", &GoepEntry::title),
                         Field("prompt_file", &GoepEntry::prompt_file),
                         Field("prompt_revision", &GoepEntry::prompt_revision));
}
struct GoepFile {
  std::vector<GoepEntry> goeps;
};
constexpr auto JsonFields(const GoepFile*) { return std::make_tuple(Field("goeps", &GoepFile::goeps)); }

// Counts bytes and accepts a string shorter than n; cut("1234abcd-56", 8) gives "1234abcd".
std::string cut(std::string_view s, size_t n) { return std::string(s.substr(0, std::min(n, s.size()))); }

// A state file's folder may not exist yet: resolve the write beneath the
// nearest folder that does, so that ReplaceFile creates the rest (0700).
core::Result<workspace::SafePath> resolveStateWrite(const std::string& path) {
  // Climbs to the first folder that exists. For /home/u/a/b/s.json with /home/u/a missing, base
  // ends as /home/u and rel as a/b/s.json. The tests for "/" and "." end the walk where there is
  // no higher folder to try.
  std::string base = fp::Dir(path);
  while (!fp::Stat(base) && base != "/" && base != ".") base = fp::Dir(base);
  std::string rel = TRY(fp::Rel(base, path));
  return workspace::ResolveSafeWrite(base, rel);
}

// Changes a plain ASCII capital only. It serves the audit line, where a label follows a colon in
// mid-sentence.
std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

}  // namespace

Json EncodeSnapshot(const Snapshot& s) { return core::json::Encode(s); }
Json EncodeIssue(const Issue& i) { return core::json::Encode(i); }
Json EncodeFail(const Fail& f) { return core::json::Encode(f); }

std::string StatePathFor(std::string_view settingsPath, std::string_view root) {
  if (settingsPath.empty()) return "";
  return fp::StatePathBeside(settingsPath, "qarvo", root);
}

// The slash in "../" matters: for root /w, the path /w/..notes gives "..notes" and is inside,
// while /x gives "../x" and is not. The root itself counts as inside.
bool Inside(std::string_view root, std::string_view path) {
  auto rel = fp::Rel(root, path);
  if (!rel) return false;
  return *rel != ".." && !rel->starts_with("../");
}

// Shared by IssueGoep, for the first answer, and pollPending, for later ones. An unsupported
// resource changes the state alone, and since only "pending" records are polled, such a record is
// not asked about again by itself.
bool ApplyEvent(Issue& rec, const EventResource& r) {
  if (!Supported(r)) {
    if (rec.state == "unsupported") return false;
    rec.state = "unsupported";
    return true;
  }
  Issue before = rec;
  rec.eventId = r.event.event_id;
  rec.transitionId = r.event.transition_id;
  rec.occurredAt = r.event.occurred_at;
  rec.attempts = r.delivery.attempts;
  // Pending is the starting point, so a delivery state other than "published" keeps the record in
  // the poll.
  rec.state = "pending";
  if (r.delivery.state == "published") {
    rec.state = "published";
    if (r.delivery.published_at) rec.publishedAt = *r.delivery.published_at;
  }
  // Comparing the encoded forms covers every field in the table. An answer that brings nothing new
  // returns false, which spares pollPending a save and a broadcast.
  return core::json::Encode(before) != core::json::Encode(rec);
}

// ---- construction and lifecycle ----

std::unique_ptr<Service> Service::New(ServiceConfig cfg) {
  // Zero or 2 s becomes 5 s, and 10 s stays. HealthEvery has no such floor: only an exact zero is
  // replaced.
  if (cfg.PollEvery < kMinPoll) cfg.PollEvery = kMinPoll;
  if (cfg.HealthEvery == 0ns) cfg.HealthEvery = kDefaultHealth;
  // The constructor is private, so std::make_unique could not reach it.
  return std::unique_ptr<Service>(new Service(std::move(cfg)));
}

// Sets the state that windows see before the first health check. No lock is taken because no other
// thread can know the object yet.
Service::Service(ServiceConfig cfg) : cfg_(std::move(cfg)) {
  std::tie(stopCtx_, stopCancel_) = core::WithCancel(core::Context::Background());
  if (cfg_.Client) {
    status_.enabled = true;
    status_.base = cfg_.Client->Base();
    status_.token = cfg_.Client->HasToken();
    status_.state = "checking";
  } else {
    status_.state = "off";
  }
  issues_ = loadState();
}

Service::~Service() { Close(); }

// Records come back as they were saved. A "pending" one is polled again once the loop runs, and an
// "issuing" one, cut off before its answer was stored, lets IssueGoep reuse its key.
std::vector<Issue> Service::loadState() const {
  if (cfg_.StatePath.empty()) return {};
  auto sp = workspace::ResolveSafe(fp::Dir(cfg_.StatePath), fp::Base(cfg_.StatePath));
  if (!sp) return {};
  auto read = workspace::ReadBounded(*sp, kMaxStateFile);
  if (read.state != workspace::ReadState::kRead) return {};
  auto j = core::json::Parse(read.content);
  if (!j || !j->is_array()) return {};
  std::vector<Issue> list;
  if (!core::json::Decode(*j, list)) return {};
  return list;
}

void Service::Start() {
  if (!cfg_.Client) return;
  loop_ = std::jthread([this](std::stop_token st) { loop(st); });
}

// closed_ is set under mu_, but the lock is released before the join, because the loop needs mu_
// to notice the stop. Cancelling stopCtx_ first ends a gateway call in progress, so the join need
// not sit out its timeout.
void Service::Close() {
  {
    core::MutexLock lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  stopCancel_();
  cv_.NotifyAll();
  if (loop_.joinable()) {
    loop_.request_stop();
    loop_.join();
  }
}

// The flag is set under mu_, so the loop sees it even if it was busy when the notification came.
// Several pokes before the loop looks count as one.
void Service::poke() {
  {
    core::MutexLock lock(mu_);
    poked_ = true;
  }
  cv_.NotifyAll();
}

void Service::loop(std::stop_token st) {
  CheckHealth(stopCtx_);
  auto nextHealth = core::Clock::now() + cfg_.HealthEvery;
  auto nextPoll = core::Clock::now() + cfg_.PollEvery;
  // A tick that falls due while a pass still runs is dropped, not queued.
  auto advance = [](core::Clock::time_point& next, std::chrono::nanoseconds every) {
    // With next at 5 s, a 5 s interval and the clock at 17 s, the sum of 10 s is already past, so
    // next becomes 22 s and the missed ticks are skipped.
    next += every;
    if (auto now = core::Clock::now(); next <= now) next = now + every;
  };
  for (;;) {
    bool poked = false;
    bool health = false;
    bool poll = false;
    {
      core::UniqueLock lock(mu_);
      auto until = std::min(nextHealth, nextPoll);
      bool late = false;
      // The flags are tested before each wait, so a poke or close that came during the last pass
      // is acted on without sleeping. A wake with no flag set and no deadline reached goes back to
      // waiting.
      while (!closed_ && !poked_ && !late && cv_.WaitUntil(lock, st, until, &late)) {
      }
      if (closed_ || st.stop_requested()) return;
      // Cleared before the pass starts, so a poke that arrives during the pass leads to another
      // one.
      poked = std::exchange(poked_, false);
    }
    auto now = core::Clock::now();
    // A poke runs both jobs and leaves both deadlines where they were. When both deadlines have
    // passed, the poll goes first; nextHealth is untouched, so the health check stays due for a
    // later turn.
    if (poked) {
      health = poll = true;
    } else if (now >= nextPoll) {
      poll = true;
      advance(nextPoll, cfg_.PollEvery);
    } else if (now >= nextHealth) {
      health = true;
      advance(nextHealth, cfg_.HealthEvery);
    }
    if (health) CheckHealth(stopCtx_);
    if (poll) pollPending(stopCtx_);
  }
}

// ---- health and polling ----

void Service::CheckHealth(const core::Context& ctx) {
  if (!cfg_.Client) return;
  auto [callCtx, cancel] = core::WithTimeout(ctx, kCallTimeout);
  auto h = cfg_.Client->Health(callCtx);
  cancel();

  Status next;
  bool changed;
  {
    core::MutexLock lock(mu_);
    // Starting from the current status keeps enabled, base and token, which are set only at
    // construction. The error and contract are cleared so that nothing from the previous check
    // lingers.
    next = status_;
    next.checkedAt = core::EventTimeNow();
    next.error.clear();
    next.contract.clear();
    if (!h) {
      next.state = "unreachable";
      // Without an APIError there is no gateway code to explain, so the state is "unreachable"
      // with an empty error.
      if (const APIError* e = core::As<APIError>(h.error())) {
        next.error = e->Code == "not_found" ? "QARVO answered but its gateway is switched off."
                                            : Explain(e->Code, e->Status).action;
      }
    } else if (h->status == "ok") {
      // Both conditions must hold. With the contract listed, goep_issued versions [1, 2] give
      // "connected", while [2] alone, or no such event type, gives "unsupported".
      bool contract = std::find(h->contract_versions.begin(), h->contract_versions.end(), "mr2.qarvo.event.v1") !=
                      h->contract_versions.end();
      auto it = h->event_types.find("goep_issued");
      bool v1 = it != h->event_types.end() && std::find(it->second.begin(), it->second.end(), 1) != it->second.end();
      next.contract = h->contract_versions;
      if (contract && v1) {
        next.state = "connected";
      } else {
        next.state = "unsupported";
        next.error = "QARVO doesn't offer goep_issued v1, so Code Torvex won't issue.";
      }
    } else {
      next.state = "unreachable";
      next.error = "QARVO reports " + cut(h->status, 40);
    }
    // checkedAt differs on each check, so it is left out of the comparison; otherwise every check
    // would broadcast. The new time is still stored and shows in the next snapshot.
    changed = next.state != status_.state || next.error != status_.error;
    status_ = next;
  }
  if (changed) emit();
}

void Service::pollPending(const core::Context& ctx) {
  std::vector<std::string> ids;
  {
    core::MutexLock lock(mu_);
    // Collects ids first so that no gateway call is made under mu_. Records with the same event id
    // cost one call, and its answer is applied to each of them below.
    for (const auto& rec : issues_) {
      if (rec.state == "pending" && !rec.eventId.empty() &&
          std::find(ids.begin(), ids.end(), rec.eventId) == ids.end()) {
        ids.push_back(rec.eventId);
      }
    }
  }
  bool changed = false;
  for (const auto& id : ids) {
    if (ctx.Done()) break;
    auto [callCtx, cancel] = core::WithTimeout(ctx, kCallTimeout);
    auto r = cfg_.Client->Event(callCtx, id);
    cancel();
    // A failed lookup leaves the record pending, so a later poll asks again.
    if (!r) continue;
    std::vector<Issue> published;
    {
      core::MutexLock lock(mu_);
      for (auto& rec : issues_) {
        if (rec.eventId != id) continue;
        bool wasPublished = rec.state == "published";
        if (ApplyEvent(rec, *r)) changed = true;
        // Only the step into "published" is collected, so a delivery isn't audited again on later
        // answers. Copies are taken because title reads the package file and audit calls out, both
        // after mu_ is released.
        if (!wasPublished && rec.state == "published") published.push_back(rec);
      }
    }
    for (const auto& rec : published) {
      audit("qarvo.published", "QARVO",
            fmt::format("delivered {} to the team (event {})", title(rec.goepId), cut(rec.eventId, 8)));
    }
  }
  if (changed) {
    save();
    emit();
  }
}

// ---- packages ----

Service::PackageList Service::Packages() const {
  PackageList out;
  auto sp = workspace::ResolveSafe(cfg_.Root, ".torvex/goeps.json");
  if (!sp) {
    out.problem = "Couldn't read .torvex/goeps.json";
    return out;
  }
  auto read = workspace::ReadBounded(*sp, kMaxPackageFile);
  // Having no package file is a normal, empty list with no problem, unlike a file that exists but
  // can't be read or parsed.
  if (read.state == workspace::ReadState::kMissing) return out;
  if (read.state != workspace::ReadState::kRead) {
    out.problem = "Couldn't read .torvex/goeps.json";
    return out;
  }
  GoepFile file;
  auto j = core::json::Parse(read.content);
  if (!j || !j->is_object() || !core::json::Decode(*j, file)) {
    out.problem = ".torvex/goeps.json isn't valid JSON";
    return out;
  }
  // Prompt paths are compared after links are resolved, so the root must be resolved too. If /ws
  // links to /data/ws, a prompt resolves to /data/ws/p.md, which would look outside /ws.
  auto realRoot = fp::EvalSymlinks(cfg_.Root);
  if (!realRoot) {
    out.problem = "Couldn't read .torvex/goeps.json";
    return out;
  }
  // A bad entry stays in the list with its own problem and doesn't stop the others.
  for (size_t i = 0; i < file.goeps.size() && i < kMaxPackages; ++i) {
    const GoepEntry& e = file.goeps[i];
    Package p;
    p.goepId = e.goep_id;
    p.title = cut(core::TrimSpace(e.title), kMaxTitle);
    if (p.title.empty()) p.title = "Untitled package";
    p.promptFile = e.prompt_file;
    p.revision = e.prompt_revision;
    if (!IsLowerUUID(e.goep_id)) {
      p.problem = "goep_id must be a lowercase UUID";
    } else if (e.prompt_revision < 1) {
      p.problem = "prompt_revision must be 1 or more";
    } else {
      std::string joined = fp::Join(*realRoot, e.prompt_file);
      auto resolved = fp::EvalSymlinks(joined);
      // Three ways out of the project are refused: an absolute path, a path such as ../x.md that
      // climbs out as written, even if no such file exists, and a path that leads out through a
      // link.
      if (fp::IsAbs(e.prompt_file) || !Inside(*realRoot, joined) || (resolved && !Inside(*realRoot, *resolved))) {
        p.problem = "Prompt file is outside this project";
      } else if (!resolved || e.prompt_file.empty()) {
        // An empty prompt_file joins to the root itself, which does exist, so it is tested by
        // name.
        p.problem = "Prompt file not found";
      } else {
        // Read beneath the real root without following links, so a link
        // swapped in after the check cannot lead outside.
        auto rel = fp::Rel(*realRoot, *resolved);
        auto psp =
            rel ? workspace::ResolveSafe(*realRoot, *rel) : core::Result<workspace::SafePath>(core::Fail(rel.error()));
        auto content = psp ? workspace::ReadBounded(*psp, kMaxPromptFile) : workspace::ReadOutcome{};
        if (content.state != workspace::ReadState::kRead) {
          p.problem = "Prompt file can't be read";
        } else {
          // Hashes the whole content, so an edit to the prompt gives a new fingerprint and
          // IssueGoep refuses a request that carries the old one.
          p.sha = core::SHA256Hex(content.content);
        }
      }
    }
    out.packages.push_back(std::move(p));
  }
  return out;
}

// Reads the package file anew on each call. A package that is no longer listed is named by its
// bare id.
std::string Service::title(std::string_view goepId) const {
  auto list = Packages();
  for (const auto& p : list.packages) {
    if (p.goepId == goepId) return "\u201c" + p.title + "\u201d";
  }
  return std::string(goepId);
}

// ---- issuing ----

core::Result<Issue> Service::IssueGoep(const core::Context& ctx, std::string_view goepId, int64_t revision,
                                       std::string_view sha) {
  if (!cfg_.Client) return core::Fail(ErrOff);
  auto list = Packages();
  const Package* pkg = nullptr;
  // If the file lists a goep_id twice, the later entry is used.
  for (const auto& p : list.packages) {
    if (p.goepId == goepId) pkg = &p;
  }
  if (pkg == nullptr || !pkg->problem.empty()) return core::Fail(ErrNotListed);
  // Both must match what the operator saw: the revision can stay the same while the prompt's text
  // changes.
  if (pkg->revision != revision || pkg->sha != sha) return core::Fail(ErrPromptChanged);
  const std::string title = "\u201c" + pkg->title + "\u201d";
  const std::string id(goepId);

  std::string key;
  {
    core::MutexLock lock(mu_);
    // The test and the insert share one lock, so of two simultaneous requests for a package one
    // proceeds and the other gets ErrBusy. The earlier returns happen before the insert and have
    // nothing to undo.
    if (busy_.contains(id)) return core::Fail(ErrBusy);
    busy_.insert(id);
    // Only an attempt that may have reached the gateway without an answer
    // reuses its key: the gateway then answers with that earlier issue.
    auto newest = std::find_if(issues_.rbegin(), issues_.rend(), [&](const Issue& i) { return i.goepId == id; });
    // For example, revision 3 that failed as "rate_limited" keeps its key when repeated with the
    // same sha, while revision 4 or an edited prompt gets a new one. An "issuing" record met here
    // comes from an earlier run, since busy_ keeps out a concurrent attempt.
    if (newest != issues_.rend() && newest->revision == revision && newest->sha == sha &&
        (newest->state == "issuing" || (newest->state == "failed" && newest->fail && newest->fail->retry))) {
      key = newest->key;
      // A reverse iterator's base() points one element further on, so it is advanced once to erase
      // the record itself. The replacement is appended below, which keeps the key unique and the
      // list oldest first.
      issues_.erase(std::next(newest).base());
    } else {
      key = "tqx-" + NewUUID();
    }
    Issue rec;
    rec.key = key;
    rec.goepId = id;
    rec.revision = revision;
    rec.sha = std::string(sha);
    rec.state = "issuing";
    rec.startedAt = core::EventTimeNow();
    issues_.push_back(std::move(rec));
  }
  // Saved before the gateway is called, so that if the program ends during the call, the key is on
  // disk for the repeat.
  save();
  emit();

  // New for each call, even when the key is reused: the prefix plus the first 13 characters of a
  // UUID, as in "tqx-1234abcd-5678".
  std::string correlation = "tqx-" + NewUUID().substr(0, 13);
  auto issued = cfg_.Client->Issue(ctx, id, revision, sha, "", key, correlation);

  Issue copy;
  {
    core::MutexLock lock(mu_);
    busy_.erase(id);
    // Looked up again by key, because other packages' attempts may have added or erased records
    // while the lock was released, which invalidates iterators.
    auto rec = std::find_if(issues_.begin(), issues_.end(), [&](const Issue& i) { return i.key == key; });
    if (rec != issues_.end()) {
      if (issued) {
        rec->replay = issued->replay;
        ApplyEvent(*rec, issued->resource);
      } else {
        APIError e;
        if (const APIError* ae = core::As<APIError>(issued.error())) {
          e = *ae;
        } else {
          // An error that carries no gateway answer is treated as "unreachable", one of the retry
          // codes below, so a repeat reuses the key.
          e.Code = "unreachable";
        }
        Explanation ex = Explain(e.Code, e.Status);
        rec->state = "failed";
        rec->fail = qarvo::Fail{.code = e.Code,
                                .status = e.Status,
                                .label = ex.label,
                                .action = ex.action,
                                .tone = ex.tone,
                                .requestId = e.RequestID,
                                .retry = e.Code == "unreachable" || e.Code == "unavailable" ||
                                         e.Code == "rate_limited" || e.Code == "internal"};
      }
      copy = *rec;
    }
  }
  save();
  if (copy.state == "failed") {
    audit("qarvo.issue_failed", "operator",
          fmt::format("QARVO didn't issue {} rev {}: {}", title, revision,
                      lowerFirst(copy.fail ? copy.fail->label : "")));
  } else {
    audit("qarvo.issued", "operator",
          fmt::format("issued {} rev {} to QARVO (event {})", title, revision, cut(copy.eventId, 8)));
  }
  emit();
  // Only the returned copy loses its key; the stored record keeps it for a repeat.
  copy.key.clear();
  // Has the loop ask about the delivery without waiting for the next poll tick.
  if (copy.state == "pending") poke();
  return copy;
}

// ---- snapshot, broadcast, state file ----

qarvo::Snapshot Service::Snapshot() {
  // Reads the files before taking mu_. Status and records are then copied under one lock, so they
  // belong to the same moment.
  auto list = Packages();
  qarvo::Snapshot s;
  core::MutexLock lock(mu_);
  for (auto& p : list.packages) {
    // issues_ is oldest first, so walking it backwards gives newest first. Records of packages no
    // longer listed are kept but not shown.
    for (auto it = issues_.rbegin(); it != issues_.rend(); ++it) {
      if (it->goepId != p.goepId) continue;
      Issue c = *it;
      c.key.clear();
      p.issues.push_back(std::move(c));
    }
  }
  s.status = status_;
  s.packages = std::move(list.packages);
  s.problem = std::move(list.problem);
  return s;
}

// Sends the whole snapshot each time, so a window needs no earlier event to make sense of this
// one.
void Service::emit() {
  if (!cfg_.Broadcast) return;
  cfg_.Broadcast("qarvo.state", EncodeSnapshot(Snapshot()));
}

void Service::audit(const std::string& action, const std::string& actor, const std::string& details) {
  if (cfg_.Audit) cfg_.Audit(action, actor, details);
}

void Service::save() {
  if (cfg_.StatePath.empty()) return;
  // saveMu_ is taken before mu_, so a caller must not already hold mu_.
  core::MutexLock saving(saveMu_);
  std::string text;
  {
    core::MutexLock lock(mu_);
    // The replace handler substitutes invalid UTF-8, where the default would throw. Keys are
    // included here, as the file is what carries them across a restart.
    text = core::json::Encode(issues_).dump(1, ' ', false, Json::error_handler_t::replace);
  }
  // Best effort: a state file that cannot be written costs only the memory
  // of earlier attempts after a restart.
  auto sp = resolveStateWrite(cfg_.StatePath);
  if (!sp) {
    core::Logf("[qarvo] state not saved to {}: {}", cfg_.StatePath, sp.error().Text());
    return;
  }
  workspace::ReplaceOptions opts;
  // Only the owner may read or write the file, which holds the idempotency keys.
  opts.mode = 0600;
  opts.privateDirs = true;
  opts.stateFile = true;
  if (auto written = workspace::ReplaceFile(*sp, text, opts); !written) {
    core::Logf("[qarvo] state not saved to {}: {}", cfg_.StatePath, written.error().Text());
  }
}

}  // namespace qarvo
