// A session/update notification's params from an ACP agent.
#include "pkg/acp/records.h"
#include "pkg/core/json.h"
#include "tests/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto j = core::json::Parse(fuzz::Text(data, size));
  if (j) (void)acp::DecodeSessionNotification(*j);
  return 0;
}
