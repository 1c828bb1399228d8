#include "pkg/web/fs.h"

#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/core/testing/env_var.h"
#include "pkg/core/testing/files.h"
#include "pkg/core/testing/temp_dir.h"
#include "pkg/web/internal/embedded.h"

namespace web {
namespace {

namespace fs = std::filesystem;

using core::testing::ReadFile;
using core::testing::WriteFile;

using core::testing::EnvVar;
using core::testing::TempDir;

const fs::path kSourceDir = TORVEX_WEB_SOURCE_DIR;

bool hiddenComponent(const fs::path& rel) {
  return std::any_of(rel.begin(), rel.end(), [](const fs::path& part) { return part.string().starts_with('.'); });
}

TEST(EmbeddedTest, TableIsSortedWithoutDuplicates) {
  auto table = internal::EmbeddedTable();
  ASSERT_FALSE(table.empty());
  auto bad =
      std::adjacent_find(table.begin(), table.end(), [](const auto& a, const auto& b) { return !(a.name < b.name); });
  EXPECT_TRUE(bad == table.end()) << "out of order at " << bad->name;
}

TEST(EmbeddedTest, HoldsExactlyTheStaticFilesOnDisk) {
  std::map<std::string, std::string> onDisk;
  for (const auto& entry : fs::recursive_directory_iterator(kSourceDir / "static")) {
    if (!entry.is_regular_file()) continue;
    fs::path rel = fs::relative(entry.path(), kSourceDir);
    if (hiddenComponent(rel)) continue;
    onDisk[rel.generic_string()] = ReadFile(entry.path());
  }
  ASSERT_TRUE(onDisk.contains("static/index.html"));

  std::map<std::string, std::string> embedded;
  for (const auto& e : internal::EmbeddedTable()) embedded[std::string(e.name)] = std::string(e.Contents());
  EXPECT_EQ(embedded, onDisk);

  auto tree = Embedded();
  for (const auto& [name, contents] : onDisk) {
    SCOPED_TRACE(name);
    auto f = tree->Open(name);
    ASSERT_TRUE(f.has_value()) << f.error().Text();
    EXPECT_FALSE(f->IsDir());
    EXPECT_EQ(f->Contents(), contents);
    EXPECT_EQ(f->Info().size, contents.size());
  }
}

TEST(EmbeddedTest, ServesStraightFromTheProgramData) {
  auto table = internal::EmbeddedTable();
  const auto& entry = table.front();
  auto f = Embedded()->Open(entry.name);
  ASSERT_TRUE(f.has_value()) << f.error().Text();
  EXPECT_EQ(f->Contents().data(), entry.begin);
}

TEST(EmbeddedTest, PageLoadsTheLibrariesBeforeTheAppModule) {
  auto f = Embedded()->Open("static/index.html");
  ASSERT_TRUE(f.has_value()) << f.error().Text();
  std::string_view page = f->Contents();
  EXPECT_NE(page.find("<title>Code Torvex by MR²</title>"), std::string_view::npos);
  // The load order the modules rely on: the terminal's UMD builds before the
  // editor's AMD loader (after it they would register as AMD modules), and
  // the app module last.
  std::vector<std::string_view> order = {"vendor/xterm/xterm.js", "vendor/xterm/addon-fit.js", "js/monaco-env.js",
                                         "vendor/monaco-vs/loader.js", "js/app.js"};
  size_t at = 0;
  for (auto src : order) {
    SCOPED_TRACE(src);
    size_t next = page.find(src, at);
    ASSERT_NE(next, std::string_view::npos);
    at = next;
  }
  // No inline script: every <script> names its source.
  for (size_t pos = page.find("<script"); pos != std::string_view::npos; pos = page.find("<script", pos + 1)) {
    std::string_view tag = page.substr(pos, page.find('>', pos) - pos);
    EXPECT_NE(tag.find(" src=\""), std::string_view::npos) << tag;
  }
  // Every file the page names is compiled in.
  for (auto src : order) {
    SCOPED_TRACE(src);
    EXPECT_TRUE(Embedded()->Open("static/" + std::string(src)).has_value());
  }
}

TEST(EmbeddedTest, ProgramStackStaysNonExecutable) {
  // The main program is the first object dl_iterate_phdr reports.
  std::optional<ElfW(Word)> flags;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* out) {
        for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
          if (info->dlpi_phdr[i].p_type == PT_GNU_STACK)
            *static_cast<std::optional<ElfW(Word)>*>(out) = info->dlpi_phdr[i].p_flags;
        }
        return 1;
      },
      &flags);
  ASSERT_TRUE(flags.has_value()) << "no PT_GNU_STACK header";
  EXPECT_EQ(*flags & PF_X, 0u);
}

// What Open should give: a file's bytes, a folder, or an error sentinel.
struct Want {
  enum Kind { kFile, kFolder, kError } kind;
  std::string contents = {};
  const core::Error* err = nullptr;
  std::string errFragment = {};
};
Want file(std::string contents) { return Want{Want::kFile, std::move(contents)}; }
Want folder() { return Want{Want::kFolder}; }
Want failure(const core::Error& err, std::string fragment = {}) {
  return Want{Want::kError, {}, &err, std::move(fragment)};
}

