// Plan application, the review card, the model and settings routes and the
// editor's focus, driven through the studio's own route table with a real
// broker, plan store and files in a temporary workspace.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

#include "pkg/approvals/broker.h"
#include "pkg/core/testing/files.h"
#include "pkg/core/testing/temp_dir.h"
#include "pkg/core/testing/wait_for.h"
#include "pkg/driver/driver.h"
#include "pkg/planner/plan_reviewer.h"
#include "pkg/platform/process.h"
#include "pkg/sse/bus.h"
#include "pkg/studio/studio.h"

namespace studio {
namespace {

namespace fs = std::filesystem;
namespace http = platform::http;
using core::json::Json;
using core::testing::Eventually;
using core::testing::TempDir;

class Recorder : public http::ResponseWriter {
 public:
  http::Headers& Header() override { return header; }
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  void Write(std::string_view d) override {
    if (status == 0) status = 200;
    body += d;
  }
  bool Flush() override { return true; }
  int Status() const override { return status; }
  Json json() const { return core::json::Parse(body).value_or(Json()); }

  http::Headers header;
  int status = 0;
  std::string body;
};

using core::testing::ReadFile;
using core::testing::WriteFile;

models::ApprovalRequest ask(std::string id, std::string tool, std::string summary = "") {
  models::ApprovalRequest r;
  r.requestId = std::move(id);
  r.tool = std::move(tool);
  r.summary = std::move(summary);
  return r;
}
models::ApprovalRequest withCommand(models::ApprovalRequest r, std::string command) {
  r.command = models::ShellCommand{std::move(command), ""};
  return r;
}
models::ApprovalRequest withEdit(models::ApprovalRequest r, std::string path, bool isNew) {
  r.edit = models::EditProposal{std::move(path), isNew, "", "y\n", "", 1, 0, ""};
  return r;
}
std::vector<planner::PlanStep> steps(std::vector<std::string> ids) {
  std::vector<planner::PlanStep> out;
  for (auto& id : ids) {
    planner::PlanStep st;
    st.id = std::move(id);
    out.push_back(std::move(st));
  }
  return out;
}

planner::DiffLine line(std::string text, std::string_view tag) { return {std::move(text), 0, 0, std::string(tag)}; }

planner::FileDiff diffOf(bool isNew, std::vector<planner::DiffHunk> hunks) {
  planner::FileDiff d;
  d.path = "f.txt";
  d.isNew = isNew;
  d.hunks = std::move(hunks);
  return d;
}

// A world of one studio over a temporary workspace, with its plan store and
// broker, and its routes mounted.
struct World {
  explicit World(driver::ModelProvider* model = nullptr, std::string settings = "") : plans(&broker, nullptr) {
    Config cfg;
    cfg.Workspace = ws.path();
    cfg.Planner = &plans;
    cfg.Approvals = &broker;
    cfg.Bus = &bus;
    cfg.Driver = "llm";
    cfg.Model = model;
    cfg.SettingsPath = std::move(settings);
    studio = std::move(*Studio::New(cfg));
    studio->Register(mux);
  }
  ~World() { studio->Close(); }

  Recorder call(std::string method, std::string target, std::string body = "") {
    http::Request r;
    r.method = std::move(method);
    r.target = target;
    size_t q = target.find('?');
    r.rawPath = target.substr(0, q);
    if (q != std::string::npos) r.rawQuery = target.substr(q + 1);
    r.path = r.rawPath;
    r.host = "127.0.0.1";
    r.body = std::move(body);
    Recorder w;
    mux.ServeHTTP(w, r);
    return w;
  }

  std::string status(const std::string& planId) { return plans.GetPlan(planId)->status; }

