#pragma once
// ModelSettings is the studio's model and settings routes: what the
// window's chrome learns of the model, the choice among the Gemini models
// (kept in the settings file), and the operator's other preferences
// (settings.h). When a model provider is given, the saved choice is
// restored (or the default model checked) once at registration, on a
// thread of its own, so that start-up does not wait for the service; its
// result reaches the windows through the provider's change callback.
//
// Thread-safe. mu_ guards the start-up check's thread and the closed mark;
// the settings file is read and written under SettingsLock only; no lock is
// held while the provider is called or an event sent. The start-up check's
// thread is owned here and joined by Close.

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

class ModelSettings {
 public:
  // model: the Gemini driver, or none. driver names the running driver in
  // the status without a provider and in refusals. settingsPath: the
  // settings file; "" keeps none. common and model must outlive this.
  ModelSettings(const Common& common, driver::ModelProvider* model, std::string driver, std::string settingsPath);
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

  // Status: the provider's status, or "off" for the driver without one.
  driver::ModelStatus Status() const;

 private:
  void changed(const driver::ModelStatus& st);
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

  core::Mutex mu_;
  std::jthread restore_ GUARDED_BY(mu_);  // the start-up model check
  bool closed_ GUARDED_BY(mu_) = false;   // no model check starts once set
};

}  // namespace studio