void expectOpen(const FileSystem& fsys, std::string_view name, const Want& want) {
  SCOPED_TRACE(std::string("Open(\"") + std::string(name) + "\")");
  auto f = fsys.Open(name);
  auto st = fsys.Stat(name);
  switch (want.kind) {
    case Want::kFile:
      ASSERT_TRUE(f.has_value()) << f.error().Text();
      EXPECT_FALSE(f->IsDir());
      EXPECT_EQ(f->Contents(), want.contents);
      ASSERT_TRUE(st.has_value()) << st.error().Text();
      EXPECT_FALSE(st->isDir);
      EXPECT_EQ(st->size, want.contents.size());
      break;
    case Want::kFolder:
      ASSERT_TRUE(f.has_value()) << f.error().Text();
      EXPECT_TRUE(f->IsDir());
      EXPECT_TRUE(f->Contents().empty());
      ASSERT_TRUE(st.has_value()) << st.error().Text();
      EXPECT_TRUE(st->isDir);
      break;
    case Want::kError:
      ASSERT_FALSE(f.has_value()) << "opened, " << f->Info().size << " bytes";
      EXPECT_TRUE(core::Is(f.error(), *want.err)) << f.error().Text();
      EXPECT_NE(f.error().Text().find(want.errFragment), std::string::npos) << f.error().Text();
      ASSERT_FALSE(st.has_value());
      EXPECT_TRUE(core::Is(st.error(), *want.err)) << st.error().Text();
      break;
  }
}

TEST(TableFSTest, FindsFilesAndImpliedFolders) {
  // "a-b" and "a.c" sort between "a" and "a/", where a folder search that
  // started at "a" would stop.
  static const char kData[] = "0123456789";
  const internal::EmbeddedEntry table[] = {
      {"a-b", kData, kData + 1},       {"a.c", kData + 1, kData + 2}, {"a/c", kData + 2, kData + 3},
      {"a/d/e", kData + 3, kData + 4}, {"b", kData + 4, kData + 10},
  };
  auto fsys = internal::NewTableFS(table);
  struct Case {
    std::string name;
    Want want;
  } cases[] = {
      {".", folder()},
      {"a", folder()},
      {"a/d", folder()},
      {"a-b", file("0")},
      {"a.c", file("1")},
      {"a/c", file("2")},
      {"a/d/e", file("3")},
      {"b", file("456789")},
      {"a/x", failure(ErrNotExist, "open a/x: file does not exist")},
      {"a/d/e/f", failure(ErrNotExist)},
      {"c", failure(ErrNotExist)},
      {"", failure(ErrInvalid)},
      {"/a/c", failure(ErrInvalid)},
      {"a/", failure(ErrInvalid)},
      {"a//c", failure(ErrInvalid)},
      {"./a/c", failure(ErrInvalid)},
      {"a/../b", failure(ErrInvalid)},
      {"../b", failure(ErrInvalid)},
  };
  for (const Case& c : cases) expectOpen(*fsys, c.name, c.want);
}

TEST(SubTest, RootsNamesAtTheFolder) {
  auto sub = Sub(Embedded(), "static");
  ASSERT_TRUE(sub.has_value()) << sub.error().Text();
  auto direct = Embedded()->Open("static/index.html");
  ASSERT_TRUE(direct.has_value());
  expectOpen(**sub, "index.html", file(std::string(direct->Contents())));
  expectOpen(**sub, ".", folder());
  expectOpen(**sub, "static/index.html", failure(ErrNotExist));
  expectOpen(**sub, "../static/index.html", failure(ErrInvalid));

  auto bad = Sub(Embedded(), "../x");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(core::Is(bad.error(), ErrInvalid));
}

TEST(FSTest, ServesTheCompiledInStaticFolderByDefault) {
  auto expected = Embedded()->Open("static/index.html");
  ASSERT_TRUE(expected.has_value());
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    SCOPED_TRACE(value ? "TORVEX_WEB_DIR empty" : "TORVEX_WEB_DIR unset");
    EnvVar env("TORVEX_WEB_DIR", value);
    auto fsys = FS();
    expectOpen(*fsys, "index.html", file(std::string(expected->Contents())));
  }
}

TEST(FSTest, ServesTheFolderNamedByTorvexWebDir) {
  TempDir dir("web-test");
  WriteFile(dir / "index.html", "from disk");
  EnvVar env("TORVEX_WEB_DIR", dir.path().c_str());
  auto fsys = FS();
  expectOpen(*fsys, "index.html", file("from disk"));
  expectOpen(*fsys, "static", failure(ErrNotExist));
}

// The confinement cases run once with openat2 and once with the check that
// stands in for it on kernels without it.
class DirFSTest : public ::testing::TestWithParam<bool> {
 protected:
  std::shared_ptr<const FileSystem> newFS(const fs::path& root) const {
    return GetParam() ? NewDirFS(root.string()) : NewDirFSWithoutOpenat2ForTest(root.string());
  }
};

