#pragma once
// What the drivers that run the tool registry make of one call's outcome.

#include <string>

#include "pkg/tools/registry.h"

namespace driver::internal {

// ToolSucceeded: no error, a result, and the result not marked as an error.
bool ToolSucceeded(const tools::CallOutcome& out);

// ToolText is what the model and the client see of a call: "Error: " and
// the error's text; else the result's output, followed by a blank line and
// the unified diff when it has one; else "".
std::string ToolText(const tools::CallOutcome& out);

}  // namespace driver::internal
