#pragma once
// Test support for the edit and change-set tools: a temporary workspace
// (TempWorkspaceTest), a real broker and bus, a registry around them, and a
// decider thread that plays the operator once the tool's request is open.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/approvals/broker.h"
#include "pkg/core/context.h"
#include "pkg/models/models.h"
#include "pkg/sse/bus.h"
#include "pkg/tools/registry.h"
#include "pkg/tools/testing/tools_testing.h"

namespace tools::testing {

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
    std::vector<std::string> types() const;
    // find gives the first event of that type, or nullptr.
    const models::RuntimeEvent* find(std::string_view type) const;
    const ToolResult& ok() const { return result->value(); }
    const core::Error& err() const { return result->error(); }
  };

  void SetUp() override;
  void TearDown() override;

  // modeOf gives the permission bits of the workspace file `rel`.
  mode_t modeOf(const std::string& rel) const;

  Decide resolveWith(std::string behavior, std::string answer = "");
  Decide allow(std::string answer = "") { return resolveWith("allow", std::move(answer)); }
  static Decide neverAsked();

  // run calls the tool while a decider thread waits for the tool's
  // "request.opened" and then plays `decide`; it gathers every event the
  // call broadcast.
  Run run(const std::function<core::Result<ToolResult>()>& call, Decide decide);
  Run run(Tool& tool, const std::string& args, Decide decide, core::Context ctx = core::Context::Background()) {
    return run([&] { return tool.Execute(ctx, args); }, std::move(decide));
  }

  // A call the tool must refuse before it asks anyone.
  struct Refusal {
    std::string args;
    std::string want;      // the error's text; with prefix, how it begins
    bool escapes = false;  // the error is workspace::ErrPathEscapesRoot
    bool prefix = false;
  };
  // expectRefusals runs each call with nobody to ask and wants it refused
  // with that error, no event broadcast and no request left open.
  void expectRefusals(Tool& tool, const std::vector<Refusal>& cases);

  static constexpr const char* kEnd = "test.end";

  models::Bot bot_;
  models::Thread thread_;
  approvals::Broker broker_;
  sse::Bus bus_;
  std::unique_ptr<Registry> registry_;
  std::shared_ptr<sse::Subscriber> sub_;
};

}  // namespace tools::testing
