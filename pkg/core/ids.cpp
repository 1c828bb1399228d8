/*
 * Derives each number from the clock and one shared atomic, and builds prefixed identifiers from
 * it.
 */
#include "pkg/core/ids.h"

#include <atomic>

#include "pkg/core/time.h"

namespace core {
namespace {
std::atomic<int64_t> lastIssued{0};
}

int64_t UniqueNanos() {
  int64_t now = UnixNanosNow();
  int64_t last = lastIssued.load(std::memory_order_relaxed);
  for (;;) {
    int64_t next = now > last ? now : last + 1;
    // A failed exchange reloads last, so the next round starts from the newest number.
    if (lastIssued.compare_exchange_weak(last, next, std::memory_order_relaxed)) return next;
  }
}

std::string NewID(std::string_view prefix) {
  std::string id(prefix);
  id += std::to_string(UniqueNanos());
  return id;
}

}  // namespace core
