#pragma once
// Driver is what every agent driver implements: run one turn for a bot,
// thread and the operator's message, streaming its own events on the bus
// and asking for approvals through the broker, and return the reply.
//
// Contract: on success return the reply with at least `content` (and by
// convention `source`); when ctx is cancelled return an error that is or
// wraps the cancellation, optionally with the partial reply; any other
// error is a failure and a reply beside it is discarded. `broker` may be
// null for callers other than the turn manager.

#include <functional>
#include <optional>
#include <string_view>

#include "pkg/approvals/broker.h"
#include "pkg/core/context.h"
#include "pkg/models/models.h"
#include "pkg/sse/bus.h"

namespace driver {

struct TurnResult {
  std::optional<models::Message> reply;
  std::optional<core::Error> err;
};

// NoteFunc stores a tool note (a "tool" message, the thread's one line for a
// tool call) in the thread and announces it.
using NoteFunc = std::function<void(const core::Context& ctx, const models::Message& note)>;

class Driver {
 public:
  virtual ~Driver() = default;
  virtual TurnResult ExecuteTurn(const core::Context& ctx, const models::Bot& bot, const models::Thread& thread,
                                 const models::Message& message, sse::Bus* bus, approvals::Broker* broker) = 0;
};

// kEchoDemonstration is who asks, to the broker (approvals::PendingInfo),
// for the echo driver's demonstration request: approving it runs nothing,
// whatever command the request shows.
inline constexpr std::string_view kEchoDemonstration = "echo-demonstration";

// EchoDriver streams a canned reply; for a bot in exactly "manual" mode it
// first walks the operator through one demonstration approval (the command
// is never run). Stateless and thread-safe.
class EchoDriver final : public Driver {
 public:
  TurnResult ExecuteTurn(const core::Context& ctx, const models::Bot& bot, const models::Thread& thread,
                         const models::Message& message, sse::Bus* bus, approvals::Broker* broker) override;
};

}  // namespace driver
