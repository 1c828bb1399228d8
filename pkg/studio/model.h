#pragma once
// ModelSettings is the studio's model and settings routes: what the
// window's chrome learns of the model, the choice of model (kept in the
// settings file), and the operator's other preferences (settings.h).
//
// Under the Gemini driver (a model provider) the choice is among the
// Gemini models; the saved choice is restored (or the default model
// checked) once at registration, on a thread of its own, so that start-up
// does not wait for the service; its result reaches the windows through
// the provider's change callback.
//
// Under the Chat Completions and the agent command-line drivers (a
// NamedModel) the operator names the model: neither driver can ask what
// its endpoint or program serves. The status (state "off", no list) then
// carries the named model; a new name is kept in the settings file for
// that driver, becomes the default bot's model in the store (a "bot"
// frame tells the windows) and is what the window gives the agents it
// adds. Start-up reads the saved name back (NamedModelOf) before it makes
// the default bot.
//
// Thread-safe. mu_ guards the start-up check's thread, the closed mark and
// the named model; the settings file is read and written under
// SettingsLock only; no lock is held while the provider or the store is
// called or an event sent. The start-up check's thread is owned here and
// joined by Close.

#include <string>
#include <thread>
#include <utility>

#include "pkg/core/context.h"
#include "pkg/core/mutex.h"
#include "pkg/driver/model_provider.h"
#include "pkg/platform/http.h"
#include "pkg/platform/router.h"
#include "pkg/studio/common.h"
#include "pkg/studio/settings.h"

namespace studio {

// NamedModel: the driver whose model the operator names, as the program
// names it ("llm" or "claude"; "" for none), and the model its agents ask
// for at start.
struct NamedModel {
  std::string driver;
  std::string model;
};

class ModelSettings {
 public:
  // model: the Gemini driver, or none. driver names the running driver in
  // the status without a provider and in refusals. settingsPath: the
  // settings file; "" keeps none. named: without a provider, the driver
  // whose model is named. common and model must outlive this.
  ModelSettings(const Common& common, driver::ModelProvider* model, std::string driver, std::string settingsPath,
                NamedModel named = {});
  // Close's work when it has not run.
  ~ModelSettings();
  ModelSettings(const ModelSettings&) = delete;
  ModelSettings& operator=(const ModelSettings&) = delete;

  // Close ends the start-up model check and joins it; none starts after.
  // Call it while the provider still exists; later calls do nothing.
  void Close();

  // Register mounts the model and settings routes and starts the start-up
  // model check; a conflicting pattern aborts.
  void Register(http::ServeMux& mux);

  // Status: the provider's status, or "off" for the driver without one
  // (with the named model, when there is one).
  driver::ModelStatus Status() const EXCLUDES(mu_);

 private:
  void changed(const driver::ModelStatus& st);
  // PUT /api/studio/model when the model is named: 400 kModelNameRule for
  // a body that does not decode or a name that is not valid; else 200 with
  // the status. A failed save is logged, as under Gemini.
  void handleName(http::ResponseWriter& w, http::Request& r) EXCLUDES(mu_);
  // The default bot asks for model from now on; a deleted bot is left so.
  void followDefaultBot(const core::Context& ctx, const std::string& model);
  void handleStatus(http::ResponseWriter& w, http::Request& r);
  void handleSet(http::ResponseWriter& w, http::Request& r);
  void handleCheck(http::ResponseWriter& w, http::Request& r);
  void handleGetSettings(http::ResponseWriter& w, http::Request& r);
  void handlePutSettings(http::ResponseWriter& w, http::Request& r);

  const Common& common_;
  driver::ModelProvider* const model_;
  const std::string driver_;
  const std::string settingsPath_;
  // Ends the start-up check when the routes close.
  const std::pair<core::Context, core::CancelFunc> life_;

  const std::string namedDriver_;  // NamedModel::driver; "" when the model is not named

  mutable core::Mutex mu_;
  std::jthread restore_ GUARDED_BY(mu_);    // the start-up model check
  bool closed_ GUARDED_BY(mu_) = false;     // no model check starts once set
  std::string namedModel_ GUARDED_BY(mu_);  // the named model in force
};

}  // namespace studio
