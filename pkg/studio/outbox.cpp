#include "pkg/studio/outbox.h"

#include <fmt/format.h>

#include "pkg/auth/auth.h"
#include "pkg/core/ids.h"
#include "pkg/core/log.h"
#include "pkg/core/time.h"
#include "pkg/models/models.h"

namespace studio {

Outbox::Outbox(sse::Bus* bus, store::Store* store, std::function<std::string(const platform::http::Request&)> actor)
    : bus_(bus), store_(store), actor_(std::move(actor)) {}

std::string Outbox::Actor(const platform::http::Request& r) const {
  if (actor_) return actor_(r);
  std::string a = auth::ActorFrom(r.ctx);
  return a.empty() ? "operator" : a;
}

void Outbox::Broadcast(const std::string& type, const std::string& summary,
                       const std::optional<core::json::Json>& payload) const {
  if (bus_ == nullptr) return;
  models::RuntimeEvent ev;
  ev.eventId = fmt::format("evt_{}", core::UniqueNanos());
  ev.createdAt = core::EventTimeNow();
  ev.type = type;
  ev.summary = summary;
  if (payload) ev.output = core::json::ToWire(*payload);
  models::ServerFrame frame;
  frame.kind = "runtime";
  frame.event = std::move(ev);
  bus_->Broadcast(std::move(frame));
}

void Outbox::Audit(const platform::http::Request& r, std::string_view prefix, const std::string& action,
                   const std::string& details) const {
  if (store_ == nullptr) return;
  record(core::WithoutCancel(r.ctx), prefix, Actor(r), action, details);
}

void Outbox::AuditAs(const std::string& action, const std::string& actor, const std::string& details) const {
  if (store_ == nullptr) return;
  record(core::Context::Background(), "aud", actor, action, details);
}

void Outbox::record(const core::Context& ctx, std::string_view prefix, const std::string& actor,
                    const std::string& action, const std::string& details) const {
  models::AuditEntry e;
  e.id = fmt::format("{}_{}", prefix, core::UniqueNanos());
  e.action = action;
  e.actor = actor;
  e.details = details;
  e.createdAt = core::Time::Now();
  if (auto rec = store_->RecordAudit(ctx, &e); !rec) {
    core::Logf("[ide] audit entry {} ({}) not recorded: {}", action, details, rec.error().Text());
  }
}

}  // namespace studio
