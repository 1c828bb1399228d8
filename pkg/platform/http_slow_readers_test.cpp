// The server against clients that stop reading, send slowly, hold much of
// unfinished requests, or wait for a person: none of them holds a thread
// or the room other clients need.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/core/long_wait.h"
#include "pkg/core/mutex.h"
#include "pkg/core/testing/wait_for.h"
#include "pkg/core/unique_fd.h"
#include "pkg/platform/http.h"
#include "pkg/platform/testing/flag.h"
#include "pkg/platform/testing/http_test_client.h"
#include "pkg/platform/testing/test_feed.h"

namespace platform::http {
namespace {

using namespace std::chrono_literals;
using core::testing::Eventually;
using core::testing::kPatience;
using platform::testing::Flag;
using platform::testing::TestServer;
using RawClient = platform::testing::RawConn;
using Clock = std::chrono::steady_clock;

bool namesTheKey(const Request& r) { return r.header.Get("X-Key") == "k"; }

// A reader that stops reading: a socket whose receive buffer is a few KiB
// (set before it connects, so the window stays that small), which sends one
// request and never reads.
core::UniqueFd stalledReader(uint16_t port, std::string_view request) {
  core::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int small = 4096;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  EXPECT_EQ(::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  return fd;
}

// readAll reads until the server ends the stream; what came.
std::string readAll(int fd) {
  std::string got;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(kPatience).count())) <=
        0) {
      ADD_FAILURE() << "the stream did not end";
      return got;
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return got;
    got.append(buf, static_cast<size_t>(n));
  }
}

// Handlers hand their answers over and return, however slowly the clients
// read; a client that reads nothing for the write time-out loses its
// connection, with its answer cut short.
TEST(ServerSlowReaders, HandlersReturnAndAStalledReaderIsCutAtTheWriteTimeout) {
  ServerOptions opts;
  opts.maxHandlers = 2;
  opts.writeTimeout = 300ms;
  opts.maxConnections = 3;
  opts.trusted = namesTheKey;  // trusted connections are never evicted: only the time-out ends them
  constexpr size_t kBig = 16u << 20;
  std::atomic<int> returned{0};
  TestServer srv(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/big") {
          w.Header().Set("Content-Length", std::to_string(kBig));
          w.WriteOwned(std::string(kBig, 'x'));
          returned++;
          return;
        }
        w.Write("quick");
      },
      opts);
  std::vector<core::UniqueFd> readers;
  for (int i = 0; i < 3; i++)
    readers.push_back(stalledReader(srv.Port(), "GET /big HTTP/1.1\r\nHost: h\r\nX-Key: k\r\n\r\n"));
  ASSERT_TRUE(Eventually([&] { return returned == 3; })) << "a handler waited for its client to read";
  // The bound is full of stalled readers that may not be evicted: clients
  // get in as the time-out closes them, all three of them at last.
  std::vector<std::unique_ptr<RawClient>> next;
  for (int i = 0; i < 3; i++) {
    next.push_back(std::make_unique<RawClient>(srv.Port()));
    next.back()->Send("GET /quick HTTP/1.1\r\nHost: h\r\nX-Key: k\r\n\r\n");
  }
  for (auto& c : next) {
    auto r = c->Read();
    ASSERT_TRUE(r) << "the stalled readers were never let go";
    EXPECT_EQ(r->body, "quick");
  }
  // What a stalled reader finds when it reads at last: the answer, cut.
  for (auto& reader : readers) {
    std::string got = readAll(reader.get());
    EXPECT_THAT(got, ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_LT(got.size(), kBig);
  }
}

