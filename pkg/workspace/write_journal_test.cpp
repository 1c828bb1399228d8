#include "pkg/workspace/write_journal.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/core/testing/temp_dir.h"
#include "pkg/workspace/file.h"

namespace workspace {
namespace {

namespace fs = std::filesystem;

void put(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
std::string get(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
// The names in folder dir that end in ".tmp", sorted.
std::vector<std::string> temps(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().ends_with(".tmp")) out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The journal names the folders a run wrote in, so that the next start
// removes their leftovers without walking the workspace, and only the
// program's own temporaries there.
TEST(WriteJournalTest, TheNextStartFindsTheLeftoversOfTheFoldersWrittenIn) {
  core::testing::TempDir tmp("journal");
  const std::string base = tmp.path(), ws = base + "/ws", state = base + "/state";
  const std::string journalPath = state + "/writes-0000abcd.list";
  fs::create_directories(ws + "/sub");
  fs::create_directories(ws + "/untouched");
  auto first = StartWriteJournal(journalPath);
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_EQ(*first, 0);
  EXPECT_FALSE(fs::exists(state));  // nothing written yet
  // A folder name with a line feed and a byte that is not UTF-8 is noted
  // as it is.
  fs::create_directories(ws + "/new\nline\xff");
  for (const std::string rel : {"sub/f.txt", "sub/g.txt", "new\nline\xff/h.txt"}) {
    ASSERT_TRUE(WriteFile(ws, rel, "text").has_value()) << rel;
  }
  ASSERT_TRUE(WritePrivateFile(state, "settings.json", "{}").has_value());
  EXPECT_EQ(fs::status(journalPath).permissions(), static_cast<fs::perms>(0600));
  EXPECT_EQ(fs::status(state).permissions(), static_cast<fs::perms>(0700));
  // Each folder once; the program's own files are not workspace writes.
  const std::string realWs = fs::canonical(ws).string();
  EXPECT_EQ(get(journalPath), realWs + "/sub" + '\0' + realWs + "/new\nline\xff" + '\0');

  // A crash: leftovers in the written folders, beside files that only
  // look like them, and one in a folder nobody wrote in; then the next
  // start.
  StopWriteJournal();
  put(ws + "/sub/.f.txt.torvex-write.tmp", "half");
  put(ws + "/sub/.torvex-write-1765970000123456789.tmp", "an older build's");
  put(ws + "/new\nline\xff/.h.txt.torvex-write.tmp", "half");
  put(ws + "/sub/notes.tmp", "the operator's");
  put(ws + "/sub/torvex-write.tmp", "the operator's");
  put(ws + "/untouched/.x.torvex-write.tmp", "not looked for");
  put(journalPath, get(journalPath) + realWs + "/re");  // an entry the crash cut short
  auto second = StartWriteJournal(journalPath);
  ASSERT_TRUE(second.has_value()) << second.error().Text();
  EXPECT_EQ(*second, 3);
  EXPECT_EQ(temps(ws + "/sub"), (std::vector<std::string>{"notes.tmp", "torvex-write.tmp"}));
  EXPECT_EQ(temps(ws + "/new\nline\xff"), std::vector<std::string>{});
  EXPECT_EQ(temps(ws + "/untouched"), std::vector<std::string>{".x.torvex-write.tmp"});
  EXPECT_EQ(get(journalPath), "");

  // A link planted at the journal's place is replaced, never written
  // through.
  StopWriteJournal();
  put(base + "/victim", "untouched");
  fs::remove(journalPath);
  fs::create_symlink(base + "/victim", journalPath);
  ASSERT_TRUE(StartWriteJournal(journalPath).has_value());
  ASSERT_TRUE(WriteFile(ws, "sub/f.txt", "again").has_value());
  EXPECT_FALSE(fs::is_symlink(journalPath));
  EXPECT_EQ(get(journalPath), realWs + "/sub" + '\0');
  EXPECT_EQ(get(base + "/victim"), "untouched");
  StopWriteJournal();
}

}  // namespace
}  // namespace workspace
