/*
 * Stamps events and audit entries with whatever id and time the caller left blank, then passes
 * them to the bus or the store. The overloads taking separate strings only build the struct and
 * call the struct overload, so stamping and logging happen in one place.
 */
#include "pkg/report/report.h"

#include <fmt/format.h>

#include "pkg/core/ids.h"
#include "pkg/core/log.h"
#include "pkg/core/time.h"

namespace report {

void Reporter::Event(models::RuntimeEvent ev) const {
  if (bus_ == nullptr) return;
  if (ev.eventId.empty()) ev.eventId = fmt::format("evt_{}", core::UniqueNanos());
  if (ev.createdAt.empty()) ev.createdAt = core::EventTimeNow();
  bus_->BroadcastRuntimeEvent(std::move(ev));
}

void Reporter::Event(const std::string& type, const std::string& summary,
                     const std::optional<core::json::Json>& payload) const {
  models::RuntimeEvent ev;
  ev.type = type;
  ev.summary = summary;
  if (payload) ev.output = core::json::ToWire(*payload);
  // The id and time are still empty here, so the other overload fills both.
  Event(std::move(ev));
}

core::Result<void> Reporter::Audit(const core::Context& ctx, models::AuditEntry e) const {
  // Having no store counts as success, so callers that count errors see none.
  if (store_ == nullptr) return {};
  if (e.id.empty()) e.id = fmt::format("aud_{}", core::UniqueNanos());
  if (e.createdAt.IsZero()) e.createdAt = core::Time::Now();
  auto rec = store_->RecordAudit(core::WithoutCancel(ctx), &e);
  if (!rec) core::Logf("[ide] audit entry {} ({}) not recorded: {}", e.action, e.details, rec.error().Text());
  return rec;
}

void Reporter::Audit(const core::Context& ctx, std::string_view prefix, const std::string& actor,
                     const std::string& action, const std::string& details) const {
  models::AuditEntry e;
  // Setting the id here keeps the "aud_" default from applying; createdAt stays zero for the other
  // overload to fill.
  e.id = fmt::format("{}_{}", prefix, core::UniqueNanos());
  e.action = action;
  e.actor = actor;
  e.details = details;
  (void)Audit(ctx, std::move(e));
}

}  // namespace report
