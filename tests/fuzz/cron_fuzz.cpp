// A routine's schedule as the operator types it.
#include <cstdlib>

#include "pkg/routines/cron.h"
#include "tests/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (auto s = routines::ParseCron(fuzz::Text(data, size))) {
    // An accepted schedule's own text is accepted as the same schedule.
    auto again = routines::ParseCron(s->expr);
    if (!again || again->expr != s->expr) std::abort();
  }
  return 0;
}
