#pragma once
// What the drivers that run the tool registry make of one call's outcome.

#include <optional>
#include <string>

#include "pkg/core/json.h"
#include "pkg/driver/driver.h"
#include "pkg/tools/registry.h"

namespace driver::internal {

// ToolSucceeded: no error, a result, and the result not marked as an error.
bool ToolSucceeded(const tools::CallOutcome& out);

// ToolText is what the model and the client see of a call: "Error: " and
// the error's text; else the result's output, followed by a blank line and
// the unified diff when it has one; else "".
std::string ToolText(const tools::CallOutcome& out);

// toolLine is the note of one tool call ("" for none); huntLine rewrites it
// for a call the auto-approve mode let through.
std::string toolLine(const std::string& name, const core::json::Json& args, bool needsApproval,
                     const std::optional<tools::ToolResult>& result, const std::optional<core::Error>& err);
std::string huntLine(const std::string& line, bool autoApproved);

// NoteToolCall hands the thread's note of one finished call (a "tool"
// message with source "tool") to note: reads, and whatever needed an
// approval or failed as an edit; nothing when note is empty, the call
// earns no line, or ctx ended (a stopped turn notes no further call).
// args is the call's arguments as the model sent them.
void NoteToolCall(const core::Context& ctx, const NoteFunc& note, const models::Thread& thread, const std::string& name,
                  const core::json::Json& args, bool needsApproval, const tools::CallOutcome& out);

}  // namespace driver::internal
