// A line or body from an MCP server: any JSON-RPC message, what an
// unreadable one was meant to answer, and the tool list a server answers
// with.
#include "pkg/mcp/messages.h"
#include "tests/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::Text(data, size);
  if (!mcp::ParseMessage(text)) {
    if (auto id = mcp::UnreadableAnswerID(text); id && !id->empty()) (void)mcp::IDText(*id);
  }
  if (auto tools = mcp::DecodeListToolsResult(text)) (void)mcp::EncodeListToolsResult(*tools);
  if (auto tool = mcp::DecodeTool(text)) (void)mcp::EncodeTool(*tool);
  return 0;
}
