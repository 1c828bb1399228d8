#include "pkg/workspace/spawn.h"

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "pkg/core/testing/temp_dir.h"
#include "pkg/workspace/file.h"

namespace workspace {
namespace {

namespace fs = std::filesystem;

platform::ProcessOptions pwd() {
  platform::ProcessOptions o;
  o.argv = {"sh", "-c", "pwd -P"};
  return o;
}

// The workspace ws holds the bot's folder sub; after sub was confined it
// was moved to ws/kept and a link to a folder outside took its name.
TEST(Spawn, ChildrenStartInTheFolderHeldOpen) {
  core::testing::TempDir tmp("spawn");
  const std::string ws = tmp.path() + "/ws", outside = tmp.path() + "/outside";
  fs::create_directories(ws + "/sub");
  fs::create_directories(outside);
  auto sub = ConfineFolder(ws, "sub");
  ASSERT_TRUE(sub.has_value()) << sub.error().Text();
  fs::rename(ws + "/sub", ws + "/kept");
  fs::create_directory_symlink(outside, ws + "/sub");
  const Folder missing = Folder::Open(ws + "/missing");
  ASSERT_NE(missing.error(), nullptr);

  struct Case {
    const char* name;
    Folder dir;
    std::optional<std::string> out;  // nullopt: fails with the folder's error
  } cases[] = {
      {"confined and swapped", *sub, fs::canonical(ws + "/kept").string() + "\n"},
      {"unnamed keeps ours", Folder(), fs::current_path().string() + "\n"},
      {"not opened", missing, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    auto st = RunIn(core::Context::Background(), c.dir, pwd(), [&](std::string_view b) { out.append(b); }, nullptr);
    auto started = StartIn(c.dir, pwd());
    if (!c.out) {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Text(), c.dir.error()->Text());
      ASSERT_FALSE(started.has_value());
      EXPECT_EQ(started.error().Text(), c.dir.error()->Text());
      continue;
    }
    ASSERT_TRUE(st.has_value()) << st.error().Text();
    EXPECT_TRUE(st->Success());
    EXPECT_EQ(out, *c.out);

    ASSERT_TRUE(started.has_value()) << started.error().Text();
    std::string fromStart;
    char buf[4096];
    ssize_t n;
    while ((n = ::read((*started)->StdoutFd(), buf, sizeof buf)) > 0) fromStart.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(fromStart, *c.out);
    auto ended = (*started)->Wait(core::Context::Background());
    ASSERT_TRUE(ended.has_value());
    EXPECT_TRUE(ended->Success());
  }
}

}  // namespace
}  // namespace workspace
