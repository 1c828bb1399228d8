#include "cmd/torvex-ide/descriptors.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdint>

namespace ide {

size_t raiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  if (lim.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  return static_cast<size_t>(lim.rlim_cur);
}

size_t connectionBound(size_t descriptorLimit) {
  constexpr size_t kMost = 4096;
  constexpr size_t kSpare = 512;  // files, pipes, terminals, children, the bus's wake-ups
  if (descriptorLimit >= kMost + kSpare) return kMost;
  return descriptorLimit > 2 * kSpare ? descriptorLimit - kSpare : std::max<size_t>(descriptorLimit / 2, 1);
}

}  // namespace ide
