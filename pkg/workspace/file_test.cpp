/*
 * Runs the workspace file calls against a real folder tree: a workspace root, and beside it an
 * outside folder whose text must stay as it was. A path is first resolved into a SafePath and then
 * acted on, and several tests change the tree between those two steps to show that the act holds
 * to what was checked. The fixtures share one base that builds the tree. Table tests that alter it
 * call TearDown and SetUp for each row, so no row sees the changes of the one before. Later tests
 * turn to the temporary file behind a replace: its name, its lock, and what becomes of one left by
 * a crash.
 */
#include "pkg/workspace/file.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/core/filepath.h"
#include "pkg/core/fnv.h"
#include "pkg/core/gotext.h"
#include "pkg/core/testing/files.h"
#include "pkg/core/testing/temp_dir.h"

namespace workspace {
namespace {

namespace fs = std::filesystem;

// The outside folder is a sibling of the root, so "../outside/secret.txt" names a file that really
// exists. A refusal of that path therefore comes from the check and cannot be mistaken for a
// missing file.
class WorkspaceFSTestBase : public ::testing::Test {
 protected:
  // Sets every path member again, because the row loops call it a second time on the same fixture
  // object. A path string built before that call belongs to the earlier tree.
  void SetUp() override {
    tmp_.emplace("wsfs");
    base_ = tmp_->path();
    ws_ = base_ + "/ws";
    fs::create_directories(ws_ + "/real");
    fs::create_directories(ws_ + "/sub");
    fs::create_directories(base_ + "/outside");
    put(base_ + "/outside/secret.txt", "secret");
    put(ws_ + "/real/f.txt", "inside");
    put(ws_ + "/sub/f.txt", "sub");
    put(ws_ + "/file.txt", "file");
    // The link's target is relative, so it resolves beside the link itself and stays inside the
    // workspace. Tests use it as the link that may be followed as a folder.
    fs::create_symlink("real", ws_ + "/in");
    // The umask can only be read by setting it, so it is set to 0 and put back at once. It belongs
    // to the whole process: a file made by another thread between the two calls would get too wide
    // a mode.
    mode_t mask = ::umask(0);
    ::umask(mask);
    umask_ = mask;
  }
  void TearDown() override { tmp_.reset(); }

