#pragma once
// Service is the program's side of the work-package gateway: it lists the
// workspace's packages from .torvex/goeps.json (read-only), fingerprints
// their prompt files, issues a package when the operator asks (once: a
// repeat of an attempt that may have reached the gateway reuses its
// idempotency key), keeps every issue record in a state file of its own,
// follows pending deliveries on a background task until they are
// published, and reports each outcome to the audit log and, as a snapshot,
// to every open window ("qarvo.state").
//
// Thread-safety: every method may be called from any thread. One mutex
// guards the status, the records and the set of packages being issued; it
// is never held while the service reads files, calls the gateway, writes
// the state file, broadcasts or records an audit entry.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/core/json.h"
#include "pkg/core/mutex.h"
#include "pkg/core/result.h"
#include "pkg/platform/router.h"
#include "pkg/qarvo/client.h"

namespace qarvo {

// ErrPromptChanged: the revision or fingerprint the operator saw is not the
// package's current one; the issue route answers it with 409.
inline const core::Error ErrPromptChanged =
    core::NewSentinel("the prompt changed since you opened this; review it again");
inline const core::Error ErrNotListed = core::NewSentinel("that package isn't in .torvex/goeps.json");
inline const core::Error ErrBusy = core::NewSentinel("already issuing this package");

// Fail says why an attempt failed.
struct Fail {
  std::string code;
  int status = 0;
  std::string label;
  std::string action;
  std::string tone;  // "failed" or "waiting"
  std::string requestId;
  bool retry = false;  // repeating the attempt may succeed, and reuses the key
};

// Issue is one attempt to issue one revision of one package.
struct Issue {
  std::string key;  // the idempotency key: kept in the state file, blank in every copy handed out
  std::string goepId;
  int64_t revision = 0;
  std::string sha;
  std::string state;  // "issuing", "pending", "published", "unsupported", "failed"
  std::string eventId;
  std::string transitionId;
  bool replay = false;
  int64_t attempts = 0;
  std::string startedAt;
  std::string occurredAt;
  std::string publishedAt;
  std::optional<qarvo::Fail> fail;
};

struct Package {
  std::string goepId;
  std::string title;
  std::string promptFile;
  int64_t revision = 0;
  std::string sha;
  std::string problem;        // why it cannot be issued
  std::vector<Issue> issues;  // newest first; filled by Snapshot only
};

struct Status {
  bool enabled = false;
  std::string base;
  bool token = false;  // whether a token is set; the token itself is never shown
  std::string state;   // "off", "checking", "connected", "unsupported", "unreachable"
  std::string checkedAt;
  std::vector<std::string> contract;
  std::string error;
};

struct Snapshot {
  qarvo::Status status;
  std::vector<Package> packages;
  std::string problem;
};

core::json::Json EncodeSnapshot(const Snapshot& s);
core::json::Json EncodeIssue(const Issue& i);
core::json::Json EncodeFail(const Fail& f);

struct ServiceConfig {
  std::shared_ptr<const qarvo::Client> Client;  // none: the feature is off
  std::string Root;                             // the workspace root
  std::string StatePath;                        // "" keeps no state file
  // Broadcast gets an event type and its payload; Audit an action, an actor
  // and details. Either may be empty. Called without the service's lock.
  std::function<void(const std::string& type, const core::json::Json& payload)> Broadcast;
  std::function<void(const std::string& action, const std::string& actor, const std::string& details)> Audit;
  std::chrono::nanoseconds PollEvery{0};    // at least 5 s
  std::chrono::nanoseconds HealthEvery{0};  // 30 s when zero
};

// StatePathFor is "qarvo-%08x.json" beside the settings file (see
// core::filepath::StatePathBeside); "" when no settings path is known, so
// that no state file lands in the working folder.
std::string StatePathFor(std::string_view settingsPath, std::string_view root);

// Inside: the relative path from root to path exists and does not climb out.
bool Inside(std::string_view root, std::string_view path);

// ApplyEvent updates rec from a resource; true when the record changed.
bool ApplyEvent(Issue& rec, const EventResource& r);

class Service {
 public:
  // NewService reads the state file (a missing or unreadable one, or one
  // that is not an array of records, leaves the list empty). Nothing runs
  // before Start.
  static std::unique_ptr<Service> New(ServiceConfig cfg);
  ~Service();  // Close
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Start runs the loop (health at once and every HealthEvery, pending
  // deliveries every PollEvery) on a thread of its own; without a client it
  // does nothing. Call once.
  void Start();
  // Close stops the loop, ends its waits and calls at once and joins it;
  // later calls do nothing.
  void Close();

  // Snapshot re-reads the package file and gives each package its records,
  // newest first, keys blanked.
  qarvo::Snapshot Snapshot();

  // IssueGoep issues the package's current revision once. Errors: ErrOff,
  // ErrNotListed (also for an unreadable package file or a package with a
  // problem), ErrPromptChanged, ErrBusy. A refusal by the gateway is no
  // error: the record comes back in state "failed". Blocks on the gateway
  // under ctx (and the retry policy's waits).
  core::Result<Issue> IssueGoep(const core::Context& ctx, std::string_view goepId, int64_t revision,
                                std::string_view sha);

  // Register mounts the routes under /api/qarvo.
  void Register(platform::http::ServeMux& mux);

  struct PackageList {
    std::vector<Package> packages;
    std::string problem;
  };
  // Packages reads the package file: at most 50 packages, each with its
  // problem or fingerprint, and the whole file's problem.
  PackageList Packages() const;

  // checkHealth runs one health check now (the refresh route's).
  void CheckHealth(const core::Context& ctx);

 private:
  explicit Service(ServiceConfig cfg);

  void loop(std::stop_token st);
  void pollPending(const core::Context& ctx);
  void poke();
  void emit();
  void save();
  void audit(const std::string& action, const std::string& actor, const std::string& details);
  std::string title(std::string_view goepId) const;
  std::vector<Issue> loadState() const;

  // Route handlers.
  void serveIssue(platform::http::ResponseWriter& w, platform::http::Request& r);
  void serveEvents(platform::http::ResponseWriter& w, platform::http::Request& r);

  const ServiceConfig cfg_;
  // Ends every gateway call and wait of the loop and of the routes when
  // Close runs.
  core::Context stopCtx_;
  core::CancelFunc stopCancel_;

  core::Mutex mu_;
  core::CondVar cv_;  // the loop waits on it for poke, stop and its tickers
  qarvo::Status status_ GUARDED_BY(mu_);
  std::vector<Issue> issues_ GUARDED_BY(mu_);   // oldest first
  std::set<std::string> busy_ GUARDED_BY(mu_);  // goep ids being issued
  bool poked_ GUARDED_BY(mu_) = false;          // at most one pending poke
  bool closed_ GUARDED_BY(mu_) = false;

  // Serialises saves: each serialises the list and writes it before the
  // next one serialises, so the newest list always lands last. Only file
  // work happens under it.
  core::Mutex saveMu_;

  std::jthread loop_;
};

}  // namespace qarvo
