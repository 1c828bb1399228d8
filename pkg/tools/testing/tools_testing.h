#pragma once
// Test support for the gate and the agent's tools: a temporary workspace,
// a real broker with a recording auto policy, a real bus with a subscriber,
// and an operator thread that answers the next request once it is opened.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/approvals/broker.h"
#include "pkg/core/mutex.h"
#include "pkg/core/testing/temp_dir.h"
#include "pkg/models/models.h"
#include "pkg/sse/bus.h"
#include "pkg/tools/registry.h"

namespace tools::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Records what the broker tells it; approves when `approve` is set.
// Safe to use from several threads.
class RecordingPolicy : public approvals::AutoPolicy, public approvals::RanReporter, public approvals::RunDoneReporter {
 public:
  std::atomic<bool> approve{false};
  bool AutoApprove(models::ApprovalRequest&) override { return approve.load(); }
  void Decided(const std::string& id, const std::string& behavior, const std::string& source) override;
  void Ran(const std::string& tool, const std::string& summary, bool ok, const std::string& output) override;
  void RunDone(const std::string& tool, const std::string& summary, bool ok, const std::string& output) override;
  // Events gives what it was told so far, in order, one line each.
  std::vector<std::string> Events();

 private:
  void add(std::string e);
  core::Mutex mu_;
  std::vector<std::string> events_ GUARDED_BY(mu_);
};

// TempWorkspaceTest makes a fresh folder under the system's temporary
// folder holding the workspace `ws_` and a sibling `outside_`, and removes it
// with everything in it at the end (even where a test took its write bit).
class TempWorkspaceTest : public ::testing::Test {
 public:
  void SetUp() override;
  // TempDir gives back a folder's bits that a test took before removing it.
  void TearDown() override { tmp_.reset(); }

  // put writes `text` to the workspace file `rel`, making its folders.
  void put(const std::string& rel, const std::string& text);
  // get reads the workspace file `rel` ("" when it cannot be read).
  std::string get(const std::string& rel) const;
  // emptyWorkspace removes everything inside the workspace, keeping the
  // folder itself: tools hold it open, and would go on in a removed one.
  void emptyWorkspace();

  std::string base_, ws_, outside_;

 protected:
  // prefix names the temporary folder, so that a leftover says whose it is.
  explicit TempWorkspaceTest(std::string prefix) : prefix_(std::move(prefix)) {}

 private:
  std::string prefix_;
  std::optional<core::testing::TempDir> tmp_;
};

class WorkspaceTest : public TempWorkspaceTest {
 protected:
  WorkspaceTest() : TempWorkspaceTest("tools") {}

  void SetUp() override;
  void TearDown() override;

  // The next runtime event on the bus, waiting at most 10 s.
  std::optional<models::RuntimeEvent> nextEvent();

  // An operator that answers the next opened request with `behavior` after
  // running `meanwhile` (the world changing while the request is open).
  std::jthread answerNext(std::string behavior, std::function<void(const models::ApprovalRequest&)> meanwhile = {},
                          std::string answer = "");

  std::unique_ptr<Registry> chatRegistry(ChecksRunner* checks = nullptr);

  models::Bot bot_;
  models::Thread thread_;
  RecordingPolicy policy_;
  approvals::Broker broker_;
  sse::Bus bus_;
  std::shared_ptr<sse::Subscriber> sub_;
  std::optional<models::ApprovalRequest> opened_;  // written by the operator thread before it resolves
};

}  // namespace tools::testing
