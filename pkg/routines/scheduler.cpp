/*
 * Changes routines inside their stored bot and runs them on one worker thread. TriggerManual
 * copies the bot and routine into a queue under mu_ and wakes the worker, which takes runs in
 * order and carries each out without the lock: find or make the thread, store the message, write
 * the audit entry, start the turn. AddRoutine and SetPaused go through updateBot and broadcast the
 * saved bot only on success. Close empties the queue and cancels the context that the started
 * turns share.
 */
#include "pkg/routines/scheduler.h"

#include <fmt/format.h>

#include "pkg/core/ids.h"
#include "pkg/core/log.h"

namespace routines {

namespace {

// The writer of lastExecuted_ in TriggerManual and its reader in ListRoutines must both build
// their keys here, or the times would not be found.
std::string runKey(std::string_view botId, std::string_view name) { return fmt::format("{}:{}", botId, name); }

// Returns the first match as a pointer into bot.routines, valid only until that vector changes.
models::Routine* findRoutine(models::Bot& bot, std::string_view name) {
  for (auto& r : bot.routines) {
    if (r.name == name) return &r;
  }
  return nullptr;
}

}  // namespace

// The context and its cancel function are made as a pair, so this hands the pair to the private
// constructor, which splits it into two const members.
Scheduler::Scheduler(store::Store* store, driver::TurnManager* turns, sse::Bus* bus)
    : Scheduler(store, turns, bus, core::WithCancel(core::Context::Background())) {}

Scheduler::Scheduler(store::Store* store, driver::TurnManager* turns, sse::Bus* bus,
                     std::pair<core::Context, core::CancelFunc> runs)
    : store_(store),
      turns_(turns),
      bus_(bus),
      runCtx_(std::move(runs.first)),
      cancelRuns_(std::move(runs.second)),
      worker_([this](std::stop_token stop) { work(stop); }) {}

Scheduler::~Scheduler() {
  // Close comes first, so a run in progress has its turn's context cancelled. The join then waits
  // for the worker to leave that run before the fields it uses are destroyed.
  Close();
  worker_.request_stop();
  worker_.join();
}

void Scheduler::Close() {
  {
    core::MutexLock lock(mu_);
    closed_ = true;
    waiting_.clear();
  }
  wake_.NotifyAll();
  // Called after mu_ is released, so whatever the cancellation sets off does not run under the
  // lock.
  cancelRuns_();
}

void Scheduler::WaitIdleForTest() {
  core::UniqueLock lock(mu_);
  while (!waiting_.empty() || running_) wake_.Wait(lock);
}

core::Result<std::vector<RoutineStatus>> Scheduler::ListRoutines(const core::Context& ctx, std::string_view botId) {
  auto bot = store_->GetBot(ctx, botId);
  if (!bot) return core::Fail(ErrBotNotFound);
  std::vector<RoutineStatus> out;
  out.reserve(bot->routines.size());
  // Taken only after the store has answered, as it guards lastExecuted_ and not the bot.
  core::MutexLock lock(mu_);
  for (const auto& r : bot->routines) {
    RoutineStatus s;
    s.botId = bot->id;
    s.name = r.name;
    s.instruction = r.instruction;
    s.scheduleCron = r.scheduleCron;
    s.scheduleText = r.scheduleText;
    s.timezone = r.timezone;
    s.paused = r.paused;
    if (auto it = lastExecuted_.find(runKey(bot->id, r.name)); it != lastExecuted_.end()) s.lastExecutedAt = it->second;
    s.skills = r.skills;
    out.push_back(std::move(s));
  }
  return out;
}

core::Result<void> Scheduler::AddRoutine(const core::Context& ctx, std::string_view botId, models::Routine routine) {
  models::Bot saved = TRY(updateBot(ctx, botId, [&](models::Bot& bot) -> core::Result<void> {
    if (routine.name.empty() || routine.instruction.empty()) return core::Fail(ErrNameAndInstructionRequired);
    // The text is validated, never rewritten: the routine keeps it as given.
    if (!routine.scheduleCron.empty()) {
      // An empty cron skips this check: a routine may have no schedule.
      if (auto cron = ParseCron(routine.scheduleCron); !cron) {
        return core::Fail(core::WithPrefix(cron.error(), "invalid routine cron"));
      }
    }
    if (models::Routine* existing = findRoutine(bot, routine.name)) {
      *existing = std::move(routine);
    } else {
      bot.routines.push_back(std::move(routine));
    }
    return {};
  }));
  broadcastBot(std::move(saved));
  return {};
}

core::Result<models::Bot> Scheduler::updateBot(const core::Context& ctx, std::string_view botId,
                                               const std::function<core::Result<void>(models::Bot&)>& change) {
  // Tells the two kinds of failure apart. If the store never called back, the bot was not read and
  // the answer is ErrBotNotFound. If it did, as when SetPaused is given an unknown name, the error
  // goes to the caller as it is.
  bool read = false;
  auto saved = store_->UpdateBot(ctx, botId, [&](models::Bot& bot) {
    read = true;
    return change(bot);
  });
  if (!saved && !read) return core::Fail(ErrBotNotFound);
  return saved;
}

core::Result<void> Scheduler::SetPaused(const core::Context& ctx, std::string_view botId, std::string_view name,
                                        bool paused) {
  models::Bot saved = TRY(updateBot(ctx, botId, [&](models::Bot& bot) -> core::Result<void> {
    models::Routine* r = findRoutine(bot, name);
    if (r == nullptr) return core::Fail(ErrRoutineNotFound);
    r->paused = paused;
    return {};
  }));
  broadcastBot(std::move(saved));
  return {};
}

core::Result<void> Scheduler::TriggerManual(const core::Context& ctx, std::string_view botId, std::string_view name) {
  auto bot = store_->GetBot(ctx, botId);
  if (!bot) return core::Fail(ErrBotNotFound);
  models::Routine* r = findRoutine(*bot, name);
  if (r == nullptr) return core::Fail(ErrRoutineNotFound);
  // Holds copies, so an edit saved while the run waits does not alter it.
  Run run{*bot, "manual", *r};
  {
    core::MutexLock lock(mu_);
    // Both refusals come before the stamp, so a refused trigger leaves the last time as it was.
    if (closed_) return core::Fail(ErrClosed);
    // The run being carried out has already left the queue and is not counted: with one running,
    // 256 more can wait.
    if (waiting_.size() >= kMaxWaitingRuns) return core::Fail(ErrTooManyRuns);
    // Stamped when the trigger is accepted, before the run begins: a run
    // whose turn fails later still counts as triggered.
    lastExecuted_[runKey(bot->id, name)] = core::Time::Now();
    waiting_.push_back(std::move(run));
  }
  // The worker and WaitIdleForTest wait on the same condition, so all waiters are woken.
  wake_.NotifyAll();
  return {};
}

// Holds mu_ throughout except while a run is carried out.
void Scheduler::work(std::stop_token stop) {
  core::UniqueLock lock(mu_);
  while (true) {
    while (waiting_.empty() && wake_.Wait(lock, stop)) {
    }
    // Must come before the queue is touched, because the wait can also end with nothing queued
    // when a stop is requested.
    if (stop.stop_requested() || closed_) return;
    Run run = std::move(waiting_.front());
    waiting_.pop_front();
    // Set before the lock is released; otherwise WaitIdleForTest could see an empty queue and take
    // the scheduler for idle just as a run begins.
    running_ = true;
    // Store calls may take long, and without this release triggers, listings and Close would block
    // until the run ended.
    lock.Unlock();
    executeRoutine(run);
    lock.Lock();
    running_ = false;
    wake_.NotifyAll();
  }
}

void Scheduler::executeRoutine(const Run& run) {
  // Store calls use a context that no request cancels: the run outlives
  // the trigger's request.
  const core::Context ctx = core::WithoutCancel(runCtx_);
  // The title is the only link between a routine and its thread, so a renamed routine starts a new
  // one.
  const std::string title = "Routine: " + run.routine.name;

  std::optional<models::Thread> thread;
  // A failed listing is treated like finding no thread, and a new one is made below.
  if (auto threads = store_->ListThreads(ctx, run.bot.id)) {
    for (auto& t : *threads) {
      if (t.title == title) {
        thread = std::move(t);
        break;
      }
    }
  }
  if (!thread) {
    models::Thread th;
    th.id = core::NewID("th_rt_");
    th.botId = run.bot.id;
    th.title = title;
    th.createdAt = core::Time::Now();
    th.updatedAt = th.createdAt;
    if (store_->SaveThread(ctx, &th)) {
      // Reads the thread back so that the frame and the turn carry what the store holds; if that
      // fails, the local copy serves.
      if (auto stored = store_->GetThread(ctx, th.id)) th = *stored;
      if (bus_ != nullptr) {
        models::ServerFrame f;
        f.kind = "thread";
        f.thread = th;
        bus_->Broadcast(std::move(f));
      }
    }
    // Reached even when saving failed, so the message and the turn have a thread id to use.
    thread = std::move(th);
  }

  models::Message msg;
  msg.id = core::NewID("msg_");
  msg.threadId = thread->id;
  msg.role = "user";
  // A routine "digest" run by hand gives "[Routine Trigger: digest (manual)]", then its
  // instruction on the next line.
  msg.content = fmt::format("[Routine Trigger: {} ({})]\n{}", run.routine.name, run.mode, run.routine.instruction);
  msg.createdAt = core::Time::Now();
  // Windows are told of the message only once it is stored, yet the turn below gets it either way.
  if (store_->AppendMessage(ctx, &msg) && bus_ != nullptr) {
    models::ServerFrame f;
    f.kind = "message";
    f.message = msg;
    f.threadId = msg.threadId;
    bus_->Broadcast(std::move(f));
  }

  core::Logf("[routines] Executing routine {} for bot {} ({})", run.routine.name, run.bot.name, run.mode);

  models::AuditEntry e;
  e.id = core::NewID("aud_");
  e.botId = run.bot.id;
  e.threadId = thread->id;
  e.action = "routine.executed";
  e.actor = "operator (torvex.manual)";
  e.details = fmt::format("Routine '{}' triggered ({})", run.routine.name, run.mode);
  e.createdAt = core::Time::Now();
  // A lost audit entry is logged and does not hold back the turn.
  if (auto rec = store_->RecordAudit(ctx, &e); !rec) {
    core::Logf("[routines] cannot record audit entry {}: {}", e.action, rec.error().Text());
  }

  // The turn's own ctx is the scheduler's: it ends only by finishing, by a
  // stop or newer turn in the thread, or when the scheduler closes.
  turns_->StartTurn(runCtx_, run.bot, *thread, msg);
}

void Scheduler::broadcastBot(std::optional<models::Bot> bot) {
  if (bus_ == nullptr || !bot) return;
  models::ServerFrame f;
  f.kind = "bot";
  f.bot = std::move(bot);
  bus_->Broadcast(std::move(f));
}

}  // namespace routines
