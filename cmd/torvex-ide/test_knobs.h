#pragma once
// The test-only knobs: the environment variables by which the tests
// shorten the program's timers, enlarge its event ring, point the Gemini
// driver at a stand-in and mount the heap route. Start-up reads them here,
// once, and hands the values to the components' options; no component
// reads them itself. Only a build with TORVEX_TEST_SEAMS (the test build)
// reads them: in any other, ReadTestKnobs gives every knob unset, so the
// run command's program behaves the same whatever its environment says.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace ide {

struct TestKnobs {
  // TORVEX_TEST_WRITE_TIMEOUT_MS (100 to 29999): how long a client that
  // reads none of its answer keeps its connection or websocket.
  std::optional<std::chrono::milliseconds> writeTimeout;
  // TORVEX_TEST_STREAM_STALL_MS (200 to 29999): how long an event stream
  // whose client takes nothing keeps its connection.
  std::optional<std::chrono::milliseconds> streamStall;
  // TORVEX_TEST_RING_MIB (1 to 1024): the event ring's bytes.
  std::optional<size_t> ringBytes;
  // TORVEX_TEST_HEAP_ROUTE=1: mount GET /api/test/heap and its peak reset.
  bool heapRoute = false;
  // TORVEX_HUNT_MINUTE_MS (200 to 59999), TORVEX_HUNT_GRACE_MS (500 to
  // 14999), TORVEX_HUNT_UNDO_CAP_BYTES (1 or more; the mode keeps its
  // default cap for a value not below it): the auto-approve mode's minute,
  // grace and undo cap.
  std::optional<std::chrono::milliseconds> huntMinute;
  std::optional<std::chrono::milliseconds> huntGrace;
  std::optional<int64_t> huntUndoCap;
  // TORVEX_TERM_TICKET_MS (100 to 29999): a terminal ticket's lifetime.
  std::optional<std::chrono::milliseconds> termTicket;
  // TORVEX_GEMINI_RECHECK_MS (100 to 3600000): how long an unavailable
  // Gemini model waits before a turn checks it again.
  std::optional<std::chrono::milliseconds> geminiRecheck;
  // TORVEX_VERTEX_BASE_URL: a stand-in of Vertex AI; "" for the service.
  std::string vertexBaseURL;
  // TORVEX_TEST_MALLOC: another of the allocator's named settings
  // (core::TuneAllocator), for measurements; "" for the default.
  std::string mallocSetting;
};

// Whether this build reads the knobs at all.
#ifdef TORVEX_TEST_SEAMS
inline constexpr bool kTestSeams = true;
#else
inline constexpr bool kTestSeams = false;
#endif

// ReadTestKnobs reads the process's environment; a value out of its range
// (or unreadable) leaves its knob unset.
TestKnobs ReadTestKnobs();

}  // namespace ide
