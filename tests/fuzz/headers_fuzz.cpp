// Small values from outside read on their own: an event stream's
// Last-Event-ID cursor, a Retry-After header, a stored time stamp and the
// workspace's scan file.
#include <chrono>

#include "pkg/core/time.h"
#include "pkg/hunt/internal/scan.h"
#include "pkg/qarvo/client.h"
#include "pkg/sse/cursor.h"
#include "tests/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::Text(data, size);
  (void)sse::ParseCursor(text);
  (void)qarvo::ParseRetryAfter(text, std::chrono::system_clock::time_point{});
  (void)qarvo::ParseRetryAfter(text, std::chrono::system_clock::now());
  (void)core::Time::Parse(text);
  if (auto scan = hunt::internal::DecodeScan(text)) (void)hunt::internal::EncodeScan(*scan);
  return 0;
}
