#pragma once
// StreamNDJSON turns the JSON lines the agent command-line program prints
// (its stream-json output) into the program's runtime events.
//
// Each line, "\n"-terminated (a trailing "\r" dropped, empty lines
// skipped), is one of:
//   - a runtime event of our own whose type is one of the pass-through
//     types ("turn.started", "turn.completed", "runtime.error",
//     "content.delta", "item.started", "item.completed", "request.opened",
//     "request.resolved"): handed on as decoded;
//   - an agent event: "assistant" (its text blocks become "content.delta"
//     events with streamKind "assistant_text", its tool_use blocks
//     "item.started" events with itemType "tool", the block's id and the
//     summary "<name>(<input as compact JSON, keys sorted>)"),
//     "content_block_delta" (its delta's text), "result" (its text, only
//     when no text was streamed before); other types give nothing;
//   - anything else (not JSON, no type): the line and "\n" as one text
//     delta, so that plain output reaches the operator.
// Events made here carry only their type, those fields and createdAt; the
// caller adds the thread.
//
// Blocks the caller until the end of the stream (success), the end of ctx
// (ctx's error, checked after each line and while waiting), a line longer
// than kMaxLineBytes ("bufio.Scanner: token too long") or a read error of
// the reader. The callback runs on the calling thread, in stream order.

#include <cstddef>
#include <functional>
#include <string>

#include "pkg/core/context.h"
#include "pkg/core/json.h"
#include "pkg/core/result.h"
#include "pkg/models/models.h"
#include "pkg/supervisor/tracked_reader.h"

namespace supervisor {

inline constexpr size_t kMaxLineBytes = 1 << 20;

// ErrLineTooLong: a stream line longer than kMaxLineBytes.
inline const core::Error ErrLineTooLong = core::NewSentinel("bufio.Scanner: token too long");

// ToolInputJSON writes an agent's tool input as Go's encoder writes a
// decoded object: compact, keys sorted, "<", ">" and "&" escaped; "null"
// for no input.
std::string ToolInputJSON(const core::json::Json& input);

using EventCallback = std::function<void(models::RuntimeEvent)>;

core::Result<void> StreamNDJSON(const core::Context& ctx, TrackedReader& reader, const EventCallback& callback);

}  // namespace supervisor
