#include "pkg/platform/http_client.h"

#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/core/mutex.h"
#include "pkg/core/testing/wait_for.h"
#include "pkg/platform/testing/flag.h"
#include "pkg/platform/testing/http_test_client.h"

namespace platform::http {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

using core::testing::kPatience;

using platform::testing::Flag;
using platform::testing::TestServer;

TEST(Client, SendsExactlyTheRequestAndReturnsTheResponse) {
  core::Mutex mu;
  Request seen;  // under mu
  TestServer srv([&](ResponseWriter& w, Request& r) {
    ASSERT_TRUE(r.ReadBody());
    {
      core::MutexLock l(mu);
      seen = r;
    }
    w.Header().Set("X-Reply", "yes");
    w.Header().Add("Set-Cookie", "a=1");
    w.Header().Add("Set-Cookie", "b=2");
    w.WriteHeader(201);
    w.Write("made:" + r.body);
  });
  Client c;
  ClientRequest req;
  req.method = "POST";
  req.url = srv.URL("/v1/things?x=1");
  req.header.Set("Content-Type", "application/json");
  req.header.Set("Authorization", "Bearer k");
  req.body = std::string(2 << 20, 'b');  // big enough that libcurl would send Expect: 100-continue
  auto resp = c.Do(core::Context(), req);
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(resp->header.Get("x-reply"), "yes");
  EXPECT_EQ(resp->header.Values("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(resp->body, "made:" + req.body);

  core::MutexLock l(mu);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/v1/things?x=1");
  EXPECT_EQ(seen.body.size(), req.body.size());
  std::vector<std::string> names;
  for (const auto& [name, value] : seen.header.All()) names.push_back(name);
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("Host", "Content-Type", "Authorization", "Content-Length"))
      << "no Accept, User-Agent, Expect or form Content-Type of libcurl's own";
  EXPECT_EQ(seen.header.Get("Content-Type"), "application/json");
}

TEST(Client, MethodsAndEmptyBodies) {
  TestServer srv([](ResponseWriter& w, Request& r) {
    w.Header().Set("X-Method", r.method);
    w.Header().Set("X-Length", r.header.Get("Content-Length"));
    ASSERT_TRUE(r.ReadBody());
    if (r.method != "HEAD") w.Write(r.body);
  });
  struct Case {
    std::string method, body, wantLength;
  };
  const Case cases[] = {
      {"GET", "", ""},      {"GET", "q", "1"},  {"POST", "", "0"}, {"PUT", "x", "1"},
      {"PATCH", "{}", "2"}, {"DELETE", "", ""}, {"HEAD", "", ""},
  };
  Client c;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method);
    ClientRequest req;
    req.method = tc.method;
    req.url = srv.URL("/");
    req.body = tc.body;
    auto resp = c.Do(core::Context(), req);
    ASSERT_TRUE(resp) << resp.error().Text();
    EXPECT_EQ(resp->header.Get("X-Method"), tc.method);
    EXPECT_EQ(resp->header.Get("X-Length"), tc.wantLength);
    EXPECT_EQ(resp->body, tc.method == "HEAD" ? "" : tc.body);
  }
}

TEST(Client, RedirectIsTheAnswerNotFollowed) {
  std::atomic<int> targetHits{0};
  TestServer srv([&](ResponseWriter& w, Request& r) {
    if (r.path == "/moved") {
      w.Header().Set("Location", "/target");
      w.WriteHeader(307);
      w.Write("{\"moved\":true}");
      return;
    }
    targetHits++;
    w.Write("target");
  });
  Client c;
  ClientRequest req;
  req.method = "POST";
  req.url = srv.URL("/moved");
  req.body = "{}";
  auto resp = c.Do(core::Context(), req);
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->status, 307);
  EXPECT_EQ(resp->header.Get("Location"), "/target");
  EXPECT_EQ(resp->body, "{\"moved\":true}");
  EXPECT_EQ(targetHits.load(), 0);
}

