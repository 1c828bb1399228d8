#pragma once
// Studio is the IDE back end over the one workspace, a composition of
// parts that each keep their own state under their own lock:
//   Files          file read, save and search, the focused file (files.h)
//   Git            the git panel (git.h)
//   Checks         the acceptance checks and their runner thread (checks.h)
//   Plans          applying plans a person approved, review cards (plans.h)
//   Terminals      the window's terminals (terminal.h)
//   ModelSettings  the model and settings routes (model.h)
//   JiraRail       the issues rail (jira.h)
// Studio makes them over one Common (the root, Resolve, the actor and the
// reporter), mounts their routes, answers the summary the window opens
// with and gives the agent its workspace context. Built once at start-up
// (before the API server, which mounts its routes as a route extension)
// and alive until the process ends.
//
// Thread-safe: the parts are, and nothing of Studio's own changes after
// construction. No lock is held while git, rg or bash runs, while an event
// is sent, an audit entry recorded or a reply written.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/approvals/broker.h"
#include "pkg/core/context.h"
#include "pkg/core/result.h"
#include "pkg/driver/gemini.h"
#include "pkg/driver/model_provider.h"
#include "pkg/planner/plan_reviewer.h"
#include "pkg/platform/http.h"
#include "pkg/platform/router.h"
#include "pkg/report/report.h"
#include "pkg/sse/bus.h"
#include "pkg/store/store.h"
#include "pkg/studio/checks.h"
#include "pkg/studio/common.h"
#include "pkg/studio/files.h"
#include "pkg/studio/git.h"
#include "pkg/studio/model.h"
#include "pkg/studio/plans.h"
#include "pkg/studio/terminal.h"
#include "pkg/workspace/safe_path.h"

namespace studio {

class JiraRail;

// Config is what start-up hands the studio; copied at construction.
struct Config {
  std::string Workspace;
  planner::PlanReviewer* Planner = nullptr;  // none: every plan is unknown
  // The broker: plans are approved and Jira reads asked through it; none:
  // plans cannot be approved, no request is pending, and every Jira read is
  // declined unless trusted.
  approvals::Broker* Approvals = nullptr;
  sse::Bus* Bus = nullptr;        // none: no events are sent
  store::Store* Store = nullptr;  // none: no audit entries, no thread lines
  std::string Version;
  std::string Driver;
  // Who acts in a request; none: the signed-in actor, else "operator".
  ActorFunc Actor;
  std::string GitName;                     // commit author name when the repository has none
  std::string GitEmail;                    // commit e-mail when the repository has none (-git-email)
  std::string SettingsPath;                // the settings file (-settings); "" keeps none
  driver::ModelProvider* Model = nullptr;  // the Gemini driver, or none
  // Without a provider: the driver whose model the operator names, and
  // its model at start (model.h); empty for the other drivers.
  NamedModel Named;
  // The issues rail (jira.h): the remote Jira MCP server ("" means the
  // vendor's hosted endpoint), the folder of OAuth connection records (""
  // disables connecting) and the loopback "host:port" the program listens
  // on, from which the sign-in's redirect URI is built ("" refuses to
  // connect).
  std::string JiraMCPURL;
  std::string ConnectionsDir;
  std::string ListenAddr;
  // Where the terminals' sessions run (it must outlive the studio); none:
  // on a host of their own.
  platform::http::WebSocketHost* Sockets = nullptr;
  // How long a terminal ticket lasts; zero or less: 30 s (the tests
  // shorten it).
  std::chrono::milliseconds TerminalTicket{0};
};

class Studio {
 public:
  // New makes the workspace absolute and resolves every link in it; either
  // step's error is returned as it is, as is "<path> is not a directory".
  static core::Result<std::unique_ptr<Studio>> New(Config cfg);
  // Close's work when it has not run.
  ~Studio();
  // Close ends the parts' own tasks and joins them: a check still running,
  // the start-up model check, each plan's wait for a decision (its request
  // is withdrawn and the plan becomes "rejected") and the terminals. Call
  // it while the plan store, broker, bus and model provider still exist;
  // later calls do nothing.
  void Close();
  Studio(const Studio&) = delete;
  Studio& operator=(const Studio&) = delete;

  // Register mounts every part's routes and the studio's own; a
  // conflicting pattern aborts.
  void Register(http::ServeMux& mux);

  // The workspace root with every link resolved; fixed.
  const std::string& Root() const { return common_.Root(); }
  // Resolve: Common::Resolve.
  core::Result<workspace::SafePath> Resolve(std::string_view p, bool forWrite = false) const {
    return common_.Resolve(p, forWrite);
  }

  // AgentContext: the workspace context of an agent's turn (root, the
  // repository's name, the branch, the file focused in the editor); git is
  // bounded by 2 s in all; never fails.
  driver::WorkspaceContext AgentContext(const core::Context& ctx);

  // The parts the rest of the program uses directly: the git status, and
  // the checks as the agent's run_checks tool runs them.
  Git& GitFlows() { return git_; }
  Checks& AcceptanceChecks() { return checks_; }

 private:
  Studio(Config cfg, std::string root);
  void handleInfo(http::ResponseWriter& w, http::Request& r);

  const Config cfg_;
  const report::Reporter report_;
  const Common common_;
  Files files_;
  Git git_;
  Checks checks_;
  Plans plans_;
  Terminals terminals_;
  ModelSettings model_;
  const std::unique_ptr<JiraRail> jira_;
};

}  // namespace studio
