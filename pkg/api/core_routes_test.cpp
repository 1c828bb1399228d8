// The resolve route: the decision reaches the waiting request, and the
// person's note is kept in the decision's audit entry. A bot's folder: the
// workspace or a folder inside it, on creation, on change and on every use.

#include <filesystem>

#include <gtest/gtest.h>

#include "pkg/api/testing/api_test_harness.h"
#include "pkg/core/testing/files.h"

namespace api::testing {
namespace {

namespace fs = std::filesystem;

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

// A workspace with a folder, a file, a link to a folder inside and one to
// a folder outside.
class BotFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(ws / "sub");
    core::testing::WriteFile(ws / "a.txt", "a");
    core::testing::WriteFile(outside / "secret.txt", "s");
    fs::create_directory_symlink(ws / "sub", ws / "in");
    fs::create_directory_symlink(outside.path(), ws / "out");
  }

  std::string body(std::string_view cwd) {
    Json j = Json::object();
    j["name"] = "b";
    j["cwd"] = std::string(cwd);
    return j.dump();
  }

  struct Case {
    std::string cwd;
    std::string want;  // the stored folder, or the refusal's text
    bool refused = false;
  };
  std::vector<Case> cases() {
    const std::string bad = "cwd must be the workspace or a folder inside it: ";
    return {
        {"", ws.path()},
        {".", ws.path()},
        {ws.path(), ws.path()},
        {ws.path() + "/", ws.path()},
        {"sub", ws / "sub"},
        {ws / "sub", ws / "sub"},
        {"sub/../sub/.", ws / "sub"},
        {"in", ws / "sub"},  // a link inside the workspace, resolved
        {"..", bad + R"(path escapes workspace root: "..")", true},
        {"sub/../..", bad + R"(path escapes workspace root: "sub/../..")", true},
        {"/", bad + R"(path escapes workspace root: "/")", true},
        {"/etc", bad + R"(path escapes workspace root: "/etc")", true},
        {outside.path(), bad + "path escapes workspace root: \"" + outside.path() + "\"", true},
        {"out", bad + R"(path escapes workspace root: "out")", true},
        {ws / "out", bad + "path escapes workspace root: \"" + (ws / "out") + "\"", true},
        {"missing", bad + R"("missing" does not exist)", true},
        {"a.txt", bad + R"("a.txt" is not a folder)", true},
    };
  }

  TempDir ws;
  TempDir outside;
  Harness h{{.workspace = ws.path()}};
};

TEST_F(BotFolders, CreatingABotConfinesItsFolderToTheWorkspace) {
  for (const Case& c : cases()) {
    SCOPED_TRACE("cwd " + c.cwd);
    const size_t before = h.store->ListBots(core::Context::Background())->size();
    Reply r = h.Do("POST", "/api/bots", body(c.cwd));
    if (c.refused) {
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.error(), c.want);
      EXPECT_EQ(h.store->ListBots(core::Context::Background())->size(), before) << "a refused bot was stored";
      continue;
    }
    ASSERT_EQ(r.status, 201) << r.body;
    EXPECT_EQ(r.json()["cwd"], c.want);
    auto stored = h.store->GetBot(core::Context::Background(), r.json()["id"].get<std::string>());
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->cwd, c.want);
  }
}

TEST_F(BotFolders, PatchingABotConfinesItsFolderAndARefusalChangesNothing) {
  Reply made = h.Do("POST", "/api/bots", body("sub"));
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string path = "/api/bots/" + made.json()["id"].get<std::string>();
  std::string current = ws / "sub";
  for (const Case& c : cases()) {
    SCOPED_TRACE("cwd " + c.cwd);
    Json patch = Json::object();
    patch["cwd"] = c.cwd;
    Reply r = h.Do("PATCH", path, patch.dump());
    if (c.refused) {
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.error(), c.want);
    } else {
      ASSERT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(r.json()["cwd"], c.want);
      current = c.want;
    }
    EXPECT_EQ(h.Do("GET", path).json()["cwd"], current);
  }
  // The bot is looked up first: an unknown bot is 404 whatever its folder.
  EXPECT_EQ(h.Do("PATCH", "/api/bots/bot_nope", R"({"cwd":"/etc"})").status, 404);
}

// The window sends the workspace with its links resolved; a workspace
// opened through a link takes that spelling as the workspace itself.
TEST_F(BotFolders, AWorkspaceOpenedThroughALinkTakesItsResolvedSpelling) {
  fs::create_directory_symlink(ws.path(), outside / "ws-link");
  Harness linked(Harness::Options{.workspace = outside / "ws-link"});
  const std::string real = fs::canonical(ws.path()).string();
  for (const std::string& cwd : {real, real + "/sub", outside / "ws-link/sub"}) {
    SCOPED_TRACE(cwd);
    Reply r = linked.Do("POST", "/api/bots", body(cwd));
    ASSERT_EQ(r.status, 201) << r.body;
    EXPECT_EQ(r.json()["cwd"], cwd == real ? outside / "ws-link" : outside / "ws-link/sub");
  }
}

TEST_F(BotFolders, AFolderReplacedByALinkOutsideIsRefusedOnUse) {
  Reply made = h.Do("POST", "/api/bots", body("sub"));
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string id = made.json()["id"].get<std::string>();
  fs::remove(ws / "in");
  fs::remove(ws / "sub");
  fs::create_directory_symlink(outside.path(), ws / "sub");
  const std::string want = "bot \"" + id +
                           "\" works outside the workspace: cwd must be the workspace or a folder inside it: "
                           "path escapes workspace root: \"" +
                           (ws / "sub") + "\"";
  for (const std::string& target :
       {"/api/workspace/file?path=secret.txt&botId=" + id, "/api/workspace/tree?botId=" + id}) {
    SCOPED_TRACE(target);
    Reply r = h.Do("GET", target);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.error(), want);
  }
}

}  // namespace
}  // namespace api::testing
