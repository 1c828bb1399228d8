#include "pkg/studio/studio.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/core/crypto.h"
#include "pkg/core/filepath.h"
#include "pkg/core/gotext.h"
#include "pkg/core/json.h"
#include "pkg/core/log.h"
#include "pkg/core/mutex.h"
#include "pkg/core/testing/files.h"
#include "pkg/core/testing/temp_dir.h"
#include "pkg/core/testing/wait_for.h"
#include "pkg/platform/process.h"
#include "pkg/platform/router.h"
#include "pkg/platform/testing/http_test_client.h"
#include "pkg/platform/testing/process_testing.h"
#include "pkg/studio/internal/check_deadline.h"
#include "pkg/tools/checks_tool.h"
#include "pkg/workspace/folder.h"

namespace studio {
namespace {

namespace fs = std::filesystem;

using core::testing::TempDir;

using core::testing::WriteFile;

std::string mustRun(const std::string& dir, std::vector<std::string> argv) {
  platform::ProcessOptions o;
  o.argv = std::move(argv);
  o.dir = dir;
  o.mergeStderr = true;
  std::string out;
  auto st = platform::Run(core::Context::Background(), o, [&](std::string_view b) { out.append(b); }, nullptr);
  EXPECT_TRUE(st && st->Success()) << out;
  return out;
}

std::unique_ptr<Studio> mustStudio(const std::string& dir) {
  Config cfg;
  cfg.Workspace = dir;
  auto s = Studio::New(cfg);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Text());
  return std::move(*s);
}

TEST(Resolve, ConfinesClientPathsToTheRoot) {
  TempDir ws;
  TempDir outside;
  fs::create_directories(ws.path() + "/a");
  fs::create_symlink(outside.path(), ws.path() + "/out");
  auto s = mustStudio(ws.path());
  const std::string root = s->Root();
  struct Case {
    const char* in;
    std::string want;  // "" means refused with the sentinel
  } cases[] = {
      {".", root},
      {"/", root},
      {"a\\b", root + "/a/b"},
      {"a/b", root + "/a/b"},
      {"../../etc/x", root + "/etc/x"},
      {"new/dir/file.txt", root + "/new/dir/file.txt"},
      {"out", ""},
      {"out/missing/deeper", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = s->Resolve(c.in);
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(core::Is(got.error(), ErrPathEscapesWorkspace));
      EXPECT_EQ(got.error().Text(), "path escapes workspace");
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(got->path, c.want);
    }
  }
  EXPECT_FALSE(s->Resolve(std::string("a\0b", 3)).has_value());
}

// A link on the way that leads nowhere escapes nothing: Resolve answers
// with the system's error for it, wherever the link points, and so does
// the file route.
TEST(Resolve, ALinkThatCannotBeResolvedGivesTheSystemsError) {
  TempDir ws;
  fs::create_symlink("gone", ws.path() + "/dangling");
  fs::create_symlink("/nonexistent/studio/target", ws.path() + "/away");
  auto s = mustStudio(ws.path());
  const std::string root = s->Root();
  struct Case {
    const char* in;
    std::string want;
  } cases[] = {
      {"dangling", "lstat " + root + "/gone: no such file or directory"},
      {"dangling/below/new.txt", "lstat " + root + "/gone: no such file or directory"},
      {"away", "lstat /nonexistent: no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = s->Resolve(c.in);
    ASSERT_FALSE(got.has_value());
    EXPECT_FALSE(core::Is(got.error(), ErrPathEscapesWorkspace));
    EXPECT_EQ(got.error().Text(), c.want);
  }

  http::ServeMux mux;
  s->Register(mux);
  platform::testing::TestServer server([&](http::ResponseWriter& w, http::Request& r) { mux.ServeHTTP(w, r); });
  platform::testing::RawConn conn(server.Port());
  conn.Send("GET /api/studio/file?path=dangling HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  auto res = conn.Read();
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(res->body, "{\"error\":\"lstat " + root + "/gone: no such file or directory\"}\n");
}

// The file route writes its answer straight from the file, a block at a
// time: it answers byte for byte what the tree of the text cleaned whole
// gives, wherever a character, a broken one or the binary probe's end falls
// against the blocks.
TEST(FileRead, AnswersWhatTheWholeTextCleanedGives) {
  TempDir ws;
  const size_t block = 65536;
  std::string nulAfterProbe(9000, 'a');
  nulAfterProbe[8000] = '\0';
  std::string nulInProbe(70000, 'a');
  nulInProbe[7999] = '\0';
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"plain", "hello\n<world> & \"quotes\"\t\x01\n"},
      {"character across the block", std::string(block - 1, 'a') + "\xE6\xBC\xA2" + "tail"},
      {"four bytes across the block", std::string(block - 2, 'a') + "\xF0\x9F\x98\x80" + "tail"},
      {"broken across the block", std::string(block - 1, 'a') + "\xE6\xBC" + "\xFF\xFE" + "tail"},
      {"no ASCII for blocks",
       [] {
         std::string t;
         for (int i = 0; i < 50000; ++i) t += "\xE6\xBC\xA2";
         return t;
       }()},
      {"line separators", std::string(block - 1, 'a') + "\xE2\x80\xA8\xE2\x80\xA9"},
      {"continuation bytes only", std::string(3 * block, '\x80')},
      {"NUL after the probe", nulAfterProbe},
      {"NUL in the probe", nulInProbe},
  };
  auto s = mustStudio(ws.path());
  http::ServeMux mux;
  s->Register(mux);
  platform::testing::TestServer server([&](http::ResponseWriter& w, http::Request& r) { mux.ServeHTTP(w, r); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(ws.path() + "/f.txt", c.text);
    struct stat st{};
    ASSERT_EQ(::stat((ws.path() + "/f.txt").c_str(), &st), 0);
    const bool binary = c.text.substr(0, 8000).find('\0') != std::string::npos;
    core::json::Json want = core::json::Json::object();
    want["path"] = "f.txt";
    want["content"] = binary ? std::string() : core::ToValidUTF8(c.text);
    want["binary"] = binary;
    want["size"] = static_cast<int64_t>(c.text.size());
    want["modTime"] = core::Time::FromUnix(st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec)).Format();
    want["sha256"] = core::SHA256Hex(c.text);
    platform::testing::RawConn conn(server.Port());
    conn.Send("GET /api/studio/file?path=f.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    auto res = conn.Read();
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, core::json::ToWire(want) + "\n");
  }
}

TEST(Studio, NewRefusesAMissingWorkspace) {
  Config cfg;
  cfg.Workspace = "/nonexistent/studio/workspace";
  EXPECT_FALSE(Studio::New(cfg).has_value());
}

TEST(SummarizeFailure, FindsTestNamesAndUsefulLines) {
  struct Case {
    const char* name;
    std::string out;
    std::vector<std::string> failures;
    std::string excerpt;
  } cases[] = {
      {"go test names once each, first seen first",
       "--- FAIL: TestA (0.00s)\n--- FAIL: TestB\n    --- FAIL: TestA\nFAIL\n",
       {"TestA", "TestB"},
       "FAIL"},
      {"fallback lines skip FAIL and ok", "FAIL x\nok  pkg 0.1s\none\ntwo  \r\nthree\n", {}, "one\ntwo\nthree"},
      {"compiler positions and panics",
       "noise\n./a.go:3:4: undefined: x\npanic: boom\nerror: bad\n# pkg\n",
       {},
       "./a.go:3:4: undefined: x\npanic: boom\nerror: bad\n# pkg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = SummarizeFailure(c.out);
    EXPECT_EQ(s.failures, c.failures);
    if (std::string(c.name).starts_with("go test")) continue;  // its excerpt falls back to the other lines
    EXPECT_EQ(s.excerpt, c.excerpt);
  }
  std::string many;
  for (int i = 0; i < 20; ++i) many += "error: " + std::to_string(i) + "\n";
  const std::string excerpt = SummarizeFailure(many).excerpt;
  EXPECT_EQ(std::count(excerpt.begin(), excerpt.end(), '\n'), 7);
}

// getJSON answers the JSON of GET target from the server on port, which
// must answer 200.
core::json::Json getJSON(uint16_t port, const std::string& target) {
  platform::testing::RawConn c(port);
  c.Send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  auto res = c.Read();
  EXPECT_TRUE(res && res->status == 200) << target;
  auto j = core::json::Parse(res ? res->body : "");
  EXPECT_TRUE(j.has_value()) << target;
  return j.value_or(core::json::Json());
}

// ids lists the checks' ids in order.
std::vector<std::string> ids(const std::vector<tools::CheckCommand>& checks) {
  std::vector<std::string> out;
  for (const auto& c : checks) out.push_back(c.id);
  return out;
}

TEST(ListChecks, FileEntriesElseDefaultsByProjectKindAndWhyTheFileWasNotUsed) {
  {
    TempDir ws;
    WriteFile(ws / ".torvex/checks.json", R"([{"title":"only a title"},{"command":" make test"}])");
    auto one = internal::ListChecks(workspace::Folder::Open(ws.path()));
    ASSERT_EQ(one.checks.size(), 1u);
    EXPECT_EQ(one.checks[0].id, "check-2");
    EXPECT_EQ(one.checks[0].title, " make test");
    EXPECT_EQ(one.checks[0].command, " make test") << "kept as written";
    EXPECT_EQ(one.fileError, "");
  }
  const std::vector<std::string> goAll{"build", "vet", "test-approvals", "test-tools", "test-api"};
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // path, content; a path ending in "/" is a folder
    std::vector<std::string> ids;
    std::string fileError;  // exact, or its start when it ends in "…"
  } cases[] = {
      {"no file, no marker", {}, {"status"}, ""},
      {"empty array", {{".torvex/checks.json", "[]"}}, {"status"}, ".torvex/checks.json holds no check with a command"},
      {"no entry has a command",
       {{".torvex/checks.json", R"([{"title":"t"},{"command":"  "},{"command":7}])"}},
       {"status"},
       ".torvex/checks.json holds no check with a command"},
      {"an object",
       {{".torvex/checks.json", R"({"command":"x"})"}, {"package.json", "{}"}},
       {"test"},
       ".torvex/checks.json is not a JSON array of checks (the top level is object)"},
      {"an entry that is not an object",
       {{".torvex/checks.json", R"([{"command":"x"},"y"])"}},
       {"status"},
       ".torvex/checks.json is not a JSON array of checks (entry 2 is string)"},
      {"not JSON",
       {{".torvex/checks.json", "[{"}},
       {"status"},
       ".torvex/checks.json is not valid JSON: [json.exception.parse_error.101] parse error at line 1, column 3…"},
      {"nested too deep",
       {{".torvex/checks.json", std::string(600, '[') + std::string(600, ']')}},
       {"status"},
       ".torvex/checks.json is not valid JSON: JSON nested deeper than 512 levels"},
      {"too large",
       {{".torvex/checks.json", R"([{"command":"x","pad":")" + std::string(internal::kChecksFileLimit, 'p') + "\"}]"}},
       {"status"},
       ".torvex/checks.json is larger than 1048576 bytes"},
      {"a folder", {{".torvex/checks.json/", ""}}, {"status"}, ".torvex/checks.json could not be read: read …"},
      {"go and node, none of the listed packages",
       {{"go.mod", "module x\n"}, {"package.json", "{}"}, {"cmd/x/", ""}},
       {"build", "vet", "test"},
       ""},
      {"go, some listed packages",
       {{"go.mod", "module x\n"}, {"pkg/tools/", ""}, {"pkg/api/", ""}, {"pkg/approvals", "a file"}},
       {"build", "vet", "test-tools", "test-api"},
       ""},
      {"go, every listed package",
       {{"go.mod", "module x\n"}, {"pkg/approvals/", ""}, {"pkg/tools/", ""}, {"pkg/api/", ""}},
       goAll,
       ""},
      {"go, a bad file",
       {{"go.mod", "module x\n"}, {"pkg/api/", ""}, {".torvex/checks.json", "nope"}},
       {"build", "vet", "test-api"},
       ".torvex/checks.json is not valid JSON: …"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir ws;
    for (const auto& [path, content] : c.files) {
      if (path.ends_with('/')) {
        fs::create_directories(ws / path);
      } else {
        WriteFile(ws / path, content);
      }
    }
    auto got = internal::ListChecks(workspace::Folder::Open(ws.path()));
    EXPECT_EQ(ids(got.checks), c.ids);
    if (c.fileError.ends_with("…")) {
      const std::string start = c.fileError.substr(0, c.fileError.size() - std::string_view("…").size());
      EXPECT_TRUE(got.fileError.starts_with(start)) << got.fileError;
    } else {
      EXPECT_EQ(got.fileError, c.fileError);
    }
  }
  TempDir ws;
  WriteFile(ws / "go.mod", "module x\n");
  fs::create_directories(ws / "pkg/tools");
  auto go = internal::ListChecks(workspace::Folder::Open(ws.path()));
  ASSERT_EQ(go.checks.size(), 3u);
  EXPECT_EQ(go.checks[2].title, "Workspace tools tests");
  EXPECT_EQ(go.checks[2].command, "go test -count=1 ./pkg/tools/...");
  fs::remove(ws / "pkg/tools");
  go = internal::ListChecks(workspace::Folder::Open(ws.path()));
  ASSERT_EQ(go.checks.size(), 3u);
  EXPECT_EQ(go.checks[2].title, "Go tests");
  EXPECT_EQ(go.checks[2].command, "go test -count=1 ./...");
}

// The route, the agent's report and the log each say why the checks file
// was not used; the log says it once for each new reason.
TEST(Checks, AFileNotUsedIsReportedToTheWindowTheAgentAndTheLog) {
  TempDir ws;
  WriteFile(ws / ".torvex/checks.json", "[{\"command\": \"true\"");
  std::vector<std::string> logged;
  core::Mutex logMu;
  core::SetLogSinkForTest([&](std::string_view line) {
    core::MutexLock lock(logMu);
    if (line.find("checks") != std::string_view::npos) logged.emplace_back(line);
  });
  auto s = mustStudio(ws.path());
  http::ServeMux mux;
  s->Register(mux);
  platform::testing::TestServer server([&](http::ResponseWriter& w, http::Request& r) { mux.ServeHTTP(w, r); });
  auto get = [&](const std::string& target) { return getJSON(server.Port(), target); };
  const std::string why = ".torvex/checks.json is not valid JSON: ";
  auto before = get("/api/studio/checks");
  EXPECT_EQ(before["checks"][0].value("id", ""), "status");
  EXPECT_TRUE(before.value("checksFileError", "").starts_with(why)) << before.dump();
  std::vector<std::string> keys;
  for (auto it = before.begin(); it != before.end(); ++it) keys.push_back(it.key());
  const std::vector<std::string> order{"id", "startedAt", "by", "head", "checks", "checksFileError", "done", "files"};
  EXPECT_EQ(keys, order);
  auto info = get("/api/studio/info");
  EXPECT_EQ(info.value("checksFileError", ""), before.value("checksFileError", ""));

  auto rep = s->AcceptanceChecks().RunChecksAndWait(core::Context::Background(), "bot_1", "th_1", "Bot");
  ASSERT_TRUE(rep.has_value()) << rep.error().Text();
  EXPECT_EQ(rep->checksFileError, before.value("checksFileError", ""));
  const std::string text = tools::FormatChecksReport(*rep);
  EXPECT_NE(text.find("\nThese were the default checks: " + why), std::string::npos) << text;
  EXPECT_EQ(get("/api/studio/checks").value("checksFileError", ""), rep->checksFileError) << "the run keeps it";

  WriteFile(ws / ".torvex/checks.json", "{}");
  get("/api/studio/info");
  WriteFile(ws / ".torvex/checks.json", R"([{"command":"true"}])");
  auto fixed = get("/api/studio/info");
  EXPECT_FALSE(fixed.contains("checksFileError")) << fixed.dump();
  core::SetLogSinkForTest(nullptr);
  core::MutexLock lock(logMu);
  ASSERT_EQ(logged.size(), 2u) << "one line for each new reason";
  EXPECT_NE(logged[0].find("[ide] the default checks apply: " + why), std::string::npos) << logged[0];
  EXPECT_NE(logged[1].find("[ide] the default checks apply: .torvex/checks.json is not a JSON array of checks (the top "
                           "level is object)"),
            std::string::npos)
      << logged[1];
}

TEST(ParseRgLine, TakesMatchesAndDecodesNonUTF8) {
  auto m = internal::parseRgLine(
      R"({"type":"match","data":{"path":{"text":"./src/a.go"},"lines":{"text":"hello world\n"},"line_number":3,"absolute_offset":12,"submatches":[{"match":{"text":"world"},"start":6,"end":11}]}})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->hit.path, "src/a.go");
  EXPECT_EQ(m->hit.line, 3);
  EXPECT_EQ(m->hit.col, 6);
  EXPECT_EQ(m->hit.text, "hello world\n") << "whole, as the file holds it";
  EXPECT_EQ(m->offset, 12);
  // "caf\xe9.txt" and "x\xff\n" in base64.
  auto bytes = internal::parseRgLine(
      R"({"type":"match","data":{"path":{"bytes":"Y2Fm6S50eHQ="},"lines":{"bytes":"eP8K"},"line_number":1,"submatches":[]}})");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->hit.path, "caf\xe9.txt");
  EXPECT_EQ(bytes->hit.text, "x\xff\n");
  EXPECT_EQ(bytes->hit.col, 0);
  EXPECT_EQ(bytes->offset, -1);
  EXPECT_FALSE(internal::parseRgLine(R"({"type":"begin","data":{}})"));
  EXPECT_FALSE(internal::parseRgLine("not json"));
}

// searchOf answers the search route's JSON for the query string q.
core::json::Json searchOf(Studio& s, const std::string& q) {
  http::ServeMux mux;
  s.Register(mux);
  platform::testing::TestServer server([&](http::ResponseWriter& w, http::Request& r) { mux.ServeHTTP(w, r); });
  platform::testing::RawConn conn(server.Port());
  conn.Send("GET /api/studio/search?" + q + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  auto res = conn.Read();
  EXPECT_TRUE(res && res->status == 200);
  return core::json::Parse(res ? res->body : "").value_or(core::json::Json());
}

// rg opens what it walked by name: a hit is answered only from the file that
// its path names inside the workspace at the time of the answer, opened
// with no link followed, and only when that file holds rg's line where rg
// read it. A stand-in rg prints what a raced one does: a hit through a
// folder that is now a link out, and one whose file no longer holds it.
TEST(Search, AnswersOnlyLinesTheWorkspaceHolds) {
  TempDir ws;
  TempDir outside;
  TempDir bin;
  WriteFile(outside.path() + "/f.txt", "OUTSIDE-SECRET\n");
  fs::create_symlink(outside.path(), ws.path() + "/swap");
  WriteFile(ws.path() + "/a.txt", "zero\r\nSECRET one\nSECRET end");
  WriteFile(ws.path() + "/changed.txt", "SECRET now\n");
  auto match = [](const std::string& path, const std::string& line, int n, int offset, int col) {
    core::json::Json j = {{"type", "match"},
                          {"data",
                           {{"path", {{"text", path}}},
                            {"lines", {{"text", line}}},
                            {"line_number", n},
                            {"absolute_offset", offset},
                            {"submatches", {{{"match", {{"text", "SECRET"}}}, {"start", col}, {"end", col + 6}}}}}}};
    return core::json::ToWire(j) + "\n";
  };
  std::string out = match("./swap/f.txt", "OUTSIDE-SECRET\n", 1, 0, 8) + match("./a.txt", "SECRET one\n", 2, 6, 0) +
                    match("./a.txt", "SECRET end", 3, 17, 0) + match("./changed.txt", "SECRET then\n", 1, 0, 0) +
                    match("./a.txt", "SECRET gone\n", 2, 6, 0) + match("./missing.txt", "SECRET\n", 1, 0, 0);
  WriteFile(bin.path() + "/rg.out", out);
  WriteFile(bin.path() + "/rg", "#!/bin/sh\ncat '" + bin.path() + "/rg.out'\n");
  ::chmod((bin.path() + "/rg").c_str(), 0755);
  const std::string oldPath = std::getenv("PATH");
  ::setenv("PATH", (bin.path() + ":" + oldPath).c_str(), 1);
  auto s = mustStudio(ws.path());
  auto hits = searchOf(*s, "q=SECRET");
  ::setenv("PATH", oldPath.c_str(), 1);
  core::json::Json want = core::json::Json::parse(
      R"([{"path":"a.txt","line":2,"col":0,"text":"SECRET one"},{"path":"a.txt","line":3,"col":0,"text":"SECRET end"}])");
  EXPECT_EQ(hits, want) << hits.dump();
}

// The race itself, with the real rg: a folder of the workspace and a link
// to a folder outside trade places all the while (one real folder is
// always in place), and no search answers a line of the file outside.
TEST(Search, AFolderSwappedForALinkAnswersNothingOfOutside) {
  TempDir ws;
  TempDir outside;
  WriteFile(outside.path() + "/f.txt", "OUTSIDE-SECRET\n");
  WriteFile(ws.path() + "/swap/f.txt", "inside-SECRET\n");
  fs::create_symlink(outside.path(), ws.path() + "/sub");
  auto s = mustStudio(ws.path());
  std::atomic<bool> stop = false;
  std::atomic<int> swaps = 0;
  std::thread swapper([&] {
    const std::string a = ws.path() + "/sub", b = ws.path() + "/swap";
    while (!stop) {
      if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
    }
  });
  int inside = 0;
  for (int i = 0; i < 100; ++i) {
    for (const auto& hit : searchOf(*s, "q=SECRET")) {
      const std::string text = hit.value("text", "");
      EXPECT_EQ(text.find("OUTSIDE"), std::string::npos) << hit.dump();
      if (text == "inside-SECRET") ++inside;
    }
    if (::testing::Test::HasFailure()) break;
  }
  stop = true;
  swapper.join();
  EXPECT_GT(swaps.load(), 0);
  EXPECT_GT(inside, 0) << "the file inside is still found";
}

TEST(Describe, WordsTheChange) {
  EXPECT_EQ(Describe("Staged", {}, true), "Staged all changes");
  EXPECT_EQ(Describe("Staged", {"a b.txt"}, false), "Staged a b.txt");
  EXPECT_EQ(Describe("Unstaged", {"a", "b"}, false), "Unstaged 2 files");
}

TEST(GitStatus, KeepsOddPathsRenamesAndCounts) {
  TempDir ws;
  const std::string& d = ws.path();
  mustRun(d, {"git", "init", "-q", "-b", "main"});
  mustRun(d, {"git", "config", "user.email", "t@example.com"});
  mustRun(d, {"git", "config", "user.name", "T"});
  WriteFile(d + "/old name.txt", "one\ntwo\nthree\nfour\n");
  WriteFile(d + "/mod.txt", "a\n");
  mustRun(d, {"git", "add", "-A"});
  mustRun(d, {"git", "commit", "-q", "-m", "init"});
  mustRun(d, {"git", "mv", "old name.txt", "new \"name\"\\.txt"});
  WriteFile(d + "/mod.txt", "a\nb\n");
  mustRun(d, {"git", "add", "mod.txt"});
  WriteFile(d + "/mod.txt", "a\nb\nc\n");
  WriteFile(d + "/line\nbreak.txt", "x\ny\nz");
  WriteFile(d + "/caf\xe9.txt", "1\n");

  auto s = mustStudio(d);
  auto st = s->GitFlows().Status(core::Context::Background());
  EXPECT_TRUE(st.branch.isRepo);
  EXPECT_EQ(st.branch.branch, "main");
  EXPECT_EQ(st.branch.head.size(), 7u);
  ASSERT_EQ(st.files.size(), 4u);
  EXPECT_EQ(st.files[0].path, "caf\xe9.txt");
  EXPECT_EQ(st.files[0].status, "U");
  EXPECT_EQ(st.files[0].added, 1);
  EXPECT_EQ(st.files[1].path, "line\nbreak.txt");
  EXPECT_EQ(st.files[1].added, 2);  // three lines, no final newline
  EXPECT_EQ(st.files[2].path, "mod.txt");
  EXPECT_EQ(st.files[2].status, "M");
  EXPECT_EQ(st.files[2].index, "M");
  EXPECT_EQ(st.files[2].work, "M");
  EXPECT_FALSE(st.files[2].staged);
  EXPECT_EQ(st.files[2].added, 2);
  EXPECT_EQ(st.files[3].path, "new \"name\"\\.txt");
  EXPECT_EQ(st.files[3].status, "R");
  EXPECT_TRUE(st.files[3].staged);
}

TEST(GitStatus, NotARepositoryIsTheEmptySummary) {
  TempDir ws;
  auto s = mustStudio(ws.path());
  auto st = s->GitFlows().Status(core::Context::Background());
  EXPECT_FALSE(st.branch.isRepo);
  EXPECT_TRUE(st.files.empty());
}

TEST(Checks, RunReportsPassFailAndKeepsTheOutputEnd) {
  TempDir ws;
  WriteFile(
      ws.path() + "/.torvex/checks.json",
      R"([{"id":"ok","title":"Ok","command":"echo fine"},)"
      R"({"id":"bad","title":"Bad","command":"printf -- '--- FAIL: TestX\\n'; head -c 30000 /dev/zero | tr '\\0' y; exit 3"},)"
      R"({"id":"gone","title":"Gone","command":"no-such-program-here"}])");
  auto s = mustStudio(ws.path());
  auto rep = s->AcceptanceChecks().RunChecksAndWait(core::Context::Background(), "bot_1", "th_1", "Bot");
  ASSERT_TRUE(rep.has_value()) << rep.error().Text();
  EXPECT_EQ(rep->total, 3);
  EXPECT_EQ(rep->passed, 1);
  ASSERT_EQ(rep->failed.size(), 2u);
  EXPECT_EQ(rep->failed[0].title, "Bad");
  EXPECT_EQ(rep->failed[0].exitCode, 3);
  // The name sat before the kept 20,000 bytes: it is not found.
  EXPECT_TRUE(rep->failed[0].tests.empty());
  EXPECT_EQ(rep->failed[1].exitCode, 127);
}

// A repository that names a program for everything the read-only commands
// could start: filter drivers (plain, a required long-running one, one
// whose name holds "=", one from an included file), a text conversion, an
// external diff, a file-system monitor and a signature checker for a
// signed HEAD, and a submodule with a filter of its own. The tracked files
// are changed at their old size under a new time, so git must read them
// through their filters to tell. Every program
// would leave a marker; status, diff, log and the agent's context must
// answer and leave none.
TEST(GitReadOnly, RunsNoneOfTheRepositorysPrograms) {
  TempDir ws;
  TempDir marks("studio-marks");
  const std::string& d = ws.path();
  const std::string prog = marks / "prog.sh";
  WriteFile(prog, "#!/bin/sh\ntouch \"" + marks.path() + "/ran-$1\"\ncat\n");
  // git starts its gpg.program without a shell: a program of its own.
  const std::string gpg = marks / "gpg.sh";
  WriteFile(gpg, "#!/bin/sh\ntouch \"" + marks.path() + "/ran-gpg\"\nexit 1\n");
  for (const std::string& p : {prog, gpg}) ASSERT_EQ(::chmod(p.c_str(), 0755), 0);
  mustRun(d, {"git", "init", "-q", "-b", "main"});
  mustRun(d, {"git", "config", "user.email", "t@example.com"});
  mustRun(d, {"git", "config", "user.name", "T"});
  for (const char* f : {"a.txt", "b.txt", "c.txt", "d.txt", "sub/f.txt"}) WriteFile(d + "/" + f, "one\n");
  // sub is a repository of its own, committed as a submodule.
  mustRun(d + "/sub", {"git", "init", "-q", "-b", "main"});
  mustRun(d + "/sub",
          {"git", "-c", "user.name=T", "-c", "user.email=t@example.com", "commit", "-q", "--allow-empty", "-m", "sub"});
  mustRun(d + "/sub", {"git", "add", "f.txt"});
  mustRun(d + "/sub", {"git", "-c", "user.name=T", "-c", "user.email=t@example.com", "commit", "-q", "-m", "f"});
  mustRun(d, {"git", "add", "-A"});
  mustRun(d, {"git", "commit", "-q", "-m", "init"});
  // HEAD becomes a commit with a signature, which git checks on log when asked.
  mustRun(d, {"bash", "-c",
              "c=$(printf 'tree %s\\nparent %s\\nauthor T <t@example.com> 1700000000 +0000\\n"
              "committer T <t@example.com> 1700000000 +0000\\ngpgsig -----BEGIN PGP SIGNATURE-----\\n \\n iQ==\\n"
              " -----END PGP SIGNATURE-----\\n\\nsigned\\n' $(git rev-parse HEAD^{tree}) $(git rev-parse HEAD)"
              " | git hash-object -t commit -w --stdin) && git update-ref refs/heads/main $c"});
  WriteFile(marks / "included.cfg", "[filter \"inc\"]\n\tclean = " + prog + " included\n");
  {
    std::ofstream cfg(d + "/.git/config", std::ios::app);
    cfg << "[filter \"evil\"]\n\tclean = " << prog << " clean\n\tsmudge = " << prog << " smudge\n"
        << "[filter \"proc\"]\n\tprocess = " << prog << " process\n\trequired = true\n"
        << "[filter \"x=y\"]\n\tclean = " << prog << " equals\n"
        << "[include]\n\tpath = " << (marks / "included.cfg") << "\n"
        << "[diff \"conv\"]\n\ttextconv = " << prog << " textconv\n"
        << "[diff]\n\texternal = " << prog << " external\n"
        << "[core]\n\tfsmonitor = " << prog << " fsmonitor\n"
        << "[gpg]\n\tprogram = " << gpg << "\n"
        << "[log]\n\tshowSignature = true\n";
  }
  WriteFile(d + "/.gitattributes",
            "* diff=conv\na.txt filter=evil\nb.txt filter=proc\nc.txt filter=x=y\nd.txt filter=inc\n");
  mustRun(d + "/sub", {"git", "config", "filter.own.clean", prog + " submodule"});
  WriteFile(d + "/sub/.git/info/attributes", "* filter=own\n");
  for (const char* f : {"a.txt", "b.txt", "c.txt", "d.txt", "sub/f.txt"}) {
    WriteFile(d + "/" + f, "two\n");
    fs::last_write_time(d + "/" + f, fs::file_time_type::clock::now() - std::chrono::hours(24 * 400));
  }

  auto s = mustStudio(d);
  http::ServeMux mux;
  s->Register(mux);
  platform::testing::TestServer server([&](http::ResponseWriter& w, http::Request& r) { mux.ServeHTTP(w, r); });
  auto get = [&](const std::string& target) { return getJSON(server.Port(), target); };

  auto st = s->GitFlows().Status(core::Context::Background());
  ASSERT_TRUE(st.branch.isRepo);
  std::vector<std::string> changed;
  for (const auto& f : st.files) {
    changed.push_back(f.path + " " + f.status + " +" + std::to_string(f.added) + " -" + std::to_string(f.removed));
  }
  EXPECT_EQ(changed, (std::vector<std::string>{".gitattributes U +5 -0", "a.txt M +1 -1", "b.txt M +1 -1",
                                               "c.txt M +1 -1", "d.txt M +1 -1"}));
  EXPECT_EQ(get("/api/studio/git/status")["files"].size(), 5u);
  auto diff = get("/api/studio/git/diff?path=a.txt");
  EXPECT_EQ(diff.value("original", ""), "one\n");
  EXPECT_EQ(diff.value("modified", ""), "two\n");
  auto log = get("/api/studio/git/log");
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].value("subject", ""), "signed");
  EXPECT_EQ(s->AgentContext(core::Context::Background()).Branch, "main");

