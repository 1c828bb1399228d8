/*
 * These tests build a service over temporary folders and check what it reads, stores and reports.
 * The package tests work with no gateway at all and look only at how the workspace's goeps.json is
 * read. The state file test puts a local HTTP server in the gateway's place, issues a package,
 * drops the service and builds a second one over the same paths, so records can pass between the
 * two only through the file. The last test feeds an event resource straight into a record, with no
 * service involved.
 */
#include "pkg/qarvo/service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "pkg/core/crypto.h"
#include "pkg/core/testing/files.h"
#include "pkg/core/testing/temp_dir.h"
#include "pkg/platform/testing/http_test_client.h"

namespace qarvo {
namespace {

namespace http = platform::http;
namespace fs = std::filesystem;

constexpr char kGoep[] = "0b7c6a1e-2d3f-4a5b-8c9d-0e1f2a3b4c5d";
constexpr char kEvent[] = "9a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d";

using core::testing::ReadFile;
using core::testing::WriteFile;

// offline is a service over root with no gateway, state file or listeners:
// what it reads of the workspace alone.
std::unique_ptr<Service> offline(const std::string& root) {
  return Service::New({.Client = nullptr,
                       .Root = root,
                       .StatePath = "",
                       .Broadcast = {},
                       .Audit = {},
                       .PollEvery = {},
                       .HealthEvery = {}});
}

// The title and prompt go into the JSON text unescaped, so callers must pass strings without
// quotes, backslashes or control characters.
std::string entry(std::string_view id, std::string_view prompt, int rev = 1, std::string_view title = "T") {
  return fmt::format(R"({{"goep_id":"{}","title":"{}","prompt_file":"{}","prompt_revision":{}}})", id, title, prompt,
                     rev);
}

TEST(StatePathForTest, NoSettingsPathKeepsNoStateFile) {
  EXPECT_EQ(StatePathFor("", "/w/ws"), "");
  // FNV-1a of "a" is 0xe40c292c; the name is shared with the other features' rule.
  EXPECT_EQ(StatePathFor("/cfg/settings.json", "a"), "/cfg/qarvo-e40c292c.json");
  // Only the folder of the settings path counts, not its file name, and the workspace path is
  // normalised before hashing: "/w/./ws/" and "/w/ws" give one name.
  EXPECT_EQ(StatePathFor("/cfg/settings.json", "/w/./ws/"), StatePathFor("/cfg/x.json", "/w/ws"));
}

TEST(PackagesTest, EachEntryGetsItsProblemOrFingerprint) {
  core::testing::TempDir ws("qarvo-ws");
  core::testing::TempDir outside("qarvo-out");
  WriteFile(ws / "docs/p.md", "prompt");
  WriteFile(outside / "secret.md", "secret");
  // By its spelling, docs/link/secret.md lies inside the workspace; only following the link shows
  // that the file is elsewhere. This keeps the containment check from being a mere comparison of
  // path text.
  fs::create_directory_symlink(outside.path(), ws / "docs/link");
  // The same UUID as kGoep in capitals, so letter case is the only thing that can cause the
  // refusal.
  std::string upper = "0B7C6A1E-2D3F-4A5B-8C9D-0E1F2A3B4C5D";
  struct Case {
    std::string entry;
    std::string problem;
    std::string title;
  };
  // Rows are matched to packages by position, and row 0 must stay a valid one because its hash is
  // checked at the end. Most rows share one goep_id, so entries with a repeated id must each be
  // kept. The title rows pin trimming, the fallback for a blank title and the cut from 200
  // characters to 120. "docs" is a folder: it exists, so the answer is "can't be read" rather than
  // "not found".
  const Case cases[] = {
      {entry(kGoep, "docs/p.md", 1, "  Fine  "), "", "Fine"},
      {entry(kGoep, "docs/p.md", 1, "   "), "", "Untitled package"},
      {entry(kGoep, "docs/p.md", 1, std::string(200, 'x')), "", std::string(120, 'x')},
      {entry(upper, "docs/p.md"), "goep_id must be a lowercase UUID", "T"},
      {entry(kGoep, "docs/p.md", 0), "prompt_revision must be 1 or more", "T"},
      {entry(kGoep, "../notes.md"), "Prompt file is outside this project", "T"},
      {entry(kGoep, outside / "secret.md"), "Prompt file is outside this project", "T"},
      {entry(kGoep, "docs/link/secret.md"), "Prompt file is outside this project", "T"},
      {entry(kGoep, "docs/none.md"), "Prompt file not found", "T"},
      {entry(kGoep, ""), "Prompt file not found", "T"},
      {entry(kGoep, "docs"), "Prompt file can't be read", "T"},
  };
  std::string list;
  for (const auto& c : cases) list += (list.empty() ? "" : ",") + c.entry;
  WriteFile(ws / ".torvex/goeps.json", R"({"goeps":[)" + list + "]}");
  auto svc = offline(ws.path());
  auto got = svc->Packages();
  EXPECT_EQ(got.problem, "");
  // Stops the test on a wrong count, because the loop below indexes packages by case number.
  ASSERT_EQ(got.packages.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].entry);
    EXPECT_EQ(got.packages[i].problem, cases[i].problem);
    EXPECT_EQ(got.packages[i].title, cases[i].title);
    // A fingerprint is present exactly when there is no problem.
    EXPECT_EQ(got.packages[i].sha.empty(), !cases[i].problem.empty());
  }
  EXPECT_EQ(got.packages[0].sha, core::SHA256Hex("prompt"));
}

