#pragma once
// The interrupt and termination signals, taken through a descriptor.

#include <signal.h>

#include "pkg/core/unique_fd.h"

namespace ide {

// StopSignals takes the interrupt and termination signals through a
// descriptor: made on the main thread before any other thread exists, it
// blocks them there and so in every thread started later. It also ignores
// SIGPIPE, so that a peer gone away is a failed write. One owner, main.
class StopSignals {
 public:
  StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  // Wait blocks until a stop signal arrives (true) or `other` becomes
  // readable (false).
  bool Wait(int other);

 private:
  sigset_t set_;
  core::UniqueFd fd_;
};

}  // namespace ide
