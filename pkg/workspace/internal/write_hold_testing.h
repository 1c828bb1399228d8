#pragma once
// The test build's hold of a write (TORVEX_TEST_SEAMS, which only the test
// build defines): a test that kills the program mid-write to see
// what the kill leaves needs the moment the temporary exists, which a small
// write passes too quickly to be caught.

#ifdef TORVEX_TEST_SEAMS

#include <chrono>
#include <cstdlib>
#include <string_view>
#include <thread>

namespace workspace::internal {

// HoldWrite stops, for a minute, the write whose temporary has the name
// TORVEX_TEST_HOLD_WRITE gives, once the temporary exists: long past the
// moment the test kills the program.
inline void HoldWrite(std::string_view tmp) {
  const char* held = std::getenv("TORVEX_TEST_HOLD_WRITE");
  if (held != nullptr && tmp == held) std::this_thread::sleep_for(std::chrono::minutes(1));
}

}  // namespace workspace::internal

#endif
