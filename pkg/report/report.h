#pragma once
// Reporter is how a part of the program tells the rest what it did: a
// runtime event on the bus for the windows, and an entry in the audit log.
// The studio, the auto-approve mode and the gateway each report through
// one, so an event or an entry reads the same whoever made it.
//
// Fixed at construction; safe from any thread (the bus and the store are).
// Neither call fails the caller: an event is sent or there is no bus, and
// an audit entry that cannot be stored is logged once with its action and
// details ("[ide] audit entry <action> (<details>) not recorded: <why>")
// and otherwise dropped, since what it records has already happened.

#include <optional>
#include <string>
#include <string_view>

#include "pkg/core/context.h"
#include "pkg/core/json.h"
#include "pkg/core/result.h"
#include "pkg/models/models.h"
#include "pkg/sse/bus.h"
#include "pkg/store/store.h"

namespace report {

class Reporter {
 public:
  // Either pointer may be null: then no events are sent, or no entries
  // recorded. Both must outlive the reporter.
  Reporter(sse::Bus* bus, store::Store* store) : bus_(bus), store_(store) {}

  // Event sends ev as a runtime frame; an empty eventId becomes
  // "evt_<unique>" and an empty createdAt the current event time.
  void Event(models::RuntimeEvent ev) const;
  // Event of a type and summary; a payload becomes its output as JSON text.
  void Event(const std::string& type, const std::string& summary,
             const std::optional<core::json::Json>& payload = std::nullopt) const;

  // Audit records e; an empty id becomes "aud_<unique>" and a zero
  // createdAt now. ctx's end does not cut the write short. The store's
  // error is returned (after it was logged) for callers that count it.
  core::Result<void> Audit(const core::Context& ctx, models::AuditEntry e) const;
  // Audit of one action by actor, id "<prefix>_<unique>".
  void Audit(const core::Context& ctx, std::string_view prefix, const std::string& actor, const std::string& action,
             const std::string& details) const;

  // The bus and the store, or null: for the few callers that send frames
  // other than runtime events or read the store.
  sse::Bus* Bus() const { return bus_; }
  store::Store* Store() const { return store_; }

 private:
  sse::Bus* const bus_;
  store::Store* const store_;
};

}  // namespace report
