#pragma once
// Identifiers: a prefix followed by the decimal Unix time in nanoseconds.
//
// The process-wide generator never hands out the same number twice, even to
// two threads within one clock tick: when the clock has not moved past the
// last number issued, the next number is the last plus one. Numbers are
// therefore strictly increasing and stay within nanoseconds of the clock.
// Thread-safe, lock-free.

#include <cstdint>
#include <string>
#include <string_view>

namespace core {

// The next unique nanosecond stamp.
int64_t UniqueNanos();
// prefix + UniqueNanos() in decimal, e.g. NewID("msg_") = "msg_1765843200123456789".
std::string NewID(std::string_view prefix);

}  // namespace core
