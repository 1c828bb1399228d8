// The checks a workspace declares in its .torvex/checks.json: either at
// least one check, each with a command that is not blank, an id and a
// title, or a reason that names the file.
#include <cstdlib>

#include "pkg/core/gotext.h"
#include "pkg/studio/checks.h"
#include "tests/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto got = studio::internal::ParseChecksFile(fuzz::Text(data, size));
  if (!got) {
    if (!got.error().Text().starts_with(".torvex/checks.json ")) std::abort();
    return 0;
  }
  if (got->empty()) std::abort();
  for (const auto& c : *got) {
    if (c.id.empty() || c.title.empty() || core::TrimSpace(c.command).empty()) std::abort();
  }
  return 0;
}
