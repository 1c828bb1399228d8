#pragma once
// ACPDriver runs each turn through an agent program that speaks the Agent
// Client Protocol over its standard input and output: a new agent process,
// one session in the bot's working folder, the posted message as the only
// prompt; the agent's text, reasoning, tool calls and plan stream as
// runtime events and its collected text is the reply.
//
// The agent runs in a process group of its own with this process's
// environment less the program's token variables. At the end of every turn
// it gets the end of its input and kGrace to exit; then its whole group is
// killed and reaped, so a turn never outlives its agent and never hangs on
// one that does not exit. A stopped turn first sends "session/cancel".
//
// Stateless between turns; ExecuteTurn may run for several threads at once.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/core/result.h"
#include "pkg/driver/driver.h"

namespace acp {

inline constexpr std::chrono::seconds kGrace{5};

// AgentStream is one turn's link to an agent: what to read, what to write,
// and how to end it.
class AgentStream {
 public:
  virtual ~AgentStream() = default;
  virtual int ReadFd() const = 0;   // the agent's output
  virtual int WriteFd() const = 0;  // the agent's input
  // Finish closes the agent's input and waits until the agent is gone.
  // Called once, after the connection over the descriptors is gone.
  virtual void Finish() = 0;
};

// A StreamFactory replaces starting Command (tests, embedders).
using StreamFactory =
    std::function<core::Result<std::unique_ptr<AgentStream>>(const core::Context& ctx, const models::Bot& bot)>;

class ACPDriver final : public driver::Driver {
 public:
  std::string Command;
  std::vector<std::string> Args;
  StreamFactory Factory;  // optional

  // ExecuteTurn's errors, each wrapping its cause: "acp driver: no command
  // or StreamFactory configured", "acp start %q: %w", "acp initialize: %w",
  // "acp session/new: %w", "acp session/prompt: %w" (a stopped turn: this
  // text wrapping the cancellation). The reply's content is the agent's
  // text, or "[ACP turn completed: <stopReason>]" when it sent none.
  driver::TurnResult ExecuteTurn(const core::Context& ctx, const models::Bot& bot, const models::Thread& thread,
                                 const models::Message& message, sse::Bus* bus, approvals::Broker* broker) override;

 private:
  core::Result<std::unique_ptr<AgentStream>> openStream(const core::Context& ctx, const models::Bot& bot) const;
};

// NewACPDriver is start-up's: the program cliPath ("claude", the flag's
// default, becomes "grok") with the single argument "--acp".
std::unique_ptr<ACPDriver> NewACPDriver(const std::string& cliPath);

}  // namespace acp