  static void put(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
  // A file that cannot be opened gives an empty string, not a failure. Comparing with a non-empty
  // text thus also proves that the file exists. Links are followed.
  static std::string get(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // An ASSERT cannot be used in a function that returns a value, so a refusal is recorded with
  // EXPECT and an empty SafePath is returned; the test then runs on and may report further
  // failures. The error is read only on failure, as the streamed part is not evaluated otherwise.
  SafePath resolve(std::string_view path) {
    auto sp = ResolveSafe(ws_, path);
    EXPECT_TRUE(sp.has_value()) << sp.error().Text();
    return sp.value_or(SafePath{});
  }
  SafePath resolveWrite(std::string_view path) {
    auto sp = ResolveSafeWrite(ws_, path);
    EXPECT_TRUE(sp.has_value()) << sp.error().Text();
    return sp.value_or(SafePath{});
  }
  // Swaps a folder of the workspace for a link to the outside folder, as a
  // process racing the agent's tool could between check and use.
  void swapForLinkOut(const std::string& rel) {
    // Removing a folder that is not there is no error, so the same helper serves the row whose
    // folder "later" was missing at the check.
    fs::remove_all(ws_ + "/" + rel);
    fs::create_symlink(base_ + "/outside", ws_ + "/" + rel);
  }

  std::optional<core::testing::TempDir> tmp_;  // made anew by SetUp, for cases that start afresh
  std::string base_;
  std::string ws_;
  // Expected modes are worked out from this value, so the tests hold under different umasks: 0755
  // & ~027 gives 0750. SetUp overwrites the default.
  mode_t umask_ = 022;
};

class WorkspaceFSTest : public WorkspaceFSTestBase {};

// The path is quoted as the caller gave it. The open, read and mkdir errors of ReadFile and
// WriteFile carry the path joined to the root instead.
std::string escapeText(std::string_view arg) { return "path escapes workspace root: " + core::Quote(arg); }

// An absolute path is accepted when it lies under the root, and a link that stays inside is
// followed. A folder opens without error and fails at the first read, hence "read" and not "open"
// in its text. A file used as a folder is an error of its own kind and must not count as
// ErrNotExist, while a missing parent folder does.
TEST_F(WorkspaceFSTest, ReadFile) {
  struct Case {
    std::string path;
    std::string want;
    std::string wantErr;
    bool notExist = false;
  } cases[] = {
      {"real/f.txt", "inside", "", false},
      {"in/f.txt", "inside", "", false},
      {ws_ + "/file.txt", "file", "", false},
      {"missing.txt", "", "open " + ws_ + "/missing.txt: no such file or directory", true},
      {"nodir/x.txt", "", "open " + ws_ + "/nodir/x.txt: no such file or directory", true},
      {"real", "", "read " + ws_ + "/real: is a directory", false},
      {"file.txt/x", "", "open " + ws_ + "/file.txt/x: not a directory", false},
      {"../outside/secret.txt", "", escapeText("../outside/secret.txt"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = ReadFile(ws_, c.path);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.wantErr);
      EXPECT_EQ(core::Is(got.error(), core::filepath::ErrNotExist), c.notExist);
    }
  }
}

// A bounded read by blocks hands the whole text in order, from the file's
// start however often it is read, and tells a file past the bound as a
// gathering read does, also one that grew past it after it was opened.
TEST_F(WorkspaceFSTest, BoundedReadsByBlocksAndWhole) {
  std::string text;
  // Numbered lines make each stretch of the text different, so a block that is lost, repeated or
  // out of order shows up. Three blocks of 65536 hold 196608 bytes, less than the 200000 reached
  // here, so at least four pieces are needed.
  for (int i = 0; text.size() < 200000; ++i) text += std::to_string(i) + "\n";
  core::testing::WriteFile(ws_ + "/big.txt", text);
  auto f = OpenRead(resolve("big.txt"));
  ASSERT_TRUE(f.has_value()) << f.error().Text();
  // The second pass uses the same open file, whose offset could stand at the end after the first
  // one. It must still start from byte 0.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    std::string got;
    size_t largest = 0;
    // The bound is inclusive: a file of exactly text.size() bytes is read whole, and one byte
    // less, further down, gives kTooLarge.
    auto out = VisitOpenBounded(*f, "big.txt", text.size(), [&](std::string_view piece) {
      largest = std::max(largest, piece.size());
      got.append(piece);
    });
    EXPECT_EQ(out.state, ReadState::kRead);
    EXPECT_EQ(got, text);
    EXPECT_LE(largest, size_t{65536});
  }
  auto whole = ReadOpenBounded(*f, "big.txt", text.size());
  EXPECT_EQ(whole.state, ReadState::kRead);
  EXPECT_EQ(whole.content, text);
  EXPECT_EQ(ReadOpenBounded(*f, "big.txt", text.size() - 1).state, ReadState::kTooLarge);
  // Grown since it was opened: the size seen at the opening passed.
  core::testing::WriteFile(ws_ + "/grow.txt", "small");
  auto g = OpenRead(resolve("grow.txt"));
  ASSERT_TRUE(g.has_value());
  {
    // The stream is a temporary, so it is flushed and closed when the statement ends. The file now
    // has 5 + 100 = 105 bytes, though it had 5 when it was opened.
    std::ofstream(ws_ + "/grow.txt", std::ios::app) << std::string(100, 'x');
  }
  size_t seen = 0;
  EXPECT_EQ(VisitOpenBounded(*g, "grow.txt", 50, [&](std::string_view piece) { seen += piece.size(); }).state,
            ReadState::kTooLarge);
  // One byte past the bound is what tells that the file is too large: of 105 bytes with a bound of
  // 50, the visitor gets 51. A visitor must therefore expect to have been handed data before
  // kTooLarge comes back, and must drop it then.
  EXPECT_EQ(seen, size_t{51});
  EXPECT_EQ(ReadOpenBounded(*g, "grow.txt", 50).state, ReadState::kTooLarge);
  auto dir = OpenRead(resolve("real"));
  ASSERT_TRUE(dir.has_value());
  // Opening a folder succeeds, so the failure arises in the read itself. The error names the file
  // by the text passed in, "real", and not by its path on disk.
  auto failed = VisitOpenBounded(*dir, "real", 50, [](std::string_view) {});
  EXPECT_EQ(failed.state, ReadState::kFailed);
  ASSERT_TRUE(failed.err.has_value());
  EXPECT_EQ(failed.err->Text(), "read real: is a directory");
}

// Missing parents are made on the way, with 0755 less the umask, and a new file gets 0644 less the
// umask.
TEST_F(WorkspaceFSTest, WriteFileCreatesAndKeepsModes) {
  auto created = WriteFile(ws_, "new/dir/f.txt", "hello");
  ASSERT_TRUE(created.has_value()) << created.error().Text();
  EXPECT_TRUE(created->created);
  EXPECT_EQ(get(ws_ + "/new/dir/f.txt"), "hello");
  EXPECT_EQ(fs::status(ws_ + "/new/dir/f.txt").permissions(), static_cast<fs::perms>(0644 & ~umask_));
  EXPECT_EQ(fs::status(ws_ + "/new/dir").permissions(), static_cast<fs::perms>(0755 & ~umask_));

  // 0600 differs from what a new file would get under a usual umask, so the check below tells a
  // mode that was kept from one that was set afresh.
  ASSERT_EQ(::chmod((ws_ + "/file.txt").c_str(), 0600), 0);
  auto overwritten = WriteFile(ws_, "file.txt", "x");
  ASSERT_TRUE(overwritten.has_value()) << overwritten.error().Text();
  EXPECT_FALSE(overwritten->created);
  EXPECT_EQ(get(ws_ + "/file.txt"), "x");
  EXPECT_EQ(fs::status(ws_ + "/file.txt").permissions(), static_cast<fs::perms>(0600));

  // A link may stand for a folder in the middle of the path as long as it stays inside the root.
  // As the last part of the path the same link is refused, see WriteFileRefusals.
  auto throughFolderLink = WriteFile(ws_, "in/g.txt", "g");
  ASSERT_TRUE(throughFolderLink.has_value()) << throughFolderLink.error().Text();
  EXPECT_EQ(get(ws_ + "/real/g.txt"), "g");
}

TEST_F(WorkspaceFSTest, ReplaceWithoutCreatingFolders) {
  ReplaceOptions opts;
  opts.createDirs = false;
  // Resolving for a write accepts a path whose folder does not exist yet, so the refusal here
  // comes from ReplaceFile.
  auto missing = ReplaceFile(*ResolveSafeWrite(ws_, "absent/f.txt"), "x", opts);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(core::Is(missing.error(), core::filepath::ErrNotExist)) << missing.error().Text();
  EXPECT_FALSE(fs::exists(ws_ + "/absent"));
  auto inExisting = ReplaceFile(*ResolveSafeWrite(ws_, "real/h.txt"), "h", opts);
  ASSERT_TRUE(inExisting.has_value()) << inExisting.error().Text();
  EXPECT_EQ(get(ws_ + "/real/h.txt"), "h");
}

// The link "in" is refused although it leads inside the workspace: being the last part of the path
// is enough, and the error counts as an escape. An empty path means the root itself, which is a
// folder. With "file.txt/x" the call already fails while making the parent folders, hence "mkdir"
// in the text.
TEST_F(WorkspaceFSTest, WriteFileRefusals) {
  struct Case {
    std::string path;
    std::string wantErr;
    bool escape;
  } cases[] = {
      {"in", "path escapes workspace root: refusing to write through symlink \"in\"", true},
      {"", "open " + ws_ + ": is a directory", false},
      {"real", "open " + ws_ + "/real: is a directory", false},
      {"file.txt/x", "mkdir " + ws_ + "/file.txt: not a directory", false},
      {"../outside/new.txt", escapeText("../outside/new.txt"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = WriteFile(ws_, c.path, "x");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.wantErr);
    EXPECT_EQ(core::Is(got.error(), ErrPathEscapesRoot), c.escape);
  }
  EXPECT_FALSE(fs::exists(base_ + "/outside/new.txt"));
}

// Each row checks a path, then changes the tree the way a racing process
// could, then acts on the checked path: the act must refuse and leave the
// outside folder untouched.
TEST_F(WorkspaceFSTest, ChangesAfterTheCheckAreRefused) {
  // The change is kept as a function so that ws_ and base_ are read when it runs, after the row
  // has built its tree anew, and not when the table is filled.
  struct Case {
    std::string name;
    std::string path;
    bool write;
    std::function<void()> change;
  } cases[] = {
      {"folder swapped for a link, read", "sub/f.txt", false, [&] { swapForLinkOut("sub"); }},
      {"folder swapped for a link, write", "sub/f.txt", true, [&] { swapForLinkOut("sub"); }},
      {"folder swapped for a link, new file", "sub/new.txt", true, [&] { swapForLinkOut("sub"); }},
      {"missing folder created as a link", "later/new.txt", true, [&] { swapForLinkOut("later"); }},
      {"file swapped for a link, read", "file.txt", false,
       [&] {
         fs::remove(ws_ + "/file.txt");
         fs::create_symlink(base_ + "/outside/secret.txt", ws_ + "/file.txt");
       }},
      {"file swapped for a link, write", "file.txt", true,
       [&] {
         fs::remove(ws_ + "/file.txt");
         fs::create_symlink(base_ + "/outside/secret.txt", ws_ + "/file.txt");
       }},
      {"missing file created as a dangling link", "fresh.txt", true,
       [&] { fs::create_symlink(base_ + "/outside/planted.txt", ws_ + "/fresh.txt"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The calls stay paired: this removes the tree the framework or the last row built, and the
    // tree from the last row is left for the framework's own TearDown.
    TearDown();
    SetUp();
    // The order is the point of the test: the path is resolved while the tree is still as it
    // should be, then the tree changes, then the SafePath is used. Resolving after the change
    // would test the check and not the act.
    SafePath sp = c.write ? resolveWrite(c.path) : resolve(c.path);
    c.change();
    core::Error err("none");
    if (c.write) {
      auto got = ReplaceFile(sp, "planted");
      ASSERT_FALSE(got.has_value());
      err = got.error();
    } else {
      auto got = ReadAll(sp);
      ASSERT_FALSE(got.has_value()) << *got;
      err = got.error();
    }
    EXPECT_EQ(err.Text(), escapeText(c.path));
    EXPECT_TRUE(core::Is(err, ErrPathEscapesRoot));
    EXPECT_EQ(get(base_ + "/outside/secret.txt"), "secret");
    // These three names are where a write would land if it followed a planted link: new.txt
    // through a swapped folder, planted.txt through the dangling link, f.txt through the swapped
    // "sub".
    EXPECT_FALSE(fs::exists(base_ + "/outside/new.txt"));
    EXPECT_FALSE(fs::exists(base_ + "/outside/planted.txt"));
    EXPECT_FALSE(fs::exists(base_ + "/outside/f.txt"));
  }
}

TEST_F(WorkspaceFSTest, SpecialFilesDoNotBlock) {
  // A plain open of a pipe waits until the other end is opened too, and nobody does that here. A
  // call that opened it that way would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((ws_ + "/pipe").c_str(), 0644), 0);
  auto read = ReadFile(ws_, "pipe");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().Text(), "open " + ws_ + "/pipe: not a regular file");
  auto write = WriteFile(ws_, "pipe", "x");
  ASSERT_FALSE(write.has_value());  // no reader: refused at once instead of waiting for one
  EXPECT_NE(write.error().Text().find(ws_ + "/pipe"), std::string::npos) << write.error().Text();
}

TEST_F(WorkspaceFSTest, OpenReadGivesAFolderToWalk) {
  // The path goes through the link, and the handle is that of the folder behind it.
  auto dir = OpenRead(resolve("in"));
  ASSERT_TRUE(dir.has_value()) << dir.error().Text();
  EXPECT_TRUE(dir->IsDir());
  struct stat st{};
  // The lookup starts from the open descriptor and not from the path, so a walk stays in the
  // folder that was opened even if its name is later given to something else.
  EXPECT_EQ(::fstatat(dir->fd(), "f.txt", &st, AT_SYMLINK_NOFOLLOW), 0);
}

TEST_F(WorkspaceFSTest, MkdirAllAndRemove) {
  ASSERT_TRUE(MkdirAll(resolveWrite("a/b/c")).has_value());
  EXPECT_TRUE(fs::is_directory(ws_ + "/a/b/c"));
  ASSERT_TRUE(MkdirAll(resolveWrite("a/b/c")).has_value());  // already there

  ASSERT_TRUE(Remove(resolveWrite("a/b/c")).has_value());
  EXPECT_FALSE(fs::exists(ws_ + "/a/b/c"));
  ASSERT_TRUE(Remove(resolveWrite("file.txt")).has_value());
  EXPECT_FALSE(fs::exists(ws_ + "/file.txt"));

  auto missing = Remove(resolveWrite("file.txt"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "remove " + ws_ + "/file.txt: no such file or directory");
  // Only "c" was removed above, so "a" still holds "b". Remove takes a single entry and does not
  // descend.
  auto notEmpty = Remove(resolveWrite("a"));
  ASSERT_FALSE(notEmpty.has_value());
  EXPECT_EQ(notEmpty.error().Text(), "remove " + ws_ + "/a: directory not empty");
  // An empty path resolves to the root itself, which must not be removable through this call.
  auto root = Remove(resolveWrite(""));
  ASSERT_FALSE(root.has_value());
}

class ReplaceFileTest : public WorkspaceFSTestBase {};

// A file of the workspace that shares a hard link with a file outside: the
// replace gives the workspace its own new file and leaves the outside one
// as it was.
TEST_F(ReplaceFileTest, AHardLinkedOutsideFileIsNeverChanged) {
  ASSERT_EQ(::link((base_ + "/outside/secret.txt").c_str(), (ws_ + "/linked.txt").c_str()), 0);
  // Both names share one inode, so this sets the mode of the outside file too. The new file must
  // take 0640 over from the old one.
  ASSERT_EQ(::chmod((ws_ + "/linked.txt").c_str(), 0640), 0);
  auto got = WriteFile(ws_, "linked.txt", "agent text");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_FALSE(got->created);
  EXPECT_EQ(get(ws_ + "/linked.txt"), "agent text");
  EXPECT_EQ(get(base_ + "/outside/secret.txt"), "secret");
  EXPECT_EQ(fs::status(ws_ + "/linked.txt").permissions(), static_cast<fs::perms>(0640));
  // The count drops from 2 to 1 because the workspace name now leads to another inode. Writing in
  // place would leave it at 2 and change the text behind both names.
  EXPECT_EQ(fs::hard_link_count(base_ + "/outside/secret.txt"), 1u);
}

// A private file: exactly the mode asked for, whatever the old file's
// mode or the umask, and private folders for those the call creates.
TEST_F(ReplaceFileTest, APrivateModeIsExactAndFoldersArePrivate) {
  ReplaceOptions priv;
  priv.mode = 0600;
  priv.privateDirs = true;
  // Without privateDirs and a set mode, the old 0644 would be a candidate for the new file. It is
  // set here so that 0600 cannot come from the file that was there.
  ASSERT_EQ(::chmod((ws_ + "/file.txt").c_str(), 0644), 0);
  auto over = ReplaceFile(resolveWrite("file.txt"), "sealed", priv);
  ASSERT_TRUE(over.has_value()) << over.error().Text();
  EXPECT_EQ(fs::status(ws_ + "/file.txt").permissions(), static_cast<fs::perms>(0600));
  auto fresh = ReplaceFile(resolveWrite("conn/bot/app.json"), "{}", priv);
  ASSERT_TRUE(fresh.has_value()) << fresh.error().Text();
  EXPECT_EQ(fs::status(ws_ + "/conn/bot/app.json").permissions(), static_cast<fs::perms>(0600));
  EXPECT_EQ(fs::status(ws_ + "/conn").permissions(), static_cast<fs::perms>(0700));
  EXPECT_EQ(fs::status(ws_ + "/conn/bot").permissions(), static_cast<fs::perms>(0700));
}

// Two conditions can be put on the target: expect asks for the very file seen earlier, mustBeNew
// for no file at all. When either fails the error is ErrTargetChanged, also where the target
// became a link, and the target is left alone.
TEST_F(ReplaceFileTest, PreconditionsRefuseAChangedTarget) {
  struct stat st{};
  ASSERT_EQ(::stat((ws_ + "/file.txt").c_str(), &st), 0);
  ReplaceOptions same;
  // In the table this id only marks the rows that set expect; the loop puts in the id of the file
  // it has just made.
  same.expect = IdOf(st);
  ReplaceOptions exclusive;
  exclusive.mustBeNew = true;
  struct Case {
    std::string name;
    std::string path;
    ReplaceOptions opts;
    std::function<void()> before;
    bool changed;
  } cases[] = {
      {"same file", "file.txt", same, nullptr, false},
      {"replaced by another file", "file.txt", same,
       [&] {
         put(ws_ + "/other", "theirs");
         // The other file is written while the old one still exists, so the two cannot share an
         // inode number. The rename then puts it under the checked name.
         fs::rename(ws_ + "/other", ws_ + "/file.txt");
       },
       true},
      {"removed", "file.txt", same, [&] { fs::remove(ws_ + "/file.txt"); }, true},
      {"swapped for a link", "file.txt", same,
       [&] {
         fs::remove(ws_ + "/file.txt");
         fs::create_symlink(base_ + "/outside/secret.txt", ws_ + "/file.txt");
       },
       true},
      {"new and still missing", "fresh.txt", exclusive, nullptr, false},
      {"new but appeared", "file.txt", exclusive, nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    ASSERT_EQ(::stat((ws_ + "/file.txt").c_str(), &st), 0);
    ReplaceOptions opts = c.opts;
    // The id in the table belongs to a tree that is gone by now. Left as it is, it would not
    // describe this row's file.
    if (opts.expect) opts.expect = IdOf(st);
    SafePath sp = resolveWrite(c.path);
    if (c.before) c.before();
    auto got = ReplaceFile(sp, "mine", opts);
    if (c.changed) {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(core::Is(got.error(), ErrTargetChanged)) << got.error().Text();
      // For the removed file get gives an empty string, and for the link the outside text; both
      // differ from "mine".
      EXPECT_NE(get(ws_ + "/" + c.path), "mine");
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(get(ws_ + "/" + c.path), "mine");
    }
    EXPECT_EQ(get(base_ + "/outside/secret.txt"), "secret");
    // No temporary file is left behind.
    for (const auto& e : fs::directory_iterator(ws_)) EXPECT_FALSE(e.path().filename().string().ends_with(".tmp"));
  }
}

// A link swapped in for the target after the check: refused as an escape,
// or, when asked for, replaced by a new file of its own; what the link
// names is never opened either way.
TEST_F(ReplaceFileTest, ALinkAsTheTargetIsReplacedOnlyWhenAsked) {
  struct Case {
    std::string name;
    std::string linkTo;
    bool replaceLink;
  } cases[] = {
      {"link to an outside file, refused", base_ + "/outside/secret.txt", false},
      {"dangling link, refused", base_ + "/outside/absent.txt", false},
      {"link to an outside file, replaced", base_ + "/outside/secret.txt", true},
      {"dangling link, replaced", base_ + "/outside/absent.txt", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    // Resolved while file.txt is still a regular file, since the check for a write would itself
    // refuse a link as the last part.
    SafePath sp = resolveWrite("file.txt");
    fs::remove(ws_ + "/file.txt");
    fs::create_symlink(c.linkTo, ws_ + "/file.txt");
    ReplaceOptions opts;
    opts.replaceLink = c.replaceLink;
    auto got = ReplaceFile(sp, "mine", opts);
    if (!c.replaceLink) {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(core::Is(got.error(), ErrPathEscapesRoot)) << got.error().Text();
      EXPECT_EQ(got.error().Text(), escapeText("file.txt"));
      // A refusal leaves the link where it is.
      EXPECT_TRUE(fs::is_symlink(ws_ + "/file.txt"));
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_TRUE(got->created) << "a link hands down neither mode nor owner";
      EXPECT_FALSE(fs::is_symlink(ws_ + "/file.txt"));
      EXPECT_EQ(get(ws_ + "/file.txt"), "mine");
      // The mode is that of a new file, taken neither from the link nor from the file it names.
      EXPECT_EQ(fs::status(ws_ + "/file.txt").permissions(), static_cast<fs::perms>(0644 & ~umask_));
    }
    EXPECT_EQ(get(base_ + "/outside/secret.txt"), "secret");
    EXPECT_FALSE(fs::exists(base_ + "/outside/absent.txt"));
  }
}

class WritePrivateFileTest : public WorkspaceFSTestBase {};

TEST_F(WritePrivateFileTest, TheFileIsExactly0600AndTheFoldersItMakes0700) {
  // Neither folder of this root exists, so the call must make the root and its parent as well as
  // the folder inside it. All three have to come out private.
  const std::string root = base_ + "/state/deeper";
  auto got = WritePrivateFile(root, "conn/app.json", "{}");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_TRUE(got->created);
  EXPECT_EQ(get(root + "/conn/app.json"), "{}");
  EXPECT_EQ(fs::status(root + "/conn/app.json").permissions(), static_cast<fs::perms>(0600));
  for (const std::string& dir : {base_ + "/state", root, root + "/conn"}) {
    EXPECT_EQ(fs::status(dir).permissions(), static_cast<fs::perms>(0700)) << dir;
  }

  // A folder that exists keeps its mode; an old file's wider mode is not
  // handed down.
  ASSERT_EQ(::chmod(ws_.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((ws_ + "/file.txt").c_str(), 0666), 0);
  auto over = WritePrivateFile(ws_, "file.txt", "sealed");
  ASSERT_TRUE(over.has_value()) << over.error().Text();
  EXPECT_FALSE(over->created);
  EXPECT_EQ(fs::status(ws_ + "/file.txt").permissions(), static_cast<fs::perms>(0600));
  EXPECT_EQ(fs::status(ws_).permissions(), static_cast<fs::perms>(0755));
}

// The old file is replaced by a rename, never rewritten in place: a reader
// that holds the old file and a hard link to it still see the old text
// whole, and no temporary file is left.
TEST_F(WritePrivateFileTest, AnExistingFileIsReplacedAtomically) {
  const std::string path = ws_ + "/file.txt";
  ASSERT_EQ(::link(path.c_str(), (base_ + "/outside/old-link").c_str()), 0);
  // Opened before the write and read only after it, so it shows what a reader holding the old file
  // gets.
  std::ifstream reader(path);
  struct stat before{};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);

  auto got = WritePrivateFile(ws_, "file.txt", "a new and longer text");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_FALSE(got->created);
  EXPECT_EQ(get(path), "a new and longer text");
  struct stat after{};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  // The open reader and the second link keep the old inode in use, so its number cannot be given
  // to the new file and the comparison is reliable.
  EXPECT_NE(after.st_ino, before.st_ino);
  std::stringstream seen;
  seen << reader.rdbuf();
  EXPECT_EQ(seen.str(), "file");
  EXPECT_EQ(get(base_ + "/outside/old-link"), "file");
  for (const auto& e : fs::directory_iterator(ws_)) EXPECT_FALSE(e.path().filename().string().ends_with(".tmp"));

  // A refused write leaves the file as it was.
  ReplaceOptions exclusive;
  exclusive.mustBeNew = true;
  auto refused = WritePrivateFile(ws_, "file.txt", "lost", exclusive);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(core::Is(refused.error(), ErrTargetChanged)) << refused.error().Text();
  EXPECT_EQ(get(path), "a new and longer text");
}

// The links stand before the call here, so no race is involved. The option replaceLink concerns
// the last part of the path alone: a link in the place of a folder stays an escape with it, and so
// does a path that climbs out.
TEST_F(WritePrivateFileTest, LinksAreRefusedUnlessTheTargetLinkIsToBeReplaced) {
  struct Case {
    std::string name;
    std::string rel;
    bool replaceLink;
    bool written;  // else refused as an escape
  } cases[] = {
      {"a link as the file", "secret-link", false, false},
      {"a link as the file, replaced", "secret-link", true, true},
      {"a link as a folder", "out/f.txt", false, false},
      {"a link as a folder, with replaceLink", "out/f.txt", true, false},
      {"a path that climbs out", "../outside/f.txt", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    // Planted after SetUp, which has just replaced the whole tree.
    fs::create_symlink(base_ + "/outside/secret.txt", ws_ + "/secret-link");
    fs::create_symlink(base_ + "/outside", ws_ + "/out");
    ReplaceOptions opts;
    opts.replaceLink = c.replaceLink;
    auto got = WritePrivateFile(ws_, c.rel, "data", opts);
    if (c.written) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_FALSE(fs::is_symlink(ws_ + "/" + c.rel));
      EXPECT_EQ(get(ws_ + "/" + c.rel), "data");
      EXPECT_EQ(fs::status(ws_ + "/" + c.rel).permissions(), static_cast<fs::perms>(0600));
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(core::Is(got.error(), ErrPathEscapesRoot)) << got.error().Text();
    }
    EXPECT_EQ(get(base_ + "/outside/secret.txt"), "secret");
    EXPECT_FALSE(fs::exists(base_ + "/outside/f.txt"));
  }
}

class TempFileTest : public WorkspaceFSTestBase {
 protected:
  // The names in folder dir that end in ".tmp".
  static std::vector<std::string> temps(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().filename().string().ends_with(".tmp")) out.push_back(e.path().filename().string());
    }
    // A folder is listed in no fixed order; sorting gives a result that can be compared.
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(TempFileTest, EachTargetHasOneTemporaryName) {
  // A file name may have 255 bytes on the usual file systems. 253 + 4 for ".tmp" is 257, and the
  // longer form adds 18 to give 271. In both cases the hash of the name stands in for it, which
  // makes 1 + 8 + 17 = 26 bytes, and the state file falls back on the same form.
  const std::string longName(253, 'n');  // too long with either suffix
  struct Case {
    std::string name;
    bool stateFile;
    std::string want;
  } cases[] = {
      {"main.go", false, ".main.go.torvex-write.tmp"},
      {".env", false, "..env.torvex-write.tmp"},
      {"settings.json", true, "settings.json.tmp"},
      {"jira.json", true, "jira.json.tmp"},
      {longName, false, fmt::format(".{:08x}.torvex-write.tmp", core::Fnv1a32(longName))},
      {longName, true, fmt::format(".{:08x}.torvex-write.tmp", core::Fnv1a32(longName))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 20));
    EXPECT_EQ(TempNameFor(c.name, c.stateFile), c.want);
    // The name depends on its inputs alone, with no random or time part. That lets the next write
    // of a target find what a crash has left.
    EXPECT_EQ(TempNameFor(c.name, c.stateFile), TempNameFor(c.name, c.stateFile));
  }

  // A name counts as ours with a leading dot and either a target name before the suffix or digits
  // after the last dash. The temporaries of state files, such as settings.json.tmp, do not count,
  // so a sweep with IsWriteTempName passes them by.
  struct Named {
    std::string name;
    bool ours;
  } names[] = {
      {".main.go.torvex-write.tmp", true},
      {".torvex-write-1765970000123456789.tmp", true},  // an older build's
      {".torvex-write.tmp", false},
      {"main.go.torvex-write.tmp", false},
      {".torvex-write-12ab.tmp", false},
      {".torvex-write-.tmp", false},
      {"notes.tmp", false},
      {"settings.json.tmp", false},
  };
  auto globbed = [](const std::string& name) {
    return std::any_of(WriteTempGlobs().begin(), WriteTempGlobs().end(), [&](std::string_view g) {
      // With FNM_PERIOD a wildcard does not match a leading dot, so a pattern must spell it out.
      // The view is copied to a string because fnmatch needs a terminated one.
      return ::fnmatch(std::string(g).c_str(), name.c_str(), FNM_PERIOD) == 0;
    });
  };
  for (const auto& n : names) {
    SCOPED_TRACE(n.name);
    EXPECT_EQ(IsWriteTempName(n.name), n.ours);
    // The patterns cover every temporary; of the others only the older
    // form with a non-digit is taken (its digits are matched loosely).
    if (n.name != ".torvex-write-12ab.tmp") {
      EXPECT_EQ(globbed(n.name), n.ours);
    }
  }
  for (const auto& c : cases) {
    if (!c.stateFile) {
      EXPECT_TRUE(globbed(TempNameFor(c.name, false))) << c.want;
    }
  }
}

// A crash between the temporary's creation and the rename leaves it; the
// target's next write takes the name over and leaves none, in the
// workspace and beside the program's own files.
TEST_F(TempFileTest, TheNextWriteReplacesACrashsLeftover) {
  put(ws_ + "/sub/.f.txt.torvex-write.tmp", "half of an earlier wri");
  // An ordinary user cannot open a 0444 file for writing, so taking the name over must not depend
  // on writing into the leftover.
  ASSERT_EQ(::chmod((ws_ + "/sub/.f.txt.torvex-write.tmp").c_str(), 0444), 0);
  auto got = WriteFile(ws_, "sub/f.txt", "whole");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(get(ws_ + "/sub/f.txt"), "whole");
  EXPECT_EQ(temps(ws_ + "/sub"), std::vector<std::string>{});
  EXPECT_EQ(fs::status(ws_ + "/sub/f.txt").permissions(), static_cast<fs::perms>(0644 & ~umask_));

  const std::string state = base_ + "/state";
  fs::create_directories(state);
  put(state + "/settings.json.tmp", "{\"torvex\":");
  // The leftover is readable by others, while the finished file must be 0600: nothing of the
  // leftover's mode may carry over.
  ASSERT_EQ(::chmod((state + "/settings.json.tmp").c_str(), 0644), 0);
  auto saved = WritePrivateFile(state, "settings.json", "{}\n");
  ASSERT_TRUE(saved.has_value()) << saved.error().Text();
  EXPECT_EQ(get(state + "/settings.json"), "{}\n");
  EXPECT_EQ(fs::status(state + "/settings.json").permissions(), static_cast<fs::perms>(0600));
  EXPECT_EQ(temps(state), std::vector<std::string>{});
}

// Only a regular file with one link is taken for a leftover: a link or a
// hard link planted at the temporary's name makes the write fail and
// stays, and what it leads to is never written.
TEST_F(TempFileTest, WhatIsNotALeftoverIsNeverWrittenOrRemoved) {
  struct Case {
    std::string name;
    std::function<void(const std::string& tmp)> plant;
    bool replacedAsALink;  // the program's own files (replaceLink) remove it as a name
  } cases[] = {
      {"a link", [&](const std::string& tmp) { fs::create_symlink(base_ + "/outside/secret.txt", tmp); }, true},
      {"a hard link",
       [&](const std::string& tmp) { ASSERT_EQ(::link((base_ + "/outside/secret.txt").c_str(), tmp.c_str()), 0); },
       true},
      {"a folder", [&](const std::string& tmp) { fs::create_directory(tmp); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    const std::string tmp = ws_ + "/.file.txt.torvex-write.tmp";
    c.plant(tmp);
    auto got = WriteFile(ws_, "file.txt", "agent text");
    ASSERT_FALSE(got.has_value());
    // The error names the temporary and not the target, since that is the name that could not be
    // created.
    EXPECT_EQ(got.error().Text(), "open " + tmp + ": file exists");
    EXPECT_EQ(get(ws_ + "/file.txt"), "file");
    EXPECT_FALSE(RemoveLeftoverTemp(ws_, ".file.txt.torvex-write.tmp"));
    // symlink_status looks at the entry itself. A plain exists would follow the link and answer
    // for the file it names.
    EXPECT_TRUE(fs::exists(fs::symlink_status(tmp)));
    EXPECT_EQ(get(base_ + "/outside/secret.txt"), "secret");

    ReplaceOptions own;
    // With replaceLink a link or hard link at the temporary's name is unlinked and the write goes
    // on; the outside file loses at most one of its names and none of its text. A folder cannot be
    // unlinked that way, so the write fails and the folder stays.
    own.replaceLink = true;
    auto replaced = ReplaceFile(resolveWrite("file.txt"), "own text", own);
    EXPECT_EQ(replaced.has_value(), c.replacedAsALink);
    EXPECT_EQ(get(ws_ + "/file.txt"), c.replacedAsALink ? "own text" : "file");
    EXPECT_EQ(fs::exists(fs::symlink_status(tmp)), !c.replacedAsALink);
    EXPECT_EQ(get(base_ + "/outside/secret.txt"), "secret");
  }
}

// A temporary that a writer holds (its lock, taken here as another
// process's writer would) is never removed as a leftover; once released
// it is.
TEST_F(TempFileTest, AHeldTemporaryIsNotALeftover) {
  const std::string tmp = ws_ + "/.file.txt.torvex-write.tmp";
  put(tmp, "being written");
  int fd = ::open(tmp.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // This kind of lock belongs to the open file and not to the process, so a second open within
  // this same process meets it just as another process would.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  // Must answer at once: this thread releases the lock only further down, so waiting for it would
  // never end.
  EXPECT_FALSE(RemoveLeftoverTemp(ws_, ".file.txt.torvex-write.tmp"));
  EXPECT_EQ(RemoveLeftoverTemps(ws_, IsWriteTempName), 0);
  EXPECT_EQ(get(tmp), "being written");
  ::close(fd);
  // Closing the only descriptor has released the lock, so the same sweep now counts and removes
  // one file.
  EXPECT_EQ(RemoveLeftoverTemps(ws_, IsWriteTempName), 1);
  EXPECT_FALSE(fs::exists(tmp));
  EXPECT_EQ(get(ws_ + "/file.txt"), "file");
}

// Writers of one target that no PathLock orders (several threads here, as
// several processes would be) take turns on its one temporary: the file
// always holds one writer's text whole, and none is left.
TEST_F(TempFileTest, ConcurrentWritersOfOneTargetDoNotTearEachOther) {
  constexpr int kWriters = 6, kRounds = 20;
  const SafePath sp = resolveWrite("big.txt");
  std::vector<std::string> texts;
  // Each text has its own letter and its own length, from 262144 times 'a' to 262149 times 'f'. A
  // mix of two writers or a text cut short thus equals none of them.
  for (int w = 0; w < kWriters; ++w) texts.push_back(std::string(256 * 1024 + w, static_cast<char>('a' + w)));
  // One slot for each writer, sized before the threads start, so they need no lock among
  // themselves.
  std::vector<std::string> errors(kWriters);
  {
    // The threads join when this vector goes at the end of the block, so the errors and the file
    // are looked at after the last write. What the threads refer to is declared outside and
    // outlives them.
    std::vector<std::jthread> writers;
    for (int w = 0; w < kWriters; ++w) {
      // The number w is copied because the loop goes on changing it while the thread runs.
      writers.emplace_back([&, w] {
        for (int r = 0; r < kRounds && errors[w].empty(); ++r) {
          if (auto got = ReplaceFile(sp, texts[w]); !got) errors[w] = got.error().Text();
        }
      });
    }
  }
  for (int w = 0; w < kWriters; ++w) EXPECT_EQ(errors[w], "") << "writer " << w;
  const std::string final = get(ws_ + "/big.txt");
  // Which writer comes last is open, so any one of the texts is accepted as long as it is whole.
  EXPECT_NE(std::find(texts.begin(), texts.end(), final), texts.end()) << "a torn file of " << final.size() << " bytes";
  EXPECT_EQ(temps(ws_), std::vector<std::string>{});
}

}  // namespace
}  // namespace workspace
