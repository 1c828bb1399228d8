// An MCP server's text/event-stream reply, fed in pieces as it arrives.
#include "pkg/mcp/event_stream.h"
#include "tests/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::Text(data, size);
  if (text.empty()) return 0;
  // The first byte sets the size of the pieces; a small limit makes the
  // overflow path reachable.
  size_t piece = 1 + static_cast<unsigned char>(text[0]) % 64;
  text.remove_prefix(1);
  mcp::EventStreamReader reader("3", 4096);
  for (size_t at = 0; at < text.size(); at += piece) {
    if (reader.Feed(text.substr(at, piece))) break;
  }
  (void)reader.Finish(std::nullopt);
  return 0;
}
