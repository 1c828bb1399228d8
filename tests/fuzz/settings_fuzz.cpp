// The settings file as the program reads it back at start and on every
// change: whatever it holds, each preference reads as an allowed value or
// its default, and what is read writes out to the same preferences.
#include <cstdlib>

#include "pkg/core/json.h"
#include "pkg/driver/model_name.h"
#include "pkg/studio/settings.h"
#include "tests/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  studio::Settings s = studio::ParseSettings(fuzz::Text(data, size));
  if (!studio::ValidPresence(s.torvex)) std::abort();
  for (const std::string* named : {&s.llmModel, &s.cliModel}) {
    if (!named->empty() && !driver::ValidModelName(*named)) std::abort();
  }
  studio::Settings again = studio::ParseSettings(core::json::Marshal(s));
  if (again.torvex != s.torvex || again.model != s.model || again.llmModel != s.llmModel ||
      again.cliModel != s.cliModel) {
    std::abort();
  }
  return 0;
}