TEST(Client, StreamHandsOverEachPieceAsItArrives) {
  Flag firstSeen;
  TestServer srv([&](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Type", "text/event-stream");
    w.Write("data: one\n\n");
    w.Flush();
    // The second piece is only written once the client has the first:
    // a client that buffered the whole body would never see it.
    if (!firstSeen.Wait()) return;
    w.Write("data: two\n\n");
  });
  Client c;
  ClientRequest req;
  req.url = srv.URL("/events");
  std::vector<std::string> order;
  StreamCallbacks cb;
  cb.onResponse = [&](int status, const Headers& h) {
    order.push_back("status " + std::to_string(status) + " " + h.Get("Content-Type"));
    return true;
  };
  std::string body;
  cb.onData = [&](std::string_view chunk) {
    body += chunk;
    if (body.find("one") != std::string::npos) firstSeen.Set();
    return true;
  };
  auto resp = c.Stream(core::Context(), req, cb);
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(order, (std::vector<std::string>{"status 200 text/event-stream"}));
  EXPECT_EQ(body, "data: one\n\ndata: two\n\n");
  EXPECT_TRUE(resp->body.empty());
}

TEST(Client, StreamReceiverCanStopTheTransfer) {
  TestServer srv([](ResponseWriter& w, Request& r) {
    w.Write("piece");
    w.Flush();
    (void)r.ctx.Sleep(kPatience);  // until the client hangs up
  });
  Client c;
  ClientRequest req;
  req.url = srv.URL("/");
  StreamCallbacks cb;
  cb.onData = [](std::string_view) { return false; };
  auto start = Clock::now();
  auto resp = c.Stream(core::Context(), req, cb);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(core::Is(resp.error(), ErrAborted)) << resp.error().Text();
  EXPECT_LT(Clock::now() - start, 2s);
}

TEST(Client, CancellationEndsTheExchangeWithinMilliseconds) {
  struct Case {
    std::string path;  // "/header": nothing is sent; "/body": the header and one piece, then nothing
    bool deadline;     // ended by its deadline instead of its cancel function
    std::string wantText;
  };
  const Case cases[] = {
      {"/header", false, "context canceled"},
      {"/body", false, "context canceled"},
      {"/header", true, "context deadline exceeded"},
  };
  Client c;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path + (tc.deadline ? " deadline" : " cancel"));
    Flag underWay;  // the server holds the request (and for "/body" the client has the piece)
    TestServer srv([&](ResponseWriter& w, Request& r) {
      if (r.path == "/body") {
        w.Write("partial");
        w.Flush();
      } else {
        underWay.Set();
      }
      (void)r.ctx.Sleep(kPatience);
    });
    auto [ctx, cancel] = tc.deadline ? core::WithTimeout(core::Context(), 150ms) : core::WithCancel(core::Context());
    Clock::time_point endedAt = Clock::now() + 150ms;
    std::jthread canceller;
    if (!tc.deadline) {
      canceller = std::jthread([&, cancelFn = cancel] {
        ASSERT_TRUE(underWay.Wait());
        endedAt = Clock::now();
        cancelFn();
      });
    }
    ClientRequest req;
    req.method = "POST";
    req.url = srv.URL(tc.path);
    StreamCallbacks cb;
    std::atomic<bool> gotPiece{false};
    cb.onData = [&](std::string_view) {
      gotPiece = true;
      underWay.Set();
      return true;
    };
    auto resp = c.Stream(ctx, req, cb);
    auto returnedAt = Clock::now();
    canceller = {};
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().Text(), "Post \"" + req.url + "\": " + tc.wantText);
    EXPECT_TRUE(core::Is(resp.error(), tc.deadline ? core::ErrDeadlineExceeded : core::ErrCanceled));
    EXPECT_LT(returnedAt - endedAt, 100ms)
        << "without the context's wake-up, libcurl's own timers end the wait only every 200 ms";
    EXPECT_EQ(gotPiece.load(), tc.path == "/body");
  }
}

TEST(Client, OwnTimeoutNamesTheClient) {
  TestServer srv([](ResponseWriter&, Request& r) { (void)r.ctx.Sleep(kPatience); });
  ClientOptions opts;
  opts.timeout = 200ms;
  Client c(opts);
  ClientRequest req;
  req.url = srv.URL("/slow");
  auto start = Clock::now();
  auto resp = c.Do(core::Context(), req);
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Text(),
            "Get \"" + req.url + "\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
  EXPECT_TRUE(core::Is(resp.error(), core::ErrDeadlineExceeded));
  EXPECT_LT(Clock::now() - start, 2s);
}

