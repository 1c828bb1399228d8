// URLs of MCP servers and OAuth endpoints before anything is sent to them,
// and URLs as the HTTP client and the origin check parse them.
#include "pkg/auth/origin.h"
#include "pkg/mcp/url_guard.h"
#include "pkg/platform/http_client.h"
#include "tests/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::Text(data, size);
  (void)mcp::ValidateMCPURL(text);
  (void)platform::http::ParseURL(text);
  (void)auth::ParseURL(text);
  return 0;
}