// Progress is what the client takes. One that takes a little of a large
// answer in every write time-out gets all of it, though the socket may not
// turn writable for many time-outs on end (Linux waits until about a third
// of a send buffer of some MiB is free); one that takes nothing is cut.
TEST(ServerSlowReaders, AReaderTakingSomeInEveryWriteTimeoutGetsTheWholeAnswer) {
  ServerOptions opts;
  opts.writeTimeout = 250ms;
  constexpr size_t kBig = 12u << 20;
  const std::string big(kBig, 'x');
  TestServer srv(
      [&](ResponseWriter& w, Request&) {
        w.Header().Set("Content-Length", std::to_string(kBig));
        w.WriteLasting(big);
      },
      opts);
  const std::string request = "GET /big HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
  core::UniqueFd idle = stalledReader(srv.Port(), request);
  core::UniqueFd steady = stalledReader(srv.Port(), request);
  // The steady reader's pace: 192 KiB every 100 ms, far less than a third
  // of the send buffer in each time-out.
  constexpr size_t kStep = 192u << 10;
  std::string got;
  std::vector<char> buf(kStep);
  auto until = Clock::now() + 4 * kPatience;
  bool ended = false;
  while (!ended && Clock::now() < until) {
    size_t step = 0;
    while (step < kStep) {
      pollfd p{steady.get(), POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) break;
      ssize_t n = ::recv(steady.get(), buf.data(), kStep - step, 0);
      if (n <= 0) {
        ended = true;
        break;
      }
      got.append(buf.data(), static_cast<size_t>(n));
      step += static_cast<size_t>(n);
    }
    // The client's pace, not a wait for the server.
    std::this_thread::sleep_for(100ms);
  }
  const size_t head = got.find("\r\n\r\n");
  ASSERT_NE(head, std::string::npos) << got.substr(0, 200);
  EXPECT_EQ(got.size() - head - 4, kBig) << "the steady reader was cut";
  EXPECT_TRUE(ended);
  std::string idleGot = readAll(idle.get());
  EXPECT_THAT(idleGot, ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_LT(idleGot.size(), kBig) << "the reader that took nothing was not cut";
}

// A handler that keeps writing to a client that reads nothing waits in its
// writes, but not beyond the write time-out: then its ctx ends and its
// writes return.
TEST(ServerSlowReaders, AStreamingHandlerIsReleasedAtTheWriteTimeout) {
  ServerOptions opts;
  opts.writeTimeout = 300ms;
  Flag done;
  std::atomic<bool> ctxEnded{false};
  TestServer srv(
      [&](ResponseWriter& w, Request& r) {
        const std::string piece(64u << 10, 'y');
        for (int i = 0; i < 1000 && !r.ctx.Done(); i++) {
          w.Write(piece);
          w.Flush();
        }
        ctxEnded = r.ctx.Done();
        done.Set();
      },
      opts);
  auto reader = stalledReader(srv.Port(), "GET /stream HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(done.Wait()) << "the handler is still held by a client that does not read";
  EXPECT_TRUE(ctxEnded);
}

// The request's ctx that the write time-out ends runs its callbacks free of
// the server's locks: one that waits for the server to take and answer
// another client is not left waiting by the loop that ended it.
TEST(ServerSlowReaders, ACancelCallbackOfATimedOutAnswerMayWaitForAnotherRequest) {
  ServerOptions opts;
  opts.ioThreads = 2;
  opts.writeTimeout = 200ms;
  opts.trusted = namesTheKey;
  std::atomic<int> pingStatus{0};
  Flag callbackDone;
  Flag handlerDone;
  TestServer srv(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/ping") {
          w.Write("pong");
          return;
        }
        std::stop_callback onEnd(r.ctx.StopToken(), [&] {
          RawClient ping(srv.Port(), 5s);
          ping.Send("GET /ping HTTP/1.1\r\nHost: h\r\nX-Key: k\r\n\r\n");
          if (auto got = ping.Read()) pingStatus = got->status;
          callbackDone.Set();
        });
        // Past what the queue may hold a write waits for the client, until
        // the time-out ends the answer.
        const std::string piece(64u << 10, 'x');
        for (int i = 0; i < 1000 && !r.ctx.Done(); i++) {
          w.Write(piece);
          w.Flush();
        }
        handlerDone.Set();
      },
      opts);
  // The first loop serves this one; the stalled reader goes to the second.
  RawClient first(srv.Port());
  first.Send("GET /ping HTTP/1.1\r\nHost: h\r\nX-Key: k\r\n\r\n");
  auto answered = first.Read();
  ASSERT_TRUE(answered);
  ASSERT_EQ(answered->body, "pong");
  auto reader = stalledReader(srv.Port(), "GET /big HTTP/1.1\r\nHost: h\r\nX-Key: k\r\n\r\n");
  ASSERT_TRUE(callbackDone.Wait()) << "the time-out never ended the request";
  EXPECT_EQ(pingStatus.load(), 200) << "another client was not served while the request's cancel ran";
  EXPECT_TRUE(handlerDone.Wait());
}

