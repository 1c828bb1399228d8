// git's NUL-separated outputs as the studio reads them: porcelain v2
// status with the branch headers, numstat of the working tree, and the
// JSON match lines of rg.
#include "pkg/studio/files.h"
#include "pkg/studio/git.h"
#include "tests/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::Text(data, size);
  (void)studio::internal::parseStatusZ(text);
  (void)studio::internal::parseNumstatZ(text);
  (void)studio::internal::parseRgLine(text);
  return 0;
}
