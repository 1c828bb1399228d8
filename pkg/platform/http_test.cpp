#include "pkg/platform/http.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/core/mutex.h"
#include "pkg/core/testing/wait_for.h"
#include "pkg/platform/router.h"
#include "pkg/platform/testing/flag.h"
#include "pkg/platform/testing/http_test_client.h"
#include "pkg/platform/testing/test_feed.h"

namespace platform::http {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

using core::testing::Eventually;
using core::testing::kPatience;

using platform::testing::Flag;
using platform::testing::TestServer;
// RawClient speaks HTTP/1.1 over a plain socket, so that the tests see
// exactly what goes over the wire.
using RawClient = platform::testing::RawConn;

// waitCtx blocks until ctx ends (or a long deadline passes) and returns its error text.
std::string waitCtx(const core::Context& ctx) {
  Flag ended;
  std::stop_callback onEnd(ctx.StopToken(), [&ended] { ended.Set(); });
  if (!ended.Wait(kPatience)) return core::ErrDeadlineExceeded.Text();
  auto err = ctx.Err();
  return err ? err->Text() : core::ErrCanceled.Text();
}

TEST(Server, AnswersWithWhatTheHandlerWrote) {
  TestServer srv([](ResponseWriter& w, Request& r) {
    ASSERT_TRUE(r.ReadBody());
    w.Header().Set("Content-Type", "text/plain");
    w.Header().Set("X-Multi", "line1\r\nInjected: yes");
    w.WriteHeader(201);
    w.Header().Set("X-Too-Late", "1");
    w.Write(r.method + "|" + r.target + "|" + r.rawPath + "|" + r.path + "|" + r.rawQuery + "|" + r.host + "|" +
            r.header.Get("x-custom") + "|" + r.body + "|" + (r.remoteAddr.starts_with("127.0.0.1:") ? "local" : "?"));
  });
  RawClient c(srv.Port());
  c.Send("POST /echo/a%20b?x=1&y=2 HTTP/1.1\r\nHost: localhost:1\r\nX-Custom: v\r\nContent-Length: 5\r\n\r\nhello");
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "POST|/echo/a%20b?x=1&y=2|/echo/a%20b|/echo/a b|x=1&y=2|localhost:1|v|hello|local");
  EXPECT_EQ(r->header.Get("Content-Length"), std::to_string(r->body.size()));
  EXPECT_EQ(r->header.Get("Content-Type"), "text/plain");
  EXPECT_EQ(r->header.Get("X-Multi"), "line1  Injected: yes") << "a value cannot add fields";
  EXPECT_FALSE(r->header.Has("Injected"));
  EXPECT_FALSE(r->header.Has("X-Too-Late")) << "the header is fixed at WriteHeader";
  EXPECT_TRUE(r->header.Has("Date"));
}

TEST(Server, ErrorHelpersWriteTheirShapes) {
  TestServer srv([](ResponseWriter& w, Request& r) {
    if (r.path == "/json") {
      WriteJSONError(w, 404, "bot <x> & \"y\" not found");
    } else if (r.path == "/nostore") {
      WriteJSON(w, 200, core::json::Json::array({1, "a"}), Caching::kNoStore);
    } else {
      WriteTextError(w, 403, "forbidden");
    }
  });
  RawClient c(srv.Port());
  c.Send(
      "GET /json HTTP/1.1\r\nHost: h\r\n\r\nGET /nostore HTTP/1.1\r\nHost: h\r\n\r\n"
      "GET /text HTTP/1.1\r\nHost: h\r\n\r\n");
  auto j = c.Read();
  ASSERT_TRUE(j);
  EXPECT_EQ(j->status, 404);
  EXPECT_EQ(j->header.Get("Content-Type"), "application/json");
  EXPECT_FALSE(j->header.Has("Cache-Control"));
  EXPECT_EQ(j->body, "{\"error\":\"bot \\u003cx\\u003e \\u0026 \\\"y\\\" not found\"}\n");
  auto n = c.Read();
  ASSERT_TRUE(n);
  EXPECT_EQ(n->status, 200);
  EXPECT_EQ(n->header.Get("Content-Type"), "application/json");
  EXPECT_EQ(n->header.Get("Cache-Control"), "no-store");
  EXPECT_EQ(n->body, "[1,\"a\"]\n");
  auto t = c.Read();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->status, 403);
  EXPECT_EQ(t->header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(t->body, "forbidden\n");
}

TEST(Server, KeepsTheConnectionForMoreRequests) {
  std::atomic<int> served{0};
  TestServer srv([&](ResponseWriter& w, Request& r) {
    served++;
    w.Write("n=" + r.path);
  });
  RawClient c(srv.Port());
  c.Send("GET /one HTTP/1.1\r\nHost: h\r\n\r\n");
  auto a = c.Read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "n=/one");
  EXPECT_EQ(a->header.Get("Content-Type"), "text/plain; charset=utf-8") << "sniffed";
  // Two more, sent together before reading: answered in order.
  c.Send("GET /two HTTP/1.1\r\nHost: h\r\n\r\nGET /three HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  auto b = c.Read();
  auto d = c.Read();
  ASSERT_TRUE(b && d);
  EXPECT_EQ(b->body, "n=/two");
  EXPECT_EQ(d->body, "n=/three");
  EXPECT_EQ(d->header.Get("Connection"), "close");
  EXPECT_TRUE(c.WaitClosed(Clock::now() + kPatience));
  EXPECT_EQ(served, 3);
}

TEST(Server, EachFlushReachesTheClientBeforeTheHandlerReturns) {
  Flag sawOne;
  Flag sawTwo;
  std::atomic<bool> returned{false};
  TestServer srv([&](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Type", "text/event-stream");
    w.Write("data: one\n\n");
    w.Flush();
    sawOne.Wait();
    w.Write("data: two\n\n");
    w.Flush();
    sawTwo.Wait();
    returned = true;
  });
  RawClient c(srv.Port());
  c.Send("GET /events HTTP/1.1\r\nHost: h\r\n\r\n");
  auto head = c.ReadHead();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header.Get("Transfer-Encoding"), "chunked");
  EXPECT_FALSE(head->header.Has("Content-Length"));
  EXPECT_EQ(c.ReadChunk(), "data: one\n\n");
  EXPECT_FALSE(returned);
  sawOne.Set();
  EXPECT_EQ(c.ReadChunk(), "data: two\n\n");
  EXPECT_FALSE(returned);
  sawTwo.Set();
  EXPECT_EQ(c.ReadChunk(), "") << "the last chunk once the handler returned";
  // The connection stays usable after a streamed response.
  c.Send("GET /again HTTP/1.1\r\nHost: h\r\n\r\n");
  auto again = c.ReadHead();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
}