// A request's body is read before its handler runs: clients that send
// their bodies slowly hold no handler, and the handler sees the body whole.
TEST(ServerSlowReaders, SlowBodiesHoldNoHandler) {
  ServerOptions opts;
  opts.maxHandlers = 2;  // one for untrusted requests
  opts.trusted = namesTheKey;
  core::Mutex mu;
  std::vector<size_t> bodies;  // guarded by mu
  TestServer srv(
      [&](ResponseWriter& w, Request& r) {
        if (r.method == "POST") {
          if (!ReadBodyOrAnswer(w, r)) return;
          core::MutexLock lock(mu);
          bodies.push_back(r.body.size());
        }
        w.Write("ok");
      },
      opts);
  constexpr size_t kLength = 100000;
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 4; i++) {
    slow.push_back(std::make_unique<RawClient>(srv.Port()));
    slow.back()->Send(fmt::format("POST /launch HTTP/1.1\r\nHost: h\r\nContent-Length: {}\r\n\r\nx", kLength));
  }
  RawClient page(srv.Port());
  page.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  auto r = page.Read();
  ASSERT_TRUE(r) << "the page waited behind bodies still arriving";
  EXPECT_EQ(r->body, "ok");
  {
    core::MutexLock lock(mu);
    EXPECT_TRUE(bodies.empty()) << "a handler ran before its body was whole";
  }
  slow[0]->Send(std::string(kLength - 1, 'x'));
  ASSERT_TRUE(slow[0]->Read());
  core::MutexLock lock(mu);
  EXPECT_THAT(bodies, ::testing::ElementsAre(kLength));
}