TEST(Client, FailuresReadLikeGosClient) {
  uint16_t port = platform::testing::ClosedPort();
  std::string refused = "http://127.0.0.1:" + std::to_string(port) + "/v1";
  struct Case {
    std::string url;
    std::string want;
  };
  const Case cases[] = {
      {refused,
       "Post \"" + refused + "\": dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused"},
      {"ftp://127.0.0.1/x", "Post \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\""},
      {"http://user:secret@127.0.0.1:" + std::to_string(port) + "/",
       "Post \"http://user:xxxxx@127.0.0.1:" + std::to_string(port) +
           "/\": dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused"},
  };
  Client c;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.url);
    ClientRequest req;
    req.method = "POST";
    req.url = tc.url;
    auto resp = c.Do(core::Context(), req);
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().Text(), tc.want);
  }
  ClientRequest bad;
  bad.url = "not a url";
  auto resp = c.Do(core::Context(), bad);
  ASSERT_FALSE(resp);
  EXPECT_THAT(resp.error().Text(), HasSubstr("Get \"not a url\": parse \"not a url\": "));
}

TEST(Client, BodyCapEndsTheTransfer) {
  TestServer srv([](ResponseWriter& w, Request& r) { w.Write(std::string(r.path == "/big" ? 4097 : 4096, 'x')); });
  Client c;
  ClientRequest req;
  req.maxBodyBytes = 4096;
  req.url = srv.URL("/fits");
  auto ok = c.Do(core::Context(), req);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->body.size(), 4096u);
  req.url = srv.URL("/big");
  auto big = c.Do(core::Context(), req);
  ASSERT_FALSE(big);
  EXPECT_TRUE(core::Is(big.error(), ErrBodyTooLarge));
  EXPECT_EQ(big.error().Text(), "Get \"" + req.url + "\": response body larger than 4096 bytes");
}

TEST(Client, DialCheckRefusesBeforeAnyByteIsSent) {
  std::atomic<int> hits{0};
  TestServer srv([&](ResponseWriter& w, Request&) {
    hits++;
    w.Write("ok");
  });
  std::atomic<int> asked{0};
  ClientOptions refuse;
  refuse.dialCheck = [&](const std::string& ip, uint16_t) -> std::optional<core::Error> {
    asked++;
    return core::Errorf("destination {} is not permitted", ip);
  };
  ClientRequest req;
  req.url = srv.URL("/");
  auto resp = Client(refuse).Do(core::Context(), req);
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Text(), "Get \"" + req.url + "\": destination 127.0.0.1 is not permitted");
  EXPECT_EQ(hits.load(), 0);
  EXPECT_GE(asked.load(), 1);

  ClientOptions allow;
  std::vector<std::string> checked;
  allow.dialCheck = [&](const std::string& ip, uint16_t port) -> std::optional<core::Error> {
    checked.push_back(ip + ":" + std::to_string(port));
    return std::nullopt;
  };
  auto ok = Client(allow).Do(core::Context(), req);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(hits.load(), 1);
  ASSERT_EQ(checked.size(), 2u) << "once before connecting, once on the connected peer";
  EXPECT_EQ(checked[0], checked[1]);
}

TEST(URL, ParseURL) {
  struct Case {
    std::string raw;
    bool ok;
    URL want;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/v1/chat/completions", true, {"http", "127.0.0.1", "8080", "/v1/chat/completions"}},
      {"HTTPS://api.example.com", true, {"https", "api.example.com", "", "/"}},
      {"http://[::1]:9/x?y=1", true, {"http", "::1", "9", "/x"}},
      {"127.0.0.1:8080/v1", false, {}},
      {"://nohost", false, {}},
      {"", false, {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.raw);
    auto u = ParseURL(tc.raw);
    ASSERT_EQ(u.has_value(), tc.ok) << (u ? "" : u.error().Text());
    if (!tc.ok) {
      EXPECT_THAT(u.error().Text(), HasSubstr("parse \"" + tc.raw + "\": "));
      continue;
    }
    EXPECT_EQ(u->scheme, tc.want.scheme);
    EXPECT_EQ(u->host, tc.want.host);
    EXPECT_EQ(u->port, tc.want.port);
    EXPECT_EQ(u->path, tc.want.path);
  }
}

TEST(URL, IsLoopbackHost) {
  struct Case {
    std::string host;
    bool want;
  };
  const Case cases[] = {
      {"localhost", true},
      {"LOCALHOST", true},
      {"127.0.0.1", true},
      {"127.255.0.9", true},
      {"::1", true},
      {"[::1]", true},
      {"::ffff:127.0.0.1", true},
      {"128.0.0.1", false},
      {"10.0.0.1", false},
      {"example.com", false},
      {"localhost.example.com", false},
      {"0.0.0.0", false},
      {"::", false},
      {"", false},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(IsLoopbackHost(tc.host), tc.want) << tc.host;
  }
}

}  // namespace
}  // namespace platform::http
