#include "cmd/torvex-ide/test_knobs.h"

#include <deque>
#include <string>

#include <gtest/gtest.h>

#include "pkg/core/testing/env_var.h"

namespace ide {
namespace {

// Every knob that is set, as "name=value" words; "" when none is.
std::string describe(const TestKnobs& k) {
  std::string out;
  auto add = [&out](const char* name, const std::string& value) {
    out += (out.empty() ? "" : " ") + std::string(name) + "=" + value;
  };
  auto ms = [&add](const char* name, const std::optional<std::chrono::milliseconds>& v) {
    if (v) add(name, std::to_string(v->count()));
  };
  ms("writeTimeout", k.writeTimeout);
  ms("streamStall", k.streamStall);
  if (k.ringBytes) add("ringBytes", std::to_string(*k.ringBytes));
  if (k.heapRoute) add("heapRoute", "1");
  ms("huntMinute", k.huntMinute);
  ms("huntGrace", k.huntGrace);
  if (k.huntUndoCap) add("huntUndoCap", std::to_string(*k.huntUndoCap));
  ms("termTicket", k.termTicket);
  ms("geminiRecheck", k.geminiRecheck);
  if (!k.vertexBaseURL.empty()) add("vertexBaseURL", k.vertexBaseURL);
  if (!k.mallocSetting.empty()) add("mallocSetting", k.mallocSetting);
  return out;
}

constexpr const char* kVariables[] = {
    "TORVEX_TEST_WRITE_TIMEOUT_MS", "TORVEX_TEST_STREAM_STALL_MS", "TORVEX_TEST_RING_MIB",
    "TORVEX_TEST_HEAP_ROUTE",       "TORVEX_HUNT_MINUTE_MS",       "TORVEX_HUNT_GRACE_MS",
    "TORVEX_HUNT_UNDO_CAP_BYTES",   "TORVEX_TERM_TICKET_MS",       "TORVEX_GEMINI_RECHECK_MS",
    "TORVEX_VERTEX_BASE_URL",       "TORVEX_TEST_MALLOC",
};

// The test build reads each variable within its range; the run command's
// build (this file compiled without TORVEX_TEST_SEAMS) reads none of them.
TEST(TestKnobs, ReadsEachVariableWithinItsRangeOnlyInTheTestBuild) {
  std::deque<core::testing::EnvVar> unset;
  for (const char* v : kVariables) unset.emplace_back(v, nullptr);
  struct Case {
    const char* var;
    const char* value;
    const char* want;  // in the test build
  };
  const Case cases[] = {
      {"TORVEX_TEST_WRITE_TIMEOUT_MS", "100", "writeTimeout=100"},
      {"TORVEX_TEST_WRITE_TIMEOUT_MS", "29999", "writeTimeout=29999"},
      {"TORVEX_TEST_WRITE_TIMEOUT_MS", "99", ""},
      {"TORVEX_TEST_WRITE_TIMEOUT_MS", "30000", ""},
      {"TORVEX_TEST_STREAM_STALL_MS", "200", "streamStall=200"},
      {"TORVEX_TEST_STREAM_STALL_MS", "199", ""},
      {"TORVEX_TEST_RING_MIB", "1", "ringBytes=1048576"},
      {"TORVEX_TEST_RING_MIB", "1024", "ringBytes=1073741824"},
      {"TORVEX_TEST_RING_MIB", "0", ""},
      {"TORVEX_TEST_RING_MIB", "1025", ""},
      {"TORVEX_TEST_HEAP_ROUTE", "1", "heapRoute=1"},
      {"TORVEX_TEST_HEAP_ROUTE", "2", ""},
      {"TORVEX_TEST_HEAP_ROUTE", "yes", ""},
      {"TORVEX_HUNT_MINUTE_MS", "1000", "huntMinute=1000"},
      {"TORVEX_HUNT_MINUTE_MS", "200", "huntMinute=200"},
      {"TORVEX_HUNT_MINUTE_MS", "59999", "huntMinute=59999"},
      {"TORVEX_HUNT_MINUTE_MS", "+500", "huntMinute=500"},
      {"TORVEX_HUNT_MINUTE_MS", "60000", ""},
      {"TORVEX_HUNT_MINUTE_MS", "199", ""},
      {"TORVEX_HUNT_MINUTE_MS", "ten", ""},
      {"TORVEX_HUNT_MINUTE_MS", "1000ms", ""},
      {"TORVEX_HUNT_GRACE_MS", "500", "huntGrace=500"},
      {"TORVEX_HUNT_GRACE_MS", "14999", "huntGrace=14999"},
      {"TORVEX_HUNT_GRACE_MS", "499", ""},
      {"TORVEX_HUNT_GRACE_MS", "15000", ""},
      {"TORVEX_HUNT_UNDO_CAP_BYTES", "100", "huntUndoCap=100"},
      {"TORVEX_HUNT_UNDO_CAP_BYTES", "0", ""},
      {"TORVEX_TERM_TICKET_MS", "100", "termTicket=100"},
      {"TORVEX_TERM_TICKET_MS", "30000", ""},
      {"TORVEX_GEMINI_RECHECK_MS", "100", "geminiRecheck=100"},
      {"TORVEX_GEMINI_RECHECK_MS", "3600000", "geminiRecheck=3600000"},
      {"TORVEX_GEMINI_RECHECK_MS", "99", ""},
      {"TORVEX_GEMINI_RECHECK_MS", "3600001", ""},
      {"TORVEX_VERTEX_BASE_URL", "http://127.0.0.1:9/", "vertexBaseURL=http://127.0.0.1:9/"},
      {"TORVEX_TEST_MALLOC", "fixed", "mallocSetting=fixed"},
  };
  EXPECT_EQ(describe(ReadTestKnobs()), "");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.var) + "=" + c.value);
    core::testing::EnvVar env(c.var, c.value);
    EXPECT_EQ(describe(ReadTestKnobs()), kTestSeams ? c.want : "");
  }
}

}  // namespace
}  // namespace ide