// The unfinished requests of connections not known to be trusted share a
// budget; past it those holding the most are closed, and a trusted
// request is still served.
TEST(ServerSlowReaders, UnfinishedUntrustedRequestsShareABudget) {
  ServerOptions opts;
  opts.untrustedBufferBytes = 1u << 20;
  opts.trusted = namesTheKey;
  TestServer srv([](ResponseWriter& w, Request&) { w.Write("ok"); }, opts);
  // Eight headers of 300 KB that never end: 2.4 MB against a 1 MiB budget.
  std::vector<std::unique_ptr<RawClient>> heavy;
  const std::string filler = "X-Filler: " + std::string(300'000, 'f') + "\r\n";
  for (int i = 0; i < 8; i++) {
    heavy.push_back(std::make_unique<RawClient>(srv.Port(), 100ms));
    heavy.back()->Send("GET / HTTP/1.1\r\nHost: h\r\n");
    heavy.back()->Send(filler);
  }
  size_t closed = 0;
  ASSERT_TRUE(Eventually([&] {
    closed = 0;
    for (auto& c : heavy) closed += c->eof() || c->WaitClosed(Clock::now() + 1ms) ? 1 : 0;
    return closed >= 5;
  })) << closed
      << " of 8 closed";
  RawClient trusted(srv.Port());
  trusted.Send("GET / HTTP/1.1\r\nHost: h\r\nX-Key: k\r\n\r\n");
  auto r = trusted.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
}

// A connection whose header is whole and whose body is still to come is
// charged for the header's fields it holds, not only for the bytes still
// buffered: past the budget such connections are closed, and a trusted
// request is still served.
TEST(ServerSlowReaders, HeadersWaitingForTheirBodiesCountTowardTheBudget) {
  ServerOptions opts;
  opts.untrustedBufferBytes = 256u << 10;
  opts.untrustedBodyTimeout = 10min;  // only the budget ends them
  opts.trusted = namesTheKey;
  TestServer srv([](ResponseWriter& w, Request&) { w.Write("ok"); }, opts);
  // Twelve headers of a few hundred small fields, 11 KB each on the wire
  // and about 50 KB held: about 600 KB against a 256 KiB budget.
  std::string head = "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1000\r\n";
  for (int i = 0; i < 490; i++) head += fmt::format("X-F{}: {}\r\n", i, std::string(16, 'v'));
  head += "\r\nx";
  std::vector<std::unique_ptr<RawClient>> heavy;
  for (int i = 0; i < 12; i++) {
    heavy.push_back(std::make_unique<RawClient>(srv.Port(), 100ms));
    heavy.back()->Send(head);
  }
  size_t closed = 0;
  ASSERT_TRUE(Eventually([&] {
    closed = 0;
    for (auto& c : heavy) closed += c->eof() || c->WaitClosed(Clock::now() + 1ms) ? 1 : 0;
    return closed >= 6;
  })) << closed
      << " of 12 closed";
  RawClient trusted(srv.Port());
  trusted.Send("GET / HTTP/1.1\r\nHost: h\r\nX-Key: k\r\n\r\n");
  auto r = trusted.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
}

// Handlers that wait for a person are counted out of the bound while they
// wait: however many wait, other requests run.
TEST(ServerSlowReaders, HandlersWaitingForAPersonLeaveTheBoundFree) {
  ServerOptions opts;
  opts.maxHandlers = 2;
  Flag decided;
  std::atomic<int> waiting{0};
  TestServer srv(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/wait") {
          core::LongWait forAPerson;
          waiting++;
          decided.Wait();
        }
        w.Write("ok");
      },
      opts);
  std::vector<std::unique_ptr<RawClient>> waits;
  for (int i = 0; i < 6; i++) {
    waits.push_back(std::make_unique<RawClient>(srv.Port()));
    waits.back()->Send("GET /wait HTTP/1.1\r\nHost: h\r\n\r\n");
  }
  ASSERT_TRUE(Eventually([&] { return waiting == 6; })) << waiting << " of 6 waits began";
  RawClient quick(srv.Port());
  quick.Send("GET /quick HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(quick.Read()) << "a request waited behind waits for a person";
  decided.Set();
  for (auto& c : waits) ASSERT_TRUE(c->Read());
}

// A handler that defers its answer returns at once: its connection waits
// parked, holding neither a thread nor a handler's place, however many
// wait so; each answer comes when it is resumed, on a connection that then
// carries the next request.
TEST(ServerSlowReaders, DeferredAnswersHoldNoHandler) {
  ServerOptions opts;
  opts.maxHandlers = 2;
  constexpr int kWaits = 50;
  core::Mutex mu;
  std::vector<std::pair<std::string, std::shared_ptr<DeferredAnswer>>> parked;
  TestServer srv(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/quick") return w.Write("quick");
        auto answer = w.Defer();
        if (!answer) return WriteJSONError(w, 500, "cannot defer");
        core::MutexLock lock(mu);
        parked.emplace_back(r.path, std::move(answer));
      },
      opts);
  std::vector<std::unique_ptr<RawClient>> waits;
  for (int i = 0; i < kWaits; i++) {
    waits.push_back(std::make_unique<RawClient>(srv.Port()));
    waits.back()->Send(fmt::format("GET /wait/{} HTTP/1.1\r\nHost: h\r\n\r\n", i));
  }
  ASSERT_TRUE(Eventually([&] {
    core::MutexLock lock(mu);
    return parked.size() == kWaits;
  })) << "handlers did not all return: the bound was held";
  RawClient quick(srv.Port());
  quick.Send("GET /quick HTTP/1.1\r\nHost: h\r\n\r\n");
  auto q = quick.Read();
  ASSERT_TRUE(q) << "a request waited behind parked answers";
  EXPECT_EQ(q->body, "quick");
  {
    core::MutexLock lock(mu);
    for (auto& [path, answer] : parked) {
      answer->Resume([path](ResponseWriter& w, Request& r) {
        EXPECT_EQ(r.path, path) << "the finish was given another request";
        w.Write("answer for " + r.path);
      });
      answer->Resume([](ResponseWriter& w, Request&) { w.Write("a second resume"); });  // ignored
    }
    parked.clear();
  }
  for (int i = 0; i < kWaits; i++) {
    auto r = waits[i]->Read();
    ASSERT_TRUE(r) << "wait " << i << " got no answer";
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, fmt::format("answer for /wait/{}", i));
  }
  waits[0]->Send("GET /quick HTTP/1.1\r\nHost: h\r\n\r\n");
  auto again = waits[0]->Read();
  ASSERT_TRUE(again) << "the connection of a resumed answer carried no next request";
  EXPECT_EQ(again->body, "quick");
}

