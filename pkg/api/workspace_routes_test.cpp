// The workspace file routes over HTTP, on a real temporary workspace.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/api/testing/api_test_harness.h"
#include "pkg/core/testing/files.h"
#include "pkg/core/testing/wait_for.h"

namespace api::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

using core::testing::ReadFile;
using core::testing::WriteFile;

mode_t modeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Names in a folder, to see that no temporary file is left behind.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::string writeBody(std::string_view path, std::string_view content, std::string_view botId = "bot_ws") {
  Json j = Json::object();
  if (!botId.empty()) j["botId"] = std::string(botId);
  j["path"] = std::string(path);
  j["content"] = std::string(content);
  return j.dump();
}

// Approves every request at once, as the auto-approve mode does.
class ApproveAll : public approvals::AutoPolicy {
 public:
  bool AutoApprove(models::ApprovalRequest&) override { return true; }
  void Decided(const std::string&, const std::string&, const std::string&) override {}
};

class WorkspaceRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    saveBot("bot_ws", ws.path());
    saveBot("bot_rel", "rel/dir");
    saveBot("bot_nocwd", "");
  }

  void saveBot(const std::string& id, const std::string& cwd, int64_t approvalTimeout = 0) {
    models::Bot b;
    b.id = id;
    b.name = id;
    b.cwd = cwd;
    b.approvalMode = "manual";
    b.approvalTimeout = approvalTimeout;
    ASSERT_TRUE(h.store->SaveBot(core::Context::Background(), &b).has_value());
  }

  Reply get(std::string_view route, std::string_view query) {
    return h.Do("GET", std::string(route) + "?" + std::string(query));
  }
  Reply tree(std::string_view path) { return get("/api/workspace/tree", "botId=bot_ws&path=" + QueryEscape(path)); }
  Reply read(std::string_view path) { return get("/api/workspace/file", "botId=bot_ws&path=" + QueryEscape(path)); }

  // The request.opened frame of the next write, from a subscription made
  // before the write was sent.
  models::ApprovalRequest awaitRequest(sse::Subscriber& sub) {
    auto f = Harness::NextFrame(sub, [](const models::ServerFrame& frame) {
      return frame.kind == "runtime" && frame.event && frame.event->type == "request.opened";
    });
    EXPECT_TRUE(f.has_value()) << "no request.opened frame";
    if (!f || !f->event->request) return {};
    EXPECT_EQ(f->threadId, "");
    EXPECT_EQ(f->event->threadId, "");
    return *f->event->request;
  }

  void resolve(const std::string& id, const std::string& behavior) {
    models::ApprovalResolution res{id, behavior, "operator", ""};
    ASSERT_TRUE(h.broker.Resolve(&res).has_value());
  }

  // put sends the write on a thread of its own and, once the operator is
  // asked, runs `during` and resolves the request with `behavior`.
  Reply put(const std::string& body, const std::string& behavior,
            const std::function<void(const models::ApprovalRequest&)>& during = nullptr) {
    auto sub = h.bus.Subscribe("");
    EXPECT_TRUE(sub.has_value());
    Reply reply;
    std::jthread writer([&] { reply = h.Do("PUT", "/api/workspace/file", body); });
    models::ApprovalRequest req = awaitRequest(*sub->subscriber);
    if (during) during(req);
    if (!req.requestId.empty()) resolve(req.requestId, behavior);
    writer.join();
    h.bus.Unsubscribe(*sub->subscriber);
    return reply;
  }

  TempDir ws;
  TempDir outside;
  Harness h{{.workspace = ws.path()}};
};

