#pragma once
// The allow-list of read-only commands that the timed auto-approve mode may
// run without a person: programs, their subcommands and their flags.
// Everything not listed is refused: an unlisted program, subcommand, target
// or flag, a flag of a known program used in an unlisted way, or a value
// flag without its value.
//
// The tables are built once and only read afterwards: safe from any thread.

#include <string>
#include <vector>

namespace approvals::internal {

// commandFlagsOK is true when words (the program first, never empty) call an
// allow-listed program, with an allow-listed subcommand where the program
// has them, using only allow-listed flags. The program is compared whole and
// case-sensitively: /bin/ls is not ls.
bool commandFlagsOK(const std::vector<std::string>& words);

}  // namespace approvals::internal
