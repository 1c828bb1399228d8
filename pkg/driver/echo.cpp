#include "pkg/approvals/ask.h"
#include "pkg/core/ids.h"
#include "pkg/driver/driver.h"
#include "pkg/platform/process.h"

namespace driver {

namespace {
models::RuntimeEvent echoEvent(const std::string& type, const models::Thread& thread) {
  models::RuntimeEvent e = models::NewEvent(type);
  e.provider = "echo";
  e.threadId = thread.id;
  return e;
}
}  // namespace

TurnResult EchoDriver::ExecuteTurn(const core::Context& ctx, const models::Bot& bot, const models::Thread& thread,
                                   const models::Message& message, sse::Bus* bus, approvals::Broker* broker) {
  if (bot.approvalMode == "manual" && broker != nullptr) {
    models::ApprovalRequest req;
    req.requestId = core::NewID("req_");
    req.threadId = thread.id;
    req.botId = bot.id;
    req.requestType = "permission";
    req.tool = "bash";
    req.summary = "Run a shell command";
    // Whatever the message holds, the command shown for approval is one echo of it.
    req.command =
        models::ShellCommand{"echo " + platform::ShellQuote("turn executed for: " + message.content), bot.cwd};
    approvals::AskOptions opts;
    opts.bus = bus;
    opts.provider = "echo";
    opts.bot = &bot;
    opts.asker = std::string(kEchoDemonstration);
    auto answer = approvals::Ask(ctx, *broker, req, opts);
    if (!answer) {
      return {std::nullopt, core::WithPrefix(answer.error(), "failed to register approval request")};
    }
    if (answer->cause) return {std::nullopt, core::WithPrefix(*answer->cause, "approval request failed or timed out")};
    if (!answer->Approved()) return {std::nullopt, core::Error("action was denied by user")};
  }
  const std::string chunks[] = {"Torvex", " IDE", " received", " your", " message:", " ", message.content};
  for (const auto& chunk : chunks) {
    if (auto slept = ctx.Sleep(std::chrono::milliseconds(10)); !slept) return {std::nullopt, slept.error()};
    if (bus != nullptr) {
      auto e = echoEvent("content.delta", thread);
      e.streamKind = "assistant_text";
      e.delta = chunk;
      bus->BroadcastRuntimeEvent(std::move(e));
    }
  }
  models::Message reply;
  reply.content = "Torvex IDE received your message: " + message.content;
  reply.source = "echo";
  return {reply, std::nullopt};
}

}  // namespace driver