TEST(PackagesTest, TheFileItselfMayBeMissingInvalidOrLong) {
  core::testing::TempDir ws("qarvo-ws");
  // One service serves all three steps while the file changes beneath it, so Packages must read
  // the file anew on each call.
  auto svc = offline(ws.path());
  // A workspace without the file is an ordinary empty list, not a problem.
  auto none = svc->Packages();
  EXPECT_TRUE(none.packages.empty());
  EXPECT_EQ(none.problem, "");
  // A top-level array instead of an object with "goeps" is reported as invalid JSON.
  WriteFile(ws / ".torvex/goeps.json", "[]");
  EXPECT_EQ(svc->Packages().problem, ".torvex/goeps.json isn't valid JSON");
  std::string list;
  // 51 entries are one more than the 50 kept. No p.md exists here, so entries that have a problem
  // take up places in the list too.
  for (int i = 0; i < 51; ++i) list += (list.empty() ? "" : ",") + entry(kGoep, "p.md");
  WriteFile(ws / ".torvex/goeps.json", R"({"goeps":[)" + list + "]}");
  EXPECT_EQ(svc->Packages().packages.size(), 50u);
}

// A gateway that accepts every issue with a pending delivery.
std::string resource(std::string_view sha) {
  return fmt::format(
      R"({{"schema":"mr2.qarvo.event_resource.v1","event":{{"schema":"mr2.qarvo.event.v1","event_id":"{}","event_type":"goep_issued","event_version":1,"occurred_at":"2026-01-02T03:04:05Z","aggregate":{{"type":"goep","id":"{}","prompt_revision":1,"prompt_sha256":"{}"}},"transition_id":"t1","data":{{}}}},"delivery":{{"state":"pending","published_at":null,"attempts":0}}}})",
      kEvent, kGoep, sha);
}

