#include "pkg/tools/testing/tools_testing.h"

#include <chrono>
#include <filesystem>

#include "pkg/core/context.h"
#include "pkg/core/testing/files.h"

namespace tools::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void RecordingPolicy::Decided(const std::string& id, const std::string& behavior, const std::string& source) {
  add("decided " + id + " " + behavior + " " + source);
}

void RecordingPolicy::Ran(const std::string& tool, const std::string& summary, bool ok, const std::string& output) {
  add("ran " + tool + " | " + summary + " | " + (ok ? "ok" : "failed") + " | " + output);
}

void RecordingPolicy::RunDone(const std::string& tool, const std::string&, bool, const std::string&) {
  add("done " + tool);
}

std::vector<std::string> RecordingPolicy::Events() {
  core::MutexLock lock(mu_);
  return events_;
}

void RecordingPolicy::add(std::string e) {
  core::MutexLock lock(mu_);
  events_.push_back(std::move(e));
}

void TempWorkspaceTest::SetUp() {
  tmp_.emplace(prefix_);
  base_ = tmp_->path();
  ws_ = base_ + "/ws";
  outside_ = base_ + "/outside";
  fs::create_directories(ws_);
  fs::create_directories(outside_);
}

void TempWorkspaceTest::put(const std::string& rel, const std::string& text) {
  core::testing::WriteFile((fs::path(ws_) / rel).string(), text);
}

void TempWorkspaceTest::emptyWorkspace() {
  for (const auto& e : fs::directory_iterator(ws_)) fs::remove_all(e.path());
}

std::string TempWorkspaceTest::get(const std::string& rel) const {
  return core::testing::ReadFile((fs::path(ws_) / rel).string());
}

void WorkspaceTest::SetUp() {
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

void WorkspaceTest::TearDown() {
  broker_.SetAutoPolicy(nullptr);
  TempWorkspaceTest::TearDown();
}

std::optional<models::RuntimeEvent> WorkspaceTest::nextEvent() {
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 10s);
  auto f = sub_->Receive(ctx);
  cancel();
  if (!f || *f == nullptr || !(*f)->event) return std::nullopt;
  return *(*f)->event;
}

std::jthread WorkspaceTest::answerNext(std::string behavior,
                                       std::function<void(const models::ApprovalRequest&)> meanwhile,
                                       std::string answer) {
  return std::jthread([this, behavior, meanwhile, answer] {
    auto ev = nextEvent();
    if (!ev || ev->type != "request.opened" || !ev->request) {
      ADD_FAILURE() << "no request.opened event";
      return;
    }
    opened_ = *ev->request;
    if (meanwhile) meanwhile(*ev->request);
    models::ApprovalResolution res{ev->request->requestId, behavior, "operator", answer};
    auto r = broker_.Resolve(&res);
    if (!r) ADD_FAILURE() << r.error().Text();
  });
}

std::unique_ptr<Registry> WorkspaceTest::chatRegistry(ChecksRunner* checks) {
  return Registry::NewRegistry(workspace::Folder::Open(ws_), &bot_, &thread_, "turn_1", &broker_, &bus_, checks);
}

}  // namespace tools::testing
