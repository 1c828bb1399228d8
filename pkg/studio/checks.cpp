#include "pkg/studio/checks.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>

#include <fmt/format.h>
#include <re2/re2.h>

#include "pkg/core/crypto.h"
#include "pkg/core/filepath.h"
#include "pkg/core/gotext.h"
#include "pkg/core/ids.h"
#include "pkg/core/log.h"
#include "pkg/models/models.h"
#include "pkg/platform/process.h"
#include "pkg/studio/internal/check_deadline.h"
#include "pkg/tools/agent_env.h"
#include "pkg/workspace/file.h"
#include "pkg/workspace/folder.h"
#include "pkg/workspace/spawn.h"

namespace studio {

namespace fp = core::filepath;
using core::json::Json;

namespace {

constexpr size_t kKeptOutput = 20000;
constexpr size_t kExcerptLines = 8;
// A run fingerprints this many changed files at most, each up to this size.
constexpr size_t kCheckedFiles = 1000;
constexpr size_t kCheckedFileLimit = 16u << 20;

// Compiled once; a pattern that does not compile stops the program at start.
// Never freed: the patterns live as long as the program.
const RE2& compile(const char* pattern) {
  auto* p = new RE2(pattern);
  if (!p->ok()) {
    core::Log(std::string("[ide] check pattern: ") + p->error());
    std::abort();
  }
  return *p;
}
const RE2& failPattern() {
  static const RE2& ready = compile(R"(^\s*--- FAIL: (\S+))");
  return ready;
}
const RE2& excerptPattern() {
  static const RE2& ready = compile(R"(^\s*(?:\./)?[\w./-]+\.\w+:\d+(?::\d+)?:|^panic:|^\s*(?:Error|error):|^# )");
  return ready;
}
[[maybe_unused]] const bool kPatternsReady = (failPattern(), excerptPattern(), true);

// Zero: kCheckDeadline.
std::atomic<int64_t> deadlineForTestMs{0};

std::chrono::milliseconds checkDeadline() {
  const int64_t ms = deadlineForTestMs.load();
  return ms > 0 ? std::chrono::milliseconds(ms) : internal::kCheckDeadline;
}

// atHead ends an audit text with " at" and the run's head; a run outside a
// repository has none, and the text then ends with the word. A run over
// uncommitted changes says so: head alone is not what it checked.
std::string atHead(std::string text, const std::string& head, bool uncommitted) {
  if (uncommitted) return text + " on uncommitted changes" + (head.empty() ? "" : " over " + head);
  text += " at";
  if (!head.empty()) text += " " + head;
  return text;
}

std::string trimRight(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

// RunState is one run and its done signal; the run's fields are guarded by
// Checks::mu_, the signal by its own lock.
struct Checks::RunState {
  CheckRun run;
  core::Mutex doneMu;
  core::CondVar doneCv;
  bool finished GUARDED_BY(doneMu) = false;
};

namespace internal {

void SetCheckDeadlineForTest(std::chrono::milliseconds d) { deadlineForTestMs.store(d.count()); }

std::string TreePrint(const std::string& root, const GitStatus& status) {
  std::string out = status.branch.head + '\n' + status.branch.branch + '\n';
  for (const auto& f : status.files) {
    struct stat st{};
    const bool there = ::lstat(fp::Join(root, f.path).c_str(), &st) == 0;
    out += f.path;
    out += '\0';
    out += fmt::format("{} {} {} {}", f.status, f.index, f.work, f.staged);
    if (there) {
      out += fmt::format(" {} {} {} {}.{} {}.{}", st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec,
                         st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
    }
    out += '\n';
  }
  return out;
}

namespace {

constexpr std::string_view kChecksFile = ".torvex/checks.json";

// The packages of a Go module that its default checks test, each when it is
// there.
struct GoTest {
  const char* id;
  const char* title;
  const char* dir;
};
constexpr GoTest kGoTests[] = {
    {"test-approvals", "Approvals tests", "pkg/approvals"},
    {"test-tools", "Workspace tools tests", "pkg/tools"},
    {"test-api", "API tests", "pkg/api"},
};

}  // namespace

core::Result<std::vector<tools::CheckCommand>> ParseChecksFile(std::string_view fileText) {
  auto j = core::json::Parse(fileText);
  if (!j) return core::Fail(core::Error(fmt::format("{} is not valid JSON: {}", kChecksFile, j.error().Text())));
  if (!j->is_array()) {
    return core::Fail(core::Error(fmt::format("{} is not a JSON array of checks (the top level is {})", kChecksFile,
                                              core::json::internal::TypeName(*j))));
  }
  std::vector<tools::CheckCommand> out;
  size_t pos = 0;
  for (const auto& e : *j) {
    ++pos;
    if (!e.is_object()) {
      return core::Fail(core::Error(fmt::format("{} is not a JSON array of checks (entry {} is {})", kChecksFile, pos,
                                                core::json::internal::TypeName(e))));
    }
    auto text = [&](const char* key) {
      auto it = e.find(key);
      return it != e.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    tools::CheckCommand c{text("id"), text("title"), text("command")};
    if (core::TrimSpace(c.command).empty()) continue;
    if (c.id.empty()) c.id = fmt::format("check-{}", pos);
    if (c.title.empty()) c.title = c.command;
    out.push_back(std::move(c));
  }
  if (out.empty()) return core::Fail(core::Error(fmt::format("{} holds no check with a command", kChecksFile)));
  return out;
}

CheckListing ListChecks(const workspace::Folder& root) {
  CheckListing out;
  auto sp = workspace::ResolveSafe(root, kChecksFile);
  if (!sp) {
    out.fileError = fmt::format("{} could not be read: {}", kChecksFile, sp.error().Text());
  } else {
    auto got = workspace::ReadBounded(*sp, kChecksFileLimit);
    if (got.state == workspace::ReadState::kRead) {
      auto checks = ParseChecksFile(got.content);
      if (checks) {
        out.checks = std::move(*checks);
        return out;
      }
      out.fileError = checks.error().Text();
    } else if (got.state == workspace::ReadState::kTooLarge) {
      out.fileError = fmt::format("{} is larger than {} bytes", kChecksFile, kChecksFileLimit);
    } else if (got.state == workspace::ReadState::kFailed) {
      out.fileError =
          fmt::format("{} could not be read: {}", kChecksFile, got.err ? got.err->Text() : std::string("failed"));
    }
  }
  // Opened beneath root: a marker is what root holds now, not a name
  // looked up again later.
  auto opened = [&](std::string_view name) -> std::optional<workspace::WorkspaceFile> {
    auto at = workspace::ResolveSafe(root, name);
    if (!at) return std::nullopt;
    auto f = workspace::OpenRead(*at);
    if (!f) return std::nullopt;
    return std::move(*f);
  };
  if (opened("go.mod")) {
    out.checks = {{"build", "Go build", "go build ./..."}, {"vet", "Go vet", "go vet ./..."}};
    for (const auto& t : kGoTests) {
      auto dir = opened(t.dir);
      if (dir && dir->IsDir()) out.checks.push_back({t.id, t.title, fmt::format("go test -count=1 ./{}/...", t.dir)});
    }
    if (out.checks.size() == 2) out.checks.push_back({"test", "Go tests", "go test -count=1 ./..."});
  } else if (opened("package.json")) {
    out.checks = {{"test", "npm test", "npm test --silent"}};
  } else {
    out.checks = {{"status", "Git status clean", "git diff --check"}};
  }
  return out;
}

}  // namespace internal

FailureSummary SummarizeFailure(std::string_view output) {
  FailureSummary s;
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t nl; (nl = output.find('\n', start)) != std::string_view::npos; start = nl + 1) {
    lines.push_back(output.substr(start, nl - start));
  }
  lines.push_back(output.substr(start));
  std::vector<std::string> excerpt;
  for (auto line : lines) {
    std::string name;
    if (RE2::PartialMatch(line, failPattern(), &name)) {
      if (std::find(s.failures.begin(), s.failures.end(), name) == s.failures.end()) s.failures.push_back(name);
    } else if (excerpt.size() < kExcerptLines && RE2::PartialMatch(line, excerptPattern())) {
      excerpt.push_back(trimRight(line));
    }
  }
  if (excerpt.empty()) {
    for (auto line : lines) {
      if (excerpt.size() >= kExcerptLines) break;
      auto t = core::TrimSpace(line);
      if (t.empty() || t.starts_with("FAIL") || t.starts_with("ok ")) continue;
      excerpt.push_back(trimRight(line));
    }
  }
  for (size_t i = 0; i < excerpt.size(); ++i) s.excerpt += (i ? "\n" : "") + excerpt[i];
  return s;
}

std::vector<CheckedFile> Checks::fingerprints(const GitStatus& status) const {
  std::vector<CheckedFile> out;
  for (const auto& f : status.files) {
    if (out.size() >= kCheckedFiles) break;
    CheckedFile c{f.path, ""};
    // Opened once beneath the workspace and hashed through that descriptor.
    if (auto sp = common_.Resolve(f.path)) {
      if (auto file = workspace::OpenRead(*sp)) {
        core::SHA256Hasher hasher;
        auto got = workspace::VisitOpenBounded(*file, f.path, kCheckedFileLimit,
                                               [&](std::string_view piece) { hasher.Add(piece); });
        if (got.state == workspace::ReadState::kRead) c.sha256 = hasher.Hex();
      }
    }
    out.push_back(std::move(c));
  }
  return out;
}

Checks::Checks(const Common& common, Git& git)
    : common_(common), git_(git), life_(core::WithCancel(core::Context::Background())) {}

Checks::~Checks() { Close(); }

void Checks::Close() {
  life_.second();
  std::jthread runner;
  {
    core::MutexLock lock(mu_);
    runner = std::move(runner_);
  }
  // The run ends with life_ and is joined here, outside the lock.
}

void Checks::Register(http::ServeMux& mux) {
  mux.Handle("GET /api/studio/checks", [this](http::ResponseWriter& w, http::Request& r) { handleGet(w, r); });
  mux.Handle("POST /api/studio/checks/run", [this](http::ResponseWriter& w, http::Request& r) { handleRun(w, r); });
}

internal::CheckListing Checks::listing() {
  auto got = internal::ListChecks(workspace::Folder::Open(common_.Root()));
  bool fresh;
  {
    core::MutexLock lock(mu_);
    fresh = got.fileError != loggedFileError_;
    loggedFileError_ = got.fileError;
  }
  if (fresh && !got.fileError.empty()) core::Logf("[ide] the default checks apply: {}", got.fileError);
  return got;
}

std::vector<tools::CheckCommand> Checks::CheckList() { return listing().checks; }

Checks::Configured Checks::Commands() {
  auto got = listing();
  Configured out;
  out.fileError = std::move(got.fileError);
  for (auto& c : got.checks) {
    CheckResult r;
    r.id = std::move(c.id);
    r.title = std::move(c.title);
    r.command = std::move(c.command);
    out.checks.push_back(std::move(r));
  }
  return out;
}

core::Result<std::shared_ptr<Checks::RunState>> Checks::start(const core::Context& ctx, const std::string& who,
                                                              const std::string& botId, const std::string& threadId) {
  std::jthread previous;
  {
    core::MutexLock lock(mu_);
    if (running_) return core::Fail(ErrChecksAlreadyRunning);
    running_ = true;
    previous = std::move(runner_);
  }
  // The previous run's thread is past its last result: it ends at once.
  if (previous.joinable()) previous.join();

  auto state = std::make_shared<RunState>();
  CheckRun& run = state->run;
  run.startedAt = core::Time::Now();
  run.id = fmt::format("run_{}", run.startedAt.UnixNanos());
  run.by = who;
  run.botId = botId;
  run.threadId = threadId;
  const GitStatus status = git_.Status(ctx);
  run.head = status.branch.head;
  run.uncommitted = status.branch.isRepo && !status.files.empty();
  if (status.branch.isRepo) run.files = fingerprints(status);
  auto configured = Commands();
  run.checks = std::move(configured.checks);
  run.checksFileError = std::move(configured.fileError);
  for (auto& c : run.checks) c.status = "queued";
  // "" when git gave no status: the first status seen later is the baseline.
  std::string tree = status.branch.isRepo ? internal::TreePrint(common_.Root(), status) : "";
  {
    core::MutexLock lock(mu_);
    latest_ = state;
    tree_ = std::move(tree);
    ++baselines_;
  }
  common_.Report().Audit(core::Context::Background(), "aud", who, "checks.started",
                         atHead("Acceptance checks started", run.head, run.uncommitted));
  common_.Event("studio.checks", "started");
  std::jthread t([this, state] { exec(state); });
  core::MutexLock lock(mu_);
  runner_ = std::move(t);
  return state;
}

void Checks::exec(std::shared_ptr<RunState> state) {
  const size_t n = state->run.checks.size();
  for (size_t i = 0; i < n; ++i) {
    std::string title, command;
    {
      core::MutexLock lock(mu_);
      auto& c = state->run.checks[i];
      c.status = "running";
      title = c.title;
      command = c.command;
    }
    common_.Event("studio.checks", title + " running");

    platform::ProcessOptions opts;
    opts.argv = {"bash", "-c", command};
    opts.env = tools::AgentEnv();
    opts.mergeStderr = true;
    std::string out;
    // The deadline is the check's own: no request ends it, only the
    // studio's end does. Its whole process group is killed at the end.
    // The duration is read on the deadline's clock from the deadline's own
    // start, so a killed check never reports less than its limit.
    const auto began = core::Clock::now();
    auto [ctx, cancel] = core::WithDeadline(life_.first, began + checkDeadline());
    // The check starts in the workspace it opened, by descriptor.
    const workspace::Folder root = workspace::Folder::Open(common_.Root());
    auto st = workspace::RunIn(
        ctx, root, opts,
        [&](std::string_view b) {
          out.append(b);
          if (out.size() > 2 * kKeptOutput) out.erase(0, out.size() - kKeptOutput);
        },
        nullptr);
    const bool timedOut = ctx.Err().has_value();
    cancel();
    const auto elapsed = core::Clock::now() - began;
    if (out.size() > kKeptOutput) out.erase(0, out.size() - kKeptOutput);
    int64_t code;
    if (!st) {
      code = 1;
      out.clear();
    } else if (st->exited && !timedOut) {
      code = st->code;
    } else {
      code = -1;  // killed: no exit status
    }
    std::string status = code == 0 ? "passed" : "failed";
    FailureSummary summary;
    if (code != 0) summary = SummarizeFailure(out);
    {
      core::MutexLock lock(mu_);
      auto& c = state->run.checks[i];
      c.output = std::move(out);
      c.exitCode = code;
      c.durationMs = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
      c.finishedAt = core::Time::Now();
      c.status = status;
      c.failures = std::move(summary.failures);
      c.excerpt = std::move(summary.excerpt);
    }
    common_.Event("studio.checks", title + " " + status);
  }
  int64_t passed = 0;
  std::string by, head;
  bool uncommitted = false;
  // What the checks wrote themselves is part of the state they verified.
  const GitStatus after = git_.Status(life_.first);
  std::string tree = after.branch.isRepo ? internal::TreePrint(common_.Root(), after) : "";
  {
    core::MutexLock lock(mu_);
    if (!tree.empty()) tree_ = std::move(tree);
    ++baselines_;
    state->run.done = true;
    running_ = false;
    for (const auto& c : state->run.checks) passed += c.status == "passed";
    by = state->run.by;
    head = state->run.head;
    uncommitted = state->run.uncommitted;
  }
  common_.Report().Audit(core::Context::Background(), "aud", by, "checks.completed",
                         atHead(fmt::format("{} of {} acceptance checks passed", passed, n), head, uncommitted));
  Json payload = Json::object();
  payload["passed"] = passed;
  payload["total"] = static_cast<int64_t>(n);
  common_.Event("studio.checks", "completed", payload);
  {
    core::MutexLock lock(state->doneMu);
    state->finished = true;
  }
  state->doneCv.NotifyAll();
}

core::Result<tools::ChecksReport> Checks::RunChecksAndWait(const core::Context& ctx, const std::string& botId,
                                                           const std::string& threadId, const std::string& startedBy) {
  auto state = TRY(start(ctx, startedBy, botId, threadId));
  {
    core::UniqueLock lock(state->doneMu);
    while (!state->finished) TRY(core::Wait(ctx, state->doneCv, lock));
  }
  tools::ChecksReport rep;
  core::MutexLock lock(mu_);
  rep.total = static_cast<int64_t>(state->run.checks.size());
  rep.checksFileError = state->run.checksFileError;
  for (const auto& c : state->run.checks) {
    if (c.status == "passed") {
      ++rep.passed;
      continue;
    }
    rep.failed.push_back({c.title, c.command, c.exitCode, c.failures, c.excerpt});
  }
  return rep;
}

bool Checks::markStaleLocked() {
  if (!latest_ || latest_->run.stale) return false;
  latest_->run.stale = true;
  return true;
}

void Checks::NoteWorkspaceChanged() {
  bool marked;
  {
    core::MutexLock lock(mu_);
    marked = markStaleLocked();
  }
  if (marked) common_.Event("studio.checks", "stale");
}

void Checks::observe(const core::Context& ctx) {
  uint64_t baseline;
  {
    core::MutexLock lock(mu_);
    if (!latest_ || latest_->run.stale) return;  // nothing left to learn
    baseline = baselines_;
  }
  const GitStatus status = git_.Status(ctx);
  // No status (no repository, git failed or was cut short) tells nothing.
  if (ctx.Err() || !status.branch.isRepo) return;
  std::string tree = internal::TreePrint(common_.Root(), status);
  bool marked = false;
  {
    core::MutexLock lock(mu_);
    // A run started or ended while git was asked: the status may be from
    // before the tree the run took as its own (a check's output not yet
    // written), which says nothing about a change after it.
    if (baselines_ != baseline) return;
    if (tree == tree_) return;
    const bool known = !tree_.empty();
    tree_ = std::move(tree);
    if (known && !running_) marked = markStaleLocked();
  }
  if (marked) common_.Event("studio.checks", "stale");
}

void Checks::handleGet(http::ResponseWriter& w, http::Request& r) {
  observe(r.ctx);
  Json body;
  {
    // Encoded from the run as it stands; the reply is written after the
    // lock is released.
    core::MutexLock lock(mu_);
    if (latest_) body = core::json::Encode(latest_->run);
  }
  if (body.is_null()) {
    CheckRun configured;
    auto listed = Commands();
    configured.checks = std::move(listed.checks);
    configured.checksFileError = std::move(listed.fileError);
    body = core::json::Encode(configured);
  }
  http::WriteJSON(w, 200, body);
}

void Checks::handleRun(http::ResponseWriter& w, http::Request& r) {
  auto state = start(r.ctx, common_.Actor(r), "", "");
  if (!state) return http::WriteJSONError(w, 409, state.error().Text());
  Json copy;
  {
    core::MutexLock lock(mu_);
    copy = core::json::Encode((*state)->run);
  }
  http::WriteJSON(w, 202, copy);
}

}  // namespace studio
