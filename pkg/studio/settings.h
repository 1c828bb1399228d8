#pragma once
// The operator's preferences that outlive the process, and the settings
// file that holds them (JSON, two-space indentation, one final newline,
// mode 0600, written whole and renamed over the old file).

#include <string>
#include <string_view>

#include "pkg/core/json.h"
#include "pkg/core/mutex.h"
#include "pkg/core/result.h"

namespace studio {

struct Settings {
  std::string torvex = "present";  // the mascot: "present", "quiet" or "off"
  std::string model;               // an id of the Gemini model table, or ""
  // The model chosen in the window for the Chat Completions driver and for
  // the agent command-line driver, each a driver::ValidModelName, or "".
  // Apart, since one driver's endpoint rarely serves the other's models.
  std::string llmModel;
  std::string cliModel;
};
constexpr auto JsonFields(const Settings*) {
  using core::json::Field;
  using core::json::OmitEmpty;
  return std::make_tuple(Field("torvex", &Settings::torvex), OmitEmpty("model", &Settings::model),
                         OmitEmpty("llmModel", &Settings::llmModel), OmitEmpty("cliModel", &Settings::cliModel));
}

// NamedModelOf is the member of s that keeps the chosen model of the driver
// the program names "llm" (llmModel) or "claude" (cliModel); null for any
// other driver, whose model is not named here.
std::string* NamedModelOf(Settings& s, std::string_view driver);

// ValidPresence: exactly "present", "quiet" or "off" (case counts).
bool ValidPresence(std::string_view torvex);

// LoadSettings reads the file at path; never fails. No path, a file that
// cannot be read or parsed gives the defaults; a presence or model that is
// not allowed reads as its default, field by field. The caller holds
// SettingsLock around a read-modify-write.
Settings LoadSettings(const std::string& path);
// ParseSettings is LoadSettings over the file's text.
Settings ParseSettings(std::string_view text);

// SaveSettings writes s to path (nothing for an empty path), making its
// folder 0700 when missing; the first failure is returned.
core::Result<void> SaveSettings(const std::string& path, const Settings& s);

// SettingsLock serialises every read-modify-write of the settings file in
// the process; it is held only around the file's own read and write.
core::Mutex& SettingsLock();

}  // namespace studio
