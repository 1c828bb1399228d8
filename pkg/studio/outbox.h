#pragma once
// Outbox is how the studio's parts tell the rest of the program what they
// did: runtime events on the bus, audit entries in the store, and who acted
// in a request. Fixed at construction; safe from any thread (the bus and
// the store are). An audit entry that cannot be stored is logged once with
// its action and details and otherwise dropped: the action it records has
// already happened.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/core/json.h"
#include "pkg/platform/http.h"
#include "pkg/sse/bus.h"
#include "pkg/store/store.h"

namespace studio {

class Outbox {
 public:
  // Either pointer may be null: then no events are sent, or no entries
  // recorded. actor names who acts in a request; none: the signed-in
  // actor, else "operator".
  Outbox(sse::Bus* bus, store::Store* store, std::function<std::string(const platform::http::Request&)> actor);

  // Actor: who acts in the request.
  std::string Actor(const platform::http::Request& r) const;
  // Broadcast sends a runtime event of that type and summary; a payload
  // becomes its output as JSON text.
  void Broadcast(const std::string& type, const std::string& summary,
                 const std::optional<core::json::Json>& payload) const;
  // Audit records an entry for the request's actor, id "<prefix>_<unique>";
  // the request's end does not cut the write short.
  void Audit(const platform::http::Request& r, std::string_view prefix, const std::string& action,
             const std::string& details) const;
  // AuditAs records an entry of `action` for `actor` outside any request.
  void AuditAs(const std::string& action, const std::string& actor, const std::string& details) const;
  // Store: the store, or null.
  store::Store* Store() const { return store_; }

 private:
  void record(const core::Context& ctx, std::string_view prefix, const std::string& actor,
              const std::string& action, const std::string& details) const;

  sse::Bus* const bus_;
  store::Store* const store_;
  const std::function<std::string(const platform::http::Request&)> actor_;
};

}  // namespace studio
