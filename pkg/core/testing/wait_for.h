#pragma once
// Eventually waits for a condition that another thread or process makes
// true, asking again every millisecond until it holds or the deadline
// passes. It is the tests' one way to wait for something they cannot be
// told about directly (a process group emptying, a subscriber count
// falling): never a sleep that hopes the other side was quick enough.
//
// kPatience is the deadline every such wait uses unless a test has reason
// to choose another; it is long, because on a busy machine a correct
// program can be slow, and a wait that times out is a failure anyway.

#include <chrono>
#include <functional>

namespace core::testing {

inline constexpr std::chrono::seconds kPatience{10};

// Eventually is true as soon as cond() is, false when it is still false at
// the deadline. cond runs on the calling thread, first at once.
bool Eventually(const std::function<bool()>& cond, std::chrono::nanoseconds limit = kPatience);

}  // namespace core::testing
