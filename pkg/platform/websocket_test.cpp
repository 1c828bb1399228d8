#include "pkg/platform/websocket.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <gtest/gtest.h>

#include "pkg/core/mutex.h"
#include "pkg/core/testing/wait_for.h"
#include "pkg/platform/testing/http_test_client.h"

namespace platform::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using core::testing::Eventually;
using platform::testing::TestServer;

// The local end of a relay: the session gets one end of a socket pair, the
// test keeps the other.
struct LocalPair {
  core::UniqueFd ours;
  core::UniqueFd theirs;
};

LocalPair localPair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
  return {core::UniqueFd(fds[0]), core::UniqueFd(fds[1])};
}

// A relaying server: every upgrade becomes a session on host over the next
// local end the test handed it, with the hooks below; the handler returns
// at once.
struct Relays {
  explicit Relays(WebSocketHost::Options o = {}, size_t limit = 1024) : host(o), readLimit(limit) {}

  WebSocketHost host;
  const size_t readLimit;  // of one incoming message
  size_t maxQueued = 16384;
  std::pair<core::Context, core::CancelFunc> stop = core::WithCancel(core::Context::Background());
  core::Mutex mu;
  core::UniqueFd next GUARDED_BY(mu);
  std::atomic<int> handlersReturned{0};
  std::atomic<int> closed{0};

  void Give(core::UniqueFd fd) {
    core::MutexLock lock(mu);
    next = std::move(fd);
  }

  Handler Handle() {
    return [this](ResponseWriter& w, Request& r) {
      auto ws = WebSocket::Accept(host, w, r, readLimit);
      if (ws) {
        WebSocket::RelayHooks hooks;
        hooks.readSize = 4096;
        hooks.maxQueued = maxQueued;
        hooks.onMessage = [](std::string_view m) { return "in:" + std::string(m); };
        hooks.onOutput = [](std::string_view b) { return "out:" + std::string(b); };
        hooks.onEnd = [] { return std::vector<std::string>{"last"}; };
        hooks.endReason = "done";
        hooks.onClosed = [this] { closed++; };
        core::UniqueFd fd;
        {
          core::MutexLock lock(mu);
          fd = std::move(next);
        }
        WebSocket::Relay(*std::move(ws), stop.first, std::move(fd), std::move(hooks));
      }
      handlersReturned++;
    };
  }
};

// A client of one websocket; rcvbuf, when set, is the socket's receive
// buffer, set before it connects.
struct Client {
  asio::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};

  explicit Client(uint16_t port, int rcvbuf = 0) {
    auto& sock = ws.next_layer();
    sock.open(tcp::v4());
    if (rcvbuf > 0) sock.set_option(asio::socket_base::receive_buffer_size(rcvbuf));
    sock.connect({asio::ip::make_address("127.0.0.1"), port});
    ws.handshake("127.0.0.1", "/ws");
  }

  // Read gives the next message, or "" with the error's text in `why`.
  std::string Read(std::string* why = nullptr) {
    beast::flat_buffer buf;
    boost::system::error_code ec;
    ws.read(buf, ec);
    if (ec) {
      if (why != nullptr) *why = ec.message();
      return "";
    }
    return beast::buffers_to_string(buf.data());
  }
};

// readUntil reads what the test's end of the pair holds, waiting for `want`.
std::string readUntil(int fd, std::string_view want) {
  std::string got;
  Eventually([&] {
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
    return got.find(want) != std::string::npos;
  });
  return got;
}

TEST(WebSocket, RelaysBothWaysAfterItsHandlerReturned) {
  Relays relays;
  TestServer srv(relays.Handle());
  LocalPair local = localPair();
  relays.Give(std::move(local.theirs));
  Client c(srv.Port());
  ASSERT_TRUE(Eventually([&] { return relays.handlersReturned == 1; })) << "the session holds no handler";
  EXPECT_EQ(relays.host.Sessions(), 1u);

  c.ws.write(asio::buffer(std::string("typed")));
  EXPECT_EQ(readUntil(local.ours.get(), "in:typed"), "in:typed");
  ASSERT_EQ(::write(local.ours.get(), "shown", 5), 5);
  EXPECT_EQ(c.Read(), "out:shown");

  // The end of the output: the last messages, then a close with the reason.
  local.ours.reset();
  EXPECT_EQ(c.Read(), "last");
  std::string why;
  EXPECT_EQ(c.Read(&why), "");
  EXPECT_EQ(c.ws.reason().code, websocket::close_code::normal);
  EXPECT_EQ(std::string(c.ws.reason().reason.data(), c.ws.reason().reason.size()), "done");
  EXPECT_TRUE(Eventually([&] { return relays.closed == 1 && relays.host.Sessions() == 0; }));
}