// A parked request's ctx ends when its client leaves, so that what it waits
// for can give up; an answer resumed before its handler returned comes all
// the same; one that is dropped unresumed answers 500 rather than never.
TEST(ServerSlowReaders, ParkedAnswersEndWithTheirClientsAndAreNeverLost) {
  Flag ended;
  core::Mutex mu;
  std::shared_ptr<DeferredAnswer> held;
  std::optional<std::stop_callback<std::function<void()>>> onEnd;
  TestServer srv([&](ResponseWriter& w, Request& r) {
    auto answer = w.Defer();
    ASSERT_TRUE(answer);
    EXPECT_FALSE(w.Defer()) << "deferred twice";
    if (r.path == "/now") {
      answer->Resume([](ResponseWriter& w2, Request&) { w2.Write("resumed early"); });
      return;
    }
    if (r.path == "/drop") return;
    core::MutexLock lock(mu);
    held = answer;
    onEnd.emplace(r.ctx.StopToken(), std::function<void()>([&] {
                    core::MutexLock l(mu);
                    // What waits hears of the end, and finishes.
                    held->Resume([](ResponseWriter& w2, Request&) { w2.Write("to nobody"); });
                    held.reset();
                    ended.Set();
                  }));
  });
  RawClient now(srv.Port());
  now.Send("GET /now HTTP/1.1\r\nHost: h\r\n\r\n");
  auto early = now.Read();
  ASSERT_TRUE(early);
  EXPECT_EQ(early->body, "resumed early");

  RawClient drop(srv.Port());
  drop.Send("GET /drop HTTP/1.1\r\nHost: h\r\n\r\n");
  auto dropped = drop.Read();
  ASSERT_TRUE(dropped) << "a dropped answer left its client waiting";
  EXPECT_EQ(dropped->status, 500);
  EXPECT_EQ(dropped->body, "{\"error\":\"the answer was never finished\"}\n");

  {
    RawClient leaving(srv.Port());
    leaving.Send("GET /leave HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(Eventually([&] {
      core::MutexLock lock(mu);
      return held != nullptr;
    }));
  }
  EXPECT_TRUE(ended.Wait()) << "the parked request's ctx outlived its client";
  RawClient after(srv.Port());
  after.Send("GET /now HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_TRUE(after.Read());
  core::MutexLock lock(mu);
  onEnd.reset();
}

// A stream handed to its feed while the client has not yet read what was
// written sends those bytes first: nothing is lost and nobody waited.
TEST(ServerSlowReaders, AStreamCarriesWhatWasNotSentYet) {
  constexpr size_t kWritten = 4u << 20;
  auto feed = std::make_shared<platform::testing::TestFeed>();
  Flag returned;
  TestServer srv([&](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Type", "text/event-stream");
    ASSERT_TRUE(w.Flush());
    w.Write(std::string(kWritten, 'z'));
    ASSERT_TRUE(w.Stream(feed));
    returned.Set();
  });
  auto reader = stalledReader(srv.Port(), "GET /s HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(returned.Wait()) << "the handler waited for its client";
  feed->Add("after");
  feed->End();
  std::string got = readAll(reader.get());
  size_t body = got.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  // One chunk of the written bytes, the feed's, then the last chunk.
  EXPECT_EQ(got.substr(body + 4),
            fmt::format("{:x}\r\n", kWritten) + std::string(kWritten, 'z') + "\r\n5\r\nafter\r\n0\r\n\r\n");
  EXPECT_TRUE(Eventually([&] { return feed->Overs() == 1; }));
}

}  // namespace
}  // namespace platform::http
