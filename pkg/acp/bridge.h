#pragma once
// The approval side of an Agent Client Protocol turn: the agent's
// permission requests and file writes become the operator's approval
// requests (through approvals::Ask) and their outcomes protocol answers;
// its session updates become runtime events.
//
// An ApprovalBridge is one turn's; it keeps no mutable state, so any
// number of the agent's requests may wait for the operator at once. Every
// wait ends with the turn's ctx, which withdraws the pending request.

#include <string>
#include <string_view>
#include <vector>

#include "pkg/acp/records.h"
#include "pkg/approvals/ask.h"
#include "pkg/approvals/broker.h"
#include "pkg/core/context.h"
#include "pkg/core/result.h"
#include "pkg/models/models.h"
#include "pkg/sse/bus.h"

namespace acp {

struct ApprovalBridge {
  const models::Bot* Bot = nullptr;        // may be null
  const models::Thread* Thread = nullptr;  // may be null
  std::string TurnID;                      // written into every event
  sse::Bus* Bus = nullptr;                 // null: no events
  approvals::Broker* Approvals = nullptr;  // null: nothing is allowed that needs a person

  // HandlePermission answers a session/request_permission. A request that
  // needs no person (CheckToolUse: in auto mode, a read or search of the
  // workspace by what its input and locations name) and offers an allow
  // option is answered at once; otherwise the operator is asked and "request.opened"
  // and "request.resolved" are sent. Never fails: every failure on the way
  // (no broker, a refused registration, a denial, a time-out, the turn's
  // end) becomes a reject option, or "cancelled" when none is offered.
  RequestPermissionResponse HandlePermission(const core::Context& ctx, const RequestPermissionRequest& req) const;

  // Gate asks the operator, in every approval mode, before a file write.
  // When allowed, the id of the request that allowed it; else "<tool>
  // denied: no approval broker configured", "<tool> denied: %w"
  // (registration refused, time-out, the turn's end) or "<tool> denied by
  // operator".
  core::Result<std::string> Gate(const core::Context& ctx, const std::string& tool, const std::string& summary) const;

 private:
  void emitResolved(std::string_view behavior, std::string_view source) const;
  // ask registers a permission request of this turn under requestId, with
  // command as its shell command's text, and waits for its decision through
  // the one approval round-trip.
  core::Result<approvals::Answer> ask(const core::Context& ctx, std::string requestId, const std::string& tool,
                                      const std::string& summary, const std::string& command) const;
  std::string provider() const;
};

// extractToolSummary: the title and the input's "command", "cmd", "path"
// and "file_path" texts joined with ": "; the raw input alone when neither
// gives a part; the tool call's id when nothing does.
std::string extractToolSummary(const std::string& toolCallId, const std::string& title, const Json& rawInput);

// MapSessionUpdateToRuntimeEvent gives the runtime event of an update, or
// nullopt for the kinds and statuses that have none.
std::optional<models::RuntimeEvent> MapSessionUpdateToRuntimeEvent(const std::string& threadId,
                                                                   const std::string& turnId,
                                                                   const std::string& provider,
                                                                   const SessionNotification* n);

// SafeID keeps the ASCII letters, digits, "_" and "-" of text, at most 64.
std::string SafeID(std::string_view text);

}  // namespace acp
