#include "pkg/acp/driver.h"

#include <signal.h>

#include <thread>

#include <fmt/format.h>

#include "pkg/acp/bridge.h"
#include "pkg/acp/client_handler.h"
#include "pkg/acp/conn.h"
#include "pkg/core/gotext.h"
#include "pkg/core/ids.h"
#include "pkg/core/mutex.h"
#include "pkg/platform/process.h"
#include "pkg/tools/agent_env.h"
#include "pkg/workspace/folder.h"
#include "pkg/workspace/spawn.h"

namespace acp {

namespace {

class ProcessStream final : public AgentStream {
 public:
  explicit ProcessStream(std::unique_ptr<platform::Process> proc) : proc_(std::move(proc)) {}
  ~ProcessStream() override { Finish(); }

  int ReadFd() const override { return proc_->StdoutFd(); }
  int WriteFd() const override { return proc_->StdinFd(); }

  void Finish() override {
    if (finished_) return;
    finished_ = true;
    proc_->CloseStdin();
    auto [grace, cancel] = core::WithTimeout(core::Context::Background(), kGrace);
    auto waited = proc_->Wait(grace);
    cancel();
    if (!waited) {
      proc_->Kill();
      (void)proc_->Wait(core::Context::Background());
    } else {
      // The leader is gone; what it left in its group goes too. The group's
      // id stays taken while any member lives, so this reaches only them.
      ::killpg(proc_->Pid(), SIGKILL);
    }
    proc_->CloseStdout();
  }

 private:
  std::unique_ptr<platform::Process> proc_;
  bool finished_ = false;
};

// CancelWatcher sends "session/cancel" when the turn's ctx ends before the
// prompt has been answered. Release(true) ends it without sending anything;
// Release(false) says the prompt went unanswered, so a stop that woke the
// caller before the watcher still reaches the agent.
class CancelWatcher {
 public:
  CancelWatcher(const core::Context& ctx, Conn& conn, std::string sessionId)
      : thread_([this, ctx, &conn, sessionId = std::move(sessionId)] {
          core::UniqueLock lock(mu_);
          while (!released_) {
            if (!core::Wait(ctx, cv_, lock)) break;
          }
          bool send = !released_ || (!answered_ && ctx.Err());
          lock.Unlock();
          if (send) (void)conn.Notify("session/cancel", core::json::Encode(CancelNotification{sessionId}));
        }) {}
  ~CancelWatcher() { Release(true); }

  void Release(bool answered) EXCLUDES(mu_) {
    {
      core::MutexLock lock(mu_);
      if (released_) return;
      released_ = true;
      answered_ = answered;
    }
    cv_.NotifyAll();
    if (thread_.joinable()) thread_.join();
  }

 private:
  core::Mutex mu_;
  core::CondVar cv_;
  bool released_ GUARDED_BY(mu_) = false;
  bool answered_ GUARDED_BY(mu_) = true;
  std::jthread thread_;
};

}  // namespace

core::Result<std::unique_ptr<AgentStream>> ACPDriver::openStream(const core::Context& ctx,
                                                                 const models::Bot& bot) const {
  if (Factory) return Factory(ctx, bot);
  if (Command.empty()) return core::Failf("acp driver: no command or StreamFactory configured");
  platform::ProcessOptions opts;
  opts.argv.push_back(Command);
  opts.argv.insert(opts.argv.end(), Args.begin(), Args.end());
  opts.env = tools::WithoutTorvexTokens();
  opts.stdinPipe = true;
  opts.discardStderr = true;
  opts.ownGroup = true;
  // The turn's folder, held open: the agent starts in it by its descriptor.
  const workspace::Folder dir = workspace::FolderOf(ctx, bot.cwd);
  auto proc = workspace::StartIn(dir, opts);
  if (!proc) {
    return core::Fail(core::Wrapf(proc.error(), "acp start {}: {}", core::Quote(Command), proc.error().Text()));
  }
  return std::unique_ptr<AgentStream>(std::make_unique<ProcessStream>(std::move(*proc)));
}

driver::TurnResult ACPDriver::ExecuteTurn(const core::Context& ctx, const models::Bot& bot,
                                          const models::Thread& thread, const models::Message& message, sse::Bus* bus,
                                          approvals::Broker* broker) {
  auto stream = openStream(ctx, bot);
  if (!stream) return {std::nullopt, stream.error()};

  std::string turnId = fmt::format("turn_acp_{}", core::UniqueNanos());
  ApprovalBridge bridge{&bot, &thread, turnId, bus, broker};
  // Requests of the agent end with the turn, or when the turn is over.
  auto [handlerCtx, endRequests] = core::WithCancel(ctx);
  ClientHandler handler(handlerCtx, bot, thread, turnId, bus, bridge);
  // Reading outlives a stop, so that "session/cancel" can still be sent;
  // it ends when this turn is done with the connection.
  auto [readCtx, endReading] = core::WithCancel(core::WithoutCancel(ctx));

  driver::TurnResult result;
  {
    Conn conn((*stream)->ReadFd(), (*stream)->WriteFd(), &handler);
    conn.Start(readCtx);
    result = [&]() -> driver::TurnResult {
      InitializeRequest init;
      init.protocolVersion = 1;
      init.clientCapabilities = ClientCapabilities{FSCapabilities{true, true}, false};
      init.clientInfo = Implementation{"torvex", "Project Torvex", "0.2.0-mr2"};
      if (auto r = conn.CallRaw(ctx, "initialize", core::json::Encode(init)); !r) {
        return {std::nullopt, core::WithPrefix(r.error(), "acp initialize")};
      }
      NewSessionResponse session;
      if (auto r = conn.Call(ctx, "session/new", NewSessionParams(bot.cwd, bot.apps), &session); !r) {
        return {std::nullopt, core::WithPrefix(r.error(), "acp session/new")};
      }
      PromptResponse prompt;
      core::Result<void> prompted;
      {
        CancelWatcher watcher(ctx, conn, session.sessionId);
        PromptRequest req{session.sessionId, {ContentBlock{"text", message.content, "", "", "", ""}}};
        prompted = conn.Call(ctx, "session/prompt", core::json::Encode(req), &prompt);
        watcher.Release(prompted.has_value());
      }
      // A stop while the prompt waited sends "session/cancel", and the
      // agent's answer to it can reach the call before the stop wakes it:
      // the turn was stopped all the same.
      if (auto stop = ctx.Err(); prompted && stop) prompted = core::Fail(*stop);
      if (!prompted) return {std::nullopt, core::WithPrefix(prompted.error(), "acp session/prompt")};
      models::Message reply;
      reply.id = core::NewID("msg_");
      reply.threadId = thread.id;
      reply.role = "assistant";
      reply.content = handler.collectedText();
      if (reply.content.empty() && !prompt.stopReason.empty()) {
        reply.content = fmt::format("[ACP turn completed: {}]", prompt.stopReason);
      }
      reply.createdAt = core::Time::Now();
      return {std::move(reply), std::nullopt};
    }();
    conn.Close();
    endRequests();
    endReading();
  }  // joins the read thread and the request workers
  (*stream)->Finish();
  return result;
}

std::unique_ptr<ACPDriver> NewACPDriver(const std::string& cliPath) {
  auto d = std::make_unique<ACPDriver>();
  d->Command = cliPath == "claude" ? "grok" : cliPath;
  d->Args = {"--acp"};
  return d;
}

}  // namespace acp
