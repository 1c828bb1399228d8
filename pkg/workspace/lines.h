#pragma once
// LineReader: reading a file's lines with bounded memory, whatever the file
// holds (one huge line, a large sparse file, a file that keeps growing).
// Every text-reading tool goes through it.
//
// Lines are cut at every "\n" and handed out without it. A line longer
// than maxLine bytes is handed out cut at maxLine (at a UTF-8 character
// boundary, `cut` set); the rest of it is read past, never held. The
// reader holds at most maxLine plus one 64 KiB chunk.
//
// One reader per file and thread; it does not own the descriptor.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/core/result.h"

namespace workspace {

// The marker a tool shows at the end of a line it cut.
inline constexpr std::string_view kLineTruncated = "\u2026 [line truncated]";

struct Line {
  std::string_view text;  // valid until the next call of Next
  int64_t number = 0;     // 1-based
  bool cut = false;       // the line went on past maxLine
};

class LineReader {
 public:
  // finalEmpty: after a final "\n" there is one more, empty line (as
  // Go's strings.Split counts); else a file ends with its last "\n".
  LineReader(int fd, std::string_view path, size_t maxLine, bool finalEmpty);

  // Next gives the next line, or nullopt at the end of the file. Errors:
  // "read <path>: ..." from the platform, or ctx's error (checked before
  // each read).
  core::Result<std::optional<Line>> Next(const core::Context& ctx);

  // The bytes read from the file so far.
  uint64_t BytesRead() const { return bytesRead_; }

 private:
  core::Result<size_t> fill(const core::Context& ctx);
  core::Result<void> skipRestOfLine(const core::Context& ctx);

  int fd_;
  std::string path_;
  size_t maxLine_;
  bool finalEmpty_;
  std::vector<char> buf_;
  size_t from_ = 0;  // first byte not yet handed out
  size_t have_ = 0;  // bytes in buf_
  bool eof_ = false;
  bool done_ = false;
  bool skipping_ = false;  // the last line was cut: its rest is still to be read past
  int64_t number_ = 0;
  uint64_t bytesRead_ = 0;
};

}  // namespace workspace
