#pragma once
// TurnManager runs at most one turn per thread, each on a thread of its
// own, through one Driver (the echo driver when none is given). It owns the
// frame around every turn: "turn.started", then "turn.completed" or
// "runtime.error", and the storing of the reply. Thread-safe.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "pkg/core/mutex.h"
#include "pkg/driver/driver.h"
#include "pkg/store/store.h"

namespace driver {

// The outcome a caller may wait for: exactly one of reply (after a
// completed turn, possibly empty) or err (failed, or the cancellation
// after a stop).
struct TurnOutcome {
  std::optional<models::Message> reply;
  std::optional<core::Error> err;
};

// TurnHandle lets a caller wait for a turn's outcome; callers may drop it.
class TurnHandle {
 public:
  // Blocks until the turn ended or ctx ends (then nullopt).
  std::optional<TurnOutcome> Wait(const core::Context& ctx) EXCLUDES(mu_);

 private:
  friend class TurnManager;
  void set(TurnOutcome o) EXCLUDES(mu_);
  core::Mutex mu_;
  core::CondVar cv_;
  std::optional<TurnOutcome> outcome_ GUARDED_BY(mu_);
};

class TurnManager {
 public:
  // None of the pointers is owned; driver may be null (echo).
  TurnManager(store::Store* store, sse::Bus* bus, approvals::Broker* broker, Driver* driver);
  // Stops every running turn and joins their threads.
  ~TurnManager();

  // ConfineTo makes every turn's bot work in workspace: its folder is
  // confined again as the turn starts (a folder checked when the bot was
  // saved may have become a link that leads out since), the driver gets the
  // resolved folder, and a bot whose folder is no longer inside fails its
  // turn without running the driver. Call before the first turn.
  void ConfineTo(std::string workspace) { workspace_ = std::move(workspace); }

  // StartTurn cancels any turn still running in the thread and starts this
  // one in the background; it returns at once. ctx's values and
  // cancellation pass to the turn.
  std::shared_ptr<TurnHandle> StartTurn(const core::Context& ctx, const models::Bot& bot, const models::Thread& thread,
                                        const models::Message& message) EXCLUDES(mu_);
  // StopTurn tells the thread's registered turn to stop and forgets it;
  // false when none was registered. Does not wait.
  bool StopTurn(const std::string& threadId) EXCLUDES(mu_);
  // StopBotTurns stops every registered turn of the bot.
  void StopBotTurns(const std::string& botId) EXCLUDES(mu_);

  // A registered turn: a window opened or reloaded while it runs learns
  // from these that the agent is working and can offer to stop it.
  struct RunningTurn {
    std::string threadId;
    std::string botId;
    core::Time startedAt;
  };
  // RunningTurns lists the registered turns, by thread id.
  std::vector<RunningTurn> RunningTurns() EXCLUDES(mu_);

  // Waits until no turn thread is running; for tests.
  void WaitIdleForTest() EXCLUDES(mu_);

 private:
  struct Active {
    uint64_t id;
    std::string botId;
    core::CancelFunc cancel;
    core::Time startedAt;
  };
  void runTurn(uint64_t seq, core::Context ctx, core::CancelFunc cancel, models::Bot bot, models::Thread thread,
               models::Message message, std::shared_ptr<TurnHandle> handle) EXCLUDES(mu_);
  void reapFinishedLocked(std::vector<std::jthread>& out) REQUIRES(mu_);

  store::Store* store_;
  sse::Bus* bus_;
  approvals::Broker* broker_;
  Driver* driver_;
  EchoDriver echo_;
  std::string workspace_;  // set before the first turn, then constant

  core::Mutex mu_;
  core::CondVar idle_;  // a turn thread finished
  uint64_t turnSeq_ GUARDED_BY(mu_) = 0;
  std::map<std::string, Active> activeTurns_ GUARDED_BY(mu_);
  std::map<uint64_t, std::jthread> running_ GUARDED_BY(mu_);  // each turn's thread, by sequence
  std::vector<uint64_t> finished_ GUARDED_BY(mu_);            // threads done, to be joined
};

}  // namespace driver