  std::vector<std::string> ran;
  for (const auto& e : fs::directory_iterator(marks.path())) {
    if (e.path().filename().string().starts_with("ran-")) ran.push_back(e.path().filename().string());
  }
  EXPECT_TRUE(ran.empty()) << "programs of the repository ran: " << ::testing::PrintToString(ran);
}

// A check still going at its deadline is killed with everything it started
// (its process group) and fails without an exit status, also when bash
// itself had ended and only a child it left behind held the output; the
// run goes on to the next check.
TEST(Checks, TheDeadlineKillsTheWholeGroupAndReportsNoExitStatus) {
  TempDir ws;
  WriteFile(ws.path() + "/.torvex/checks.json",
            R"([{"id":"running","command":"echo $$ > running.pgid; echo started; sleep 1000 & sleep 1000"},)"
            R"({"id":"left","command":"echo $$ > left.pgid; echo started; sleep 1000 &"},)"
            R"({"id":"next","command":"echo next"}])");
  // Long enough for bash to start and print on a loaded machine (the
  // output is checked), short enough that the two time-outs cost seconds.
  constexpr auto deadline = std::chrono::milliseconds(3000);
  internal::SetCheckDeadlineForTest(deadline);
  auto s = mustStudio(ws.path());
  auto rep = s->AcceptanceChecks().RunChecksAndWait(core::Context::Background(), "bot_1", "th_1", "Bot");
  internal::SetCheckDeadlineForTest(std::chrono::milliseconds(0));
  ASSERT_TRUE(rep.has_value()) << rep.error().Text();
  EXPECT_EQ(rep->total, 3);
  EXPECT_EQ(rep->passed, 1) << "the run goes on after a check's time-out";
  ASSERT_EQ(rep->failed.size(), 2u);

  // The run as the window sees it.
  http::ServeMux mux;
  s->Register(mux);
  platform::testing::TestServer server([&](http::ResponseWriter& w, http::Request& r) { mux.ServeHTTP(w, r); });
  platform::testing::RawConn c(server.Port());
  c.Send("GET /api/studio/checks HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  auto res = c.Read();
  ASSERT_TRUE(res && res->status == 200);
  auto run = core::json::Parse(res->body);
  ASSERT_TRUE(run.has_value()) << res->body;
  EXPECT_TRUE((*run)["done"].get<bool>());
  ASSERT_EQ((*run)["checks"].size(), 3u);
  EXPECT_EQ((*run)["checks"][2].value("status", ""), "passed");

  for (size_t i = 0; i < 2; ++i) {
    const auto& check = (*run)["checks"][i];
    const std::string id = check.value("id", "");
    SCOPED_TRACE(id);
    EXPECT_EQ(check.value("status", ""), "failed");
    EXPECT_EQ(check.value("exitCode", 0), -1) << "a killed check has no exit status";
    EXPECT_EQ(check.value("output", ""), "started\n");
    EXPECT_GE(check.value("durationMs", int64_t{0}), deadline.count());
    EXPECT_EQ(rep->failed[i].title, check.value("command", ""));
    EXPECT_EQ(rep->failed[i].exitCode, -1);
    std::ifstream in(ws.path() + "/" + id + ".pgid");
    long pgid = 0;
    in >> pgid;
    ASSERT_GT(pgid, 0);
    EXPECT_TRUE(core::testing::Eventually([&] { return platform::testing::LiveInGroup(pgid) == 0; }))
        << "a process of the check outlived its deadline";
  }
}
}  // namespace
}  // namespace studio

TEST(ParseNumstatZ, CountsTooLongToHoldReadAsZero) {
  std::string out =
      std::string("12\t3\ta.txt") + '\0' + "99999999999999999999999\t2\tb.txt" + '\0' + "-\t-\tc.bin" + '\0';
  auto counts = studio::internal::parseNumstatZ(out);
  ASSERT_EQ(counts.size(), 3u);
  EXPECT_EQ(counts[0].second.added, 12);
  EXPECT_EQ(counts[0].second.removed, 3);
  EXPECT_EQ(counts[1].second.added, 0);
  EXPECT_EQ(counts[1].second.removed, 2);
  EXPECT_EQ(counts[2].second.added, 0);
  EXPECT_TRUE(counts[2].second.binary);
  EXPECT_FALSE(counts[0].second.binary);
}