// The session's stop context and the host's Stop both close with 1001; a
// websocket relayed after Stop is dropped at once.
TEST(WebSocket, StopClosesWithGoingAway) {
  for (bool byHost : {false, true}) {
    SCOPED_TRACE(byHost ? "the host stops" : "the stop context ends");
    Relays relays;
    TestServer srv(relays.Handle());
    LocalPair local = localPair();
    relays.Give(std::move(local.theirs));
    Client c(srv.Port());
    ASSERT_TRUE(Eventually([&] { return relays.host.Sessions() == 1; }));
    if (byHost) {
      relays.host.Stop();
      EXPECT_EQ(relays.closed, 1) << "Stop returns once the session is over";
    } else {
      relays.stop.second();
    }
    EXPECT_EQ(c.Read(), "");
    EXPECT_EQ(c.ws.reason().code, websocket::close_code::going_away);
    EXPECT_TRUE(Eventually([&] { return relays.closed == 1; }));
    if (byHost) {
      Client late(srv.Port());
      std::string why;
      EXPECT_EQ(late.Read(&why), "");
      EXPECT_NE(why, "");
      EXPECT_EQ(relays.closed, 2);
    }
  }
}

// An upgraded connection keeps its place under the server's bound for as
// long as its session runs, though its handler returned long ago: with the
// places taken by websockets, the next client is the one the server lets
// go to stay within the bound (the oldest it does not trust, and the
// websockets are not its to close), until a websocket closes. What a client
// sees (a handler's return, a close, the owner told) comes a moment before
// the server stops counting a place, so each step waits for the server's
// count.
TEST(WebSocket, ASessionHoldsItsPlaceUnderTheConnectionBound) {
  Relays relays;
  ServerOptions opts;
  opts.maxConnections = 3;
  opts.trusted = [](const Request&) { return false; };
  opts.readHeaderTimeout = std::chrono::minutes(1);  // no client is let go for its slowness
  Handler relay = relays.Handle();
  TestServer srv(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/ws") return relay(w, r);
        w.Write("served");
      },
      opts);
  auto places = [&] { return srv.server().Connections(); };
  LocalPair first = localPair(), second = localPair();
  relays.Give(std::move(first.theirs));
  auto a = std::make_unique<Client>(srv.Port());
  ASSERT_TRUE(Eventually([&] { return relays.host.Sessions() == 1 && relays.handlersReturned == 1 && places() == 1; }))
      << "places: " << places();
  relays.Give(std::move(second.theirs));
  Client b(srv.Port());
  ASSERT_TRUE(Eventually([&] { return relays.host.Sessions() == 2 && relays.handlersReturned == 2 && places() == 2; }))
      << "places: " << places();

  platform::testing::RawConn late(srv.Port());
  EXPECT_TRUE(late.WaitClosed(platform::testing::Clock::now() + core::testing::kPatience))
      << "a client past the bound is kept while two websockets hold their places";
  ASSERT_TRUE(Eventually([&] { return places() == 2; })) << "places: " << places();

  // One websocket closes: its place is free for the next client. The owner
  // is told when the client's close arrives; the place goes back once the
  // socket is closed, when the session is no longer counted.
  a->ws.close(websocket::close_code::normal);
  a.reset();
  ASSERT_TRUE(Eventually([&] { return relays.closed == 1 && relays.host.Sessions() == 1; }));
  EXPECT_TRUE(Eventually([&] { return places() == 1; })) << "the closed websocket keeps its place";
  platform::testing::RawConn next(srv.Port());
  ASSERT_TRUE(next.Send("GET /plain HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto answer = next.Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "served");
}

// The pieces of messages still arriving count against one budget for every
// session; the one whose message would pass it is closed with 1013, the
// others go on, and a message's room is given back when it ends or its
// session does.
TEST(WebSocket, UnfinishedMessagesShareOneBudget) {
  WebSocketHost::Options o;
  o.unfinishedBytes = 300 << 10;
  Relays relays(o, 1 << 20);
  TestServer srv(relays.Handle());
  auto open = [&](LocalPair& local) {
    const size_t before = relays.host.Sessions();
    local = localPair();
    relays.Give(std::move(local.theirs));
    auto c = std::make_unique<Client>(srv.Port());
    EXPECT_TRUE(Eventually([&] { return relays.host.Sessions() == before + 1; }));
    return c;
  };
  // Each client sends its message in fragments and leaves it unfinished.
  auto sendPart = [](Client& c, size_t n, char fill) {
    c.ws.binary(true);
    c.ws.write_some(false, asio::buffer(std::string(n, fill)));
  };

  LocalPair localA, localB, localC;
  auto a = open(localA);
  sendPart(*a, 250 << 10, 'a');
  ASSERT_TRUE(Eventually([&] { return relays.host.UnfinishedBytes() >= (250u << 10); }));

  auto b = open(localB);
  sendPart(*b, 100 << 10, 'b');
  ASSERT_TRUE(Eventually([&] { return relays.closed == 1; }))
      << "the message that would pass the budget ends its session";
  std::string why;
  EXPECT_EQ(b->Read(&why), "");
  EXPECT_EQ(b->ws.reason().code, websocket::close_code::try_again_later) << why;
  EXPECT_EQ(std::string(b->ws.reason().reason.data(), b->ws.reason().reason.size()), "too many unfinished messages");

  // The first one is still served: its message ends and is relayed whole.
  a->ws.write_some(true, asio::buffer(std::string("!")));
  std::string relayed = readUntil(localA.ours.get(), "a!");
  EXPECT_EQ(relayed.size(), (250u << 10) + 4) << "in:, the message and its end";
  EXPECT_TRUE(Eventually([&] { return relays.host.UnfinishedBytes() == 0; }));

  // With the room given back, another client's message of the same size fits.
  auto c = open(localC);
  sendPart(*c, 100 << 10, 'c');
  ASSERT_TRUE(Eventually([&] { return relays.host.UnfinishedBytes() >= (100u << 10); }));
  c->ws.write_some(true, asio::buffer(std::string("!")));
  EXPECT_EQ(readUntil(localC.ours.get(), "c!").size(), (100u << 10) + 4);

  // A session that ends in the middle of a message gives its room back.
  sendPart(*a, 200 << 10, 'a');
  ASSERT_TRUE(Eventually([&] { return relays.host.UnfinishedBytes() >= (200u << 10); }));
  a->ws.next_layer().close();
  EXPECT_TRUE(Eventually([&] { return relays.host.UnfinishedBytes() == 0; }));
}

// Output far larger than what may wait for a client that reads slowly
// arrives whole and in order, then the last messages and the close.
TEST(WebSocket, BackedUpOutputArrivesWholeBeforeTheClose) {
  Relays relays;
  TestServer srv(relays.Handle());
  LocalPair local = localPair();
  relays.Give(std::move(local.theirs));
  Client c(srv.Port(), 4096);
  ASSERT_TRUE(Eventually([&] { return relays.host.Sessions() == 1; }));

  std::string sent(1 << 20, '\0');
  for (size_t i = 0; i < sent.size(); i++) sent[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
  std::thread writer([&] {
    size_t at = 0;
    while (at < sent.size()) {
      pollfd p{local.ours.get(), POLLOUT, 0};
      ::poll(&p, 1, -1);
      ssize_t n = ::send(local.ours.get(), sent.data() + at, sent.size() - at, MSG_NOSIGNAL);
      if (n > 0) at += static_cast<size_t>(n);
      if (n < 0 && errno != EAGAIN) return;
    }
    local.ours.reset();  // the end of the output
  });
  std::string got;
  for (;;) {
    std::string m = c.Read();
    if (m.rfind("out:", 0) != 0) {
      EXPECT_EQ(m, "last");
      break;
    }
    got.append(m, 4);
  }
  writer.join();
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent) << "the output arrives in order";
  std::string why;
  EXPECT_EQ(c.Read(&why), "");
  EXPECT_EQ(c.ws.reason().code, websocket::close_code::normal) << why;
  EXPECT_TRUE(Eventually([&] { return relays.closed == 1; }));
}

// A message sent before the relay to a client that reads nothing fails
// after the write time-out instead of holding the handler's thread.
TEST(WebSocket, SendTextToAClientThatReadsNothingFails) {
  WebSocketHost host(WebSocketHost::Options{.writeTimeout = 400ms});
  struct {
    core::Mutex mu;
    std::optional<std::string> outcome GUARDED_BY(mu);  // once the handler's send returned
  } sent;
  TestServer srv([&](ResponseWriter& w, Request& r) {
    auto ws = WebSocket::Accept(host, w, r, 1024);
    if (!ws) return;
    auto res = (*ws)->SendText(std::string(16 << 20, 'x'));
    core::MutexLock lock(sent.mu);
    sent.outcome = res ? "sent" : res.error().Text();
  });
  Client c(srv.Port(), 4096);
  ASSERT_TRUE(Eventually([&] {
    core::MutexLock lock(sent.mu);
    return sent.outcome.has_value();
  })) << "the send returns";
  core::MutexLock lock(sent.mu);
  EXPECT_EQ(*sent.outcome, "websocket: Connection timed out");
}

// fill writes to fd until it takes no more; true when that is because its
// buffer is full (and not because the other end is gone).
bool fill(int fd) {
  static const std::string chunk(4096, 'x');
  for (;;) {
    ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (n <= 0) return n < 0 && errno == EAGAIN;
  }
}

// A client that reads nothing: the descriptor is no longer read once the
// queue is over its bound, and the connection is dropped after the write
// time-out. One that takes a little in every time-out is served on.
TEST(WebSocket, AStalledClientIsCutAndASlowOneIsNot) {
  WebSocketHost::Options o;
  o.writeTimeout = 400ms;
  Relays relays(o);
  TestServer srv(relays.Handle());

  LocalPair stalled = localPair();
  relays.Give(std::move(stalled.theirs));
  Client still(srv.Port(), 4096);
  LocalPair slow = localPair();
  ASSERT_TRUE(Eventually([&] { return relays.host.Sessions() == 1; }));
  relays.Give(std::move(slow.theirs));
  Client reader(srv.Port(), 4096);
  ASSERT_TRUE(Eventually([&] { return relays.host.Sessions() == 2; }));

  // The stalled client's output backs up to the local end and stays there:
  // the relay stops reading it.
  ASSERT_TRUE(Eventually([&] {
    fill(stalled.ours.get());
    char probe = 0;
    return fill(stalled.ours.get()) && ::send(stalled.ours.get(), &probe, 1, MSG_NOSIGNAL) < 0 && relays.closed == 0;
  })) << "the output of a client that reads nothing waits in the local end";

  // The slow reader takes a few KiB at a time, far more rarely than the
  // output comes but within every time-out, for at least 2 s and until the
  // stalled one is cut (the kernel's probes of a closed window may still
  // move a few of its bytes at first).
  auto& raw = reader.ws.next_layer();
  const auto began = std::chrono::steady_clock::now();
  size_t read = 0;
  while (std::chrono::steady_clock::now() - began < 2s ||
         (relays.closed == 0 && std::chrono::steady_clock::now() - began < core::testing::kPatience)) {
    fill(stalled.ours.get());
    fill(slow.ours.get());
    char buf[8192];
    boost::system::error_code ec;
    read += raw.read_some(asio::buffer(buf), ec);
    ASSERT_FALSE(ec) << ec.message() << " after " << read << " bytes";
    std::this_thread::sleep_for(100ms);  // the reader's own pace, not a synchronisation
  }
  EXPECT_EQ(relays.closed, 1) << "only the stalled client is cut";
  EXPECT_EQ(relays.host.Sessions(), 1u);
}

// A client that closes while output waits for it: one that reads on gets
// every byte and then the answer to its close (what waits goes out before
// the connection is torn down); one that reads nothing more is dropped
// after the write time-out, though the answer waits behind the output.
TEST(WebSocket, AClientClosingWhileOutputWaits) {
  for (bool readsOn : {true, false}) {
    SCOPED_TRACE(readsOn ? "the client reads on" : "the client reads nothing more");
    WebSocketHost::Options o;
    o.writeTimeout = 400ms;
    Relays relays(o);
    relays.maxQueued = 8 << 20;  // all of the output below may wait
    TestServer srv(relays.Handle());
    LocalPair local = localPair();
    relays.Give(std::move(local.theirs));
    Client c(srv.Port(), 4096);
    ASSERT_TRUE(Eventually([&] { return relays.host.Sessions() == 1; }));

    // Far more output than the sockets between hold, all taken by the relay.
    const std::string chunk(4096, 'x');
    size_t sent = 0;
    ASSERT_TRUE(Eventually([&] {
      for (ssize_t n = 0; sent < (4u << 20) && n >= 0; sent += static_cast<size_t>(std::max<ssize_t>(n, 0))) {
        n = ::send(local.ours.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL);
      }
      int unread = -1;
      return sent >= (4u << 20) && ::ioctl(local.ours.get(), SIOCOUTQ, &unread) == 0 && unread == 0;
    })) << "the relay reads every byte of the output";

    auto& raw = c.ws.next_layer();
    // A masked close frame with the code 1000 (a zero mask).
    const std::string closeFrame("\x88\x82\0\0\0\0\x03\xe8", 8);
    asio::write(raw, asio::buffer(closeFrame));
    if (!readsOn) {
      EXPECT_TRUE(Eventually([&] { return relays.closed == 1 && relays.host.Sessions() == 0; }));
      continue;
    }
    std::string got;
    for (;;) {
      char buf[65536];
      boost::system::error_code ec;
      const size_t n = raw.read_some(asio::buffer(buf), ec);
      got.append(buf, n);
      if (ec) break;
    }
    raw.close();
    ASSERT_GE(got.size(), 4u);
    EXPECT_GT(got.size(), 4u << 20);
    EXPECT_EQ(got.substr(got.size() - 4), std::string("\x88\x02\x03\xe8", 4))
        << "the last bytes are the server's close frame, " << got.size() << " bytes in all";
    EXPECT_TRUE(Eventually([&] { return relays.closed == 1; }));
  }
}

// A client's close ends its session at once, whatever the client does with
// its socket afterwards: the descriptor is let go and the owner told, and
// the socket itself is let go too once the answer to the close is out,
// though the client neither reads nor closes its end. The write time-out is
// longer than any wait here: none of this waits for it.
TEST(WebSocket, AClientsCloseEndsItsSessionWhateverItsSocketDoes) {
  struct Case {
    const char* what;
    bool outputWaits;   // more output waits for the client than it takes
    bool closesSocket;  // right after its close frame
  };
  const Case cases[] = {
      {"it keeps its socket open and reads nothing", false, false},
      {"it closes its socket", false, true},
      {"it reads nothing while output waits for it", true, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    Relays relays(WebSocketHost::Options{.writeTimeout = std::chrono::minutes(5)});
    TestServer srv(relays.Handle());
    LocalPair local = localPair();
    relays.Give(std::move(local.theirs));
    Client c(srv.Port(), 4096);
    ASSERT_TRUE(Eventually([&] { return relays.host.Sessions() == 1; }));
    if (tc.outputWaits) {
      ASSERT_TRUE(Eventually([&] {
        char probe = 0;
        return fill(local.ours.get()) && ::send(local.ours.get(), &probe, 1, MSG_NOSIGNAL) < 0;
      })) << "the relay stops reading the output it cannot send";
    }

    auto& raw = c.ws.next_layer();
    // A masked close frame with the code 1000 (a zero mask).
    asio::write(raw, asio::buffer(std::string("\x88\x82\0\0\0\0\x03\xe8", 8)));
    if (tc.closesSocket) raw.close();
    EXPECT_TRUE(Eventually([&] { return relays.closed == 1; })) << "the session ends with the close";
    EXPECT_TRUE(Eventually([&] {
      char buf[65536];
      return ::recv(local.ours.get(), buf, sizeof buf, 0) == 0;
    })) << "its descriptor is let go";
    if (!tc.outputWaits) {
      EXPECT_TRUE(Eventually([&] { return relays.host.Sessions() == 0; })) << "and its socket";
    }
  }
}

}  // namespace
}  // namespace platform::http
