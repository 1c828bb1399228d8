#include "pkg/workspace/lines.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pkg/core/filepath.h"

namespace workspace {

namespace {

constexpr size_t kChunk = 65536;

// The longest prefix of s, at most n bytes, that does not end inside a
// UTF-8 sequence.
size_t runeBoundary(const char* s, size_t n) {
  size_t end = n;
  // Step back over continuation bytes (at most three) to a lead byte, and
  // drop that lead when its sequence does not fit.
  size_t back = 0;
  while (back < 3 && end > back && (static_cast<unsigned char>(s[end - back - 1]) & 0xC0) == 0x80) ++back;
  if (end > back) {
    unsigned char lead = static_cast<unsigned char>(s[end - back - 1]);
    size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (len > 1 && len > back + 1) return end - back - 1;
  }
  return end;
}

}  // namespace

LineReader::LineReader(int fd, std::string_view path, size_t maxLine, bool finalEmpty)
    : fd_(fd), path_(path), maxLine_(maxLine == 0 ? 1 : maxLine), finalEmpty_(finalEmpty), buf_(maxLine_ + kChunk) {}

core::Result<size_t> LineReader::fill(const core::Context& ctx) {
  if (from_ > 0) {
    std::memmove(buf_.data(), buf_.data() + from_, have_ - from_);
    have_ -= from_;
    from_ = 0;
  }
  while (true) {
    if (auto err = ctx.Err()) return core::Fail(*err);
    ssize_t n = ::read(fd_, buf_.data() + have_, buf_.size() - have_);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Fail(core::filepath::PathError("read", path_, errno));
    }
    if (n == 0) eof_ = true;
    have_ += static_cast<size_t>(n);
    bytesRead_ += static_cast<uint64_t>(n);
    return static_cast<size_t>(n);
  }
}

core::Result<void> LineReader::skipRestOfLine(const core::Context& ctx) {
  while (true) {
    const char* start = buf_.data() + from_;
    if (const void* nl = std::memchr(start, '\n', have_ - from_)) {
      from_ = static_cast<size_t>(static_cast<const char*>(nl) - buf_.data()) + 1;
      skipping_ = false;
      return {};
    }
    from_ = have_ = 0;  // nothing of the long line is kept
    if (eof_) {
      skipping_ = false;
      done_ = true;  // the file ended inside the cut line
      return {};
    }
    (void)TRY(fill(ctx));
  }
}

core::Result<std::optional<Line>> LineReader::Next(const core::Context& ctx) {
  if (skipping_) TRY(skipRestOfLine(ctx));
  while (!done_) {
    const char* start = buf_.data() + from_;
    const size_t avail = have_ - from_;
    const size_t look = std::min(avail, maxLine_ + 1);
    if (const void* nl = std::memchr(start, '\n', look)) {
      const size_t len = static_cast<size_t>(static_cast<const char*>(nl) - start);
      if (len <= maxLine_) {
        from_ += len + 1;
        return Line{std::string_view(start, len), ++number_, false};
      }
    }
    if (avail > maxLine_) {
      // Longer than a line may be: hand out its head, read past the rest.
      const size_t keep = runeBoundary(start, maxLine_);
      from_ += maxLine_;
      skipping_ = true;
      return Line{std::string_view(start, keep), ++number_, true};
    }
    if (eof_) {
      done_ = true;
      if (avail > 0 || finalEmpty_) {
        from_ = have_;
        return Line{std::string_view(start, avail), ++number_, false};
      }
      return std::optional<Line>();
    }
    (void)TRY(fill(ctx));
  }
  return std::optional<Line>();
}

}  // namespace workspace
