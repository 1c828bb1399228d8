#pragma once
// PathLock makes "check that a file still holds what the caller saw, then
// replace it" one step per file within the process. Two saves made from the
// same text take turns: the second compares against the first's result and
// is refused, instead of both passing the check and one silently replacing
// the other. Every writer that checks a file before replacing it holds a
// PathLock over the check and the write; writers that check nothing need
// none.
//
// Paths are keyed by the SafePath's link-free form (realRoot joined with
// rel), so every spelling a client sends of one file, through a link to the
// workspace or not, meets the same lock. The program's own files outside
// any workspace (connection records, keys) are keyed by their path made
// absolute and cleaned.
//
// Thread-safe. The constructor blocks until no other PathLock of the
// process holds any of its paths, then takes them all at once, so two locks
// over overlapping sets never deadlock whatever their order; the destructor
// releases them. Holders do only local file-system work (no wait for a
// person or a remote peer), so the wait is short. Not re-entrant: a thread
// holding a path must not lock it again.

#include <string>
#include <string_view>
#include <vector>

#include "pkg/workspace/safe_path.h"

namespace workspace {

class PathLock {
 public:
  explicit PathLock(const SafePath& sp);
  explicit PathLock(const std::vector<SafePath>& paths);
  // One of the program's own files, named by its path (links not resolved).
  explicit PathLock(std::string_view ownFile);
  ~PathLock();
  PathLock(const PathLock&) = delete;
  PathLock& operator=(const PathLock&) = delete;

  // WaitingForTest is how many constructors now wait for a path: for tests
  // that need a writer to be blocked on a lock another one holds.
  static int WaitingForTest();

 private:
  void take();

  std::vector<std::string> held_;  // sorted, each once
};

}  // namespace workspace
