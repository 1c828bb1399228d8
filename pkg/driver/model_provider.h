#pragma once
// ModelProvider is the studio's view of the model behind the Gemini driver:
// its status for the model chip and picker, a fresh check, the choice of
// model and a notification of every change. GeminiDriver implements it.
// Declared here, beside the records it speaks in, so that the studio can
// hold a provider without the driver depending on the studio.

#include <functional>

#include "pkg/core/context.h"
#include "pkg/core/result.h"
#include "pkg/driver/gemini_status.h"

namespace driver {

class ModelProvider {
 public:
  virtual ~ModelProvider() = default;
  // Check asks the service again and answers the new status; never fails
  // (a failure is in the status). Blocks up to 20 s, less when ctx ends.
  virtual ModelStatus Check(const core::Context& ctx) = 0;
  // OnChange installs the one callback that receives each changed status,
  // replacing any earlier one; it is called on the checking thread with no
  // lock held.
  virtual void OnChange(std::function<void(const ModelStatus&)> callback) = 0;
  // SetModel selects a model of the table and checks it: the new status
  // (the model stays selected whatever the check finds), or
  // "unknown model \"<id>\"" with nothing changed.
  virtual core::Result<ModelStatus> SetModel(const core::Context& ctx, const std::string& modelId) = 0;
  // Status is the current status, without network work.
  virtual ModelStatus Status() const = 0;
};

}  // namespace driver
