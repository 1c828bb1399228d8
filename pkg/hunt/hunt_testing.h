#pragma once
// Test helpers of the hunt package: temporary workspaces (the shared
// TempDir), a settable clock,
// an audit log that can be waited on, and a reader of the bus's events.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/core/json.h"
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

inline void WriteFile(const std::string& path, std::string_view content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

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

// AuditLog collects what the controller records.
class AuditLog {
 public:
  std::function<core::Result<void>(const models::AuditEntry&)> Sink() {
    return [this](const models::AuditEntry& e) -> core::Result<void> {
      {
        std::lock_guard lock(mu_);
        entries_.push_back(e);
      }
      cv_.notify_all();
      return {};
    };
  }
  std::vector<models::AuditEntry> Entries() {
    std::lock_guard lock(mu_);
    return entries_;
  }
  // WaitFor waits for an entry with that action and gives it.
  std::optional<models::AuditEntry> WaitFor(std::string_view action) {
    std::unique_lock lock(mu_);
    std::optional<models::AuditEntry> found;
    cv_.wait_for(lock, kPatience, [&] {
      for (const auto& e : entries_) {
        if (e.action == action) {
          found = e;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<models::AuditEntry> entries_;
};

// Events reads the bus from the moment it was made.
class Events {
 public:
  explicit Events(sse::Bus& bus) : sub_(MUST(bus.Subscribe("")).subscriber) {}

  // Next gives the next event of that type (others are passed over), or
  // nullopt when none comes within the patience.
  std::optional<models::RuntimeEvent> Next(std::string_view type) {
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
  // The frame of the last event Next gave.
  const models::ServerFrame& LastFrame() const { return last_; }

 private:
  std::shared_ptr<sse::Subscriber> sub_;
  models::ServerFrame last_;
};

inline State StateOf(const models::RuntimeEvent& ev) {
  auto st = core::json::Unmarshal<State>(ev.message);
  EXPECT_TRUE(st.has_value()) << ev.message;
  return st.value_or(State{});
}

}  // namespace hunt::testing