TEST_P(DirFSTest, ConfinesEveryNameToTheRoot) {
  TempDir tmp("web-test");
  fs::path root = tmp / "root";
  fs::path outside = tmp / "outside";
  WriteFile(root / "index.html", "<p>home</p>");
  WriteFile(root / "sub" / "page.txt", "page");
  fs::create_directories(root / "empty");
  WriteFile(outside / "secret.txt", "secret");
  fs::create_symlink("sub/page.txt", root / "link-in");
  fs::create_directory_symlink("sub", root / "link-dir-in");
  fs::create_symlink("../index.html", root / "sub" / "link-up-in");
  fs::create_symlink("../outside/secret.txt", root / "link-out");
  fs::create_symlink(outside / "secret.txt", root / "link-abs-out");
  fs::create_directory_symlink("../outside", root / "link-dir-out");
  fs::create_directory_symlink("/", root / "link-root");
  fs::create_symlink("missing", root / "dangling");
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);

  auto fsys = newFS(root);
  struct Case {
    std::string name;
    Want want;
  } cases[] = {
      {".", folder()},
      {"index.html", file("<p>home</p>")},
      {"sub", folder()},
      {"empty", folder()},
      {"sub/page.txt", file("page")},
      {"link-in", file("page")},
      {"link-dir-in/page.txt", file("page")},
      {"sub/link-up-in", file("<p>home</p>")},
      {"link-out", failure(ErrNotExist, "path escapes from parent")},
      {"link-abs-out", failure(ErrNotExist)},
      {"link-dir-out", failure(ErrNotExist)},
      {"link-dir-out/secret.txt", failure(ErrNotExist)},
      {"link-root/etc/passwd", failure(ErrNotExist)},
      {"dangling", failure(ErrNotExist)},
      {"fifo", failure(ErrNotExist, "not a regular file")},
      {"missing", failure(ErrNotExist)},
      {"index.html/x", failure(ErrNotExist)},
      {"../outside/secret.txt", failure(ErrInvalid)},
      {"sub/../../outside/secret.txt", failure(ErrInvalid)},
      {"sub/../index.html", failure(ErrInvalid)},
      {"/etc/passwd", failure(ErrInvalid)},
      {std::string("index.html\0.txt", 15), failure(ErrInvalid)},
  };
  for (const Case& c : cases) expectOpen(*fsys, c.name, c.want);
}

// A lookup that climbs ("..", here inside links) is given up by the kernel
// when anything on the machine is renamed meanwhile, which asks the caller
// to try again: a busy machine must neither keep a file from being served
// nor turn a way out into another error.
TEST_P(DirFSTest, ClimbingLinksResolveWhileFilesAreRenamedElsewhere) {
  TempDir tmp("web-test");
  fs::path root = tmp / "root";
  WriteFile(root / "index.html", "<p>home</p>");
  WriteFile(tmp / "outside/secret.txt", "secret");
  fs::create_directories(root / "sub");
  fs::create_symlink("../index.html", root / "sub" / "link-up-in");
  fs::create_symlink("../outside/secret.txt", root / "link-out");
  const fs::path a = tmp / "churn-a";
  const fs::path b = tmp / "churn-b";
  WriteFile(a, "x");
  std::atomic<bool> stop{false};
  std::jthread renamer([&] {
    while (!stop) {
      ::rename(a.c_str(), b.c_str());
      ::rename(b.c_str(), a.c_str());
    }
  });
  auto fsys = newFS(root);
  for (int i = 0; i < 2000 && !HasFailure(); i++) {
    expectOpen(*fsys, "sub/link-up-in", file("<p>home</p>"));
    expectOpen(*fsys, "link-out", failure(ErrNotExist, "path escapes from parent"));
  }
  stop = true;
}

TEST_P(DirFSTest, ReportsRefusedAccess) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads files whatever their mode";
  TempDir tmp("web-test");
  WriteFile(tmp / "locked.txt", "x");
  fs::permissions(tmp / "locked.txt", fs::perms::none);
  expectOpen(*newFS(tmp.path()), "locked.txt", failure(ErrPermission));
}

TEST_P(DirFSTest, FollowsTheRootWhenItAppearsLater) {
  TempDir tmp("web-test");
  fs::path root = tmp / "later";
  auto fsys = newFS(root);
  expectOpen(*fsys, "index.html", failure(ErrNotExist));
  WriteFile(root / "index.html", "now");
  expectOpen(*fsys, "index.html", file("now"));
}

TEST_P(DirFSTest, ServesARootThatIsALink) {
  TempDir tmp("web-test");
  WriteFile(tmp / "real/index.html", "real");
  fs::create_directory_symlink("real", tmp / "alias");
  expectOpen(*newFS(tmp / "alias"), "index.html", file("real"));
}

INSTANTIATE_TEST_SUITE_P(Confinement, DirFSTest, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& p) {
  return p.param ? "Openat2" : "CheckAfterOpen";
});

}  // namespace
}  // namespace web
