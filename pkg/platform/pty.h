#pragma once
// Pseudo-terminals for the shells of the window's terminals: the master end
// stays with us, the child gets the other end as its controlling terminal
// (see ProcessOptions::pty). A session is stopped whole: every process that
// still belongs to it, whatever process group job control put it in.

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "pkg/core/result.h"
#include "pkg/core/unique_fd.h"

namespace platform {

// TermSize is a terminal's size in character cells.
struct TermSize {
  uint16_t cols = 0;
  uint16_t rows = 0;
};

// OpenedPty is a new pseudo-terminal: our master end (close-on-exec, not
// our controlling terminal) and the path of the other end.
struct OpenedPty {
  core::UniqueFd master;
  std::string slavePath;
};

// OpenPty makes a pseudo-terminal of the given size. Errors: "<call>: <reason>".
core::Result<OpenedPty> OpenPty(TermSize size);

// ResizePty sets the size of the terminal behind master; the kernel tells
// the terminal's foreground process group (SIGWINCH). Errors: "resize
// terminal: <reason>".
core::Result<void> ResizePty(int master, TermSize size);

// KillSession sends SIGKILL to every process of session sid (found in
// /proc), again until none is left or a few passes are done, so that a
// child forked during a pass is caught by the next. The caller keeps the
// session leader unreaped, so that sid cannot name another session.
void KillSession(pid_t sid);

}  // namespace platform
