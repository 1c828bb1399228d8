/*
 * Checks the workspace scan from walking to storage. scanTree maps each path under the root to a
 * Sig of size and modification time, DiffScans compares two such maps, and EncodeScan and
 * DecodeScan carry one as JSON text. Tests of the walk build real trees in temporary folders,
 * while those of the diff limit, the agent paths and the text use maps written by hand.
 */
#include "pkg/hunt/internal/scan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/hunt/testing/hunt_testing.h"

namespace hunt::internal {
namespace {

using namespace hunt::testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Sets a fixed time in whole seconds so that signatures can be predicted; for a link it changes
// the link and not its target.
void setMtime(const std::string& path, int64_t sec) {
  timespec ts[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

std::vector<std::string> keysOf(const Scan& s) {
  std::vector<std::string> out;
  for (const auto& [k, v] : s) out.push_back(k);
  return out;
}

TEST(ScanTest, ReportsAddedChangedAndDeletedFilesSortedByPath) {
  TempDir ws;
  WriteFile(ws / "a.txt", "aaaa");
  WriteFile(ws / "b.txt", "bbbb");
  WriteFile(ws / "c.txt", "cccc");
  WriteFile(ws / "sub/d.txt", "dddd");
  for (const char* f : {"a.txt", "b.txt", "c.txt", "sub/d.txt"}) setMtime(ws / f, 1'700'000'000);
  auto start = scanTree(ws.path());
  ASSERT_TRUE(start.has_value());
  EXPECT_THAT(keysOf(*start), ElementsAre("a.txt", "b.txt", "c.txt", "sub/d.txt"));
  // The time is kept in nanoseconds: 1,700,000,000 seconds times 1,000,000,000.
  EXPECT_EQ(start->at("a.txt"), (Sig{4, 1'700'000'000'000'000'000}));

  WriteFile(ws / "a.txt", "AAAA");  // new content, same size and time: invisible by design
  // Rewriting moved the time on, so it is put back; otherwise a.txt would be reported as changed.
  setMtime(ws / "a.txt", 1'700'000'000);
  WriteFile(ws / "b.txt", "bigger");  // new size
  ::unlink((ws / "c.txt").c_str());
  setMtime(ws / "sub/d.txt", 1'700'000'001);  // time alone
  WriteFile(ws / "z.txt", "new");
  auto fresh = scanTree(ws.path());
  ASSERT_TRUE(fresh.has_value());

  // Both scans are sorted by path, and the result keeps that order across all three kinds of
  // change.
  ScanDiff d = DiffScans(*start, *fresh, {});
  EXPECT_THAT(d.files, ElementsAre(CmdFile{"b.txt", "changed"}, CmdFile{"c.txt", "deleted"},
                                   CmdFile{"sub/d.txt", "changed"}, CmdFile{"z.txt", "added"}));
  EXPECT_EQ(d.more, 0);
}

// The file differs between the two scans, so it is reported unless the agent's spelling comes down
// to `src/a.txt`. Backslashes, doubled slashes and dot parts do; a longer name or a leading slash
// does not.
TEST(ScanTest, AgentPathsAreNeverReportedHoweverTheyAreSpelled) {
  Scan start{{"src/a.txt", {1, 1}}, {"gone.txt", {1, 1}}};
  Scan fresh{{"src/a.txt", {2, 2}}, {"new.txt", {1, 1}}};
  struct Case {
    std::string agentPath;
    bool reported;
  };
  const Case cases[] = {
      {"src/a.txt", false},      {"src\\a.txt", false},   {"./src/a.txt", false}, {"src//a.txt", false},
      {"x/../src/a.txt", false}, {"src/a.txt.bak", true}, {"/src/a.txt", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agentPath);
    // gone.txt and new.txt are excluded in every case, so src/a.txt alone decides whether the
    // result is empty.
    ScanDiff d = DiffScans(start, fresh, {c.agentPath, "gone.txt", "new.txt"});
    EXPECT_EQ(!d.files.empty(), c.reported);
  }
}

TEST(ScanTest, SkippedFoldersAndGitAreNotEnteredAndAreNamedInFixedOrder) {
  TempDir ws;
  WriteFile(ws / "keep.txt", "k");
  WriteFile(ws / ".git/HEAD", "ref");
  WriteFile(ws / "deep/er/node_modules/x.js", "x");
  WriteFile(ws / "vendor/lib.go", "v");
  WriteFile(ws / ".venv/bin/python", "p");
  WriteFile(ws / "sub/.git/config", "c");
  auto scan = scanTree(ws.path());
  ASSERT_TRUE(scan.has_value());
  EXPECT_THAT(keysOf(*scan), ElementsAre("keep.txt"));
  // Folders are named by their last part, however deep they lie, and .git is left out of the list
  // although it is not entered either.
  EXPECT_THAT(scanSkipped(ws.path()), ElementsAre("node_modules", "vendor", ".venv"));

  WriteFile(ws / "target/debug/app", "t");
  // target lands between vendor and .venv, which neither sorting by name nor the order of creation
  // would give.
  EXPECT_THAT(scanSkipped(ws.path()), ElementsAre("node_modules", "vendor", "target", ".venv"));
  // A root that is itself a skipped folder is walked, and named.
  auto inside = scanTree(ws / "vendor");
  ASSERT_TRUE(inside.has_value());
  EXPECT_THAT(keysOf(*inside), ElementsAre("lib.go"));
  EXPECT_THAT(scanSkipped(ws / "vendor"), ElementsAre("vendor"));
}

// A link counts as one entry even when it points to a folder or to nothing, so secret.txt outside
// the workspace does not appear. The fifo is not counted at all.
TEST(ScanTest, LinksAreCountedWithTheirOwnInformationAndNeverFollowed) {
  TempDir base;
  WriteFile(base / "outside/secret.txt", "secret");
  WriteFile(base / "ws/file.txt", "f");
  ASSERT_EQ(::symlink((base / "outside").c_str(), (base / "ws/out").c_str()), 0);
  ASSERT_EQ(::symlink("missing", (base / "ws/dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo((base / "ws/fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink((base / "ws").c_str(), (base / "wslink").c_str()), 0);

  auto scan = scanTree(base / "ws");
  ASSERT_TRUE(scan.has_value());
  EXPECT_THAT(keysOf(*scan), ElementsAre("dangling", "file.txt", "out"));
  EXPECT_EQ(scan->at("dangling").s, 7);  // the length of the link's text
  // A workspace given through a link is the tree it names.
  auto viaLink = scanTree(base / "wslink");
  ASSERT_TRUE(viaLink.has_value());
  EXPECT_EQ(keysOf(*viaLink), keysOf(*scan));
}

// A missing root gives an empty scan, whereas an empty root string gives no scan.
TEST(ScanTest, MissingOrEmptyRoot) {
  TempDir base;
  auto missing = scanTree(base / "nope");
  ASSERT_TRUE(missing.has_value());
  EXPECT_THAT(*missing, IsEmpty());
  EXPECT_FALSE(scanTree("").has_value());
  EXPECT_THAT(scanSkipped(base / "nope"), IsEmpty());
}

// Fills the limit exactly, with 50 folders of 1,000 empty files. One more entry, here a mere link,
// makes the scan fail instead of returning a shortened map.
TEST(ScanTest, FiftyThousandFilesGiveAScanAndOneMoreGivesNone) {
  TempDir ws;
  for (int d = 0; d < 50; ++d) {
    std::string dir = ws / ("d" + std::to_string(d));
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    for (int f = 0; f < 1000; ++f) {
      int fd = ::open((dir + "/f" + std::to_string(f)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      ::close(fd);
    }
  }
  auto scan = scanTree(ws.path());
  ASSERT_TRUE(scan.has_value());
  EXPECT_EQ(scan->size(), kMaxScanFiles);

  ASSERT_EQ(::symlink("d0", (ws / "one-more").c_str()), 0);
  EXPECT_FALSE(scanTree(ws.path()).has_value());
}

TEST(ScanTest, MoreThanTwoHundredChangesKeepTheFirstTwoHundredByPath) {
  Scan start;
  Scan fresh;
  // Padding to three digits makes text order match number order; unpadded, f10 would sort before
  // f2. Of f000 to f200 only f200 is dropped, and `more` counts it.
  for (int i = 0; i < 201; ++i) fresh[fmt::format("f{:03}", i)] = {1, 1};
  ScanDiff d = DiffScans(start, fresh, {});
  ASSERT_EQ(d.files.size(), kMaxCmdFiles);
  EXPECT_EQ(d.files.front().path, "f000");
  EXPECT_EQ(d.files.back().path, "f199");
  EXPECT_EQ(d.more, 1);
}

TEST(ScanTest, ScanFileTextRoundTripsInKeyOrder) {
  Scan s{{"b/x\"y", {2, -5}}, {"a", {1, 1'700'000'000'123'456'789}}, {"<&>", {0, 0}}};
  std::string text = EncodeScan(s);
  EXPECT_EQ(text,
            R"({"\u003c\u0026\u003e":{"s":0,"m":0},"a":{"s":1,"m":1700000000123456789},"b/x\"y":{"s":2,"m":-5}})");
  auto back = DecodeScan(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, s);
  EXPECT_EQ(EncodeScan({}), "{}");
}

TEST(ScanTest, DecodeScanRefusesWhatIsNotAScan) {
  struct Case {
    std::string text;
    bool found;
    size_t size;
  };
  // A null entry still counts as a file, but null as the whole text is no scan. Member names match
  // in either case and unknown ones are skipped, while a wrong type inside one entry refuses the
  // whole text.
  const Case cases[] = {
      {"{}", true, 0},
      {R"({"a":{"s":1,"m":2},"b":null})", true, 2},
      {R"({"a":{"S":1,"M":2,"x":"ignored"}})", true, 1},
      {"null", false, 0},
      {"", false, 0},
      {"{\"a\":", false, 0},
      {"[]", false, 0},
      {R"({"a":{"s":"1"}})", false, 0},
      {R"({"a":{"s":1.5}})", false, 0},
      {R"({"a":[1]})", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto s = DecodeScan(c.text);
    ASSERT_EQ(s.has_value(), c.found);
    if (s) {
      EXPECT_EQ(s->size(), c.size);
    }
  }
}

}  // namespace
}  // namespace hunt::internal
