#include "pkg/driver/internal/tool_call.h"

namespace driver::internal {

bool ToolSucceeded(const tools::CallOutcome& out) { return !out.err && out.result && !out.result->isError; }

std::string ToolText(const tools::CallOutcome& out) {
  if (out.err) return "Error: " + out.err->Text();
  if (!out.result) return {};
  std::string text = out.result->output;
  if (!out.result->unifiedDiff.empty()) text += "\n\n" + out.result->unifiedDiff;
  return text;
}

}  // namespace driver::internal
