#include "pkg/driver/internal/tool_call.h"

#include "pkg/core/ids.h"
#include "pkg/core/time.h"

namespace driver::internal {

bool ToolSucceeded(const tools::CallOutcome& out) { return !out.err && out.result && !out.result->isError; }

std::string ToolText(const tools::CallOutcome& out) {
  if (out.err) return "Error: " + out.err->Text();
  if (!out.result) return {};
  std::string text = out.result->output;
  if (!out.result->unifiedDiff.empty()) text += "\n\n" + out.result->unifiedDiff;
  return text;
}

void NoteToolCall(const core::Context& ctx, const NoteFunc& note, const models::Thread& thread, const std::string& name,
                  const core::json::Json& args, bool needsApproval, const tools::CallOutcome& out) {
  if (!note || ctx.Done()) return;
  std::string line = huntLine(toolLine(name, args, needsApproval, out.result, out.err), out.autoApproved);
  if (line.empty()) return;
  models::Message msg;
  msg.id = core::NewID("msg_");
  msg.threadId = thread.id;
  msg.role = "tool";
  msg.source = "tool";
  msg.content = std::move(line);
  msg.createdAt = core::Time::Now();
  note(ctx, msg);
}

}  // namespace driver::internal
