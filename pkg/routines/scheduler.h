#pragma once
// Scheduler keeps a bot's routines: lists them with the time each was last
// triggered, adds or replaces one, pauses or resumes one, and runs one on
// request. A run posts the routine's instruction as a user message into the
// bot's thread titled "Routine: <name>" (made on the first run) and starts a
// turn on it through the TurnManager, exactly as if the operator had written
// it, so approvals, streaming and the stored reply take the ordinary road.
//
// Routines live inside their bot in the Store. Every change is a
// read-change-save of the bot by the store's UpdateBot, as the API's bot
// routes change it, so a change here and an operator's edit never lose each
// other. Last-trigger times live in memory only.
//
// Thread-safe. Runs are carried out one after another by the scheduler's own
// worker thread, so two quick runs of one routine share its thread.

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/json.h"
#include "pkg/core/mutex.h"
#include "pkg/core/result.h"
#include "pkg/core/time.h"
#include "pkg/driver/turns.h"
#include "pkg/models/models.h"
#include "pkg/routines/cron.h"
#include "pkg/sse/bus.h"
#include "pkg/store/store.h"

namespace routines {

// Any failure to read the bot.
inline const core::Error ErrBotNotFound = core::NewSentinel("bot not found");
// The bot has no routine of that name.
inline const core::Error ErrRoutineNotFound = core::NewSentinel("routine not found");
// A routine without name or instruction.
inline const core::Error ErrNameAndInstructionRequired = core::NewSentinel("routine name and instruction are required");
// More runs are waiting than the worker keeps; nothing was stamped.
inline const core::Error ErrTooManyRuns = core::NewSentinel("too many routine runs waiting; try again");
// The scheduler was closed (the program is shutting down).
inline const core::Error ErrClosed = core::NewSentinel("routines engine is closed");

// RoutineStatus is one row of a bot's routine list.
struct RoutineStatus {
  std::string botId;
  std::string name;
  std::string instruction;
  std::string scheduleCron;
  std::string scheduleText;
  std::string timezone;
  bool paused = false;
  core::Time lastExecutedAt;  // the zero time when never triggered since start
  std::vector<std::string> skills;
};
constexpr auto JsonFields(const RoutineStatus*) {
  using T = RoutineStatus;
  using core::json::Field;
  using core::json::OmitEmpty;
  return std::make_tuple(Field("botId", &T::botId), Field("name", &T::name), Field("instruction", &T::instruction),
                         Field("scheduleCron", &T::scheduleCron), OmitEmpty("scheduleText", &T::scheduleText),
                         OmitEmpty("timezone", &T::timezone), Field("paused", &T::paused),
                         Field("lastExecutedAt", &T::lastExecutedAt), OmitEmpty("skills", &T::skills));
}

class Scheduler {
 public:
  // At most this many accepted runs wait for the worker; beyond it
  // TriggerManual refuses with ErrTooManyRuns.
  static constexpr size_t kMaxWaitingRuns = 256;

  // None of the pointers is owned; store and turns are required, bus may be
  // null (nothing is broadcast). Starts the worker thread.
  Scheduler(store::Store* store, driver::TurnManager* turns, sse::Bus* bus);
  // Close, then joins the worker.
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // ListRoutines answers one row per routine of the bot, in the bot's order;
  // an empty list for a bot without routines. Error: ErrBotNotFound.
  core::Result<std::vector<RoutineStatus>> ListRoutines(const core::Context& ctx, std::string_view botId);

  // AddRoutine replaces the bot's first routine of the same name whole (its
  // place in the list kept), or appends the routine; a non-empty
  // scheduleCron must pass ParseCron and is kept exactly as given. Saves the
  // bot and broadcasts a "bot" frame. Errors: ErrBotNotFound,
  // ErrNameAndInstructionRequired, "invalid routine cron: " wrapping
  // ParseCron's error, the store's error from saving as it is.
  core::Result<void> AddRoutine(const core::Context& ctx, std::string_view botId, models::Routine routine);

  // SetPaused sets the paused flag of the bot's first routine of that name,
  // saves the bot and broadcasts a "bot" frame. Errors: ErrBotNotFound,
  // ErrRoutineNotFound, the store's error from saving.
  core::Result<void> SetPaused(const core::Context& ctx, std::string_view botId, std::string_view name, bool paused);

  // TriggerManual stamps the routine's last-trigger time (now, UTC) and
  // hands a run of the bot's first routine of that name to the worker; it
  // returns at once. A paused routine runs too. Errors: ErrBotNotFound,
  // ErrRoutineNotFound, ErrTooManyRuns, ErrClosed (nothing stamped with any
  // of them).
  // ctx serves only the reading of the bot: the run outlives the request.
  core::Result<void> TriggerManual(const core::Context& ctx, std::string_view botId, std::string_view name);

  // Close ends the scheduler: runs still waiting are dropped, later triggers
  // are refused with ErrClosed, and every turn a run started is told to
  // stop. Does not wait for those turns (their TurnManager does). Idempotent.
  void Close();

  // Blocks until no accepted run is waiting or running; for tests.
  void WaitIdleForTest();

 private:
  Scheduler(store::Store* store, driver::TurnManager* turns, sse::Bus* bus,
            std::pair<core::Context, core::CancelFunc> runs);
  struct Run {
    models::Bot bot;  // as read at trigger time
    std::string mode;
    models::Routine routine;
  };
  void work(std::stop_token stop);
  // executeRoutine: the run itself, on the worker thread. Store failures are
  // ignored; the turn is started whatever came before.
  void executeRoutine(const Run& run);
  // updateBot is the store's UpdateBot with a failure to read the bot
  // answered as ErrBotNotFound.
  core::Result<models::Bot> updateBot(const core::Context& ctx, std::string_view botId,
                                      const std::function<core::Result<void>(models::Bot&)>& change);
  // A frame of kind "bot" with the bot as saved; nothing when absent.
  void broadcastBot(std::optional<models::Bot> bot);

  store::Store* const store_;
  driver::TurnManager* const turns_;
  sse::Bus* const bus_;
  // Parent of every turn a run starts; cancelled by Close.
  const core::Context runCtx_;
  const core::CancelFunc cancelRuns_;

  core::Mutex mu_;
  core::CondVar wake_;  // signalled when waiting_, running_ or closed_ change
  // "<botId>:<routine name>" to the last trigger time
  std::map<std::string, core::Time, std::less<>> lastExecuted_ GUARDED_BY(mu_);
  std::deque<Run> waiting_ GUARDED_BY(mu_);
  bool running_ GUARDED_BY(mu_) = false;  // the worker is inside a run
  bool closed_ GUARDED_BY(mu_) = false;

  std::jthread worker_;  // last: it starts after every field above exists
};

}  // namespace routines
