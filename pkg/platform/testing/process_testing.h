#pragma once
// Test-only: what the tests of child processes look at in /proc.

namespace platform::testing {

// LiveInGroup counts the live (not zombie) processes whose process group is
// pgid. Orphans are reaped slowly here, so zombies do not count.
int LiveInGroup(long pgid);
// LiveInSession counts them likewise by session.
int LiveInSession(long sid);

}  // namespace platform::testing
