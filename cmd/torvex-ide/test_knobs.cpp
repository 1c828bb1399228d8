#include "cmd/torvex-ide/test_knobs.h"

#ifdef TORVEX_TEST_SEAMS
#include <cstdlib>
#include <limits>

#include "pkg/core/gotext.h"
#endif

namespace ide {

#ifdef TORVEX_TEST_SEAMS

namespace {

std::optional<std::chrono::milliseconds> millis(const char* name, int64_t lo, int64_t hi) {
  if (auto ms = core::EnvInRange(name, lo, hi)) return std::chrono::milliseconds(*ms);
  return std::nullopt;
}

}  // namespace

TestKnobs ReadTestKnobs() {
  TestKnobs k;
  // Shorter only: nothing lengthens the production timers, so that a test
  // cannot hide a stall behind a longer wait.
  k.writeTimeout = millis("TORVEX_TEST_WRITE_TIMEOUT_MS", 100, 29'999);
  k.streamStall = millis("TORVEX_TEST_STREAM_STALL_MS", 200, 29'999);
  if (auto mib = core::EnvInRange("TORVEX_TEST_RING_MIB", 1, 1024)) k.ringBytes = static_cast<size_t>(*mib) << 20;
  k.heapRoute = core::EnvInRange("TORVEX_TEST_HEAP_ROUTE", 1, 1).has_value();
  k.huntMinute = millis("TORVEX_HUNT_MINUTE_MS", 200, 59'999);
  k.huntGrace = millis("TORVEX_HUNT_GRACE_MS", 500, 14'999);
  // The mode keeps its default cap for any value not below it.
  k.huntUndoCap = core::EnvInRange("TORVEX_HUNT_UNDO_CAP_BYTES", 1, std::numeric_limits<int64_t>::max());
  k.termTicket = millis("TORVEX_TERM_TICKET_MS", 100, 29'999);
  // Either way: shorter to see a re-check without waiting half a minute,
  // longer to keep a slow machine's turns on the fallback.
  k.geminiRecheck = millis("TORVEX_GEMINI_RECHECK_MS", 100, 3'600'000);
  if (const char* base = std::getenv("TORVEX_VERTEX_BASE_URL")) k.vertexBaseURL = base;
  if (const char* setting = std::getenv("TORVEX_TEST_MALLOC")) k.mallocSetting = setting;
  return k;
}

#else

TestKnobs ReadTestKnobs() { return {}; }

#endif

}  // namespace ide