TEST(Server, HandlerDeclaredLengthIsSentAsWritten) {
  Flag sentFirst;
  TestServer srv([&](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Length", "6");
    w.Write("abc");
    sentFirst.Wait();
    w.Write("defXYZ");  // past the declared length: dropped
  });
  RawClient c(srv.Port());
  c.Send("GET /f HTTP/1.1\r\nHost: h\r\n\r\n");
  auto head = c.ReadHead();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->header.Get("Content-Length"), "6");
  EXPECT_EQ(c.Take(3), "abc") << "sent before the handler returned";
  sentFirst.Set();
  EXPECT_EQ(c.Take(3), "def");
  c.Send("GET /g HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  auto next = c.ReadHead();
  ASSERT_TRUE(next) << "no stray bytes before the next answer";
  EXPECT_EQ(next->status, 200);
}

TEST(Server, HeadAnswersCarryNoBody) {
  TestServer srv([](ResponseWriter& w, Request& r) {
    w.Write("hello world");
    if (r.path == "/stream") w.Flush();
  });
  RawClient c(srv.Port());
  c.Send("HEAD /whole HTTP/1.1\r\nHost: h\r\n\r\n");
  auto h = c.Read(true);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 200);
  EXPECT_EQ(h->header.Get("Content-Length"), "11");
  c.Send("HEAD /stream HTTP/1.1\r\nHost: h\r\n\r\n");
  auto s = c.Read(true);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->header.Has("Transfer-Encoding"));
  c.Send("GET /whole HTTP/1.1\r\nHost: h\r\n\r\n");
  auto g = c.Read();
  ASSERT_TRUE(g) << "nothing of the HEAD bodies was sent";
  EXPECT_EQ(g->body, "hello world");
}

// The body is read by the handler, through its own limit and the server's
// cap; a body over it is refused without being read (declared length) or as
// soon as it passes the limit (chunks).
TEST(Server, ReadBodyHoldsToTheLimitAndTheCap) {
  ServerOptions opts;
  opts.maxBodyBytes = 1024;
  TestServer srv(
      [&](ResponseWriter& w, Request& r) {
        size_t limit = r.path == "/small" ? 10 : Request::kNoLimit;
        if (r.path == "/prefix") {
          ASSERT_TRUE(r.ReadBodyPrefix(4));
          w.Write("prefix " + r.body);
          return;
        }
        if (!ReadBodyOrAnswer(w, r, limit)) return;
        w.Write(std::to_string(r.body.size()));
      },
      opts);
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;
  };
  auto chunks = [](const char* path, int n) {
    std::string out = fmt::format("POST {} HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n", path);
    for (int i = 0; i < n; i++) out += "200\r\n" + std::string(512, 'x') + "\r\n";
    return out + "0\r\n\r\n";
  };
  const std::string tooLarge = "{\"error\":\"request body too large\"}\n";
  const Case cases[] = {
      {"declared length over the cap", "POST /d HTTP/1.1\r\nHost: h\r\nContent-Length: 2000\r\n\r\n", 413, tooLarge},
      {"chunks over the cap", chunks("/c", 3), 413, tooLarge},
      {"chunks exactly the cap", chunks("/c", 2), 200, "1024"},
      {"exactly the cap", "POST /e HTTP/1.1\r\nHost: h\r\nContent-Length: 1024\r\n\r\n" + std::string(1024, 'y'), 200,
       "1024"},
      {"over the route's limit", "POST /small HTTP/1.1\r\nHost: h\r\nContent-Length: 11\r\n\r\n" + std::string(11, 'y'),
       413, tooLarge},
      {"the route's limit", "POST /small HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n" + std::string(10, 'y'), 200,
       "10"},
      {"a prefix", "POST /prefix HTTP/1.1\r\nHost: h\r\nContent-Length: 6\r\n\r\nabcdef", 200, "prefix abcd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(srv.Port());
    client.Send(c.request);
    auto r = client.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    if (c.status == 413) {
      EXPECT_EQ(r->header.Get("Content-Type"), "application/json");
      EXPECT_EQ(r->header.Get("Connection"), "close");
      EXPECT_TRUE(client.WaitClosed(Clock::now() + kPatience));
    }
  }
}

// A body its handler did not read must not be taken for the next request:
// a small one is skipped and the connection carries on, a large one ends it.
TEST(Server, AnUnreadBodyIsSkippedOrEndsTheConnection) {
  TestServer srv([](ResponseWriter& w, Request& r) { w.Write("saw " + r.path); });
  {
    RawClient c(srv.Port());
    c.Send("POST /one HTTP/1.1\r\nHost: h\r\nContent-Length: 17\r\n\r\nGET /x HTTP/1.1\r\n");
    auto a = c.Read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, "saw /one");
    c.Send("GET /two HTTP/1.1\r\nHost: h\r\n\r\n");
    auto b = c.Read();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->body, "saw /two");
  }
  {
    RawClient c(srv.Port());
    c.Send("POST /big HTTP/1.1\r\nHost: h\r\nContent-Length: 100000000\r\n\r\nstart");
    auto a = c.Read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, "saw /big");
    EXPECT_EQ(a->header.Get("Connection"), "close");
    EXPECT_TRUE(c.WaitClosed(Clock::now() + kPatience));
  }
}

// A client that stops sending its body fails the handler's read after the
// idle time-out, and its connection is closed.
TEST(Server, BodyReadsEndWhenTheClientStalls) {
  ServerOptions opts;
  opts.bodyIdleTimeout = 200ms;
  core::Mutex mu;
  std::string seen;  // guarded by mu
  TestServer srv(
      [&](ResponseWriter& w, Request& r) {
        auto read = r.ReadBody();
        core::MutexLock lock(mu);
        seen = read ? "read" : read.error().Text();
        w.WriteHeader(400);
      },
      opts);
  RawClient c(srv.Port());
  auto start = Clock::now();
  c.Send("POST /s HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\npartial");
  EXPECT_TRUE(c.WaitClosed(start + kPatience));
  EXPECT_GE(Clock::now() - start, 200ms);
  core::MutexLock lock(mu);
  EXPECT_THAT(seen, HasSubstr("reading the request body"));
}

