#pragma once
// Test helpers of the hunt package: temporary workspaces (the shared
// TempDir), a settable clock, an audit log that can be waited on, and a
// reader of the bus's events.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/core/mutex.h"
#include "pkg/core/testing/files.h"
#include "pkg/core/testing/temp_dir.h"
#include "pkg/core/testing/wait_for.h"
#include "pkg/core/time.h"
#include "pkg/hunt/batch.h"
#include "pkg/models/models.h"
#include "pkg/sse/bus.h"

namespace hunt::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every wait in these tests ends at this deadline at the latest.
using core::testing::kPatience;
using core::testing::TempDir;

using core::testing::ReadFile;
using core::testing::WriteFile;
// ModeOf gives the mode bits of `path` itself (0 when it does not exist).
mode_t ModeOf(const std::string& path);

// FakeClock is a controller clock that moves only when told.
class FakeClock {
 public:
  FakeClock() : nanos_(core::Time::Now().UnixNanos()) {}
  std::function<core::Time()> Fn() {
    return [this] { return core::Time::FromUnixNanos(nanos_.load()); };
  }
  core::Time Now() const { return core::Time::FromUnixNanos(nanos_.load()); }
  void Advance(std::chrono::nanoseconds d) { nanos_ += d.count(); }

 private:
  std::atomic<int64_t> nanos_;
};

// AuditLog collects what the controller records; safe from several threads.
class AuditLog {
 public:
  std::function<core::Result<void>(const models::AuditEntry&)> Sink();
  std::vector<models::AuditEntry> Entries() EXCLUDES(mu_);
  // WaitFor waits for an entry with that action and gives it.
  std::optional<models::AuditEntry> WaitFor(std::string_view action) EXCLUDES(mu_);

 private:
  core::Mutex mu_;
  core::CondVar cv_;
  std::vector<models::AuditEntry> entries_ GUARDED_BY(mu_);
};

// Events reads the bus from the moment it was made.
class Events {
 public:
  explicit Events(sse::Bus& bus);

  // Next gives the next event of that type (others are passed over), or
  // nullopt when none comes within the patience.
  std::optional<models::RuntimeEvent> Next(std::string_view type);
  // The frame of the last event Next gave.
  const models::ServerFrame& LastFrame() const { return last_; }

 private:
  std::shared_ptr<sse::Subscriber> sub_;
  models::ServerFrame last_;
};

// StateOf decodes the mode's snapshot an event carries.
State StateOf(const models::RuntimeEvent& ev);

}  // namespace hunt::testing