  TempDir ws{"studio-plan"};
  sse::Bus bus;
  approvals::Broker broker;
  planner::PlanReviewer plans;
  http::ServeMux mux;
  std::unique_ptr<Studio> studio;
};

TEST(ApplyHunks, LaysHunksOverTheCurrentText) {
  using planner::kTagDelete;
  using planner::kTagEqual;
  using planner::kTagInsert;
  struct Case {
    const char* name;
    std::string current;
    planner::FileDiff diff;
    std::string want;
  } cases[] = {
      {"an insertion at 0 goes before the first line", "a\nb\n",
       diffOf(false, {{0, 0, 1, 1, {line("x\n", kTagInsert)}}}), "x\na\nb\n"},
      {"an insertion at 3 goes after the third line", "a\nb\nc\nd\n",
       diffOf(false, {{3, 0, 4, 1, {line("x\n", kTagInsert)}}}), "a\nb\nc\nx\nd\n"},
      {"no final LF stays without one", "a\nb",
       diffOf(false, {{2, 1, 2, 1, {line("b", kTagDelete), line("c", kTagInsert)}}}), "a\nc"},
      {"an equal line copies the file's own line", "a\nB\nc\n",
       diffOf(false,
              {{1,
                3,
                1,
                3,
                {line("a\n", kTagEqual), line("b\n", kTagEqual), line("c\n", kTagDelete), line("z\n", kTagInsert)}}}),
       "a\nB\nz\n"},
      {"an empty text is one empty line", "",
       diffOf(false, {{0, 0, 1, 2, {line("x\n", kTagInsert), line("y\n", kTagInsert)}}}), "x\ny\n"},
      {"a new file ends in LF", "ignored",
       diffOf(true, {{0, 0, 1, 2, {line("x\n", kTagInsert), line("y", kTagInsert)}}}), "x\ny\n"},
      {"deleting every line leaves the final LF", "a\nb\n",
       diffOf(false, {{1, 2, 0, 0, {line("a\n", kTagDelete), line("b\n", kTagDelete)}}}), "\n"},
      {"a hunk past the end is clamped", "a\n", diffOf(false, {{9, 0, 9, 1, {line("z\n", kTagInsert)}}}), "a\nz\n"},
      {"a start at the lowest number is clamped to the first line", "a\nb\n",
       diffOf(false,
              {{std::numeric_limits<int64_t>::min(), 1, 1, 1, {line("a\n", kTagDelete), line("x\n", kTagInsert)}}}),
       "x\nb\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(internal::applyHunks(c.current, c.diff), c.want);
  }
}

TEST(HunksMatch, NoticesAFileThatChangedUnderTheDiff) {
  planner::FileDiff d = diffOf(
      false, {{2,
               2,
               2,
               2,
               {line("b\n", planner::kTagEqual), line("c\n", planner::kTagDelete), line("C\n", planner::kTagInsert)}}});
  struct Case {
    const char* name;
    std::string current;
    bool want;
  } cases[] = {
      {"the text the diff was made against", "a\nb\nc\nd\n", true},
      {"an edit elsewhere", "A\nb\nc\nd\n", true},
      {"a deleted line changed", "a\nb\nx\nd\n", false},
      {"a line inserted before the hunk", "new\na\nb\nc\nd\n", false},
      {"the last line lost its LF", "a\nb\nc", false},
      {"the file got shorter", "a\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(internal::hunksMatch(c.current, d), c.want);
  }
  EXPECT_TRUE(internal::hunksMatch("anything", diffOf(false, {})));
  // A start before the first line matches nothing, also at the lowest number.
  EXPECT_FALSE(internal::hunksMatch(
      "a\n", diffOf(false, {{std::numeric_limits<int64_t>::min(), 1, 1, 1, {line("a\n", planner::kTagDelete)}}})));
}

TEST(ToolTitle, NamesEachKindOfRequest) {
  struct Case {
    models::ApprovalRequest req;
    std::string want;
  } cases[] = {
      {ask("", "bash"), "Run a shell command"},
      {ask("", "write_file"), "Write a file"},
      {ask("", "read_file"), "Read a file"},
      {ask("", "apply_plan", "Tidy"), "Apply plan: Tidy"},
      {ask("", "run_checks"), "Run the checks"},
      {withEdit(ask("", "propose_edit"), "src/a.go", true), "Create src/a.go"},
      {withEdit(ask("", "propose_edit"), "src/a.go", false), "Edit src/a.go"},
      {ask("", "propose_edit", "s"), "s"},
      {ask("", "", "plain"), "plain"},
      {ask("", "mcp:jira/getIssue"), "Read from Jira"},
      {ask("", "propose_change_set"), "Use the propose change set tool"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(ToolTitle(c.req), c.want);
  }
  EXPECT_EQ(Plural(1, "file"), "1 file");
  EXPECT_EQ(Plural(0, "file"), "0 files");
  EXPECT_EQ(Plural(3, "file"), "3 files");
}

TEST(ReviewDigest, WritesTheRequestAsCompactEscapedJSON) {
  models::ApprovalRequest req;
  req.requestId = "r1";
  req.tool = "bash";
  req.summary = "a<b>&\x01\t\xff\u2028";
  req.command = models::ShellCommand{"ls", "/w"};
  EXPECT_EQ(internal::reviewDigestLine(req),
            "[\"r1\",\"bash\",\"a\\u003cb\\u003e\\u0026\\u0001\\t\xef\xbf\xbd\\u2028\","
            "{\"command\":\"ls\",\"cwd\":\"/w\"},null]\n");
}

// Two lists of checks that join to one same text are two digests: what is
// approved is the list each check runs from, not the joined line.
TEST(Review, DigestsTheListOfChecks) {
  models::ApprovalRequest a;
  a.requestId = "ck";
  a.tool = "run_checks";
  a.command = models::ShellCommand{"x && y && z", "/w", {"x && y", "z"}};
  models::ApprovalRequest b = a;
  b.command->commands = {"x", "y && z"};
  EXPECT_EQ(internal::reviewDigestLine(a),
            "[\"ck\",\"run_checks\",\"\",{\"command\":\"x \\u0026\\u0026 y \\u0026\\u0026 z\",\"cwd\":\"/w\","
            "\"commands\":[\"x \\u0026\\u0026 y\",\"z\"]},null]\n");
  EXPECT_NE(internal::reviewDigestLine(a), internal::reviewDigestLine(b));
}

TEST(Review, RatesRiskAndDigestsWhatWouldBeApproved) {
  World w;
  WriteFile(w.ws / "a.txt", "one\n");
  auto plan = w.plans.CreatePlan("th", "Tidy", "", steps({"s1"}));
  ASSERT_TRUE(w.plans.AttachFileDiff(core::Context::Background(), plan.id, "s1", "a.txt", "one\n", "two\n"));
  models::ApprovalRequest runCode = ask("wf", "write_file");
  runCode.hunt = models::HuntAsk{"run_code", "", {}, 0};
  struct Case {
    models::ApprovalRequest req;
    std::string risk, riskWhy;
    int64_t files;
    std::string asker = "";
  } cases[] = {
      {withCommand(ask("sh1", "bash"), "rm -rf build"), "high",
       "On the stop-list: it deletes files recursively (rm -r)", 0},
      {withCommand(ask("sh2", "bash"), "ls"), "high", "Runs a shell command with your user's permissions", 0},
      {runCode, "high", "Runs code the agent wrote in this run. Uses a tool on your behalf", 0},
      {ask("ck", "run_checks"), "medium",
       "Runs the project's configured checks as you. Tests and builds can write files and use the network.", 0},
      {withEdit(ask("ed", "propose_edit"), "../x", true), "medium",
       "Creates 1 file outside the workspace (+1 \u22120); written only if it still matches what you see", 1},
      {ask("ed0", "propose_edit"), "", "", 0},
      {ask("apply-" + plan.id, "apply_plan", "Tidy"), "medium", "Writes 1 file in the workspace", 1},
      // The echo driver's demonstration shows a command it never runs.
      {withCommand(ask("demo", "bash"), "echo 'turn executed for: $(touch x)'"), "low",
       "A demonstration: approving runs nothing, and the agent then sends its canned reply", 0,
       std::string(driver::kEchoDemonstration)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.req.requestId);
    ASSERT_TRUE(w.broker.Register(&c.req, c.asker));
    Recorder got = w.call("GET", "/api/studio/waits/" + c.req.requestId + "/review");
    ASSERT_EQ(got.status, 200) << got.body;
    Json j = got.json();
    EXPECT_EQ(j["risk"], c.risk);
    EXPECT_EQ(j["riskWhy"], c.riskWhy);
    EXPECT_EQ(j["files"], c.files);
    EXPECT_TRUE(j["expiresAt"].is_null());
    EXPECT_TRUE(j["revision"].is_null());
    EXPECT_EQ(j["digest"].get<std::string>().size(), 7u + 64u);
    // The same pending request gives the same digest.
    EXPECT_EQ(w.call("GET", "/api/studio/waits/" + c.req.requestId + "/review").json()["digest"], j["digest"]);
  }
  Json apply = w.call("GET", "/api/studio/waits/apply-" + plan.id + "/review").json();
  EXPECT_EQ(apply["paths"], Json::array({"a.txt"}));

  // A changed command is another digest; an unknown id is refused.
  models::ApprovalRequest other = withCommand(ask("sh3", "bash"), "ls -a");
  ASSERT_TRUE(w.broker.Register(&other));
  EXPECT_NE(w.call("GET", "/api/studio/waits/sh3/review").json()["digest"],
            w.call("GET", "/api/studio/waits/sh2/review").json()["digest"]);
  Recorder none = w.call("GET", "/api/studio/waits/nope/review");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.json()["error"], "no pending request with that id");
}

// The card gives the moment the wait for a decision ends by itself, once
// someone waits with a time-out; a wait without one has no such moment.
TEST(Review, GivesWhenTheWaitEnds) {
  World w;
  struct Case {
    std::string id;
    std::chrono::seconds timeout;
  } cases[] = {{"long", std::chrono::seconds(300)}, {"endless", std::chrono::seconds(0)}};
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto req = ask(c.id, "bash");
    auto ch = w.broker.Register(&req);
    ASSERT_TRUE(ch);
    EXPECT_TRUE(w.call("GET", "/api/studio/waits/" + c.id + "/review").json()["expiresAt"].is_null())
        << "nobody waits yet";
    const int64_t before = core::Time::Now().Add(c.timeout).UnixNanos();
    w.broker.WaitForResolutionThen(ctx, c.id, *ch, c.timeout, [](core::Result<models::ApprovalResolution>) {});
    const int64_t after = core::Time::Now().Add(c.timeout).UnixNanos();
    Json at = w.call("GET", "/api/studio/waits/" + c.id + "/review").json()["expiresAt"];
    if (c.timeout.count() == 0) {
      EXPECT_TRUE(at.is_null());
      continue;
    }
    ASSERT_TRUE(at.is_string()) << at.dump();
    core::Time parsed;
    ASSERT_TRUE(core::json::Decode(at, parsed)) << at.dump();
    EXPECT_GE(parsed.UnixNanos(), before);
    EXPECT_LE(parsed.UnixNanos(), after);
  }
  cancel();
}

// makePlan: one step changing a.txt, creating new/b.txt and removing c.txt.
std::string makePlan(World& w) {
  WriteFile(w.ws / "a.txt", "one\ntwo\nthree\n");
  WriteFile(w.ws / "c.txt", "gone\n");
  ::chmod((w.ws / "a.txt").c_str(), 0755);
  auto plan = w.plans.CreatePlan("th_1", "Tidy", "", steps({"s1", "s2"}));
  EXPECT_TRUE(w.plans.AttachFileDiff(core::Context::Background(), plan.id, "s1", "a.txt", "one\ntwo\nthree\n",
                                     "one\n2\nthree\n"));
  EXPECT_TRUE(w.plans.AttachFileDiff(core::Context::Background(), plan.id, "s1", "new/b.txt", "", "bee\n"));
  EXPECT_TRUE(w.plans.AttachFileDiff(core::Context::Background(), plan.id, "s1", "c.txt", "gone\n", ""));
  return plan.id;
}

// approve asks for approval and lets a person allow it.
void approve(World& w, const std::string& planId) {
  Recorder asked = w.call("POST", "/api/studio/plans/" + planId + "/request-approval", R"({"botId":"bot_1"})");
  ASSERT_EQ(asked.status, 200) << asked.body;
  EXPECT_EQ(asked.json()["requestId"], "apply-" + planId);
  models::ApprovalResolution yes{"apply-" + planId, "allow", "Test Operator", ""};
  ASSERT_TRUE(w.broker.Resolve(&yes));
  ASSERT_TRUE(Eventually([&] { return w.status(planId) == "approved"; }));
}

TEST(PlanApply, WritesChangedAndNewFilesAndRemovesDeletedOnes) {
  World w;
  const std::string id = makePlan(w);
  Recorder preview = w.call("GET", "/api/studio/plans/" + id + "/files");
  ASSERT_EQ(preview.status, 200);
  Json files = preview.json();
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0]["modified"], "one\n2\nthree\n");
  EXPECT_EQ(files[1]["isNew"], true);
  EXPECT_EQ(files[2]["isDeleted"], true);
  EXPECT_EQ(files[2]["modified"], "");

