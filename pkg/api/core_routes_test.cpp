// The resolve route: the decision reaches the waiting request, and the
// person's note is kept in the decision's audit entry.

#include <gtest/gtest.h>

#include "pkg/api/testing/api_test_harness.h"

namespace api::testing {
namespace {

TEST(ResolveWait, KeepsTheNoteInTheAuditEntryAfterItsFixedWords) {
  struct Case {
    const char* name;
    const char* body;
    const char* behavior;
    std::string suffix;
  } cases[] = {
      {"no note", R"({"behavior":"deny"})", "deny", ""},
      {"a plain note", R"({"behavior":"deny","answer":"use rg instead"})", "deny", " · Note: use rg instead"},
      {"a change set's note", R"({"behavior":"allow","answer":"{\"accept\":[\"a.go\"],\"note\":\"b.go next time\"}"})",
       "allow", " · Note: b.go next time"},
      {"a change set without one", R"({"behavior":"allow","answer":"{\"reject\":[\"b.go\"]}"})", "allow", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    models::ApprovalRequest req;
    req.requestId = "tool_appr_bash_1";
    req.requestType = "permission";
    req.tool = "bash";
    auto ch = h.broker.Register(&req);
    ASSERT_TRUE(ch.has_value());

    Reply r = h.Do("POST", "/api/waits/tool_appr_bash_1/resolve", c.body);
    EXPECT_EQ(r.status, 200) << r.body;
    models::ApprovalResolution got;
    ASSERT_EQ((*ch)->Receive(core::Context::Background(), std::nullopt, got),
              approvals::ResolutionChannel::Outcome::kValue);
    EXPECT_EQ(got.behavior, c.behavior);

    auto entries = *h.store->ListAudit(core::Context::Background(), "", "", 0);
    ASSERT_FALSE(entries.empty());
    const auto& e = entries.back();
    EXPECT_EQ(e.action, std::string("approval.") + c.behavior);
    // The Control Room reads the fixed words from the start of the text.
    EXPECT_EQ(e.details,
              "Approval request tool_appr_bash_1 resolved with " + std::string(c.behavior) + " by operator" + c.suffix);
  }
}

}  // namespace
}  // namespace api::testing