TEST_F(WorkspaceRoutes, EveryRouteNeedsABotWithAnAbsoluteWorkspace) {
  struct Route {
    const char* method;
    std::string target;  // the bot id's query is appended
    std::string body;    // for the write; "{}" names no bot of its own
  };
  const Route routes[] = {
      {"GET", "/api/workspace/tree?path=.", ""},
      {"GET", "/api/workspace/file?path=a.txt", ""},
      {"PUT", "/api/workspace/file?path=x", R"({"path":"a.txt","content":"x"})"},
  };
  struct Case {
    std::string query;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"", 400, "botId is required"},
      {"&botId=nope", 404, "bot \"nope\" not found"},
      {"&botId=bot_rel", 400, "bot \"bot_rel\" has no absolute workspace directory"},
      {"&botId=bot_nocwd", 400, "bot \"bot_nocwd\" has no absolute workspace directory"},
  };
  for (const auto& route : routes) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(route.method) + " " + route.target + c.query);
      Reply r = h.Do(route.method, route.target + c.query, route.body);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.error(), c.error);
    }
    Reply anonymous = h.Do(route.method, route.target + "&botId=bot_ws", route.body, "");
    EXPECT_EQ(anonymous.status, 401);
  }
  EXPECT_TRUE(h.broker.ListPending().empty());
}

