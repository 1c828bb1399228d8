#pragma once
// The open-descriptor limit, and how many connections the HTTP server may
// hold under it.

#include <cstddef>

namespace ide {

// raiseDescriptorLimit raises the soft limit of open descriptors to the hard
// one and answers the soft limit then in force (1024 when it cannot be read).
size_t raiseDescriptorLimit();

// connectionBound is how many connections the HTTP server may hold open
// under that limit: 4096, or fewer so that files, pipes and children keep
// descriptors to spare.
size_t connectionBound(size_t descriptorLimit);

}  // namespace ide
