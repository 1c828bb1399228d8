#pragma once
// The instant between an approved write's check ("the file still is what
// was approved") and the write itself, shared by every checked writer of
// the tools, so that tests can change the file right there. No hook is set
// outside tests. Not synchronised: set it while nothing is being written.

#include <functional>
#include <string>

namespace tools::internal {

// BetweenCheckAndWriteHook is the function called with the target's path
// in that instant; empty: none.
std::function<void(const std::string& path)>& BetweenCheckAndWriteHook();

inline void BetweenCheckAndWrite(const std::string& path) {
  if (const auto& hook = BetweenCheckAndWriteHook()) hook(path);
}

}  // namespace tools::internal
