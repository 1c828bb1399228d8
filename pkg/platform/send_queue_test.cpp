#include "pkg/platform/send_queue.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "pkg/core/testing/wait_for.h"
#include "pkg/core/unique_fd.h"

namespace platform::http {
namespace {

using namespace std::chrono_literals;
using Clock = SendQueue::Clock;

// Pair is a TCP connection over 127.0.0.1; the server's end is
// non-blocking, as the server's sockets are.
struct Pair {
  core::UniqueFd client;
  core::UniqueFd server;
};

// pair connects, with the client's receive buffer set before the connect
// (0: left as the system sets it) and the server's send buffer after.
Pair pair(int clientRcvbuf, int serverSndbuf) {
  Pair p;
  core::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (!listener || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 ||
      ::listen(listener.get(), 1) < 0 || ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) < 0) {
    ADD_FAILURE() << "listen: " << std::strerror(errno);
    return p;
  }
  p.client.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (clientRcvbuf > 0) ::setsockopt(p.client.get(), SOL_SOCKET, SO_RCVBUF, &clientRcvbuf, sizeof clientRcvbuf);
  if (::connect(p.client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
    ADD_FAILURE() << "connect: " << std::strerror(errno);
    return p;
  }
  p.server.reset(::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
  if (serverSndbuf > 0) ::setsockopt(p.server.get(), SOL_SOCKET, SO_SNDBUF, &serverSndbuf, sizeof serverSndbuf);
  return p;
}

// readSome reads what waits on fd, up to n bytes, waiting up to a second
// for the first.
std::string readSome(int fd, size_t n) {
  std::string out(n, '\0');
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 1000) != 1) return {};
  ssize_t r = ::recv(fd, out.data(), n, MSG_DONTWAIT);
  out.resize(r > 0 ? static_cast<size_t>(r) : 0);
  return out;
}

// Every kind of piece arrives whole and in order, whether it went at once
// or waited behind a full socket; a lent piece that had to wait was copied,
// so that its caller may reuse its bytes at once.
TEST(SendQueue, PiecesOfEveryKindArriveInOrderThroughAFullSocket) {
  Pair p = pair(0, 0);
  ASSERT_TRUE(p.server);
  SendQueue q(p.server.get());
  static const std::string lasting(300'000, 'l');
  auto shared = std::make_shared<const std::string>(300'000, 's');
  std::string lent;
  std::string want;
  for (int round = 0; round < 8; ++round) {
    lent.assign(300'000, static_cast<char>('A' + round));
    std::vector<OutPiece> pieces;
    pieces.push_back(OutPiece::Owned(std::string(300'000, static_cast<char>('a' + round))));
    pieces.push_back(OutPiece::Lasting(lasting));
    pieces.push_back(OutPiece::Shared(shared, *shared));
    pieces.push_back(OutPiece::Copy(lent));
    for (const auto& piece : pieces) want += piece.Bytes();
    ASSERT_TRUE(q.Send(std::move(pieces)));
    lent.assign(lent.size(), '#');  // the caller's bytes change once Send returned
  }
  ASSERT_FALSE(q.Empty()) << "the socket took 9.6 MB at once: the test shows nothing";
  std::string got;
  while (got.size() < want.size()) {
    std::string more = readSome(p.client.get(), 1 << 20);
    ASSERT_FALSE(more.empty()) << "stuck after " << got.size() << " bytes";
    got += more;
    ASSERT_TRUE(q.Flush());
  }
  EXPECT_TRUE(q.Empty());
  EXPECT_EQ(q.Queued(), 0u);
  ASSERT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << "the bytes came changed";
}

// The queue counts what waits, and live pieces apart; a clear drops both.
TEST(SendQueue, CountsWhatWaitsAndTheLivePartOfIt) {
  Pair p = pair(4096, 0);
  ASSERT_TRUE(p.server);
  SendQueue q(p.server.get());
  // Fill the socket, so that what follows waits whole.
  while (q.Empty()) ASSERT_TRUE(q.Send({OutPiece::Owned(std::string(1 << 20, 'f'))}));
  const size_t before = q.Queued();
  q.Push(OutPiece::Owned(std::string(1000, 'b')));
  q.Push(OutPiece::Owned(std::string(500, 'l')), /*live=*/true);
  ASSERT_TRUE(q.Send({OutPiece::Copy(std::string(250, 'l'))}, /*live=*/true));
  EXPECT_EQ(q.Queued(), before + 1750);
  EXPECT_EQ(q.Live(), 750u);
  q.Clear();
  EXPECT_TRUE(q.Empty());
  EXPECT_EQ(q.Queued(), 0u);
  EXPECT_EQ(q.Live(), 0u);
}

// A client that takes a little at a time from a socket whose send buffer
// never frees the third it takes to turn writable makes progress all the
// same: the bytes leaving the send queue count. One that takes nothing
// stalls once the time-out passed, and only then. (Times are given, not
// waited for: `now` is the caller's.)
TEST(SendQueue, BytesLeavingTheSendQueueAreProgress) {
  Pair p = pair(4096, 512 * 1024);
  ASSERT_TRUE(p.server);
  SendQueue q(p.server.get());
  ASSERT_TRUE(q.Send({OutPiece::Owned(std::string(8 << 20, 'x'))}));
  ASSERT_TRUE(q.Flush());
  ASSERT_FALSE(q.Empty());
  const auto start = Clock::now();
  EXPECT_FALSE(q.Stalled(start + 59s, 60s));
  EXPECT_TRUE(q.Stalled(start + 61s, 60s)) << "a client that took nothing is not stalled";

  // A sip far smaller than a third of the send buffer: the socket stays
  // unwritable, and a flush takes nothing.
  ASSERT_FALSE(readSome(p.client.get(), 8 * 1024).empty());
  pollfd w{p.server.get(), POLLOUT, 0};
  ASSERT_EQ(::poll(&w, 1, 0), 0) << "the socket turned writable: the test shows nothing";
  // What the sip let go leaves the send queue as the kernel sends on.
  auto later = start + 61s;
  EXPECT_TRUE(core::testing::Eventually([&] { return !q.Stalled(later, 60s); }))
      << "bytes left the send queue, and the client was still taken as stalled";
  EXPECT_FALSE(q.Stalled(later + 59s, 60s));
  EXPECT_TRUE(q.Stalled(later + 61s, 60s));
}

// A socket that failed fails the send, and what it was given is dropped.
TEST(SendQueue, AFailedSocketFailsTheSend) {
  Pair p = pair(0, 0);
  ASSERT_TRUE(p.server);
  SendQueue q(p.server.get());
  linger hard{1, 0};
  ::setsockopt(p.client.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  p.client.reset();
  EXPECT_TRUE(core::testing::Eventually([&] { return !q.Send({OutPiece::Copy("after the reset")}); }));
}

}  // namespace
}  // namespace platform::http