TEST(StateFileTest, RecordsSurviveARestartAndOnlyTheFileKeepsTheKey) {
  core::testing::TempDir ws("qarvo-ws");
  core::testing::TempDir cfg("qarvo-cfg");
  WriteFile(ws / "p.md", "prompt");
  WriteFile(ws / ".torvex/goeps.json", R"({"goeps":[)" + entry(kGoep, "p.md") + "]}");
  const std::string sha = core::SHA256Hex("prompt");
  // The path's ending picks the answer: "/issue" gets 201 and the pending resource, "/health" gets
  // 200 and the health text, and other paths get 200 and the resource. It is declared before the
  // services, so it outlives them.
  platform::testing::TestServer gw([&](http::ResponseWriter& w, http::Request& r) {
    (void)r.ReadBody();
    w.WriteHeader(r.path.ends_with("/issue") ? 201 : 200);
    w.Write(
        r.path.ends_with("/health")
            ? R"({"schema":"mr2.qarvo.health.v1","status":"ok","contract_versions":["mr2.qarvo.event.v1"],"event_types":{"goep_issued":[1]}})"
            : resource(sha));
  });
  const std::string statePath = cfg / "new/dir/qarvo-1.json";  // its folders do not exist yet
  // Each call makes a new client but names the same workspace and state file, which is what lets
  // the second service stand for a restart.
  auto config = [&] {
    return ServiceConfig{.Client = MUST(Client::New(gw.URL(""), "tok")),
                         .Root = ws.path(),
                         .StatePath = statePath,
                         .Broadcast = {},
                         .Audit = {},
                         .PollEvery = {},
                         .HealthEvery = {}};
  };
  std::string key;
  {
    // The inner scope destroys the first service before the second one opens the same state file.
    auto svc = Service::New(config());
    auto rec = svc->IssueGoep(core::Context::Background(), kGoep, 1, sha);
    ASSERT_TRUE(rec.has_value()) << rec.error().Text();
    EXPECT_EQ(rec->state, "pending");
    // The record handed to callers has its key blanked, while the file read next holds it.
    EXPECT_EQ(rec->key, "");
    std::string text = ReadFile(statePath);
    // Pins the file's layout: one space of indent per level, "key" as the first member, and no
    // newline at the end.
    EXPECT_TRUE(text.starts_with("[\n {\n  \"key\": \"tqx-")) << text;
    EXPECT_FALSE(text.ends_with("\n"));
    struct stat st{};
    ASSERT_EQ(::stat(statePath.c_str(), &st), 0);
    // The mask drops the file type bits, leaving permissions: owner read and write for the file,
    // owner only for the folder the service created.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((cfg / "new").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The key can be had only from the file; it is kept to compare with the records saved after
    // the restart.
    key = core::json::Parse(text)->at(0).at("key").get<std::string>();
  }
  auto again = Service::New(config());
  auto snap = again->Snapshot();
  ASSERT_EQ(snap.packages.size(), 1u);
  ASSERT_EQ(snap.packages[0].issues.size(), 1u);
  EXPECT_EQ(snap.packages[0].issues[0].state, "pending");
  EXPECT_EQ(snap.packages[0].issues[0].eventId, kEvent);
  EXPECT_EQ(snap.packages[0].issues[0].key, "");
  EXPECT_EQ(snap.status.state, "checking");
  EXPECT_TRUE(snap.status.token);
  // The closing quote matters: a value ending in the client's token "tok" would match, but the
  // member name "token" does not.
  EXPECT_EQ(core::json::ToWire(EncodeSnapshot(snap)).find("tok\""), std::string::npos);

  // A pending record issued again gets a fresh key; the file keeps both.
  ASSERT_TRUE(again->IssueGoep(core::Context::Background(), kGoep, 1, sha).has_value());
  auto saved = *core::json::Parse(ReadFile(statePath));
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved.at(0).at("key"), key);
  EXPECT_NE(saved.at(1).at("key"), key);
  // 64 hex digits have the form of a SHA-256 but differ from the hash of p.md, so the issue is
  // refused as a changed prompt.
  EXPECT_TRUE(core::Is(again->IssueGoep(core::Context::Background(), kGoep, 1, std::string(64, 'f')).error(),
                       ErrPromptChanged));
}

TEST(ApplyEventTest, UnsupportedVersionsEndTheRecord) {
  Issue rec;
  rec.state = "pending";
  EventResource r;
  r.schema = "mr2.qarvo.event_resource.v1";
  r.event.schema = "mr2.qarvo.event.v1";
  r.event.event_type = "goep_issued";
  r.event.event_version = 1;
  r.event.event_id = kEvent;
  r.delivery.state = "published";
  r.delivery.published_at = "2026-01-02T03:04:06Z";
  // ApplyEvent answers whether the record changed: the first call moves it to published, and the
  // same resource again gives false.
  EXPECT_TRUE(ApplyEvent(rec, r));
  EXPECT_EQ(rec.state, "published");
  EXPECT_EQ(rec.publishedAt, "2026-01-02T03:04:06Z");
  EXPECT_FALSE(ApplyEvent(rec, r));
  // Version 2 is not one the record can follow, so even a published record becomes unsupported,
  // and a repeat changes nothing more.
  r.event.event_version = 2;
  EXPECT_TRUE(ApplyEvent(rec, r));
  EXPECT_EQ(rec.state, "unsupported");
  EXPECT_FALSE(ApplyEvent(rec, r));
}

}  // namespace
}  // namespace qarvo
