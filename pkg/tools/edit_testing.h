#pragma once
// Test support for the edit and change-set tools: a temporary workspace
// (TempWorkspaceTest), a real broker and bus, a registry around them, and a
// decider thread that plays the operator once the tool's request is open.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/approvals/broker.h"
#include "pkg/core/context.h"
#include "pkg/models/models.h"
#include "pkg/sse/bus.h"
#include "pkg/tools/registry.h"
#include "pkg/tools/tools_testing.h"

namespace tools::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Approves every request it is asked about, as the timed auto mode does.
class ApproveAll : public approvals::AutoPolicy {
 public:
  bool AutoApprove(models::ApprovalRequest&) override { return true; }
  void Decided(const std::string&, const std::string&, const std::string&) override {}
};

class EditToolTest : public TempWorkspaceTest {
 public:
  EditToolTest() : TempWorkspaceTest("edit-tools") {}

  // The operator's move once the request is open (may do nothing).
  using Decide = std::function<void(const models::ApprovalRequest&)>;

  struct Run {
    std::optional<core::Result<ToolResult>> result;
    std::vector<models::RuntimeEvent> events;  // every runtime event of the call, in order
    std::optional<models::ApprovalRequest> opened;
    std::vector<std::string> types() const {
      std::vector<std::string> out;
      for (const auto& e : events) out.push_back(e.type);
      return out;
    }
    const models::RuntimeEvent* find(std::string_view type) const {
      for (const auto& e : events) {
        if (e.type == type) return &e;
      }
      return nullptr;
    }
    const ToolResult& ok() const { return result->value(); }
    const core::Error& err() const { return result->error(); }
  };

  void SetUp() override {
    ::umask(022);
    TempWorkspaceTest::SetUp();
    if (HasFatalFailure()) return;
    bot_.id = "bot_1";
    bot_.model.model = "gemini-test";
    thread_.id = "th_1";
    registry_ = std::make_unique<Registry>(ws_, ExecContext{&bot_, &thread_, "turn_7", &broker_, &bus_, nullptr});
    auto sub = bus_.Subscribe("");
    ASSERT_TRUE(sub.has_value());
    sub_ = sub->subscriber;
  }
  void TearDown() override {
    broker_.SetAutoPolicy(nullptr);
    bus_.Unsubscribe(*sub_);
    TempWorkspaceTest::TearDown();
  }

  mode_t modeOf(const std::string& rel) const {
    struct stat st {};
    EXPECT_EQ(::stat((fs::path(ws_) / rel).c_str(), &st), 0) << rel;
    return st.st_mode & 0777;
  }

  Decide resolveWith(std::string behavior, std::string answer = "") {
    return [this, behavior, answer](const models::ApprovalRequest& req) {
      models::ApprovalResolution res{req.requestId, behavior, "operator", answer};
      auto r = broker_.Resolve(&res);
      EXPECT_TRUE(r.has_value()) << r.error().Text();
    };
  }
  Decide allow(std::string answer = "") { return resolveWith("allow", std::move(answer)); }
  static Decide neverAsked() {
    return [](const models::ApprovalRequest& req) { ADD_FAILURE() << "unexpected request " << req.requestId; };
  }

  // run calls the tool while a decider thread waits for the tool's
  // "request.opened" and then plays `decide`; it gathers every event the
  // call broadcast.
  Run run(const std::function<core::Result<ToolResult>()>& call, Decide decide) {
    Run out;
    std::vector<models::RuntimeEvent> early;
    std::jthread decider([&] {
      auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 30s);
      while (true) {
        auto f = sub_->Receive(ctx);
        if (!f.has_value() || *f == nullptr || !(*f)->event) return;
        const models::RuntimeEvent& ev = *(*f)->event;
        if (ev.type == kEnd) return;
        early.push_back(ev);
        if (ev.type == "request.opened" && ev.request) {
          out.opened = *ev.request;
          if (decide) decide(*ev.request);
          return;
        }
      }
    });
    out.result = call();
    models::RuntimeEvent end;
    end.type = kEnd;
    bus_.BroadcastRuntimeEvent(end);
    decider.join();
    out.events = std::move(early);
    sse::FramePtr f;
    while (sub_->TryReceive(f) == sse::Subscriber::Status::kFrame) {
      if (!f->event || f->event->type == kEnd) break;
      out.events.push_back(*f->event);
    }
    return out;
  }
  Run run(Tool& tool, const std::string& args, Decide decide, core::Context ctx = core::Context::Background()) {
    return run([&] { return tool.Execute(ctx, args); }, std::move(decide));
  }

  static constexpr const char* kEnd = "test.end";

  models::Bot bot_;
  models::Thread thread_;
  approvals::Broker broker_;
  sse::Bus bus_;
  std::unique_ptr<Registry> registry_;
  std::shared_ptr<sse::Subscriber> sub_;
};

}  // namespace tools::testing