TEST_F(WorkspaceRoutes, TreeSkipsToolFoldersListsLinksAndSortsFoldersFirst) {
  WriteFile(ws / "a/x.txt", "abc");
  WriteFile(ws / "B.txt", "12345");
  WriteFile(ws / "empty.txt", "");
  WriteFile(ws / ".git/config", "[core]");
  WriteFile(ws / "node_modules/pkg/index.js", "x");
  WriteFile(ws / "target/out.bin", "x");
  WriteFile(ws / "sub/target", "t");  // a file of that name is listed
  WriteFile(ws / "sub/node_modules/deep.js", "x");
  WriteFile(outside / "secret.txt", "s");
  fs::create_directory_symlink(outside.path(), ws / "link");

  Reply r = tree("");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string linkSize = std::to_string(outside.path().size());
  EXPECT_EQ(r.body, "{\"root\":\"" + ws.path() + "\",\"entries\":[" +
                        R"({"name":"a","path":"a","isDir":true},)"
                        R"({"name":"sub","path":"sub","isDir":true},)"
                        R"({"name":"B.txt","path":"B.txt","isDir":false,"size":5},)"
                        R"({"name":"x.txt","path":"a/x.txt","isDir":false,"size":3},)"
                        R"({"name":"empty.txt","path":"empty.txt","isDir":false},)"
                        R"({"name":"link","path":"link","isDir":false,"size":)" +
                        linkSize + "}," + R"({"name":"target","path":"sub/target","isDir":false,"size":1}]})" + "\n");

  // A workspace named through a link lists the same tree under its own name.
  fs::create_directory_symlink(ws.path(), outside / "ws-link");
  Harness linked(Harness::Options{.workspace = outside / "ws-link"});
  models::Bot viaLinkBot;
  viaLinkBot.id = "bot_link";
  viaLinkBot.cwd = outside / "ws-link";
  ASSERT_TRUE(linked.store->SaveBot(core::Context::Background(), &viaLinkBot).has_value());
  Reply viaLink = linked.Do("GET", "/api/workspace/tree?botId=bot_link");
  ASSERT_EQ(viaLink.status, 200);
  EXPECT_EQ(viaLink.json()["root"], outside / "ws-link");
  EXPECT_EQ(viaLink.json()["entries"], r.json()["entries"]);

  Reply inside = tree("node_modules");
  ASSERT_EQ(inside.status, 200);
  EXPECT_EQ(inside.json()["entries"].dump(),
            R"([{"name":"pkg","path":"node_modules/pkg","isDir":true},)"
            R"({"name":"index.js","path":"node_modules/pkg/index.js","isDir":false,"size":1}])");

  struct Case {
    std::string path;
    int status;
    std::string body;  // the whole entries list, or the error
  };
  const Case cases[] = {
      {"a/x.txt", 200, "[]"},
      {"missing/folder", 200, "[]"},
      {"../", 400, "path escapes workspace root: \"../\""},
      {"link", 400, "path escapes workspace root: \"link\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Reply got = tree(c.path);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(c.status == 200 ? got.json()["entries"].dump() : got.error(), c.body);
  }
}

TEST_F(WorkspaceRoutes, TreeStopsAtAThousandEntriesInWalkOrder) {
  for (int i = 0; i < 600; i++) {
    WriteFile(ws / fmt::format("a/f{:03}", i), "");
    WriteFile(ws / fmt::format("b/f{:03}", i), "");
  }
  for (int i = 0; i < 300; i++) WriteFile(ws / fmt::format("z{:03}", i), "");

  Reply r = tree(".");
  ASSERT_EQ(r.status, 200);
  Json entries = r.json()["entries"];
  ASSERT_EQ(entries.size(), 1000u);
  EXPECT_EQ(entries[0]["path"], "a");
  EXPECT_EQ(entries[1]["path"], "b");
  EXPECT_EQ(entries[2]["path"], "a/f000");
  EXPECT_EQ(entries[601]["path"], "a/f599");
  EXPECT_EQ(entries[602]["path"], "b/f000");
  EXPECT_EQ(entries[999]["path"], "b/f397");
}

TEST_F(WorkspaceRoutes, ReadAnswersTextBinaryAndEveryRefusal) {
  WriteFile(ws / "docs/readme.md", "hello <world>\n");
  WriteFile(ws / "bin.dat", std::string("\xff\xfe", 2));
  WriteFile(ws / "real/f.txt", "via link");
  WriteFile(outside / "secret.txt", "secret");
  WriteFile(ws / "exact.bin", std::string(2097152, 'x'));
  WriteFile(ws / "over.bin", std::string(2097153, 'x'));
  fs::create_directory_symlink(outside.path(), ws / "out");
  fs::create_directory_symlink(ws / "real", ws / "in");
  fs::create_symlink(ws / "gone", ws / "dangling");
  ASSERT_EQ(::mkfifo((ws / "pipe").c_str(), 0644), 0);

  Reply text = read("docs/readme.md");
  EXPECT_EQ(text.status, 200);
  EXPECT_EQ(text.body, R"({"path":"docs/readme.md","content":"hello \u003cworld\u003e\n","size":14})"
                       "\n");

  Reply binary = read("bin.dat");
  EXPECT_EQ(binary.status, 200);
  EXPECT_EQ(binary.body, "{\"path\":\"bin.dat\",\"content\":\"\xEF\xBF\xBD\xEF\xBF\xBD\",\"size\":2}\n");

  Reply viaLink = read("in/f.txt");
  EXPECT_EQ(viaLink.status, 200);
  EXPECT_EQ(viaLink.json()["path"], "real/f.txt");

  Reply exact = read("exact.bin");
  EXPECT_EQ(exact.status, 200);
  EXPECT_EQ(exact.json()["size"], 2097152);

  struct Case {
    std::string query;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"botId=bot_ws", 400, "path query parameter is required"},
      {"botId=bot_ws&path=", 400, "path query parameter is required"},
      {"botId=bot_ws&path=missing.txt", 404, "file not found"},
      {"botId=bot_ws&path=docs", 400, "path is a directory"},
      {"botId=bot_ws&path=over.bin", 413, "file exceeds 2 MiB editor limit"},
      {"botId=bot_ws&path=../x", 400, "path escapes workspace root: \"../x\""},
      {"botId=bot_ws&path=out/secret.txt", 400, "path escapes workspace root: \"out/secret.txt\""},
      {"botId=bot_ws&path=dangling", 400, "path escapes workspace root: \"dangling\" is a dangling symlink"},
      {"botId=bot_ws&path=" + QueryEscape(outside / "secret.txt"), 400,
       "path escapes workspace root: " + core::Quote(outside / "secret.txt")},
      // A pipe would never end a read: it is refused at once.
      {"botId=bot_ws&path=pipe", 500, "open " + (ws / "pipe") + ": not a regular file"},
      {"botId=bot_ws&path=docs/readme.md/x", 500, "open " + (ws / "docs/readme.md/x") + ": not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Reply r = get("/api/workspace/file", c.query);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST_F(WorkspaceRoutes, WriteWaitsForTheOperatorAndShowsTheExactChange) {
  WriteFile(ws / "notes/a.txt", "keep\nold\n");
  ASSERT_EQ(::chmod((ws / "notes/a.txt").c_str(), 0600), 0);

  Reply r = put(writeBody("notes/./a.txt", "keep\nnew\n"), "allow", [&](const models::ApprovalRequest& req) {
    EXPECT_THAT(req.requestId, ::testing::StartsWith("ws_write_"));
    EXPECT_EQ(req.botId, "bot_ws");
    EXPECT_EQ(req.threadId, "");
    EXPECT_EQ(req.requestType, "permission");
    EXPECT_EQ(req.tool, "write_file");
    EXPECT_EQ(req.summary, "Write notes/./a.txt (+1 -1, 9 bytes)");
    ASSERT_TRUE(req.command.has_value());
    EXPECT_EQ(req.command->command, req.summary);
    EXPECT_EQ(req.command->cwd, ws.path());
    ASSERT_TRUE(req.edit.has_value());
    EXPECT_EQ(req.edit->path, "notes/a.txt");
    EXPECT_FALSE(req.edit->isNew);
    EXPECT_EQ(req.edit->original, "keep\nold\n");
    EXPECT_EQ(req.edit->modified, "keep\nnew\n");
    EXPECT_EQ(req.edit->unified, "--- a/notes/a.txt\n+++ b/notes/a.txt\n@@ -1,2 +1,2 @@\n keep\n-old\n+new\n");
    EXPECT_EQ(req.edit->added, 1);
    EXPECT_EQ(req.edit->removed, 1);
    // Nothing is written before the decision.
    EXPECT_EQ(ReadFile(ws / "notes/a.txt"), "keep\nold\n");
    EXPECT_THAT(h.auditActions(), ElementsAre("workspace.file.write.requested"));
  });

  ASSERT_EQ(r.status, 200) << r.body;
  Json j = r.json();
  EXPECT_EQ(j["path"], "notes/a.txt");
  EXPECT_EQ(j["size"], 9);
  EXPECT_EQ(j["diff"]["path"], "notes/a.txt");
  EXPECT_FALSE(j["diff"].contains("isNew"));
  EXPECT_EQ(j["diff"]["hunks"].size(), 1u);
  EXPECT_EQ(j["unifiedDiff"], "--- a/notes/a.txt\n+++ b/notes/a.txt\n@@ -1,2 +1,2 @@\n keep\n-old\n+new\n");
  EXPECT_EQ(ReadFile(ws / "notes/a.txt"), "keep\nnew\n");
  EXPECT_EQ(modeOf(ws / "notes/a.txt"), 0600u);
  EXPECT_THAT(namesIn(ws / "notes"), ElementsAre("a.txt"));

  auto audit = *h.store->ListAudit(core::Context::Background(), "bot_ws", "", 0);
  ASSERT_EQ(audit.size(), 3u);
  const std::string summary = "Write notes/./a.txt (+1 -1, 9 bytes)";
  EXPECT_EQ(audit[0].action, "workspace.file.write.requested");
  EXPECT_EQ(audit[0].details, summary);
  EXPECT_EQ(audit[1].action, "workspace.file.write.approved");
  EXPECT_EQ(audit[1].details, summary);
  EXPECT_EQ(audit[2].action, "workspace.file.write");
  EXPECT_EQ(audit[2].details, "Saved notes/a.txt (9 bytes) by operator");
  for (const auto& e : audit) EXPECT_EQ(e.actor, "operator");
}

TEST_F(WorkspaceRoutes, WriteThatTheAutoPolicyApprovesCreatesFoldersWithTheQuerysBot) {
  ApproveAll policy;
  h.broker.SetAutoPolicy(&policy);
  auto sub = h.bus.Subscribe("");
  ASSERT_TRUE(sub.has_value());

  Reply r = h.Do("PUT", "/api/workspace/file?botId=bot_ws", writeBody("new/dir/f.txt", "one\ntwo\n", ""));
  h.broker.SetAutoPolicy(nullptr);

  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["diff"]["isNew"], true);
  EXPECT_EQ(r.json()["unifiedDiff"], "--- /dev/null\n+++ b/new/dir/f.txt\n@@ -0,0 +1,2 @@\n+one\n+two\n");
  EXPECT_EQ(ReadFile(ws / "new/dir/f.txt"), "one\ntwo\n");
  mode_t um = ::umask(022);
  ::umask(um);
  EXPECT_EQ(modeOf(ws / "new/dir/f.txt"), 0644u & ~um);
  EXPECT_EQ(modeOf(ws / "new/dir"), 0755u & ~um);
  EXPECT_THAT(h.auditActions("bot_ws"),
              ElementsAre("workspace.file.write.requested", "workspace.file.write.approved", "workspace.file.write"));
  // The request is announced although nobody has to decide it.
  models::ApprovalRequest req = awaitRequest(*sub->subscriber);
  EXPECT_EQ(req.botId, "bot_ws");
  EXPECT_EQ(req.autoApprover, approvals::kAutoApprover);
  ASSERT_TRUE(req.edit.has_value());
  EXPECT_TRUE(req.edit->isNew);
}

TEST_F(WorkspaceRoutes, RefusedWritesLeaveTheFileAndAuditTheDenial) {
  WriteFile(ws / "a.txt", "old\n");

  Reply denied = put(writeBody("a.txt", "new\n"), "deny");
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(denied.error(), "write denied by operator");
  EXPECT_EQ(ReadFile(ws / "a.txt"), "old\n");
  EXPECT_THAT(h.auditActions(), ElementsAre("workspace.file.write.requested", "workspace.file.write.denied"));

  saveBot("bot_quick", ws.path(), 1);
  Reply timedOut = h.Do("PUT", "/api/workspace/file", writeBody("a.txt", "new\n", "bot_quick"));
  EXPECT_EQ(timedOut.status, 403);
  EXPECT_EQ(timedOut.error(), "write denied: approval request timed out");
  EXPECT_EQ(ReadFile(ws / "a.txt"), "old\n");
  EXPECT_THAT(h.auditActions("bot_quick"),
              ElementsAre("workspace.file.write.requested", "workspace.file.write.denied"));
  EXPECT_TRUE(h.broker.ListPending().empty());
}

TEST_F(WorkspaceRoutes, AClientThatGoesAwayWithdrawsItsWrite) {
  WriteFile(ws / "a.txt", "old\n");
  auto sub = h.bus.Subscribe("");
  ASSERT_TRUE(sub.has_value());
  {
    Conn c(h.port());
    c.Send("PUT", "/api/workspace/file", writeBody("a.txt", "new\n"));
    models::ApprovalRequest req = awaitRequest(*sub->subscriber);
    EXPECT_TRUE(h.broker.GetPending(req.requestId).has_value());
  }
  core::testing::Eventually([&] { return h.auditActions().size() >= 2; }, kPatience);
  EXPECT_THAT(h.auditActions(), ElementsAre("workspace.file.write.requested", "workspace.file.write.denied"));
  EXPECT_TRUE(h.broker.ListPending().empty());
  EXPECT_EQ(ReadFile(ws / "a.txt"), "old\n");
}

TEST_F(WorkspaceRoutes, ALinkSwappedInDuringTheWaitIsNeverWrittenThrough) {
  struct Case {
    const char* name;
    std::string path;
    std::function<void()> swap;
    std::string error;
  };
  WriteFile(outside / "victim.txt", "outside\n");
  const Case cases[] = {
      {"target becomes a link out", "t.txt",
       [&] {
         fs::remove(ws / "t.txt");
         fs::create_symlink(outside / "victim.txt", ws / "t.txt");
       },
       "path escapes workspace root: refusing to write through symlink \"t.txt\""},
      {"folder becomes a link out", "sub/victim.txt",
       [&] {
         fs::remove_all(ws / "sub");
         fs::create_directory_symlink(outside.path(), ws / "sub");
       },
       "path escapes workspace root: \"sub/victim.txt\""},
      {"folder becomes a link to another folder inside", "sub/victim.txt",
       [&] {
         fs::remove_all(ws / "sub");
         fs::create_directory(ws / "other");
         fs::create_directory_symlink(ws / "other", ws / "sub");
       },
       "path escapes workspace root: \"sub/victim.txt\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(ws / "sub");
    fs::remove_all(ws / "other");
    fs::remove(ws / "t.txt");
    WriteFile(ws / c.path, "inside\n");

    Reply r = put(writeBody(c.path, "planted\n"), "allow", [&](const models::ApprovalRequest&) { c.swap(); });
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(ReadFile(outside / "victim.txt"), "outside\n");
    EXPECT_FALSE(fs::exists(ws / "other/victim.txt"));
    EXPECT_THAT(namesIn(outside.path()), ElementsAre("victim.txt"));
  }
}

TEST_F(WorkspaceRoutes, WritesRefusedBeforeAnyoneIsAsked) {
  WriteFile(ws / "real.txt", "r");
  fs::create_symlink(ws / "real.txt", ws / "link.txt");
  WriteFile(ws / "big.log", std::string(2097153, 'x'));
  const std::string limitPad(2162688, ' ');
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"link as target", writeBody("link.txt", "x"), 400,
       "path escapes workspace root: refusing to write through symlink \"link.txt\""},
      {"escape", writeBody("../x.txt", "x"), 400, "path escapes workspace root: \"../x.txt\""},
      {"empty path", writeBody("", "x"), 400, "path is required"},
      {"null body", "null", 400, "path is required"},
      {"fourth member", R"({"botId":"bot_ws","path":"a","content":"x","mode":"0777"})", 400, "invalid request body"},
      {"wrong type", R"({"botId":"bot_ws","path":5,"content":"x"})", 400, "invalid request body"},
      {"malformed", R"({"botId":"bot_ws",)", 400, "invalid request body"},
      {"empty body", "", 400, "invalid request body"},
      {"array", "[]", 400, "invalid request body"},
      {"object open at the limit", R"({"botId":"bot_ws","path":"a","content":")" + limitPad + "\"}", 413,
       "request body too large"},
      {"object ends before the limit", R"({"path":""})" + limitPad + "junk", 400, "path is required"},
      {"syntax error before the limit", R"({"path" 1})" + limitPad, 400, "invalid request body"},
      {"target larger than the editor holds", writeBody("big.log", "x"), 413, "file exceeds 2 MiB editor limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = h.Do("PUT", "/api/workspace/file", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_TRUE(h.auditActions().empty());
  EXPECT_EQ(ReadFile(ws / "real.txt"), "r");
}

TEST_F(WorkspaceRoutes, FailuresAfterTheApprovalKeepTheOldFile) {
  ApproveAll policy;
  h.broker.SetAutoPolicy(&policy);
  WriteFile(ws / "file.txt", "old\n");

  Reply noFolder = h.Do("PUT", "/api/workspace/file", writeBody("file.txt/new.txt", "x"));
  EXPECT_EQ(noFolder.status, 500);
  EXPECT_EQ(noFolder.error(), "mkdir " + (ws / "file.txt") + ": not a directory");

  Reply folder = h.Do("PUT", "/api/workspace/file", writeBody(".", "x"));
  EXPECT_EQ(folder.status, 500);
  EXPECT_EQ(folder.error(), "open " + ws.path() + ": is a directory");

  // A write that fails halfway (here the process's file size limit) must
  // not cost the file its old content.
  struct rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 1 << 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  Reply tooBig = h.Do("PUT", "/api/workspace/file", writeBody("file.txt", std::string(1536 << 10, 'y')));
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  h.broker.SetAutoPolicy(nullptr);

  EXPECT_EQ(tooBig.status, 500);
  EXPECT_EQ(tooBig.error(), "write " + (ws / "file.txt") + ": file too large");
  EXPECT_TRUE(ReadFile(ws / "file.txt") == "old\n") << "the old content is lost";
  EXPECT_THAT(namesIn(ws.path()), ElementsAre("file.txt"));
}

TEST(WorkspaceRoutesWithoutBroker, WriteIsDenied) {
  TempDir ws;
  Harness h(Harness::Options{.withBroker = false, .workspace = ws.path()});
  models::Bot b;
  b.id = "bot_ws";
  b.name = "ws";
  b.cwd = ws.path();
  ASSERT_TRUE(h.store->SaveBot(core::Context::Background(), &b).has_value());

  Reply r = h.Do("PUT", "/api/workspace/file", writeBody("a.txt", "x"));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.error(), "write denied: approval broker unavailable");
  EXPECT_FALSE(fs::exists(ws / "a.txt"));
  EXPECT_TRUE(h.auditActions().empty());
}

}  // namespace
}  // namespace api::testing
