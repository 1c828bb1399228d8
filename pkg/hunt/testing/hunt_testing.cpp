/*
 * Lets tests wait for what the controller reports instead of sleeping. AuditLog's sink stores each
 * entry under a lock and wakes WaitFor, while Events reads frames from its own bus subscription.
 * Both waits end after kPatience with nullopt.
 */
#include "pkg/hunt/testing/hunt_testing.h"

#include <sys/stat.h>

#include "pkg/core/context.h"
#include "pkg/core/json.h"

namespace hunt::testing {

mode_t ModeOf(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::function<core::Result<void>(const models::AuditEntry&)> AuditLog::Sink() {
  // The function holds a plain pointer to this log, so the log must outlive whatever calls it.
  return [this](const models::AuditEntry& e) -> core::Result<void> {
    {
      core::MutexLock lock(mu_);
      entries_.push_back(e);
    }
    cv_.NotifyAll();
    return {};
  };
}

std::vector<models::AuditEntry> AuditLog::Entries() {
  core::MutexLock lock(mu_);
  return entries_;
}

std::optional<models::AuditEntry> AuditLog::WaitFor(std::string_view action) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  core::UniqueLock lock(mu_);
  // After the deadline the entries are searched once more, so one that arrives at the last moment
  // is still found.
  for (bool late = false;; late = !cv_.WaitUntil(lock, deadline)) {
    for (const auto& e : entries_) {
      if (e.action == action) return e;
    }
    if (late) return std::nullopt;
  }
}

// Subscribes at once, so make this before the action whose events are wanted.
Events::Events(sse::Bus& bus) : sub_(MUST(bus.Subscribe("")).subscriber) {}

std::optional<models::RuntimeEvent> Events::Next(std::string_view type) {
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), kPatience);
  for (;;) {
    auto frame = sub_->Receive(ctx);
    if (!frame || *frame == nullptr) {
      cancel();
      return std::nullopt;
    }
    const auto& f = **frame;
    if (f.event && f.event->type == type) {
      cancel();
      last_ = f;
      return f.event;
    }
  }
}

State StateOf(const models::RuntimeEvent& ev) {
  auto st = core::json::Unmarshal<State>(ev.message);
  EXPECT_TRUE(st.has_value()) << ev.message;
  return st.value_or(State{});
}

}  // namespace hunt::testing
