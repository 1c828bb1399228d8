#include "pkg/tools/file_tools.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <random>

#include <gtest/gtest.h>

#include "pkg/planner/testing/source_texts.h"
#include "pkg/tools/testing/tools_testing.h"

namespace tools {
namespace {

using testing::WorkspaceTest;
namespace fs = std::filesystem;

std::string lines(int n, bool finalNewline) {
  std::string out;
  for (int i = 1; i <= n; ++i) {
    out += "line " + std::to_string(i);
    if (i < n || finalNewline) out += '\n';
  }
  return out;
}

int countRows(const std::string& out) { return static_cast<int>(std::count(out.begin(), out.end(), '\n')); }

mode_t modeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// Runs the test body with the process in dir, as a driver whose bot has no
// folder runs its tools with the directory ".".
class InDir {
 public:
  explicit InDir(const std::string& dir) {
    old_ = fs::current_path();
    fs::current_path(dir);
  }
  ~InDir() { fs::current_path(old_); }

 private:
  fs::path old_;
};

class FileToolsTest : public WorkspaceTest {
 protected:
  void SetUp() override {
    WorkspaceTest::SetUp();
    ::umask(022);
  }
  core::Result<ToolResult> run(Tool& tool, const std::string& args) {
    return tool.Execute(core::Context::Background(), args);
  }
  std::string ok(Tool& tool, const std::string& args) {
    auto r = run(tool, args);
    EXPECT_TRUE(r.has_value()) << args << ": " << r.error().Text();
    return r ? r->output : "";
  }
  std::string err(Tool& tool, const std::string& args) {
    auto r = run(tool, args);
    EXPECT_FALSE(r.has_value()) << args << " succeeded: " << r->output;
    return r ? "" : r.error().Text();
  }
};

TEST_F(FileToolsTest, ReadFileRows) {
  put("ab.txt", "a\nb\n");
  put("empty.txt", "");
  put("crlf.txt", "x\r\ny");
  ReadFileTool tool(workspace::Folder::Open(ws_));
  struct Case {
    std::string args;
    std::string want;
  } cases[] = {
      {R"({"path":"ab.txt"})", "1: a\n2: b\n3: \n"},
      {R"({"path":"ab.txt","offset":0})", "1: a\n2: b\n3: \n"},
      {R"({"path":"ab.txt","offset":1})", "1: a\n2: b\n3: \n"},
      {R"({"path":"ab.txt","offset":-4})", "1: a\n2: b\n3: \n"},
      {R"({"path":"ab.txt","offset":3})", "3: \n"},
      {R"({"path":"ab.txt","offset":4})", ""},
      {R"({"path":"ab.txt","offset":2,"limit":1})", "2: b\n"},
      {R"({"path":"empty.txt"})", "1: \n"},
      {R"({"path":"crlf.txt"})", "1: x\r\n2: y\n"},
      {R"({"path":")" + ws_ + R"(/ab.txt","limit":1})", "1: a\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(ok(tool, c.args), c.want);
  }
}

TEST_F(FileToolsTest, ReadFileWindow) {
  put("800.txt", lines(800, false));
  put("300.txt", lines(300, true));
  ReadFileTool tool(workspace::Folder::Open(ws_));
  struct Case {
    std::string args;
    int rows;
    std::string first;
  } cases[] = {
      {R"({"path":"800.txt","limit":799})", 799, "1: line 1\n"},
      {R"({"path":"800.txt","limit":800})", 500, "1: line 1\n"},
      {R"({"path":"800.txt","limit":5000})", 500, "1: line 1\n"},
      {R"({"path":"800.txt"})", 500, "1: line 1\n"},
      {R"({"path":"800.txt","offset":200,"limit":700})", 500, "200: line 200\n"},
      {R"({"path":"800.txt","offset":200,"limit":500})", 500, "200: line 200\n"},
      {R"({"path":"800.txt","offset":100,"limit":600})", 600, "100: line 100\n"},
      {R"({"path":"800.txt","offset":700})", 101, "700: line 700\n"},
      {R"({"path":"300.txt"})", 301, "1: line 1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    std::string out = ok(tool, c.args);
    EXPECT_EQ(countRows(out), c.rows);
    EXPECT_TRUE(out.starts_with(c.first)) << out.substr(0, 40);
  }
  EXPECT_TRUE(ok(tool, R"({"path":"300.txt"})").ends_with("300: line 300\n301: \n"));
}

TEST_F(FileToolsTest, ReadFileReadsOnlyItsWindow) {
  // 64 GiB of holes after two lines: reading past the window would take
  // minutes, so the test ends in time only if the tool stops at line 2.
  put("huge.txt", "a\nb\nc");
  ASSERT_EQ(::truncate((ws_ + "/huge.txt").c_str(), off_t(64) << 30), 0);
  ReadFileTool tool(workspace::Folder::Open(ws_));
  EXPECT_EQ(ok(tool, R"({"path":"huge.txt","limit":2})"), "1: a\n2: b\n");
}

// Whatever the file holds, read_file's output (and so what it keeps in
// memory) stays near its budget: long lines are cut with a marker, and
// output that would pass the budget stops with where to read on.
TEST_F(FileToolsTest, ReadFileStaysWithinItsBudget) {
  const std::string cut(16 << 10, 'x');
  const std::string marker = "\u2026 [line truncated]";
  put("long.txt", "first\n" + std::string(5 << 20, 'x') + "\nlast\n");
  put("sparse.txt", "");
  ASSERT_EQ(::truncate((ws_ + "/sparse.txt").c_str(), off_t(256) << 20), 0);
  std::string many;
  for (int i = 0; i < 100; ++i) many += std::string(10 << 10, 'a' + i % 26) + "\n";
  put("many.txt", many);

  ReadFileTool tool(workspace::Folder::Open(ws_));
  EXPECT_EQ(ok(tool, R"({"path":"long.txt"})"), "1: first\n2: " + cut + marker + "\n3: last\n4: \n");
  EXPECT_EQ(ok(tool, R"({"path":"sparse.txt"})"), "1: " + std::string(16 << 10, '\0') + marker + "\n");

  const std::string first = ok(tool, R"({"path":"many.txt"})");
  EXPECT_LE(first.size(), size_t(256 << 10) + 200);
  const size_t note = first.find("[output stopped before line ");
  ASSERT_NE(note, std::string::npos) << first.substr(first.size() - 200);
  const int next = std::stoi(first.substr(note + 27));
  EXPECT_EQ(countRows(first), next);  // rows 1..next-1, then the note
  EXPECT_NE(first.find("call read_file with offset=" + std::to_string(next) + " to read on]"), std::string::npos);
  const std::string rest = ok(tool, R"({"path":"many.txt","offset":)" + std::to_string(next) + "}");
  EXPECT_TRUE(rest.starts_with(std::to_string(next) + ": " + std::string(10 << 10, 'a' + (next - 1) % 26) + "\n"));
}

// write_file and search_replace replace the file: a workspace file that is
// a hard link to a file outside leaves the outside file as it was, and the
// workspace file keeps its mode.
TEST_F(FileToolsTest, WritesNeverReachAHardLinkedOutsideFile) {
  struct Case {
    std::string name;
    std::function<std::unique_ptr<Tool>()> tool;
    std::string args;
    std::string want;
  } cases[] = {
      {"write_file", [&] { return std::make_unique<WriteFileTool>(workspace::Folder::Open(ws_)); },
       R"({"path":"linked.txt","content":"agent text\n"})", "agent text\n"},
      {"search_replace", [&] { return std::make_unique<SearchReplaceTool>(workspace::Folder::Open(ws_)); },
       R"({"path":"linked.txt","old_string":"outside","new_string":"agent"})", "agent text\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(ws_ + "/linked.txt");
    std::ofstream(outside_ + "/a.txt") << "outside text\n";
    ASSERT_EQ(::chmod((outside_ + "/a.txt").c_str(), 0640), 0);
    ASSERT_EQ(::link((outside_ + "/a.txt").c_str(), (ws_ + "/linked.txt").c_str()), 0);
    auto tool = c.tool();
    ok(*tool, c.args);
    EXPECT_EQ(get("linked.txt"), c.want);
    EXPECT_EQ(modeOf(ws_ + "/linked.txt"), 0640u);
    std::ifstream outside(outside_ + "/a.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(outside), std::istreambuf_iterator<char>()), "outside text\n");
  }
}

TEST_F(FileToolsTest, ReadFileFailures) {
  fs::create_directories(ws_ + "/sub");
  fs::create_symlink(outside_, ws_ + "/out");
  ReadFileTool tool(workspace::Folder::Open(ws_));
  struct Case {
    std::string args;
    std::string want;
  } cases[] = {
      {R"({"path":"missing.txt"})", "open " + ws_ + "/missing.txt: no such file or directory"},
      {R"({"path":"sub"})", "read " + ws_ + "/sub: is a directory"},
      {R"({"path":"../x"})", R"(path escapes workspace root: "../x")"},
      {R"({"path":"out/secret"})", R"(path escapes workspace root: "out/secret")"},
      {R"({"path":"a","offset":"3"})", ""},
      {R"([1])", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    std::string e = err(tool, c.args);
    if (c.want.empty()) {
      EXPECT_TRUE(e.starts_with("read_file invalid args: ")) << e;
    } else {
      EXPECT_EQ(e, c.want);
    }
  }
}

TEST_F(FileToolsTest, WriteFileCreatesAndDiffs) {
  WriteFileTool tool(workspace::Folder::Open(ws_));
  auto r = run(tool, R"({"path":"deep/er/new.txt","content":"one\ntwo\n"})");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->output, "Wrote deep/er/new.txt (8 bytes)");
  ASSERT_TRUE(r->diff.has_value());
  EXPECT_EQ(r->diff->path, "deep/er/new.txt");
  EXPECT_TRUE(r->diff->isNew);
  EXPECT_EQ(r->unifiedDiff, "--- /dev/null\n+++ b/deep/er/new.txt\n@@ -0,0 +1,2 @@\n+one\n+two\n");
  EXPECT_FALSE(r->isError);
  EXPECT_EQ(get("deep/er/new.txt"), "one\ntwo\n");
  EXPECT_EQ(modeOf(ws_ + "/deep/er/new.txt"), 0644u);
  EXPECT_EQ(modeOf(ws_ + "/deep"), 0755u);
  EXPECT_EQ(modeOf(ws_ + "/deep/er"), 0755u);

  auto again = run(tool, R"({"path":"deep/er/new.txt","content":"one\ntwo\n"})");
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->diff->isNew);
  EXPECT_EQ(again->unifiedDiff, "");
  EXPECT_FALSE(again->diff->hunks.has_value());

  put("run.sh", "echo a\n");
  fs::permissions(ws_ + "/run.sh", fs::perms(0750));
  auto mode = run(tool, R"({"path":"run.sh","content":"echo b\n"})");
  ASSERT_TRUE(mode.has_value());
  EXPECT_EQ(modeOf(ws_ + "/run.sh"), 0750u);
  EXPECT_EQ(mode->unifiedDiff, "--- a/run.sh\n+++ b/run.sh\n@@ -1,1 +1,1 @@\n-echo a\n+echo b\n");
}

TEST_F(FileToolsTest, WriteFileRefusals) {
  put("a.txt", "a");
  fs::create_symlink("a.txt", ws_ + "/link.txt");
  fs::create_directories(ws_ + "/dir");
  // A file just above the bound, made sparse so the test stays small.
  put("big.bin", "");
  ASSERT_EQ(::truncate((ws_ + "/big.bin").c_str(), off_t(kMaxWriteFileBytes) + 1), 0);
  WriteFileTool tool(workspace::Folder::Open(ws_));
  const std::string huge(kMaxWriteFileBytes + 1, 'x');
  struct Case {
    std::string args;
    std::string want;
  } cases[] = {
      {R"({"path":"link.txt","content":"x"})",
       R"(path escapes workspace root: refusing to write through symlink "link.txt")"},
      {R"({"path":"../x","content":"x"})", R"(path escapes workspace root: "../x")"},
      {R"({"path":"big.bin","content":"x"})",
       "write_file: big.bin is larger than 16 MiB, the most the file tools handle"},
      {R"({"path":"n.txt","content":")" + huge + R"("})",
       "write_file: the result for n.txt would be larger than 16 MiB, the most the file tools handle"},
      {R"({"path":"dir","content":"x"})", "open " + ws_ + "/dir: is a directory"},
      {R"({"path":"a.txt/b","content":"x"})", ""},
      {R"({"content":7})", "write_file invalid args: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.substr(0, 60));
    std::string e = err(tool, c.args);
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(e.starts_with(c.want)) << e;
    } else if (!c.want.empty()) {
      EXPECT_EQ(e, c.want);
    }
  }
  EXPECT_EQ(get("a.txt"), "a");
  EXPECT_FALSE(fs::exists(ws_ + "/n.txt"));
}

TEST_F(FileToolsTest, WriteFileAtTheBoundPasses) {
  put("edge.bin", "");
  ASSERT_EQ(::truncate((ws_ + "/edge.bin").c_str(), off_t(kMaxWriteFileBytes)), 0);
  WriteFileTool tool(workspace::Folder::Open(ws_));
  EXPECT_EQ(ok(tool, R"({"path":"edge.bin","content":"small"})"), "Wrote edge.bin (5 bytes)");
  EXPECT_EQ(get("edge.bin"), "small");
}

TEST_F(FileToolsTest, WrittenPathIsShownRelativeToTheToolsFolder) {
  put("a.txt", "a");
  InDir in(ws_);
  WriteFileTool dot(workspace::Folder::Open("."));
  // No relative form of an absolute result against ".": the argument as given.
  EXPECT_EQ(ok(dot, R"({"path":"./sub/../a.txt","content":"b"})"), "Wrote ./sub/../a.txt (1 bytes)");
  WriteFileTool abs(workspace::Folder::Open(ws_));
  EXPECT_EQ(ok(abs, R"({"path":"./sub/../a.txt","content":"c"})"), "Wrote a.txt (1 bytes)");
  EXPECT_EQ(get("a.txt"), "c");
}

TEST_F(FileToolsTest, SearchReplace) {
  SearchReplaceTool tool(workspace::Folder::Open(ws_));
  struct Case {
    std::string content;
    std::string args;
    std::string want;  // output, or the error when wantErr
    bool wantErr;
    std::string after;    // the file afterwards
    std::string unified;  // when not an error
  } cases[] = {
      {"x y x\n", R"({"path":"a.txt","old_string":"x","new_string":"z"})",
       "search_replace: old_string matched 2 times in a.txt; set replace_all=true or provide more context", true,
       "x y x\n", ""},
      {"x y x\n", R"({"path":"a.txt","old_string":"x","new_string":"z","replace_all":true})",
       "Updated a.txt (2 replacement(s))", false, "z y z\n",
       "--- a/a.txt\n+++ b/a.txt\n@@ -1,1 +1,1 @@\n-x y x\n+z y z\n"},
      {"aaa\n", R"({"path":"a.txt","old_string":"aa","new_string":"b","replace_all":true})",
       "Updated a.txt (1 replacement(s))", false, "ba\n", "--- a/a.txt\n+++ b/a.txt\n@@ -1,1 +1,1 @@\n-aaa\n+ba\n"},
      {"keep\n", R"({"path":"a.txt","old_string":"keep","new_string":"keep"})", "Updated a.txt (1 replacement(s))",
       false, "keep\n", ""},
      {"keep\n", R"({"path":"a.txt","old_string":"gone","new_string":"x"})",
       "search_replace: old_string not found in a.txt", true, "keep\n", ""},
      {"keep\n", R"({"path":"./a.txt","old_string":"","new_string":"x"})",
       "search_replace: old_string must not be empty", true, "keep\n", ""},
      {"keep\n", R"({"path":"nope.txt","old_string":"k","new_string":"x"})",
       "open " + ws_ + "/nope.txt: no such file or directory", true, "keep\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    put("a.txt", c.content);
    fs::permissions(ws_ + "/a.txt", fs::perms(0600));
    auto r = run(tool, c.args);
    if (c.wantErr) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), c.want);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      EXPECT_EQ(r->output, c.want);
      EXPECT_EQ(r->unifiedDiff, c.unified);
      EXPECT_FALSE(r->diff->isNew);
      EXPECT_EQ(modeOf(ws_ + "/a.txt"), 0600u);
    }
    EXPECT_EQ(get("a.txt"), c.after);
  }
}

TEST_F(FileToolsTest, SearchReplaceBound) {
  put("a.txt", std::string(kMaxWriteFileBytes - 1, 'a') + "x");
  SearchReplaceTool tool(workspace::Folder::Open(ws_));
  EXPECT_EQ(err(tool, R"({"path":"a.txt","old_string":"x","new_string":"yy"})"),
            "search_replace: the result for a.txt would be larger than 16 MiB, the most the file tools handle");
  EXPECT_EQ(ok(tool, R"({"path":"a.txt","old_string":"x","new_string":"y"})"), "Updated a.txt (1 replacement(s))");
  put("b.txt", std::string(kMaxWriteFileBytes + 1, 'b'));
  EXPECT_EQ(err(tool, R"({"path":"b.txt","old_string":"b","new_string":"c"})"),
            "search_replace: b.txt is larger than 16 MiB, the most the file tools handle");
}

TEST_F(FileToolsTest, AStoppedTurnEndsTheDiffAndWritesNothing) {
  std::mt19937_64 rng(4);
  const std::string a = planner::testing::DenseText(rng, 200'000), b = planner::testing::DenseText(rng, 200'000);
  WriteFileTool write(workspace::Folder::Open(ws_));
  SearchReplaceTool replace(workspace::Folder::Open(ws_));
  struct Case {
    const char* name;
    Tool& tool;
    std::string args;
  } cases[] = {
      {"write_file", write, core::json::ToWire(core::json::Json{{"path", "a.txt"}, {"content", b}})},
      {"search_replace", replace,
       core::json::ToWire(core::json::Json{{"path", "a.txt"}, {"old_string", a}, {"new_string", b}})},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    put("a.txt", a);
    auto [ctx, cancel] = core::WithCancel(core::Context::Background());
    cancel();
    auto r = c.tool.Execute(ctx, c.args);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(core::Is(r.error(), core::ErrCanceled)) << r.error().Text();
    EXPECT_EQ(get("a.txt"), a);
  }
}

class WalkToolsTest : public FileToolsTest {
 protected:
  void SetUp() override {
    FileToolsTest::SetUp();
    put("a.txt", "hello\nworld\r\n");
    put("b/c.txt", "say hello\n");
    put("b/d/e.txt", "nothing\n");
    put("node_modules/x.js", "hello\n");
    put(".git/config", "hello\n");
    put("target/t.o", "hello\n");
    put("sub/node_modules/y.js", "hello\n");
    put("z.txt", "HELLO\n");
    fs::create_symlink("a.txt", ws_ + "/link.txt");
  }
};

TEST_F(WalkToolsTest, ListFiles) {
  ListFilesTool tool(workspace::Folder::Open(ws_));
  struct Case {
    std::string args;
    std::string want;
  } cases[] = {
      {"", "a.txt\nb/c.txt\nb/d/e.txt\nlink.txt\nz.txt"},
      {"{}", "a.txt\nb/c.txt\nb/d/e.txt\nlink.txt\nz.txt"},
      {R"({"path":"b"})", "b/c.txt\nb/d/e.txt"},
      {R"({"path":"b/c.txt"})", "b/c.txt"},
      {R"({"path":"node_modules"})", ""},
      {R"({"path":"sub"})", ""},
      {R"({"path":"missing"})", ""},
      {R"({"limit":2})", "a.txt\nb/c.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(ok(tool, c.args), c.want);
  }
  EXPECT_TRUE(err(tool, R"({"limit":"2"})").starts_with("list_files invalid args: "));
  EXPECT_EQ(err(tool, R"({"path":"../ws2"})"), R"(path escapes workspace root: "../ws2")");
}

TEST_F(WalkToolsTest, ListFilesCaps) {
  for (int i = 0; i < 1100; ++i) put(fmt::format("many/f{:04}", i), "");
  ListFilesTool tool(workspace::Folder::Open(ws_));
  struct Case {
    std::string args;
    int entries;
  } cases[] = {
      {R"({"path":"many"})", 200},
      {R"({"path":"many","limit":0})", 200},
      {R"({"path":"many","limit":5000})", 200},
      {R"({"path":"many","limit":1000})", 1000},
      {R"({"path":"many","limit":1})", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    std::string out = ok(tool, c.args);
    EXPECT_EQ(countRows(out) + 1, c.entries);
    EXPECT_FALSE(out.ends_with("\n"));
  }
}

TEST_F(WalkToolsTest, WorkspaceNamedLikeASkippedFolderStillLists) {
  const std::string target = base_ + "/target";
  fs::create_directories(target + "/src");
  std::ofstream(target + "/src/main.rs") << "fn main() {}\n";
  ListFilesTool list(workspace::Folder::Open(target));
  EXPECT_EQ(ok(list, "{}"), "src/main.rs");
  GrepTool grep(workspace::Folder::Open(target));
  EXPECT_EQ(ok(grep, R"({"pattern":"main"})"), "src/main.rs:1: fn main() {}");
}

TEST_F(WalkToolsTest, RelativeToolFolderStillNamesEntriesFromTheWorkspace) {
  InDir in(ws_);
  ListFilesTool list(workspace::Folder::Open("."));
  EXPECT_EQ(ok(list, R"({"path":"b"})"), "b/c.txt\nb/d/e.txt");
  GrepTool grep(workspace::Folder::Open("."));
  EXPECT_EQ(ok(grep, R"({"pattern":"say"})"), "b/c.txt:1: say hello");
}

TEST_F(WalkToolsTest, Grep) {
  GrepTool tool(workspace::Folder::Open(ws_));
  struct Case {
    std::string args;
    std::string want;
  } cases[] = {
      {R"({"pattern":"hello"})", "a.txt:1: hello\nb/c.txt:1: say hello"},
      {R"({"pattern":"(?i)hello"})", "a.txt:1: hello\nb/c.txt:1: say hello\nz.txt:1: HELLO"},
      {R"({"pattern":"world$"})", "a.txt:2: world"},
      {R"({"pattern":"^say","path":"b"})", "b/c.txt:1: say hello"},
      {R"({"pattern":"hello","path":"a.txt"})", "a.txt:1: hello"},
      {R"({"pattern":"hello","limit":1})", "a.txt:1: hello"},
      {R"({"pattern":"absent"})", "No matches found."},
      {R"({"pattern":"hello","path":"node_modules"})", "No matches found."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(ok(tool, c.args), c.want);
  }
  struct Fail {
    std::string args;
    std::string want;
  } fails[] = {
      {R"({"pattern":""})", "grep: pattern is required"},
      {R"({"path":"b"})", "grep: pattern is required"},
      {R"({"pattern":"("})", "grep invalid regex: error parsing regexp: missing closing ): `(`"},
      {R"({"pattern":"a**"})", "grep invalid regex: error parsing regexp: invalid nested repetition operator: `**`"},
      {R"({"pattern":"x","path":"../y"})", R"(path escapes workspace root: "../y")"},
      {R"({"pattern":5})", "grep invalid args: "},
  };
  for (const auto& c : fails) {
    SCOPED_TRACE(c.args);
    std::string e = err(tool, c.args);
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(e.starts_with(c.want)) << e;
    } else {
      EXPECT_EQ(e, c.want);
    }
  }
}

TEST_F(WalkToolsTest, GrepCapsAndLongLines) {
  std::string many;
  for (int i = 0; i < 150; ++i) many += "match\n";
  put("m/many.txt", many);
  // A first line too long for the line buffer ends that file; the next file is still searched.
  put("m/n1-long.txt", std::string(70000, 'a') + " match\nmatch\n");
  put("m/n2-next.txt", "match\n");
  put("m/n3-fits.txt", std::string(65534, 'a') + "Z\n");
  put("m/n4-toolong.txt", std::string(65535, 'a') + "Z\n");
  GrepTool tool(workspace::Folder::Open(ws_));
  struct Case {
    std::string args;
    int rows;
  } cases[] = {
      {R"({"pattern":"match","path":"m/many.txt"})", 100},
      {R"({"pattern":"match","path":"m/many.txt","limit":501})", 100},
      {R"({"pattern":"match","path":"m/many.txt","limit":500})", 150},
      {R"({"pattern":"match","path":"m/many.txt","limit":7})", 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(countRows(ok(tool, c.args)) + 1, c.rows);
  }
  std::string all = ok(tool, R"({"pattern":"match","path":"m","limit":500})");
  EXPECT_TRUE(all.ends_with("m/many.txt:150: match\nm/n2-next.txt:1: match")) << all.substr(all.size() - 80);
  std::string z = ok(tool, R"({"pattern":"Z$","path":"m"})");
  EXPECT_TRUE(z.starts_with("m/n3-fits.txt:1: aaa")) << z.substr(0, 40);
  EXPECT_EQ(z.find("n4-toolong"), std::string::npos);
}

TEST_F(WalkToolsTest, GrepSkipsLinksAndSpecialFiles) {
  ASSERT_EQ(::mkfifo((ws_ + "/b/pipe").c_str(), 0644), 0);
  GrepTool grep(workspace::Folder::Open(ws_));
  // The link to a.txt is listed but never searched; the pipe would block a plain open.
  EXPECT_EQ(ok(grep, R"({"pattern":"hello|say"})"), "a.txt:1: hello\nb/c.txt:1: say hello");
  ListFilesTool list(workspace::Folder::Open(ws_));
  EXPECT_EQ(ok(list, R"({"path":"b"})"), "b/c.txt\nb/d/e.txt\nb/pipe");
}

TEST_F(WalkToolsTest, WalkStopsWithTheContext) {
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  cancel();
  ListFilesTool list(workspace::Folder::Open(ws_));
  auto r = list.Execute(ctx, "{}");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(core::Is(r.error(), core::ErrCanceled));
  GrepTool grep(workspace::Folder::Open(ws_));
  auto g = grep.Execute(ctx, R"({"pattern":"x"})");
  ASSERT_FALSE(g.has_value());
  EXPECT_EQ(g.error().Text(), "context canceled");
}

}  // namespace
}  // namespace tools
