#pragma once
// UniqueFd owns one file descriptor and closes it when destroyed, moved
// over or reset: the program's only descriptor holder, so that no early
// return can leak one.
//
// Move-only; not synchronised (one owner at a time, like the descriptor).
// A negative value means "no descriptor".

#include <unistd.h>

#include <utility>

namespace core {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

  // release hands the descriptor to the caller, who then closes it.
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }

  // reset closes the held descriptor (errors ignored) and holds fd instead.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

  // Close closes now and returns close's result, for writers that must
  // see a late write error; the holder is empty afterwards either way.
  [[nodiscard]] int Close() {
    if (fd_ < 0) return 0;
    return ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_ = -1;
};

}  // namespace core