  EXPECT_EQ(w.call("POST", "/api/studio/plans/" + id + "/apply").status, 403);
  approve(w, id);
  Recorder applied = w.call("POST", "/api/studio/plans/" + id + "/apply");
  ASSERT_EQ(applied.status, 200) << applied.body;
  EXPECT_EQ(applied.json()["files"], Json::array({"a.txt", "new/b.txt", "c.txt"}));
  EXPECT_EQ(ReadFile(w.ws / "a.txt"), "one\n2\nthree\n");
  struct stat st{};
  ASSERT_EQ(::stat((w.ws / "a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(ReadFile(w.ws / "new/b.txt"), "bee\n");
  EXPECT_FALSE(fs::exists(w.ws / "c.txt"));
  EXPECT_EQ(w.status(id), "executing");
  EXPECT_EQ(w.plans.GetPlan(id)->steps->at(0).status, "completed");
  EXPECT_EQ(w.plans.GetPlan(id)->steps->at(1).status, "pending");
  // Applying again needs a new approval.
  EXPECT_EQ(w.call("POST", "/api/studio/plans/" + id + "/apply").status, 403);
  EXPECT_EQ(w.call("GET", "/api/studio/plans/applied").json()[id]["by"], "operator");
}

TEST(PlanApply, AFileChangedSinceThePlanIsReportedAndNothingIsWritten) {
  World w;
  const std::string id = makePlan(w);
  approve(w, id);
  WriteFile(w.ws / "c.txt", "gone\nbut edited\n");
  WriteFile(w.ws / "new/b.txt", "someone else's\n");
  Recorder got = w.call("POST", "/api/studio/plans/" + id + "/apply");
  ASSERT_EQ(got.status, 409) << got.body;
  EXPECT_EQ(got.json()["error"], "the file changed after the plan was made: new/b.txt, c.txt");
  EXPECT_EQ(got.json()["changed"], Json::array({"new/b.txt", "c.txt"}));
  EXPECT_EQ(ReadFile(w.ws / "a.txt"), "one\ntwo\nthree\n");
  EXPECT_EQ(ReadFile(w.ws / "c.txt"), "gone\nbut edited\n");
  EXPECT_EQ(w.status(id), "approved");
}

TEST(PlanApply, RefusesAPathThatLeavesTheWorkspace) {
  World w;
  TempDir outside{"studio-outside"};
  fs::create_symlink(outside.path(), w.ws / "out");
  auto plan = w.plans.CreatePlan("th", "Out", "", steps({"s1"}));
  ASSERT_TRUE(w.plans.AttachFileDiff(core::Context::Background(), plan.id, "s1", "out/x.txt", "", "x\n"));
  Recorder got = w.call("GET", "/api/studio/plans/" + plan.id + "/files");
  EXPECT_EQ(got.status, 404);
  EXPECT_EQ(got.json()["error"], "path escapes workspace");
  EXPECT_EQ(w.call("GET", "/api/studio/plans/nope/files").json()["error"], "plan not found");
}

// approveAll is an auto policy that approves every request it is shown.
class ApproveAll : public approvals::AutoPolicy {
 public:
  bool AutoApprove(models::ApprovalRequest&) override { return true; }
  void Decided(const std::string&, const std::string&, const std::string&) override {}
};

TEST(PlanApproval, OnlyAPersonsAllowApprovesAPlan) {
  World w;
  ApproveAll policy;
  w.broker.SetAutoPolicy(&policy);
  const std::string id = makePlan(w);
  Recorder asked = w.call("POST", "/api/studio/plans/" + id + "/request-approval");
  ASSERT_EQ(asked.status, 200) << asked.body;
  ASSERT_TRUE(Eventually([&] { return w.status(id) == "rejected"; }));
  EXPECT_EQ(w.call("POST", "/api/studio/plans/" + id + "/apply").status, 403);
  EXPECT_EQ(ReadFile(w.ws / "a.txt"), "one\ntwo\nthree\n");
  w.broker.SetAutoPolicy(nullptr);
}

TEST(PlanApproval, AskingTwiceKeepsOneRequestAndADenialRejects) {
  World w;
  const std::string id = makePlan(w);
  EXPECT_EQ(w.call("POST", "/api/studio/plans/" + id + "/request-approval", "not json").json()["requestId"],
            "apply-" + id);
  EXPECT_EQ(w.call("POST", "/api/studio/plans/" + id + "/request-approval").json()["requestId"], "apply-" + id);
  EXPECT_EQ(w.broker.ListPending().size(), 1u);
  EXPECT_EQ(w.status(id), "awaiting_approval");
  EXPECT_EQ(w.broker.GetPending("apply-" + id)->threadId, "th_1");
  models::ApprovalResolution no{"apply-" + id, "deny", "Test Operator", ""};
  ASSERT_TRUE(w.broker.Resolve(&no));
  ASSERT_TRUE(Eventually([&] { return w.status(id) == "rejected"; }));
  EXPECT_EQ(w.call("POST", "/api/studio/plans/nope/request-approval").status, 404);
  Recorder big = w.call("POST", "/api/studio/plans/" + id + "/request-approval", std::string(70000, ' '));
  EXPECT_EQ(big.status, 413);
}

TEST(PlanApproval, ClosingTheStudioWithdrawsAWaitingRequest) {
  World w;
  const std::string id = makePlan(w);
  ASSERT_EQ(w.call("POST", "/api/studio/plans/" + id + "/request-approval").status, 200);
  w.studio->Close();
  EXPECT_EQ(w.status(id), "rejected");
  EXPECT_TRUE(w.broker.ListPending().empty());
}

// A model provider that records what it was asked.
class FakeModel : public driver::ModelProvider {
 public:
  driver::ModelStatus Check(const core::Context&) override {
    std::lock_guard lock(mu);
    checks++;
    return st;
  }
  void OnChange(std::function<void(const driver::ModelStatus&)> cb) override {
    std::lock_guard lock(mu);
    onChange = std::move(cb);
  }
  core::Result<driver::ModelStatus> SetModel(const core::Context&, const std::string& id) override {
    std::lock_guard lock(mu);
    set.push_back(id);
    st.model = id;
    return st;
  }
  driver::ModelStatus Status() const override {
    std::lock_guard lock(mu);
    return st;
  }
  mutable std::mutex mu;
  driver::ModelStatus st = [] {
    driver::ModelStatus s;
    s.provider = "gemini";
    s.state = "connected";
    s.model = "gemini-3.8-flash";
    return s;
  }();
  int checks = 0;
  std::vector<std::string> set;
  std::function<void(const driver::ModelStatus&)> onChange;
};

TEST(Settings, ReadsAllowedValuesFieldByField) {
  TempDir dir{"studio-settings"};
  const std::string p = dir / "s/settings.json";
  const std::string other = driver::GeminiModels().back().id;
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::string torvex, model;
  } cases[] = {
      {"no file", std::nullopt, "present", ""},
      {"malformed", "{", "present", ""},
      {"loud and an unknown model", R"({"torvex":"loud","model":"gpt"})", "present", ""},
      {"quiet and a listed model", R"({"torvex":"quiet","model":")" + other + "\"}", "quiet", other},
      {"letter case counts", R"({"torvex":"Quiet"})", "present", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(p);
    if (c.file) WriteFile(p, *c.file);
    Settings s = LoadSettings(p);
    EXPECT_EQ(s.torvex, c.torvex);
    EXPECT_EQ(s.model, c.model);
  }
  ASSERT_TRUE(SaveSettings(dir / "new/dir/settings.json", Settings{"off", other, "", ""}));
  EXPECT_EQ(ReadFile(dir / "new/dir/settings.json"), "{\n  \"torvex\": \"off\",\n  \"model\": \"" + other + "\"\n}\n");
  struct stat st{};
  ASSERT_EQ(::stat((dir / "new/dir/settings.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "new/dir").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(Settings, NamedModelsAreKeptPerDriverAndEachChecked) {
  struct Case {
    const char* name;
    std::string text;
    std::string llm, cli;
  } cases[] = {
      {"both", R"({"torvex":"quiet","llmModel":"qwen2.5-coder:7b","cliModel":"opus"})", "qwen2.5-coder:7b", "opus"},
      {"one read as an option", R"({"llmModel":"--settings=x","cliModel":"opus"})", "", "opus"},
      {"one with a blank", R"({"llmModel":"qwen","cliModel":"two words"})", "qwen", ""},
      {"not text", R"({"llmModel":7})", "", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s = ParseSettings(c.text);
    EXPECT_EQ(s.llmModel, c.llm);
    EXPECT_EQ(s.cliModel, c.cli);
    EXPECT_EQ(NamedModelOf(s, "llm"), &s.llmModel);
    EXPECT_EQ(NamedModelOf(s, "claude"), &s.cliModel);
    for (const char* other : {"gemini", "acp", "echo", "nonsense"}) EXPECT_EQ(NamedModelOf(s, other), nullptr);
  }
}

TEST(SettingsRoutes, APresenceChangeKeepsTheStoredModel) {
  TempDir dir{"studio-settings"};
  const std::string p = dir / "settings.json";
  const std::string other = driver::GeminiModels().back().id;
  ASSERT_TRUE(SaveSettings(p, Settings{"present", other, "", ""}));
  World w(nullptr, p);
  Recorder ok = w.call("PUT", "/api/studio/settings", R"({"torvex":"quiet","model":"ignored"})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, "{\"torvex\":\"quiet\",\"model\":\"" + other + "\"}\n");
  EXPECT_EQ(LoadSettings(p).torvex, "quiet");
  for (const char* bad : {R"({"torvex":"Quiet"})", R"({"torvex":"off","extra":1})", "{}", "[1]"}) {
    SCOPED_TRACE(bad);
    Recorder got = w.call("PUT", "/api/studio/settings", bad);
    EXPECT_EQ(got.status, 400);
    EXPECT_EQ(got.json()["error"], R"(torvex must be "present", "quiet" or "off")");
  }
  EXPECT_EQ(w.call("GET", "/api/studio/settings").body, "{\"torvex\":\"quiet\",\"model\":\"" + other + "\"}\n");
}

TEST(ModelRoutes, WithoutAProviderTheStatusIsOff) {
  World w;
  Recorder got = w.call("GET", "/api/studio/model");
  EXPECT_EQ(got.body,
            "{\"provider\":\"llm\",\"state\":\"off\",\"model\":\"\",\"models\":null,"
            "\"checkedAt\":\"0001-01-01T00:00:00Z\"}\n");
  EXPECT_EQ(w.call("POST", "/api/studio/model/check").body, got.body);
  const std::string listed = driver::GeminiModels().front().id;
  Recorder none = w.call("PUT", "/api/studio/model", R"({"model":")" + listed + "\"}");
  EXPECT_EQ(none.status, 409);
  EXPECT_EQ(none.json()["error"], "no model provider is configured (the daemon runs the llm driver)");
  EXPECT_EQ(w.call("PUT", "/api/studio/model", R"({"model":"gpt-9"})").status, 400);
}

TEST(ModelRoutes, TheSavedModelIsRestoredAndAChoiceIsSaved) {
  TempDir dir{"studio-settings"};
  const std::string p = dir / "settings.json";
  const std::string other = driver::GeminiModels().back().id;
  ASSERT_TRUE(SaveSettings(p, Settings{"quiet", other, "", ""}));
  FakeModel model;
  {
    World w(&model, p);
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard lock(model.mu);
      return model.set == std::vector<std::string>{other};
    }));
    const std::string first = driver::GeminiModels().front().id;
    Recorder got = w.call("PUT", "/api/studio/model", R"({"model":")" + first + "\"}");
    ASSERT_EQ(got.status, 200) << got.body;
    EXPECT_EQ(got.json()["model"], first);
    EXPECT_EQ(LoadSettings(p).model, first);
    EXPECT_EQ(LoadSettings(p).torvex, "quiet");
    EXPECT_EQ(w.call("PUT", "/api/studio/model", R"({"model":")" + first + "\",\"x\":1}").status, 400);
  }
  // A saved model that left the table is ignored: the default is checked.
  WriteFile(p, R"({"torvex":"quiet","model":"retired"})");
  FakeModel fresh;
  World w2(&fresh, p);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(fresh.mu);
    return fresh.checks == 1;
  }));
  EXPECT_TRUE(fresh.set.empty());
}

