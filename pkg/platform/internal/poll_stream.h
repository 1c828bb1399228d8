#pragma once
// PollStream is the connection socket as Beast's SyncReadStream, with reads
// that can end early. Asio's own blocking reads wait in poll(-1) and ignore
// SO_RCVTIMEO, so a silent client could hold a thread forever; here the
// socket is non-blocking and each wait is a poll() against an absolute
// deadline and the server's stop descriptor.
//
// Only a handler reading a body still to come uses it; answers go out
// through the connection's own queue.
//
// One thread uses a PollStream at a time; it does not own the descriptor.

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

namespace platform::http::internal {

class PollStream {
 public:
  using Clock = std::chrono::steady_clock;

  // fd is a non-blocking socket; stopFd becomes readable when reads should
  // give up (-1 for none).
  PollStream(int fd, int stopFd) : fd_(fd), stopFd_(stopFd) {}

  // Limits of later reads: fail with boost::asio::error::timed_out once
  // `deadline` passes or a single read waited `idle` for its first byte,
  // and with operation_aborted once the stop descriptor is readable (when
  // watchStop).
  void SetReadLimits(std::optional<Clock::time_point> deadline, bool watchStop,
                     std::optional<std::chrono::milliseconds> idle = std::nullopt) {
    deadline_ = deadline;
    watchStop_ = watchStop;
    idle_ = idle;
  }

  // Reads at least one byte into the first non-empty buffer; EOF is
  // boost::asio::error::eof.
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() > 0) return readSome(b.data(), b.size(), ec);
    }
    ec = {};
    return 0;
  }
  // Beast's stream check asks for the throwing form too; it is never
  // called (we never throw) and so never defined.
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers);

 private:
  size_t readSome(void* data, size_t size, boost::system::error_code& ec);

  int fd_;
  int stopFd_;
  std::optional<Clock::time_point> deadline_;
  std::optional<std::chrono::milliseconds> idle_;
  bool watchStop_ = false;
};

}  // namespace platform::http::internal
