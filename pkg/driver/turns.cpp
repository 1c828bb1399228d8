#include "pkg/driver/turns.h"

#include "pkg/core/gotext.h"
#include "pkg/core/ids.h"
#include "pkg/workspace/file.h"

namespace driver {

std::optional<TurnOutcome> TurnHandle::Wait(const core::Context& ctx) {
  core::UniqueLock lock(mu_);
  while (!outcome_) {
    if (!core::Wait(ctx, cv_, lock)) break;
  }
  return outcome_;
}

void TurnHandle::set(TurnOutcome o) {
  {
    core::MutexLock lock(mu_);
    outcome_ = std::move(o);
  }
  cv_.NotifyAll();
}

TurnManager::TurnManager(store::Store* store, sse::Bus* bus, approvals::Broker* broker, Driver* driver)
    : store_(store), bus_(bus), broker_(broker), driver_(driver) {}

TurnManager::~TurnManager() {
  std::map<uint64_t, std::jthread> threads;
  std::vector<core::CancelFunc> cancels;
  {
    core::MutexLock lock(mu_);
    for (auto& [id, a] : activeTurns_) cancels.push_back(a.cancel);
    activeTurns_.clear();
    threads = std::move(running_);
  }
  for (auto& c : cancels) c();
  threads.clear();  // joins
}

void TurnManager::reapFinishedLocked(std::vector<std::jthread>& out) {
  for (uint64_t seq : finished_) {
    auto it = running_.find(seq);
    if (it != running_.end()) {
      out.push_back(std::move(it->second));
      running_.erase(it);
    }
  }
  finished_.clear();
}

std::shared_ptr<TurnHandle> TurnManager::StartTurn(const core::Context& ctx, const models::Bot& bot,
                                                   const models::Thread& thread, const models::Message& message) {
  auto handle = std::make_shared<TurnHandle>();
  auto [turnCtx, cancel] = core::WithCancel(ctx);
  std::vector<std::jthread> done;
  core::CancelFunc replaced;
  {
    core::MutexLock lock(mu_);
    reapFinishedLocked(done);
    uint64_t seq = ++turnSeq_;
    if (auto it = activeTurns_.find(thread.id); it != activeTurns_.end()) replaced = it->second.cancel;
    activeTurns_[thread.id] = Active{seq, bot.id, cancel, core::Time::Now()};
    running_.emplace(seq, std::jthread([this, seq, turnCtx, cancel, bot, thread, message, handle] {
                       runTurn(seq, turnCtx, cancel, bot, thread, message, handle);
                     }));
  }
  // Stop callbacks of the replaced turn's context run here, outside the lock.
  if (replaced) replaced();
  done.clear();  // join finished turn threads outside the lock
  return handle;
}

bool TurnManager::StopTurn(const std::string& threadId) {
  core::CancelFunc cancel;
  {
    core::MutexLock lock(mu_);
    auto it = activeTurns_.find(threadId);
    if (it == activeTurns_.end()) return false;
    cancel = std::move(it->second.cancel);
    activeTurns_.erase(it);
  }
  cancel();
  return true;
}

void TurnManager::StopBotTurns(const std::string& botId) {
  std::vector<core::CancelFunc> cancels;
  {
    core::MutexLock lock(mu_);
    for (auto it = activeTurns_.begin(); it != activeTurns_.end();) {
      if (it->second.botId == botId) {
        cancels.push_back(std::move(it->second.cancel));
        it = activeTurns_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : cancels) c();
}

std::vector<TurnManager::RunningTurn> TurnManager::RunningTurns() {
  core::MutexLock lock(mu_);
  std::vector<RunningTurn> out;
  out.reserve(activeTurns_.size());
  for (const auto& [threadId, a] : activeTurns_) out.push_back({threadId, a.botId, a.startedAt});
  return out;
}

void TurnManager::WaitIdleForTest() {
  core::UniqueLock lock(mu_);
  while (running_.size() != finished_.size()) idle_.Wait(lock);
}

void TurnManager::runTurn(uint64_t seq, core::Context ctx, core::CancelFunc cancel, models::Bot bot,
                          models::Thread thread, models::Message message, std::shared_ptr<TurnHandle> handle) {
  const std::string turnId = core::NewID("turn_");
  auto turnEvent = [&](const char* type) {
    models::RuntimeEvent e = models::NewEvent(type);
    e.provider = bot.model.model;
    e.threadId = thread.id;
    e.turnId = turnId;
    return e;
  };
  if (bus_ != nullptr) bus_->BroadcastRuntimeEvent(turnEvent("turn.started"));

  TurnResult result;
  // The folder is opened once for the whole turn: the drivers and tools
  // resolve every name beneath it (workspace::FolderOf), so that a swap of
  // the folder while the turn runs leads them nowhere else.
  if (auto folder = workspace_.empty()
                        ? core::Result<workspace::Folder>(workspace::Folder::Open(bot.cwd.empty() ? "." : bot.cwd))
                        : workspace::ConfineFolder(workspace_, bot.cwd);
      !folder) {
    result.err = folder.error();
  } else {
    if (!workspace_.empty()) bot.cwd = folder->path();
    Driver* d = driver_ != nullptr ? driver_ : &echo_;
    result = d->ExecuteTurn(workspace::WithFolder(ctx, *std::move(folder)), bot, thread, message, bus_, broker_);
  }

  auto fillReply = [&](models::Message& reply) {
    reply.threadId = thread.id;
    reply.sentInTurn = turnId;
    if (reply.id.empty()) reply.id = core::NewID("msg_");
    reply.role = "assistant";
    reply.createdAt = core::Time::Now();
  };
  auto storeReply = [&](const core::Context& storeCtx, const models::Message& reply) {
    if (store_ == nullptr) return;
    if (!store_->AppendMessage(storeCtx, &reply)) return;
    if (bus_ == nullptr) return;
    models::ServerFrame f;
    f.kind = "message";
    f.message = reply;
    f.threadId = reply.threadId;
    bus_->Broadcast(std::move(f));
  };

  TurnOutcome outcome;
  bool stopped = result.err && (core::Is(*result.err, core::ErrCanceled) || ctx.Done());
  if (!result.err) {
    if (result.reply) {
      fillReply(*result.reply);
      storeReply(ctx, *result.reply);
    }
    auto e = turnEvent("turn.completed");
    e.ok = true;
    if (bus_ != nullptr) bus_->BroadcastRuntimeEvent(std::move(e));
    outcome.reply = result.reply;
  } else if (stopped) {
    if (result.reply && !core::TrimSpace(result.reply->content).empty()) {
      fillReply(*result.reply);
      result.reply->stopped = true;
      storeReply(core::WithoutCancel(ctx), *result.reply);
    }
    auto e = turnEvent("turn.completed");
    e.ok = false;
    e.message = "stopped";
    if (bus_ != nullptr) bus_->BroadcastRuntimeEvent(std::move(e));
    outcome.err = core::ErrCanceled;
  } else {
    auto e = turnEvent("runtime.error");
    e.message = result.err->Text();
    e.terminal = true;
    if (bus_ != nullptr) bus_->BroadcastRuntimeEvent(std::move(e));
    outcome.err = result.err;
  }

  {
    core::MutexLock lock(mu_);
    auto it = activeTurns_.find(thread.id);
    if (it != activeTurns_.end() && it->second.id == seq) activeTurns_.erase(it);
    finished_.push_back(seq);
  }
  cancel();
  handle->set(std::move(outcome));
  idle_.NotifyAll();
}

}  // namespace driver