// A field of 64 KiB or more, or more fields than a header may have, is a
// refusal of this one request, not the end of the server.
TEST(Server, OversizedFieldsAreRefusedAndTheServerLivesOn) {
  TestServer srv([](ResponseWriter& w, Request& r) {
    if (!ReadBodyOrAnswer(w, r)) return;
    w.Write("ok");
  });
  const std::string big(70u << 10, 'a');
  // About a megabyte of empty fields, and a trailer of more fields than a
  // header may have.
  std::string emptyFields;
  while (emptyFields.size() < 1'000'000) emptyFields += "e:\r\n";
  std::string manyTrailers;
  for (int i = 0; i < 1000; i++) manyTrailers += fmt::format("T{}: v\r\n", i);
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"many empty fields", "GET / HTTP/1.1\r\nHost: h\r\n" + emptyFields + "\r\n", 431},
      {"many trailer fields",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n" + manyTrailers + "\r\n", 400},
      {"header value", "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + big + "\r\n\r\n", 431},
      {"header name", "GET / HTTP/1.1\r\nHost: h\r\n" + big + ": 1\r\n\r\n", 431},
      {"trailer value",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\nX-Big: " + big + "\r\n\r\n",
       400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(srv.Port());
    client.Send(c.request);
    auto r = client.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_TRUE(client.WaitClosed(Clock::now() + kPatience));
    RawClient after(srv.Port());
    after.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    auto ok = after.Read();
    ASSERT_TRUE(ok) << "the server is gone";
    EXPECT_EQ(ok->body, "ok");
  }
}

// Past the bound a connection is not served (nor given a thread) until one
// of those served ends.
TEST(Server, ConnectionsPastTheBoundWaitForAFreeOne) {
  ServerOptions opts;
  opts.maxConnections = 2;
  Flag release;
  std::atomic<int> entered{0};
  TestServer srv(
      [&](ResponseWriter& w, Request& r) {
        entered++;
        if (r.path == "/hold") release.Wait();
        w.Write("done " + r.path);
      },
      opts);
  RawClient a(srv.Port()), b(srv.Port());
  a.Send("GET /hold HTTP/1.1\r\nHost: h\r\n\r\n");
  b.Send("GET /hold HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(Eventually([&] { return entered == 2; }));
  RawClient c(srv.Port(), 300ms);
  c.Send("GET /third HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_FALSE(c.Fill()) << "served past the bound";
  EXPECT_EQ(entered, 2);
  release.Set();
  // Kept alive, the first two would go on holding their places.
  for (RawClient* held : {&a, &b}) {
    ASSERT_TRUE(held->Read());
    held->Close();
  }
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "done /third");
}

TEST(Server, ExpectContinueGetsTheBodySent) {
  TestServer srv([](ResponseWriter& w, Request& r) {
    ASSERT_TRUE(r.ReadBody());
    w.Write(r.body);
  });
  RawClient c(srv.Port());
  c.Send("PUT /f HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
  auto interim = c.ReadHead(true);
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  c.Send("body");
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "body");
}

TEST(Server, MalformedRequestsGet400) {
  TestServer srv([](ResponseWriter& w, Request&) { w.Write("ran"); });
  struct Case {
    const char* request;
    const char* body;
  };
  const Case cases[] = {
      {"GET /a HTTP/1.1\r\n\r\n", "400 Bad Request: missing required Host header"},
      {"GET /a%zz HTTP/1.1\r\nHost: h\r\n\r\n", "400 Bad Request"},
      {"GET a HTTP/1.1\r\nHost: h\r\n\r\n", "400 Bad Request"},
      {"NOT HTTP\r\n\r\n", "400 Bad Request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    RawClient client(srv.Port());
    client.Send(c.request);
    auto r = client.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, c.body);
  }
}

// A chunk's size line and the trailer are parts of the body that carry no
// data; without a bound a client could grow them, and the server's buffer,
// until memory runs out.
TEST(Server, OverlongChunkLinesAndTrailersGet400) {
  std::atomic<int> read{0};
  TestServer srv([&](ResponseWriter& w, Request& r) {
    if (!ReadBodyOrAnswer(w, r)) return;
    read++;
    w.Write("ran");
  });
  const std::string head = "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string flood(2u << 20, 'a');
  // A trailer whose fields hold more than a header may, though it would fit
  // the server's input buffer whole (a header's bound and one read more).
  std::string longTrailer;
  for (int i = 0; longTrailer.size() < (1u << 20) + 8192; i++) {
    longTrailer += fmt::format("X-T{}: {}\r\n", i, std::string(60000, 't'));
  }
  ASSERT_LT(longTrailer.size(), (1u << 20) + (48u << 10));
  struct Case {
    const char* name;
    std::string request;
  };
  const Case cases[] = {
      {"chunk extension", head + "1;" + flood},
      {"trailer", head + "1\r\nx\r\n0\r\nX-Trailer: " + flood},
      {"trailer fields past a header's bytes", head + "1\r\nx\r\n0\r\n" + longTrailer + "\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(srv.Port());
    client.Send(c.request);
    auto r = client.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, "{\"error\":\"unreadable request body\"}\n");
    EXPECT_TRUE(client.WaitClosed(Clock::now() + kPatience));
    EXPECT_EQ(read, 0);
  }
}

// A body framed in a coding the server cannot undo has no known end: what
// follows must not be taken for the next request.
TEST(Server, UnknownTransferEncodingIs501) {
  std::atomic<int> ran{0};
  TestServer srv([&](ResponseWriter& w, Request&) {
    ran++;
    w.Write("ran");
  });
  // Chunks under another coding are just as undecodable as the coding alone.
  for (const char* coding : {"gzip", "gzip, chunked", "chunked, chunked"}) {
    SCOPED_TRACE(coding);
    RawClient client(srv.Port());
    client.Send(
        fmt::format("POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: {}\r\n\r\n0\r\n\r\n"
                    "GET /next HTTP/1.1\r\nHost: h\r\n\r\n",
                    coding));
    auto r = client.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 501);
    EXPECT_EQ(r->body, "Unsupported transfer encoding");
    EXPECT_TRUE(client.WaitClosed(Clock::now() + kPatience));
    EXPECT_EQ(ran, 0);
  }
}

// What the server's user says of a header (is it trusted, how much body
// may it send) is asked without the connection's lock: while the answer is
// awaited, the connection can still be closed (here by the stop), and the
// answer that comes then changes nothing.
TEST(Server, TheHeaderIsJudgedWithoutTheConnectionsLock) {
  Flag asked, closedSeen;
  std::atomic<int> served{0};
  ServerOptions opts;
  opts.ioThreads = 1;
  opts.trusted = [&](const Request&) {
    asked.Set();
    closedSeen.Wait(kPatience);
    return true;
  };
  TestServer srv(
      [&](ResponseWriter& w, Request&) {
        served++;
        w.Write("ran");
      },
      opts);
  RawClient c(srv.Port());
  c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(asked.Wait());
  std::jthread stopping([&] { (void)srv.server().Shutdown(2s); });
  const bool closed = c.WaitClosed(Clock::now() + kPatience);
  closedSeen.Set();
  EXPECT_TRUE(closed) << "the connection could not be closed while its header was judged";
  stopping.join();
  EXPECT_EQ(served.load(), 0) << "a request of a closed connection ran";
}

// Connections spread over the I/O threads from the first on, so that a
// client whose reading holds its thread holds back only those few that share
// it. Each is judged on the thread that reads it; untrusted requests run on
// workers, so no loop changes hands and a thread stands for its loop.
TEST(Server, ConnectionsSpreadOverTheIoThreads) {
  constexpr int kLoops = 4;
  core::Mutex mu;
  std::set<std::thread::id> readers;  // guarded by mu
  ServerOptions opts;
  opts.ioThreads = kLoops;
  opts.trusted = [&](const Request&) {
    core::MutexLock lock(mu);
    readers.insert(std::this_thread::get_id());
    return false;
  };
  TestServer srv([](ResponseWriter& w, Request&) { w.Write("ok"); }, opts);
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kLoops; i++) {
    clients.push_back(std::make_unique<RawClient>(srv.Port()));
    clients.back()->Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(clients.back()->Read());
  }
  core::MutexLock lock(mu);
  EXPECT_EQ(readers.size(), size_t{kLoops}) << "the first connections shared their I/O threads";
}