TEST(Focus, TracksTheEditorsFileForTheAgent) {
  World w;
  WriteFile(w.ws / "src/a.go", "package a\n");
  EXPECT_EQ(w.call("PUT", "/api/studio/focus", R"({"path":"src\\a.go"})").status, 204);
  EXPECT_EQ(w.studio->AgentContext(core::Context::Background()).OpenFile, "src/a.go");
  struct Case {
    const char* body;
    std::string error;
  } cases[] = {
      {R"({"path":"src"})", "not a file in the workspace"},
      {R"({"path":"a","other":1})", "invalid body"},
      {"nope", "invalid body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Recorder got = w.call("PUT", "/api/studio/focus", c.body);
    EXPECT_EQ(got.status, 400);
    EXPECT_EQ(got.json()["error"], c.error);
  }
  EXPECT_EQ(w.studio->AgentContext(core::Context::Background()).OpenFile, "src/a.go");
  // A tab whose file was deleted on disk focuses nothing the agent can read.
  EXPECT_EQ(w.call("PUT", "/api/studio/focus", R"({"path":"missing.txt"})").status, 204);
  EXPECT_EQ(w.studio->AgentContext(core::Context::Background()).OpenFile, "");
  EXPECT_EQ(w.call("PUT", "/api/studio/focus", R"({"path":"src/a.go"})").status, 204);
  EXPECT_EQ(w.call("PUT", "/api/studio/focus", R"({"path":""})").status, 204);
  EXPECT_EQ(w.studio->AgentContext(core::Context::Background()).OpenFile, "");
}

// git runs git in the workspace and must succeed.
void git(World& w, std::vector<std::string> args) {
  platform::ProcessOptions o;
  o.argv = {"git", "-c", "user.name=T", "-c", "user.email=t@example.com"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.dir = w.ws.path();
  o.mergeStderr = true;
  std::string out;
  auto st = platform::Run(core::Context::Background(), o, [&](std::string_view b) { out.append(b); }, nullptr);
  ASSERT_TRUE(st && st->Success()) << out;
}

// runChecks starts a run through the route and waits for its end.
Json runChecks(World& w) {
  EXPECT_EQ(w.call("POST", "/api/studio/checks/run").status, 202);
  Json run;
  EXPECT_TRUE(Eventually([&] {
    run = w.call("GET", "/api/studio/checks").json();
    return run.value("done", false);
  }));
  return run;
}

// The stale events sent since the cursor.
int staleEvents(World& w, const std::string& since) {
  auto sub = w.bus.Subscribe(since);
  EXPECT_TRUE(sub.has_value());
  int n = 0;
  for (const auto& f : sub->replay) {
    n += f->event && f->event->type == "studio.checks" && f->event->summary == "stale";
  }
  w.bus.Unsubscribe(*sub->subscriber);
  return n;
}

// A finished run tells about the workspace it ran on: once a file changes
// afterwards, by whatever writer, its answer says it is stale until the
// next run; what leaves the files as they were, and what the checks write
// themselves, does not.
TEST(ChecksStale, AChangeAfterARunMakesItStaleUntilTheNextRun) {
  std::string planId;
  struct Case {
    std::string name;
    std::function<void(World&)> change;
    bool stale;
    std::function<void(World&)> setup = {};
  } cases[] = {
      {"a save through the studio",
       [](World& w) {
         EXPECT_EQ(w.call("PUT", "/api/studio/file", R"({"path":"a.txt","content":"saved\n"})").status, 200);
       },
       true},
      {"a write by another program", [](World& w) { WriteFile(w.ws / "a.txt", "written\n"); }, true},
      {"a second write of a file already changed", [](World& w) { WriteFile(w.ws / "dirty.txt", "twice\n"); }, true},
      {"a new file", [](World& w) { WriteFile(w.ws / "new.txt", "n\n"); }, true},
      {"a plan applied",
       [&](World& w) {
         approve(w, planId);
         EXPECT_EQ(w.call("POST", "/api/studio/plans/" + planId + "/apply").status, 200);
       },
       true, [&](World& w) { planId = makePlan(w); }},
      {"the same text written again over a clean file", [](World& w) { WriteFile(w.ws / "a.txt", "one\n"); }, false},
      {"nothing at all", [](World&) {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    WriteFile(w.ws / "a.txt", "one\n");
    WriteFile(w.ws / "dirty.txt", "base\n");
    // The check leaves build output of its own in the tree.
    WriteFile(w.ws / ".torvex/checks.json", R"([{"id":"ok","title":"Ok","command":"echo built > out.log"}])");
    if (c.setup) c.setup(w);
    git(w, {"init", "-q"});
    git(w, {"add", "-A"});
    git(w, {"commit", "-qm", "base"});
    WriteFile(w.ws / "dirty.txt", "changed once\n");

    Json run = runChecks(w);
    ASSERT_EQ(run["checks"][0]["status"], "passed");
    EXPECT_FALSE(run.contains("stale")) << "the run's own output is part of what it verified";
    const std::string since = w.bus.CurrentCursor();
    c.change(w);
    Json after = w.call("GET", "/api/studio/checks").json();
    EXPECT_EQ(after.value("stale", false), c.stale) << after.dump();
    EXPECT_EQ(after["checks"][0]["status"], "passed") << "the results themselves stay as they were";
    // Told once, however often it is asked.
    (void)w.call("GET", "/api/studio/checks");
    EXPECT_EQ(staleEvents(w, since), c.stale ? 1 : 0);

    Json again = runChecks(w);
    EXPECT_FALSE(again.contains("stale")) << "a new run verifies the workspace as it is";
  }
}

// A save while the checks run makes the run stale: it may have tested the
// text from before the save.
TEST(ChecksStale, ASaveDuringARunMakesItStale) {
  World w;
  WriteFile(w.ws / "a.txt", "one\n");
  WriteFile(w.ws / "go", "");
  WriteFile(w.ws / ".torvex/checks.json",
            R"([{"id":"wait","title":"Wait","command":"while [ -e go ]; do sleep 0.01; done"}])");
  EXPECT_EQ(w.call("POST", "/api/studio/checks/run").status, 202);
  EXPECT_EQ(w.call("PUT", "/api/studio/file", R"({"path":"a.txt","content":"saved\n"})").status, 200);
  fs::remove(w.ws / "go");
  Json run;
  ASSERT_TRUE(Eventually([&] {
    run = w.call("GET", "/api/studio/checks").json();
    return run.value("done", false);
  }));
  EXPECT_EQ(run.value("stale", false), true) << run.dump();
}

}  // namespace
}  // namespace studio
