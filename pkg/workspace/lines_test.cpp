#include "pkg/workspace/lines.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/core/unique_fd.h"

namespace workspace {
namespace {

// A file of the given text, open for reading; unlinked at once, so only the
// descriptor holds it.
class TempFile {
 public:
  explicit TempFile(const std::string& text) {
    char path[] = "/tmp/lines-XXXXXX";
    fd_.reset(::mkstemp(path));
    ::unlink(path);
    EXPECT_EQ(::write(fd_.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::lseek(fd_.get(), 0, SEEK_SET);
  }
  int fd() const { return fd_.get(); }

 private:
  core::UniqueFd fd_;
};

struct Got {
  std::string text;
  bool cut;
  bool operator==(const Got&) const = default;
};

std::vector<Got> readAll(int fd, size_t maxLine, bool finalEmpty) {
  LineReader r(fd, "f", maxLine, finalEmpty);
  std::vector<Got> out;
  while (true) {
    auto line = r.Next(core::Context::Background());
    EXPECT_TRUE(line.has_value());
    if (!line || !*line) break;
    EXPECT_EQ((*line)->number, static_cast<int64_t>(out.size() + 1));
    out.push_back({std::string((*line)->text), (*line)->cut});
  }
  return out;
}

TEST(LineReader, CutsLinesAndLongLines) {
  const std::string big(200'000, 'x');
  struct Case {
    std::string name;
    std::string text;
    size_t maxLine;
    bool finalEmpty;
    std::vector<Got> want;
  } cases[] = {
      {"plain", "a\nbb\n", 10, false, {{"a", false}, {"bb", false}}},
      {"final empty line counted", "a\nbb\n", 10, true, {{"a", false}, {"bb", false}, {"", false}}},
      {"no final newline", "a\nbb", 10, false, {{"a", false}, {"bb", false}}},
      {"empty file", "", 10, true, {{"", false}}},
      {"exactly the bound", "abcd\nx", 4, false, {{"abcd", false}, {"x", false}}},
      {"one over the bound", "abcde\nx", 4, false, {{"abcd", true}, {"x", false}}},
      {"huge line then more", big + "\nnext\n", 8, false, {{"xxxxxxxx", true}, {"next", false}}},
      {"huge last line", big, 8, true, {{"xxxxxxxx", true}}},
      {"cut keeps characters whole", "ab\u00e9\u00e9\n", 3, false, {{"ab", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFile f(c.text);
    EXPECT_EQ(readAll(f.fd(), c.maxLine, c.finalEmpty), c.want);
  }
}

TEST(LineReader, StopsWhenTheContextEnds) {
  TempFile f("a\nb\n");
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  cancel();
  LineReader r(f.fd(), "f", 10, false);
  auto line = r.Next(ctx);
  ASSERT_FALSE(line.has_value());
  EXPECT_TRUE(core::Is(line.error(), core::ErrCanceled));
}

}  // namespace
}  // namespace workspace
