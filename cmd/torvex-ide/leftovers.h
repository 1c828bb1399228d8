#pragma once
// What interrupted writes of earlier runs left: each write makes its
// target's one temporary beside it and renames it into place, so a crash
// (a kill, a power cut) in between leaves that temporary. Start-up removes
// the program's own ones before anything writes, and never a file the
// program did not make.

#include <string>

#include "cmd/torvex-ide/flags.h"

namespace ide {

// writeJournalPath is where the folders of workspace writes are noted:
// "writes-<hash of the workspace>.list" beside the settings file; "" when
// there is no settings file.
std::string writeJournalPath(const Options& o);

// removeLeftovers removes the temporaries of the settings file, of the
// workspace's state files (the auto-approve mode's scan file included), of
// the token file and of the connection store
// (with the sealing key), and those of older builds beside them; then the
// workspace writes' leftovers in the folders the previous run noted in the
// write journal, which it starts for this run. A temporary a live writer
// holds (another program on the same files) stays. Logs one line when it
// removed any, and one when the journal cannot be started (the program
// runs on without it). Also removes the launch pages and the agent's
// private homes (tools::RemoveLeftoverAgentHomes) that no live run holds.
// Call once, before the first write.
void removeLeftovers(const Options& o);

}  // namespace ide
