#pragma once
// How long one acceptance check may run: when the time is up its whole
// process group is killed and the check fails without an exit status.

#include <chrono>

namespace studio::internal {

inline constexpr std::chrono::milliseconds kCheckDeadline = std::chrono::seconds(300);

// SetCheckDeadlineForTest gives every check that starts afterwards, in
// every studio of the process, the deadline d instead of kCheckDeadline; a
// zero d puts kCheckDeadline back. Safe from any thread.
void SetCheckDeadlineForTest(std::chrono::milliseconds d);

}  // namespace studio::internal
