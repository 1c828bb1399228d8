#include "pkg/models/models.h"

#include "pkg/core/ids.h"

namespace models {

RuntimeEvent NewEvent(std::string type, std::string_view idPrefix) {
  RuntimeEvent e;
  e.eventId = core::NewID(idPrefix);
  e.createdAt = core::EventTimeNow();
  e.type = std::move(type);
  return e;
}

}  // namespace models