// NarrowedAffinity lets the calling thread, and the threads it starts
// meanwhile, run on the first `cpus` CPUs of its affinity only, until it
// is destroyed.
class NarrowedAffinity {
 public:
  explicit NarrowedAffinity(int cpus) {
    CPU_ZERO(&saved_);
    ok_ = ::sched_getaffinity(0, sizeof saved_, &saved_) == 0 && CPU_COUNT(&saved_) >= cpus;
    if (!ok_) return;
    cpu_set_t narrow;
    CPU_ZERO(&narrow);
    for (int i = 0, n = 0; i < CPU_SETSIZE && n < cpus; i++) {
      if (CPU_ISSET(i, &saved_)) {
        CPU_SET(i, &narrow);
        n++;
      }
    }
    ok_ = ::sched_setaffinity(0, sizeof narrow, &narrow) == 0;
  }
  ~NarrowedAffinity() {
    if (ok_) ::sched_setaffinity(0, sizeof saved_, &saved_);
  }
  NarrowedAffinity(const NarrowedAffinity&) = delete;
  NarrowedAffinity& operator=(const NarrowedAffinity&) = delete;
  bool ok() const { return ok_; }

 private:
  cpu_set_t saved_;
  bool ok_ = false;
};

TEST(Server, IoThreadsFollowTheCpusTheProcessMayRunOn) {
  for (int cpus : {1, 2}) {
    SCOPED_TRACE(fmt::format("{} CPUs", cpus));
    core::Mutex mu;
    std::set<std::thread::id> readers;  // guarded by mu
    ServerOptions opts;
    opts.trusted = [&](const Request&) {
      core::MutexLock lock(mu);
      readers.insert(std::this_thread::get_id());
      return false;
    };
    std::optional<TestServer> srv;
    {
      NarrowedAffinity narrowed(cpus);
      if (!narrowed.ok()) GTEST_SKIP() << "the test may not run on " << cpus << " CPUs";
      srv.emplace([](ResponseWriter& w, Request&) { w.Write("ok"); }, opts);
    }
    // More connections than loops: each new one goes to the least used.
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 4; i++) {
      clients.push_back(std::make_unique<RawClient>(srv->Port()));
      clients.back()->Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
      ASSERT_TRUE(clients.back()->Read());
    }
    core::MutexLock lock(mu);
    EXPECT_EQ(readers.size(), size_t(cpus)) << "the connections were read on other than one I/O thread a CPU";
  }
}

TEST(Server, ReadHeaderTimeoutClosesSilentAndTricklingClients) {
  ServerOptions opts;
  opts.readHeaderTimeout = 300ms;
  TestServer srv([](ResponseWriter& w, Request&) { w.Write("ok"); }, opts);

  auto start = Clock::now();
  RawClient silent(srv.Port());
  EXPECT_TRUE(silent.WaitClosed(start + kPatience));
  EXPECT_GE(Clock::now() - start, 300ms);

  // One byte of header each time the client has waited 50 ms for the
  // server to close: the header never completes in time.
  start = Clock::now();
  RawClient trickle(srv.Port());
  trickle.Send("GET / HTTP/1.1\r\n");
  EXPECT_TRUE(Eventually([&] {
    if (trickle.WaitClosed(Clock::now() + 50ms)) return true;
    trickle.Send("X");
    return false;
  }));
  EXPECT_GE(Clock::now() - start, 300ms);
  EXPECT_EQ(trickle.pending(), "") << "closed without an answer";

  // A kept-alive connection has the same time for its next request.
  RawClient idle(srv.Port());
  idle.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(idle.Read());
  start = Clock::now();
  EXPECT_TRUE(idle.WaitClosed(start + kPatience));
  EXPECT_GE(Clock::now() - start, 250ms);
}

