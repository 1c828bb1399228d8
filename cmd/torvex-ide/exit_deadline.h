#pragma once
// ExitDeadline: the bound on a shutdown. Once the stop signal came, the
// process ends within the grace and a margin, whatever still runs: a
// handler that ignores its context would otherwise keep the server waiting
// for its thread, and the process alive, for as long as it likes.

#include <chrono>
#include <functional>
#include <thread>

#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"

namespace ide {

// The margin past the grace for what shutdown does after the HTTP server:
// closing the studio, the terminals, the gateway and the MCP apps.
inline constexpr std::chrono::seconds kShutdownMargin{1};

class ExitDeadline {
 public:
  // ExitDeadline calls expire on a thread of its own once `after` has
  // passed, unless it is destroyed first. expire is not expected to return
  // (the program's ends the process); should it, nothing more happens.
  ExitDeadline(std::chrono::milliseconds after, std::function<void()> expire);
  // Disarms: expire is no longer called, and has returned if it was.
  ~ExitDeadline();
  ExitDeadline(const ExitDeadline&) = delete;
  ExitDeadline& operator=(const ExitDeadline&) = delete;

 private:
  core::Mutex mu_;
  core::CondVar cv_;
  bool disarmed_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

// ExitNow logs why and ends the process with status 0 at once, running no
// destructor: the handlers still running use the objects they would free.
[[noreturn]] void ExitNow();

}  // namespace ide
