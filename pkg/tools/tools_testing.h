#pragma once
// Test support for the gate and the agent's tools: a temporary workspace,
// a real broker with a recording auto policy, a real bus with a subscriber,
// and an operator thread that answers the next request once it is opened.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/approvals/broker.h"
#include "pkg/core/context.h"
#include "pkg/core/testing/temp_dir.h"
#include "pkg/models/models.h"
#include "pkg/sse/bus.h"
#include "pkg/tools/registry.h"

namespace tools::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Records what the broker tells it; approves when `approve` is set.
class RecordingPolicy : public approvals::AutoPolicy,
                        public approvals::RanReporter,
                        public approvals::RunDoneReporter {
 public:
  std::atomic<bool> approve{false};
  bool AutoApprove(models::ApprovalRequest&) override { return approve.load(); }
  void Decided(const std::string& id, const std::string& behavior, const std::string& source) override {
    add("decided " + id + " " + behavior + " " + source);
  }
  void Ran(const std::string& tool, const std::string& summary, bool ok, const std::string& output) override {
    add("ran " + tool + " | " + summary + " | " + (ok ? "ok" : "failed") + " | " + output);
  }
  void RunDone(const std::string& tool) override { add("done " + tool); }
  std::vector<std::string> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  void add(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }
  std::mutex mu_;
  std::vector<std::string> events_;
};

// TempWorkspaceTest makes a fresh folder under the system's temporary
// folder holding the workspace `ws_` and a sibling `outside_`, and removes it
// with everything in it at the end (even where a test took its write bit).
class TempWorkspaceTest : public ::testing::Test {
 public:
  void SetUp() override {
    tmp_.emplace(prefix_);
    base_ = tmp_->path();
    ws_ = base_ + "/ws";
    outside_ = base_ + "/outside";
    fs::create_directories(ws_);
    fs::create_directories(outside_);
  }
  // TempDir gives back a folder's bits that a test took before removing it.
  void TearDown() override { tmp_.reset(); }

  void put(const std::string& rel, const std::string& text) {
    fs::path p = fs::path(ws_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  std::string get(const std::string& rel) const {
    std::ifstream in(fs::path(ws_) / rel, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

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

  void SetUp() override {
    TempWorkspaceTest::SetUp();
    if (HasFatalFailure()) return;
    bot_.id = "bot_1";
    bot_.name = "Builder";
    bot_.cwd = ws_;
    bot_.model.model = "grok-test";
    bot_.approvalMode = "auto";
    thread_.id = "th_1";
    broker_.SetAutoPolicy(&policy_);
    auto sub = bus_.Subscribe("");
    ASSERT_TRUE(sub.has_value());
    sub_ = sub->subscriber;
  }
  void TearDown() override {
    broker_.SetAutoPolicy(nullptr);
    TempWorkspaceTest::TearDown();
  }

  // The next runtime event on the bus, waiting at most 10 s.
  std::optional<models::RuntimeEvent> nextEvent() {
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 10s);
    auto f = sub_->Receive(ctx);
    cancel();
    if (!f || *f == nullptr || !(*f)->event) return std::nullopt;
    return *(*f)->event;
  }

  // An operator that answers the next opened request with `behavior` after
  // running `meanwhile` (the world changing while the request is open).
  std::jthread answerNext(std::string behavior, std::function<void(const models::ApprovalRequest&)> meanwhile = {}) {
    return std::jthread([this, behavior, meanwhile] {
      auto ev = nextEvent();
      if (!ev || ev->type != "request.opened" || !ev->request) {
        ADD_FAILURE() << "no request.opened event";
        return;
      }
      opened_ = *ev->request;
      if (meanwhile) meanwhile(*ev->request);
      models::ApprovalResolution res{ev->request->requestId, behavior, "operator", ""};
      auto r = broker_.Resolve(&res);
      if (!r) ADD_FAILURE() << r.error().Text();
    });
  }

  std::unique_ptr<Registry> chatRegistry(ChecksRunner* checks = nullptr) {
    return Registry::NewRegistry(ws_, &bot_, &thread_, "turn_1", &broker_, &bus_, checks);
  }

  models::Bot bot_;
  models::Thread thread_;
  RecordingPolicy policy_;
  approvals::Broker broker_;
  sse::Bus bus_;
  std::shared_ptr<sse::Subscriber> sub_;
  std::optional<models::ApprovalRequest> opened_;  // written by the operator thread before it resolves
};

}  // namespace tools::testing
