#pragma once
// GeminiDriver answers turns through Gemini on Vertex AI (or its scripted
// simulation) with the agent's tools, and keeps the model's status for the
// studio (it is the studio's ModelProvider).
//
// A turn (ExecuteTurn):
//   - without a bot, thread or message: "gemini driver: bot, thread, and userMsg are required";
//   - while the status is not "connected" (re-checked first when the last
//     check is more than 30 s old, or there was none; tests set another
//     time through GeminiConfig::Recheck): the echo driver
//     answers, with no broker, so the fallback never asks for approval;
//   - otherwise the thread's history (at most 40 earlier messages and about
//     6000 estimated tokens) and the message go to the model with a system
//     instruction and the agent registry's tools; streamed text becomes
//     "content.delta" events, each function call runs through the registry
//     (approvals included) with "item.started"/"item.completed" events and a
//     one-line tool note in the thread, for at most 8 rounds; the turn ends
//     with "token.usage" and the reply (source "gemini", or "simulated").
//   - a failure of the model service comes back explained (GeminiError,
//     whose text is the turn's "runtime.error") and is recorded in the
//     status; a stop returns the text streamed so far and the cancellation.
//
// Thread-safe. mu_ guards the service client, the selected model, the
// status, the change callback and the four collaborators; it is never held
// while the service, a collaborator or the callback is called.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/core/mutex.h"
#include "pkg/driver/driver.h"
#include "pkg/driver/gemini_status.h"
#include "pkg/driver/model_provider.h"
#include "pkg/tools/registry.h"

namespace driver {

// GeminiConfig is the construction record.
struct GeminiConfig {
  std::string Project;
  std::string Location;        // "" means "global"
  std::string DefaultModel;    // "" means "gemini-3.8-flash"
  std::string ServiceAccount;  // only words the sign-in command
  std::string Simulated;       // the simulated scenario; "" for the real service
  // How old the last model check may be before a turn checks again while
  // the model is unavailable; zero or less: 30 s. The tests set it shorter,
  // to see a re-check, or longer, to keep a slow machine's turns on the
  // fallback.
  std::chrono::milliseconds Recheck{0};
  // A stand-in of Vertex AI in place of the service's own base (checked as
  // vertex_client.h says); "" for the service. Only the tests set it.
  std::string BaseURL;
};

// WorkspaceContext is what the agent's prompt learns of the editor.
struct WorkspaceContext {
  std::string Root;
  std::string Repo;
  std::string Branch;
  std::string OpenFile;
};
constexpr auto JsonFields(const WorkspaceContext*) {
  using core::json::Field;
  return std::make_tuple(Field("root", &WorkspaceContext::Root), Field("repo", &WorkspaceContext::Repo),
                         Field("branch", &WorkspaceContext::Branch), Field("openFile", &WorkspaceContext::OpenFile));
}

// HistoryFunc gives a thread's stored messages, oldest first.
using HistoryFunc =
    std::function<core::Result<std::vector<models::Message>>(const core::Context& ctx, const std::string& threadId)>;
// WorkspaceContextFunc gives the editor's context at the start of a turn.
using WorkspaceContextFunc = std::function<WorkspaceContext(const core::Context& ctx)>;

// The scenarios of the simulated model, in order.
const std::vector<std::string>& SimScenarios();
// CheckSimScenario refuses a scenario the simulated model does not have:
// "unknown -gemini-simulate \"<s>\" (want one of quota, notfound, slow, signin, code)".
core::Result<void> CheckSimScenario(const std::string& scenario);

namespace internal {
class geminiAPI;
}

class GeminiDriver final : public Driver, public ModelProvider {
 public:
  // Makes the service client on the first check.
  using NewAPI = std::function<core::Result<std::shared_ptr<internal::geminiAPI>>(const core::Context& ctx)>;

  ~GeminiDriver() override;

  TurnResult ExecuteTurn(const core::Context& ctx, const models::Bot& bot, const models::Thread& thread,
                         const models::Message& message, sse::Bus* bus, approvals::Broker* broker) override;

  // ModelProvider.
  ModelStatus Check(const core::Context& ctx) override EXCLUDES(mu_);
  void OnChange(std::function<void(const ModelStatus&)> callback) override EXCLUDES(mu_);
  core::Result<ModelStatus> SetModel(const core::Context& ctx, const std::string& modelId) override EXCLUDES(mu_);
  ModelStatus Status() const override EXCLUDES(mu_);

  // Model is the selected model id.
  std::string Model() const EXCLUDES(mu_);

  // The turn's collaborators; each replaces any earlier one and may be set
  // at any time (a turn reads them once, at its start). The checks runner is
  // not owned and must outlive the driver; it adds the run_checks tool.
  void SetHistory(HistoryFunc fn) EXCLUDES(mu_);
  void SetWorkspaceContext(WorkspaceContextFunc fn) EXCLUDES(mu_);
  void SetChecks(tools::ChecksRunner* checks) EXCLUDES(mu_);
  void SetNotes(NoteFunc fn) EXCLUDES(mu_);

  // For tests and the constructors below: a driver over any service client.
  static std::unique_ptr<GeminiDriver> WithAPIForTest(GeminiConfig cfg, NewAPI newAPI);

 private:
  friend std::unique_ptr<GeminiDriver> NewGeminiDriver(GeminiConfig cfg);
  friend core::Result<std::unique_ptr<GeminiDriver>> NewSimulatedGeminiDriver(const std::string& scenario,
                                                                              GeminiConfig cfg);
  GeminiDriver(GeminiConfig cfg, NewAPI newAPI);
  // record makes the status of a check's or turn's outcome current and
  // tells the callback when state, model or reason changed.
  ModelStatus record(const std::string& modelId, const std::optional<core::Error>& err) EXCLUDES(mu_);
  // baseStatus: the fields every status of this driver carries.
  ModelStatus baseStatus(const std::string& modelId) const;

  const GeminiConfig cfg_;  // after defaults
  const NewAPI newAPI_;
  EchoDriver fallback_;

  mutable core::Mutex mu_;
  std::shared_ptr<internal::geminiAPI> api_ GUARDED_BY(mu_);  // null until first made
  std::string model_ GUARDED_BY(mu_);
  ModelStatus status_ GUARDED_BY(mu_);
  std::function<void(const ModelStatus&)> onChange_ GUARDED_BY(mu_);
  HistoryFunc history_ GUARDED_BY(mu_);
  WorkspaceContextFunc wsctx_ GUARDED_BY(mu_);
  tools::ChecksRunner* checks_ GUARDED_BY(mu_) = nullptr;
  NoteFunc note_ GUARDED_BY(mu_);
};

// NewGeminiDriver builds the driver over Vertex AI with the machine's
// application-default credentials; reaches no service and never fails.
std::unique_ptr<GeminiDriver> NewGeminiDriver(GeminiConfig cfg);

// NewSimulatedGeminiDriver builds the same driver over the scripted model
// of the scenario, which touches neither network nor credentials; an
// unknown scenario fails as CheckSimScenario says.
core::Result<std::unique_ptr<GeminiDriver>> NewSimulatedGeminiDriver(const std::string& scenario, GeminiConfig cfg);

}  // namespace driver
