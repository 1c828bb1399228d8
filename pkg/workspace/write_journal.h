#pragma once
// The write journal: the folders in which this run's workspace writes made
// temporaries (file.h, ReplaceFile), kept on disk so that the next start
// finds a crash's leftovers without walking the workspace, which on a
// large repository would cost seconds at every start.
//
// One journal per process, installed by StartWriteJournal. Thread-safe:
// NoteWriteFolder is called by every workspace write, from any thread, and
// serialises them only for the first write in each folder.

#include <string>

#include "pkg/core/result.h"

namespace workspace {

// StartWriteJournal removes the leftovers (IsWriteTempName, file.h) in the
// folders that the previous run noted in the journal at path, empties it
// and makes it this run's journal. Gives how many it removed. The journal
// is made at the first note (folder 0700, file 0600), so a run that writes
// nothing leaves none; a link at path is replaced, never written through.
// Errors: emptying an existing journal failed (the previous run's folders
// are cleaned first). Call once at start, before the first write.
core::Result<int> StartWriteJournal(const std::string& path);

// NoteWriteFolder writes folder (a link-free absolute path) down before
// the first temporary of this run is made in it: its bytes as they are,
// ended by a NUL, synced. Once per folder and run; without a journal it
// does nothing. A journal that cannot be made or written is logged once
// and the writes go on without it (a crash's leftover there then waits for
// the next write of its target).
void NoteWriteFolder(const std::string& folder);

// StopWriteJournal closes the journal: writes note nothing from then on.
void StopWriteJournal();

}  // namespace workspace
