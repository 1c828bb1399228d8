#include "pkg/platform/internal/poll_stream.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/asio/error.hpp>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <vector>

namespace platform::http::internal {

size_t PollStream::readSome(void* data, size_t size, boost::system::error_code& ec) {
  std::optional<Clock::time_point> deadline = deadline_;
  if (idle_) {
    auto quiet = Clock::now() + *idle_;
    if (!deadline || quiet < *deadline) deadline = quiet;
  }
  for (;;) {
    ssize_t n = ::recv(fd_, data, size, 0);
    if (n > 0) {
      ec = {};
      return static_cast<size_t>(n);
    }
    if (n == 0) {
      ec = boost::asio::error::eof;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      ec.assign(errno, boost::system::system_category());
      return 0;
    }
    int timeoutMs = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) {
        ec = boost::asio::error::timed_out;
        return 0;
      }
      timeoutMs = left > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(left);
    }
    pollfd fds[2] = {{fd_, POLLIN, 0}, {watchStop_ ? stopFd_ : -1, POLLIN, 0}};
    int r = ::poll(fds, 2, timeoutMs);
    if (r < 0 && errno != EINTR) {
      ec.assign(errno, boost::system::system_category());
      return 0;
    }
    if (r > 0 && (fds[1].revents & POLLIN)) {
      ec = boost::asio::error::operation_aborted;
      return 0;
    }
    // Readable, hung up or timed out: the next recv or deadline check says which.
  }
}

}  // namespace platform::http::internal
