#include "pkg/core/filepath.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "pkg/core/testing/temp_dir.h"

namespace core::filepath {
namespace {

namespace fs = std::filesystem;

TEST(FilepathTest, Clean) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {"abc", "abc"},
      {"abc/def", "abc/def"},
      {".", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"/abc", "/abc"},
      {"/", "/"},
      {"abc/", "abc"},
      {"/abc/", "/abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},
      {"///abc", "/abc"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"abc/def/..", "abc"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/..", "."},
      {"abc/../..", ".."},
      {"/abc/..", "/"},
      {"/abc/../..", "/"},
      {"abc/../../def", "../def"},
      {"/../abc", "/abc"},
      {"a/../b", "b"},
      {"abc/./../def", "def"},
      {"a//b/./c/..", "a/b"},
      {"../a", "../a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Clean(c.in), c.want);
  }
}

TEST(FilepathTest, JoinDirBase) {
  EXPECT_EQ(Join("", ""), "");
  EXPECT_EQ(Join("a", ""), "a");
  EXPECT_EQ(Join("", "b"), "b");
  EXPECT_EQ(Join("/w", "../x"), "/x");
  EXPECT_EQ(Join("/w", "a/../b"), "/w/b");
  EXPECT_EQ(Join(std::vector<std::string>{"/r", "", "new", "f.txt"}), "/r/new/f.txt");
  EXPECT_EQ(Join(std::vector<std::string>{"", ""}), "");

  struct Case {
    const char* in;
    const char* dir;
    const char* base;
  } cases[] = {
      {"", ".", "."},       {"a", ".", "a"},   {"/a", "/", "a"},        {"/", "/", "/"},
      {"a/b/", "a/b", "b"}, {"///", "/", "/"}, {"/a/b/c", "/a/b", "c"}, {"a//b", "a", "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Dir(c.in), c.dir);
    EXPECT_EQ(Base(c.in), c.base);
  }
}

TEST(FilepathTest, Rel) {
  struct Case {
    const char* base;
    const char* targ;
    const char* want;  // nullptr: an error
  } cases[] = {
      {"a/b", "a/b", "."},
      {"a/b/.", "a/b", "."},
      {"a/b", "a/b/.", "."},
      {"./a/b", "a/b", "."},
      {"a/b", "./a/b", "."},
      {"ab/cd", "ab/cde", "../cde"},
      {"ab/cd", "ab/c", "../c"},
      {"a/b", "a/b/c/d", "c/d"},
      {"a/b", "a/b/../c", "../c"},
      {"a/b/../c", "a/b", "../b"},
      {"a/b/c", "a/c/d", "../../c/d"},
      {"a/b", "c/d", "../../c/d"},
      {"a/b/c/d", "a/b", "../.."},
      {"a/b/c/d", "a/b/", "../.."},
      {"a/b/c/d/", "a/b", "../.."},
      {"../a/b", "../a/b/c/d", "c/d"},
      {"/a/b", "/a/b", "."},
      {"/a/b/.", "/a/b", "."},
      {"/ab/cd", "/ab/cde", "../cde"},
      {"/a/b", "/a/b/c/d", "c/d"},
      {"/../../a/b", "/a/b/c/d", "c/d"},
      {".", "a/b", "a/b"},
      {".", "..", ".."},
      {"/", "/a/b", "a/b"},
      {"..", ".", nullptr},
      {"..", "a", nullptr},
      {"../..", "..", nullptr},
      {"a", "/a", nullptr},
      {"/a", "a", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " -> " + c.targ);
    auto got = Rel(c.base, c.targ);
    if (c.want == nullptr) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), fmt::format("Rel: can't make {} relative to {}", c.targ, c.base));
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

class EvalSymlinksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fixture's own directory may sit behind a link (as /tmp can):
    // TempDir's path has them resolved.
    dir_ = tmp_.path();
  }
  std::string P(std::string_view rel) const { return dir_ + "/" + std::string(rel); }
  core::testing::TempDir tmp_{"fp"};
  std::string dir_;
};

TEST_F(EvalSymlinksTest, ResolvesEveryLink) {
  fs::create_directories(P("real/sub"));
  std::ofstream(P("real/sub/f.txt")) << "x";
  fs::create_symlink("real", P("rel"));            // relative link
  fs::create_symlink(P("real/sub"), P("abs"));     // absolute link
  fs::create_symlink("../sub", P("real/sub/up"));  // relative link with ..
  fs::create_symlink("rel", P("chain"));           // link to a link
  fs::create_symlink("nowhere", P("dangling"));
  fs::create_symlink("loop2", P("loop1"));
  fs::create_symlink("loop1", P("loop2"));
  std::ofstream(P("file")) << "x";
  const std::string withNul = P(std::string("a\0b", 3));

  struct Case {
    std::string in;
    std::string want;  // empty: an error with wantErr as its text
    std::string wantErr;
  } cases[] = {
      {P("real"), P("real"), ""},
      {P("rel/sub/f.txt"), P("real/sub/f.txt"), ""},
      {P("abs/f.txt"), P("real/sub/f.txt"), ""},
      {P("real/sub/up/f.txt"), P("real/sub/f.txt"), ""},
      {P("chain/sub"), P("real/sub"), ""},
      {P("real/sub/../sub/./f.txt"), P("real/sub/f.txt"), ""},
      {P("rel/.."), dir_, ""},
      {P("missing"), "", "lstat " + P("missing") + ": no such file or directory"},
      {P("dangling"), "", "lstat " + P("nowhere") + ": no such file or directory"},
      {P("file/x"), "", "not a directory"},
      {P("loop1"), "", "EvalSymlinks: too many links"},
      {withNul, "", "lstat " + withNul + ": invalid argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = EvalSymlinks(c.in);
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().Text(), c.wantErr);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    }
  }
  EXPECT_TRUE(Is(EvalSymlinks(P("missing")).error(), ErrNotExist));
  EXPECT_FALSE(Is(EvalSymlinks(P("file/x")).error(), ErrNotExist));
}

TEST_F(EvalSymlinksTest, RelativePathsStayRelative) {
  fs::create_directories(P("w/d"));
  fs::create_symlink("d", P("w/ld"));
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  auto got = EvalSymlinks("w/ld/../d");
  auto abs = Abs("w/x/../y");
  ASSERT_EQ(chdir(old), 0);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, "w/d");
  ASSERT_TRUE(abs.has_value());
  EXPECT_EQ(*abs, P("w/y"));
}

TEST(FilepathTest, ErrnoTextIsLowerCase) {
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(ELOOP), "too many levels of symbolic links");
  EXPECT_EQ(PathError("open", "/x", EISDIR).Text(), "open /x: is a directory");
}

// The cause a route reads to tell the caller's bad name from the system's
// failure; the text stays the system's.
TEST(FilepathTest, PathErrorNamesItsCause) {
  struct Case {
    int err;
    bool notExist, invalidName, permission;
  };
  for (const Case& c :
       {Case{ENOENT, true, false, false}, Case{ENAMETOOLONG, false, true, false}, Case{EILSEQ, false, true, false},
        Case{EACCES, false, false, true}, Case{EPERM, false, false, true}, Case{ENOTDIR, false, false, false}}) {
    const Error e = PathError("open", "/x", c.err);
    EXPECT_EQ(e.Text(), "open /x: " + ErrnoText(c.err));
    EXPECT_EQ(Is(e, ErrNotExist), c.notExist) << c.err;
    EXPECT_EQ(Is(e, ErrInvalidName), c.invalidName) << c.err;
    EXPECT_EQ(Is(e, ErrPermission), c.permission) << c.err;
  }
}

}  // namespace
}  // namespace core::filepath