TEST(Server, ClientLeavingCancelsTheRequestContext) {
  Flag entered;
  Flag done;
  std::string why;
  TestServer srv([&](ResponseWriter&, Request& r) {
    entered.Set();
    why = waitCtx(r.ctx);
    done.Set();
  });
  RawClient c(srv.Port());
  c.Send("GET /wait HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(entered.Wait());
  EXPECT_FALSE(done.IsSet());
  c.Close();
  ASSERT_TRUE(done.Wait());
  EXPECT_EQ(why, "context canceled");
}

// The watch on a connection outlives its requests: a later request on a
// kept-alive connection is cancelled when the client leaves, also when the
// client half-closed before its handler began.
TEST(Server, ClientLeavingCancelsALaterRequestOnTheSameConnection) {
  struct Case {
    const char* name;
    bool halfCloseBeforeHandler;
  };
  for (const Case& tc : {Case{"close while the handler runs", false}, Case{"half-close with the request", true}}) {
    SCOPED_TRACE(tc.name);
    Flag entered;
    Flag done;
    Flag release;
    std::string why;
    TestServer srv([&](ResponseWriter& w, Request& r) {
      if (r.path == "/quick") {
        w.Write("ok");
        return;
      }
      // Held until the client has half-closed, so that the hang-up mostly
      // comes before the handler's watch; either order must cancel.
      if (tc.halfCloseBeforeHandler) (void)release.Wait();
      entered.Set();
      why = waitCtx(r.ctx);
      done.Set();
    });
    RawClient c(srv.Port());
    c.Send("GET /quick HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(c.Read());
    c.Send("GET /wait HTTP/1.1\r\nHost: h\r\n\r\n");
    if (tc.halfCloseBeforeHandler) {
      ASSERT_EQ(::shutdown(c.fd(), SHUT_WR), 0);
      release.Set();
    } else {
      ASSERT_TRUE(entered.Wait());
      EXPECT_FALSE(done.IsSet());
      c.Close();
    }
    ASSERT_TRUE(done.Wait());
    EXPECT_EQ(why, "context canceled");
  }
}

// The ways a client leaves: a close, a half-close (it sends nothing more,
// so nobody will read the answer to its end) and a reset.
enum class Leave { kClose, kHalfClose, kReset };

void leave(RawClient& c, Leave how) {
  switch (how) {
    case Leave::kClose:
      c.Close();
      return;
    case Leave::kHalfClose:
      ASSERT_EQ(::shutdown(c.fd(), SHUT_WR), 0);
      return;
    case Leave::kReset: {
      linger now{.l_onoff = 1, .l_linger = 0};
      ASSERT_EQ(::setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &now, sizeof now), 0);
      c.Close();
      return;
    }
  }
}

// finAcked is true once the server's side has taken the client's FIN: the
// half-closed client's socket then waits for the server's own.
bool finAcked(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 && info.tcpi_state == TCP_FIN_WAIT2;
}

// However the client leaves, its request's ctx ends: while the handler
// runs, and while the answer is parked waiting to be resumed.
TEST(Server, EveryWayOfLeavingEndsTheRequestsCtxRunningOrParked) {
  struct Case {
    const char* name;
    Leave how;
    bool parked;
  };
  const Case cases[] = {
      {"close while the handler runs", Leave::kClose, false},
      {"half-close while the handler runs", Leave::kHalfClose, false},
      {"reset while the handler runs", Leave::kReset, false},
      {"close while parked", Leave::kClose, true},
      {"half-close while parked", Leave::kHalfClose, true},
      {"reset while parked", Leave::kReset, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Flag entered;
    core::Mutex mu;
    core::Context ctx;                     // of the request, guarded by mu
    std::shared_ptr<DeferredAnswer> held;  // guarded by mu
    TestServer srv([&](ResponseWriter& w, Request& r) {
      {
        core::MutexLock lock(mu);
        ctx = r.ctx;
        if (tc.parked) {
          held = w.Defer();
          entered.Set();
          return;
        }
      }
      entered.Set();
      (void)waitCtx(r.ctx);
    });
    RawClient c(srv.Port());
    c.Send("GET /wait HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(entered.Wait());
    core::Context watched;
    {
      core::MutexLock lock(mu);
      ASSERT_EQ(held != nullptr, tc.parked) << "the answer was not parked";
      watched = ctx;
    }
    EXPECT_FALSE(watched.Done()) << "ended before the client left";
    leave(c, tc.how);
    EXPECT_EQ(waitCtx(watched), "context canceled");
    core::MutexLock lock(mu);
    if (held) held->Resume([](ResponseWriter& w, Request&) { w.Write("to nobody"); });
    held.reset();
  }
}

// A client that is gone before its request's handler starts (here the
// request waited for the one handler's place) has the ctx ended by the time
// the handler looks at it.
TEST(Server, AClientGoneBeforeItsHandlerStartsFindsItsCtxEnded) {
  ServerOptions opts;
  opts.maxHandlers = 1;
  Flag busy;
  Flag release;
  Flag started;
  std::atomic<bool> endedAtStart{false};
  TestServer srv(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/busy") {
          busy.Set();
          (void)release.Wait();
          w.Write("busy");
          return;
        }
        endedAtStart = r.ctx.Done();
        started.Set();
      },
      opts);
  RawClient first(srv.Port());
  first.Send("GET /busy HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(busy.Wait());
  RawClient gone(srv.Port());
  gone.Send("GET /late HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_EQ(::shutdown(gone.fd(), SHUT_WR), 0);
  ASSERT_TRUE(Eventually([&] { return finAcked(gone.fd()); }));
  EXPECT_FALSE(started.IsSet()) << "the handler did not wait for the place";
  release.Set();
  ASSERT_TRUE(first.Read());
  ASSERT_TRUE(started.Wait());
  EXPECT_TRUE(endedAtStart) << "the handler of a client already gone began with a live ctx";
}

// A client that sends its next request while one runs is still there: the
// running one goes on, also when the client then half-closes after its last
// request (as a client that pipelines and waits for the answers does), and
// both are answered in order.
TEST(Server, ANextRequestSentWhileOneRunsLeavesItRunning) {
  ServerOptions opts;
  opts.ioThreads = 1;  // the probe below is read after the first connection's news
  Flag entered;
  Flag release;
  core::Mutex mu;
  core::Context first;  // guarded by mu
  TestServer srv(
      [&](ResponseWriter& w, Request& r) {
        if (r.path != "/first") return w.Write(r.path);
        {
          core::MutexLock lock(mu);
          first = r.ctx;
        }
        entered.Set();
        (void)release.Wait();
        w.Write(r.ctx.Done() ? "cancelled" : "first");
      },
      opts);
  RawClient c(srv.Port());
  c.Send("GET /first HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(entered.Wait());
  c.Send("GET /second HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_EQ(::shutdown(c.fd(), SHUT_WR), 0);
  ASSERT_TRUE(Eventually([&] { return finAcked(c.fd()); }));
  // The loop has seen the first connection readable before it reads the
  // request of a connection that came later.
  RawClient probe(srv.Port());
  probe.Send("GET /probe HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(probe.Read());
  {
    core::MutexLock lock(mu);
    EXPECT_FALSE(first.Done()) << "the next request was taken for a hang-up";
  }
  release.Set();
  auto a = c.Read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "first");
  auto b = c.Read();
  ASSERT_TRUE(b) << "the request sent while one ran was not answered";
  EXPECT_EQ(b->body, "/second");
  EXPECT_TRUE(c.WaitClosed(Clock::now() + kPatience));
}

TEST(Server, ShutdownEndsStreamsAtOnceAndBlockedHandlersAfterTheGrace) {
  Flag streamIn;
  Flag blockIn;
  core::Mutex mu;
  Clock::time_point streamEnded, blockEnded;
  bool streamCtxDone = true;
  std::string blockWhy;
  TestServer srv([&](ResponseWriter& w, Request& r) {
    if (r.path == "/quick") {
      w.Write("ok");
    } else if (r.path == "/stream") {
      w.Write("data: hello\n\n");
      w.Flush();
      streamIn.Set();
      waitCtx(r.shutdown);
      core::MutexLock l(mu);
      streamEnded = Clock::now();
      streamCtxDone = r.ctx.Done();
    } else {
      blockIn.Set();
      std::string why = waitCtx(r.ctx);
      core::MutexLock l(mu);
      blockEnded = Clock::now();
      blockWhy = why;
    }
  });
  RawClient idle(srv.Port());
  idle.Send("GET /quick HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(idle.Read());
  RawClient stream(srv.Port());
  stream.Send("GET /stream HTTP/1.1\r\nHost: h\r\n\r\n");
  RawClient block(srv.Port());
  block.Send("GET /block HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(streamIn.Wait());
  ASSERT_TRUE(blockIn.Wait());

  auto start = Clock::now();
  auto r = srv.server().Shutdown(500ms);
  auto took = Clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(core::Is(r.error(), core::ErrDeadlineExceeded));
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, 5s);
  core::MutexLock l(mu);
  EXPECT_LT(streamEnded - start, 400ms) << "a stream ends when the stop begins";
  EXPECT_FALSE(streamCtxDone) << "its ctx is still live then";
  EXPECT_GE(blockEnded - start, 500ms) << "a blocked handler gets the whole grace";
  EXPECT_EQ(blockWhy, "context canceled");
  srv.JoinServe();

  // The stream's response was completed; the idle connection was closed.
  auto head = stream.ReadHead();
  ASSERT_TRUE(head);
  EXPECT_EQ(stream.ReadChunk(), "data: hello\n\n");
  EXPECT_EQ(stream.ReadChunk(), "");
  EXPECT_TRUE(stream.WaitClosed(Clock::now() + kPatience));
  EXPECT_TRUE(idle.WaitClosed(Clock::now() + kPatience));
  EXPECT_TRUE(block.WaitClosed(Clock::now() + kPatience));
  EXPECT_FALSE(platform::testing::DialLoopback(srv.Port())) << "the listener is closed";
}

TEST(Server, ShutdownWithoutOpenRequestsIsQuickAndRepeatable) {
  TestServer srv([](ResponseWriter& w, Request&) { w.Write("ok"); });
  RawClient c(srv.Port());
  c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(c.Read());
  auto start = Clock::now();
  EXPECT_TRUE(srv.server().Shutdown(5s).has_value());
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_TRUE(c.WaitClosed(Clock::now() + kPatience));
  EXPECT_TRUE(srv.server().Shutdown(5s).has_value());
  srv.JoinServe();
  EXPECT_TRUE(srv.server().Serve().has_value()) << "Serve after Shutdown returns at once";
}

TEST(Server, ListenReportsGosText) {
  TestServer first([](ResponseWriter&, Request&) {});
  auto second = Server::Listen("127.0.0.1", first.Port(), [](ResponseWriter&, Request&) {});
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Text(),
            "listen tcp 127.0.0.1:" + std::to_string(first.Port()) + ": bind: address already in use");
}

TEST(Server, SocketsAreCloseOnExec) {
  Flag entered;
  Flag release;
  TestServer srv([&](ResponseWriter& w, Request&) {
    entered.Set();
    release.Wait();
    w.Write("ok");
  });
  RawClient c(srv.Port());
  c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(entered.Wait());
  // Every socket of this process (the test's own are made close-on-exec
  // too) must stay out of child processes.
  int sockets = 0;
  DIR* d = ::opendir("/proc/self/fd");
  ASSERT_NE(d, nullptr);
  while (dirent* e = ::readdir(d)) {
    int fd = std::atoi(e->d_name);
    if (e->d_name[0] == '.' || fd == ::dirfd(d)) continue;
    char target[256] = {};
    std::string link = std::string("/proc/self/fd/") + e->d_name;
    if (::readlink(link.c_str(), target, sizeof target - 1) <= 0) continue;
    if (!std::string_view(target).starts_with("socket:")) continue;
    sockets++;
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "fd " << fd;
  }
  ::closedir(d);
  EXPECT_GE(sockets, 3) << "listener, accepted and client sockets";
  release.Set();
  EXPECT_TRUE(c.Read());
}

TEST(Server, HijackHandsOverTheConnection) {
  TestServer srv([](ResponseWriter& w, Request&) {
    auto conn = w.Hijack();
    ASSERT_TRUE(conn.has_value()) << conn.error().Text();
    std::string reply = "HTTP/1.1 101 Switching Protocols\r\n\r\nearly=" + conn->buffered;
    ::send(conn->fd.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
    conn->fd.reset();
    w.Write("ignored");
    EXPECT_FALSE(w.Flush());
  });
  RawClient c(srv.Port());
  c.Send("GET /ws HTTP/1.1\r\nHost: h\r\nUpgrade: x\r\n\r\nPING");
  auto head = c.ReadHead();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 101);
  EXPECT_TRUE(c.WaitClosed(Clock::now() + kPatience));
  EXPECT_EQ(c.pending(), "early=PING");
}

// A streaming response handed to a feed after its header: what was written
// goes first, then what the feed gives after the handler returned (added
// from another thread); the connection carries no other request, and its
// body ends with the feed's. HTTP/1.0 has no chunks: the feed's bytes are
// the body until the close, and the server's shutdown ends a stream still
// open at once, with what the feed had.
TEST(Server, StreamSendsWhatItsFeedGivesAfterTheHandlerReturned) {
  std::vector<std::shared_ptr<platform::testing::TestFeed>> feeds = {std::make_shared<platform::testing::TestFeed>(),
                                                                     std::make_shared<platform::testing::TestFeed>()};
  std::atomic<size_t> served{0};
  TestServer srv([&](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Type", "text/event-stream");
    ASSERT_TRUE(w.Flush());
    w.Write("first;");
    ASSERT_TRUE(w.Stream(feeds.at(served.fetch_add(1))));
    w.Write("dropped");
    EXPECT_FALSE(w.Flush());
  });

  RawClient c(srv.Port());
  c.Send("GET /s HTTP/1.1\r\nHost: h\r\n\r\nGET /never HTTP/1.1\r\nHost: h\r\n\r\n");
  auto head = c.ReadHead();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->header.Get("Transfer-Encoding"), "chunked");
  EXPECT_EQ(c.ReadChunk(), "first;");
  feeds[0]->Add("later");
  EXPECT_EQ(c.ReadChunk(), "later");
  feeds[0]->Add("and");
  feeds[0]->Add(" more");
  feeds[0]->End();
  EXPECT_EQ(c.ReadChunk(), "and more");
  EXPECT_EQ(c.ReadChunk(), "");
  EXPECT_TRUE(c.WaitClosed(Clock::now() + kPatience)) << "the pipelined request is never answered";
  EXPECT_EQ(c.pending(), "");
  EXPECT_TRUE(Eventually([&] { return feeds[0]->Overs() == 1; }));

  RawClient old(srv.Port());
  old.Send("GET /s HTTP/1.0\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(old.ReadHead());
  feeds[1]->Add("tail");
  auto start = Clock::now();
  EXPECT_TRUE(srv.server().Shutdown(5s).has_value());
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_TRUE(old.WaitClosed(Clock::now() + kPatience));
  EXPECT_EQ(old.pending(), "first;tail");
  EXPECT_EQ(feeds[1]->Overs(), 1);
}

// A stream ends when its client goes, whatever the connection waited for
// while the handler ran: the client's hang-up, or nothing more once the
// client had sent more bytes with its request.
TEST(Server, AStreamEndsWithItsClientAfterItsHandlersWatch) {
  struct Case {
    const char* name;
    const char* request;
  };
  const Case cases[] = {
      {"the request alone", "GET /s HTTP/1.1\r\nHost: h\r\n\r\n"},
      {"bytes after the request", "GET /s HTTP/1.1\r\nHost: h\r\n\r\nstray bytes"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto feed = std::make_shared<platform::testing::TestFeed>();
    TestServer srv([&](ResponseWriter& w, Request&) {
      w.Header().Set("Content-Type", "text/event-stream");
      ASSERT_TRUE(w.Flush());
      ASSERT_TRUE(w.Stream(feed));
    });
    RawClient c(srv.Port());
    c.Send(tc.request);
    ASSERT_TRUE(c.ReadHead());
    feed->Add("one");
    EXPECT_EQ(c.ReadChunk(), "one");
    c.Close();
    EXPECT_TRUE(Eventually([&] { return feed->Overs() == 1; })) << "the stream outlived its client";
  }
}

// Before the header went out, or with no body to stream (HEAD), there is
// nothing to stream, and the response goes on as usual; the feed is never
// told of an end.
TEST(Server, StreamRefusesAResponseThatIsNotStreaming) {
  auto feed = std::make_shared<platform::testing::TestFeed>();
  core::Mutex mu;
  std::vector<bool> streamed;
  TestServer srv([&](ResponseWriter& w, Request& r) {
    if (r.method == "HEAD") w.Flush();
    const bool ok = w.Stream(feed);
    core::MutexLock lock(mu);
    streamed.push_back(ok);
    w.Write("plain");
  });
  RawClient c(srv.Port());
  c.Send("GET /early HTTP/1.1\r\nHost: h\r\n\r\n");
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "plain");
  c.Send("HEAD /head HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(c.Read(/*head=*/true));
  // The HEAD answer's header goes out at its Flush, before the handler
  // asks to stream: wait for the handler, not for the answer.
  ASSERT_TRUE(Eventually([&] {
    core::MutexLock lock(mu);
    return streamed.size() == 2;
  }));
  core::MutexLock lock(mu);
  EXPECT_THAT(streamed, ::testing::ElementsAre(false, false));
  EXPECT_EQ(feed->Overs(), 0);
}

TEST(Server, ServesAMuxWithItsRedirectsAndPathValues) {
  ServeMux mux;
  mux.Handle("GET /api/bots/{id}", [](ResponseWriter& w, Request& r) { w.Write(r.PathValue("id")); });
  TestServer srv(mux.AsHandler());
  RawClient c(srv.Port());
  c.Send("GET /api//bots/b%2F1?x=1 HTTP/1.1\r\nHost: h\r\n\r\n");
  auto redirect = c.Read();
  ASSERT_TRUE(redirect);
  EXPECT_EQ(redirect->status, 301);
  EXPECT_EQ(redirect->header.Get("Location"), "/api/bots/b%2F1?x=1");
  c.Send("GET /api/bots/b%2F1 HTTP/1.1\r\nHost: h\r\n\r\n");
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "b/1");
  c.Send("OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n");
  auto star = c.Read();
  ASSERT_TRUE(star);
  EXPECT_EQ(star->status, 200);
  EXPECT_EQ(star->header.Get("Content-Length"), "0");
}

// Trusted callers here are the ones that name the key.
bool namesTheKey(const Request& r) { return r.header.Get("X-Key") == "k"; }

// At the bound a trusted caller still gets in: the oldest connection that
// never carried a trusted request and waits for its header makes room.
TEST(ServerCrowds, AtTheBoundTheOldestUntrustedWaiterMakesRoom) {
  ServerOptions opts;
  opts.maxConnections = 3;
  opts.trusted = namesTheKey;
  TestServer srv([](ResponseWriter& w, Request&) { w.Write("ok"); }, opts);
  RawClient kept(srv.Port());
  kept.Send("GET /mine HTTP/1.1\r\nHost: h\r\nX-Key: k\r\n\r\n");
  ASSERT_TRUE(kept.Read());
  RawClient oldest(srv.Port()), newer(srv.Port());
  oldest.Send("GET / HTTP/1.1\r\n");
  newer.Send("GET / HTTP/1.1\r\n");
  RawClient late(srv.Port());
  late.Send("GET /late HTTP/1.1\r\nHost: h\r\nX-Key: k\r\n\r\n");
  auto r = late.Read();
  ASSERT_TRUE(r) << "a trusted caller waited behind untrusted ones";
  EXPECT_EQ(r->body, "ok");
  EXPECT_TRUE(oldest.WaitClosed(Clock::now() + kPatience));
  // The trusted connection kept its place and still serves.
  kept.Send("GET /again HTTP/1.1\r\nHost: h\r\nX-Key: k\r\n\r\n");
  ASSERT_TRUE(kept.Read());
}

// An untrusted body has a fixed time in all, however steadily it trickles;
// a trusted one only may not pause for longer than the idle time-out.
TEST(ServerCrowds, AnUntrustedBodyHasATotalTimeAndATrustedOneAnIdleTime) {
  ServerOptions opts;
  opts.trusted = namesTheKey;
  opts.untrustedBodyTimeout = 300ms;
  opts.bodyIdleTimeout = 300ms;
  core::Mutex mu;
  std::vector<std::string> seen;  // guarded by mu
  TestServer srv(
      [&](ResponseWriter& w, Request& r) {
        auto read = r.ReadBody();
        core::MutexLock lock(mu);
        seen.push_back(read ? r.body : read.error().Text());
        w.Write("done");
      },
      opts);
  struct Case {
    const char* name;
    const char* key;
    bool whole;
  };
  for (const Case& c : {Case{"untrusted", "", false}, Case{"trusted", "k", true}}) {
    SCOPED_TRACE(c.name);
    {
      core::MutexLock lock(mu);
      seen.clear();
    }
    RawClient client(srv.Port());
    auto start = Clock::now();
    client.Send(fmt::format("POST /b HTTP/1.1\r\nHost: h\r\nX-Key: {}\r\nContent-Length: 12\r\n\r\n", c.key));
    // A byte every 100 ms: 1.2 s in all, four times the untrusted total.
    int sent = 0;
    Eventually([&] {
      if (client.WaitClosed(Clock::now() + 100ms)) return true;
      if (sent < 12) client.Send(std::string(1, static_cast<char>('a' + sent++)));
      core::MutexLock lock(mu);
      return !seen.empty();
    });
    core::MutexLock lock(mu);
    ASSERT_EQ(seen.size(), 1u);
    if (c.whole) {
      EXPECT_EQ(seen[0], "abcdefghijkl");
    } else {
      EXPECT_THAT(seen[0], HasSubstr("reading the request body"));
      EXPECT_GE(Clock::now() - start, 300ms);
      EXPECT_LT(sent, 12);
    }
  }
}

// A kept-alive connection idles for idleTimeout, longer than the header's
// time, and closes after it.
TEST(ServerCrowds, AKeptAliveConnectionIdlesForItsOwnTime) {
  ServerOptions opts;
  opts.readHeaderTimeout = 200ms;
  opts.idleTimeout = 800ms;
  TestServer srv([](ResponseWriter& w, Request&) { w.Write("ok"); }, opts);
  RawClient c(srv.Port());
  // Taken before the request goes: the server's idle time starts after it,
  // however late a busy machine lets this thread read the answer.
  auto start = Clock::now();
  c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(c.Read());
  EXPECT_FALSE(c.WaitClosed(start + 500ms)) << "closed at the header's time";
  EXPECT_TRUE(c.WaitClosed(start + kPatience));
  EXPECT_GE(Clock::now() - start, 800ms);
}

// Handlers beyond the bound wait for one to return; untrusted ones hold at
// most half of the bound, so a trusted request runs while they wait.
TEST(ServerCrowds, HandlersPastTheBoundWaitAndTrustedOnesGoFirst) {
  ServerOptions opts;
  opts.maxHandlers = 2;
  opts.trusted = namesTheKey;
  Flag release;
  std::atomic<int> running{0};
  core::Mutex mu;
  std::vector<std::string> order;  // guarded by mu
  TestServer srv(
      [&](ResponseWriter& w, Request& r) {
        {
          core::MutexLock lock(mu);
          order.push_back(r.path);
        }
        running++;
        if (r.path != "/quick") release.Wait();
        running--;
        w.Write("ok");
      },
      opts);
  RawClient u1(srv.Port()), u2(srv.Port()), t1(srv.Port());
  u1.Send("GET /u1 HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(Eventually([&] { return running == 1; }));
  u2.Send("GET /u2 HTTP/1.1\r\nHost: h\r\n\r\n");
  t1.Send("GET /quick HTTP/1.1\r\nHost: h\r\nX-Key: k\r\n\r\n");
  auto quick = t1.Read();
  ASSERT_TRUE(quick) << "a trusted request waited behind an untrusted one";
  {
    core::MutexLock lock(mu);
    EXPECT_THAT(order, ::testing::ElementsAre("/u1", "/quick")) << "the second untrusted handler ran past its share";
  }
  release.Set();
  ASSERT_TRUE(u1.Read());
  ASSERT_TRUE(u2.Read());
}

// Handlers of trusted requests may block for minutes on the thread that
// read them: the other connections of that thread are served meanwhile.
TEST(ServerCrowds, BlockedHandlersLeaveTheOtherConnectionsServed) {
  ServerOptions opts;
  opts.ioThreads = 1;
  Flag release;
  std::atomic<int> blocked{0};
  TestServer srv(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/block") {
          blocked++;
          (void)release.Wait();
          blocked--;
        }
        w.Write("ok " + r.path);
      },
      opts);
  constexpr int kBlocked = 5;
  std::vector<std::unique_ptr<RawClient>> waiting;
  for (int k = 0; k < kBlocked; k++) {
    waiting.push_back(std::make_unique<RawClient>(srv.Port()));
    waiting.back()->Send("GET /block HTTP/1.1\r\nHost: h\r\n\r\n");
  }
  ASSERT_TRUE(Eventually([&] { return blocked == kBlocked; })) << "blocked handlers held up the next requests";
  RawClient quick(srv.Port());
  quick.Send("GET /quick HTTP/1.1\r\nHost: h\r\n\r\n");
  auto a = quick.Read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "ok /quick");
  release.Set();
  for (auto& c : waiting) {
    auto b = c->Read();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->body, "ok /block");
  }
  // The connections that waited carry further requests as before.
  waiting[0]->Send("GET /again HTTP/1.1\r\nHost: h\r\n\r\n");
  auto again = waiting[0]->Read();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "ok /again");
}

// Trusted handlers, wherever they run, count against the bound: one past
// it starts only when another has returned.
TEST(ServerCrowds, TrustedHandlersPastTheBoundWaitForOneToReturn) {
  ServerOptions opts;
  opts.maxHandlers = 2;
  opts.ioThreads = 1;
  Flag thirdRead;
  opts.trusted = [&](const Request& r) {
    if (r.path == "/b3") thirdRead.Set();
    return true;
  };
  std::map<std::string, Flag> release;
  release["/b1"];
  release["/b2"];
  release["/b3"];
  core::Mutex mu;
  std::vector<std::string> events;  // guarded by mu
  auto note = [&](std::string e) {
    core::MutexLock lock(mu);
    events.push_back(std::move(e));
  };
  std::atomic<int> running{0};
  TestServer srv(
      [&](ResponseWriter& w, Request& r) {
        running++;
        note("enter " + r.path);
        (void)release.at(r.path).Wait();
        note("leave " + r.path);
        running--;
        w.Write("ok");
      },
      opts);
  RawClient b1(srv.Port()), b2(srv.Port()), b3(srv.Port());
  b1.Send("GET /b1 HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(Eventually([&] { return running == 1; }));
  b2.Send("GET /b2 HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(Eventually([&] { return running == 2; }));
  b3.Send("GET /b3 HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(thirdRead.Wait());
  release["/b1"].Set();
  ASSERT_TRUE(b1.Read());
  ASSERT_TRUE(Eventually([&] {
    core::MutexLock lock(mu);
    return events.size() == 4;
  }));
  release["/b2"].Set();
  release["/b3"].Set();
  ASSERT_TRUE(b2.Read());
  ASSERT_TRUE(b3.Read());
  core::MutexLock lock(mu);
  ASSERT_EQ(events.size(), 6u);
  EXPECT_THAT(std::vector(events.begin(), events.begin() + 4),
              ::testing::ElementsAre("enter /b1", "enter /b2", "leave /b1", "enter /b3"));
}

// A Connection field the handler set goes out as set while the connection
// stays open; an answer that closes it says only "close".
TEST(Server, TheHandlersConnectionFieldGivesWayToClose) {
  struct Case {
    const char* name;
    const char* clientConnection;  // "" for none
    const char* wantConnection;
    bool closes;
  };
  const Case cases[] = {
      {"kept alive", "", "upgrade-later", false},
      {"the client closes", "close", "close", true},
  };
  TestServer srv([](ResponseWriter& w, Request&) {
    w.Header().Set("X-Before", "1");
    w.Header().Set("Connection", "upgrade-later");
    w.Header().Set("X-After", "2");
    w.Write("ok");
  });
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawClient c(srv.Port());
    std::string extra = *tc.clientConnection ? std::string("Connection: ") + tc.clientConnection + "\r\n" : "";
    c.Send("GET / HTTP/1.1\r\nHost: h\r\n" + extra + "\r\n");
    auto a = c.Read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->header.Values("Connection"), std::vector<std::string>{tc.wantConnection});
    EXPECT_EQ(a->header.Get("X-Before"), "1");
    EXPECT_EQ(a->header.Get("X-After"), "2");
    EXPECT_EQ(a->body, "ok");
    if (tc.closes) {
      EXPECT_TRUE(c.WaitClosed(Clock::now() + kPatience));
    }
  }
}

// keptWriter holds what it is handed to keep, as the server's queue does
// for a client that is slow to read.
class keptWriter : public ResponseWriter {
 public:
  Headers& Header() override { return header_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  void Write(std::string_view data) override { copied.append(data); }
  void WriteOwned(std::string data) override { kept.push_back(std::move(data)); }
  bool Flush() override { return true; }
  int Status() const override { return status_; }

  std::string copied;
  std::vector<std::string> kept;

 private:
  Headers header_;
  int status_ = 0;
};

// A JSON answer held for a slow reader is one copy: the string the queue
// keeps has no room to spare, however the wire grew while it was built.
TEST(JSONAnswers, HeldWireHasNoSpareRoom) {
  const std::string plain(4 << 20, 'a');
  const std::string controls(1 << 20, '\x01');  // each byte becomes six
  struct Case {
    const char* name;
    std::function<void(ResponseWriter&)> write;
    size_t wireSize;
  } cases[] = {
      {"tree, plain text", [&](ResponseWriter& w) { WriteJSON(w, 200, core::json::Json(plain)); }, plain.size() + 3},
      {"tree, escaped text", [&](ResponseWriter& w) { WriteJSON(w, 200, core::json::Json(controls)); },
       controls.size() * 6 + 3},
      {"list, escaped text",
       [&](ResponseWriter& w) { WriteJSON(w, 200, std::vector<std::string>{controls, controls}); },
       controls.size() * 12 + 8},
      {"wire with reserve",
       [&](ResponseWriter& w) {
         std::string wire;
         wire.reserve(8 << 20);
         wire.append(plain).append("\n");
         WriteJSONWire(w, 200, std::move(wire));
       },
       plain.size() + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    keptWriter w;
    c.write(w);
    EXPECT_EQ(w.Status(), 200);
    EXPECT_TRUE(w.copied.empty()) << "the wire is handed over, not copied";
    ASSERT_EQ(w.kept.size(), 1u);
    const std::string& held = w.kept[0];
    EXPECT_EQ(held.size(), c.wireSize);
    EXPECT_EQ(held.back(), '\n');
    EXPECT_EQ(w.Header().Get("Content-Length"), std::to_string(held.size()));
    EXPECT_LE(held.capacity(), held.size() + held.size() / 32 + 64);
  }
}

}  // namespace
}  // namespace platform::http
