#include "pkg/sse/stream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/core/gotext.h"
#include "pkg/core/json.h"
#include "pkg/core/testing/wait_for.h"
#include "pkg/platform/testing/http_test_client.h"
#include "pkg/sse/fanout.h"

namespace sse {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// EventClient speaks just enough HTTP/1.1 to read one event stream: it sends
// a GET, reads the header and decodes the chunked body as it arrives.
class EventClient {
 public:
  explicit EventClient(uint16_t port) : conn_(port) {}

  void Close() { conn_.Close(); }

  // Sends the request and reads the response header; false on failure.
  bool Get(const std::string& target) {
    if (!conn_.connected()) return false;
    if (!conn_.Send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n")) {
      return false;
    }
    auto head = conn_.ReadHead();
    if (!head) return false;
    status = head->status;
    for (const auto& [name, value] : head->header.All()) headers[core::AsciiLower(name)] = value;
    chunked_ = headers["transfer-encoding"] == "chunked";
    raw_ = conn_.TakePending();
    decode();
    return true;
  }

  // The next event block, without its blank-line terminator; nullopt when
  // the body ends first or nothing comes within the deadline.
  std::optional<std::string> NextEvent(Clock::duration wait = 10s) {
    auto deadline = Clock::now() + wait;
    size_t end;
    while ((end = body_.find("\n\n")) == std::string::npos) {
      if (ended_ || !fill(deadline)) return std::nullopt;
    }
    std::string block = body_.substr(0, end);
    body_.erase(0, end + 2);
    return block;
  }

  // The frame of the next event, decoded; nullopt as NextEvent.
  std::optional<models::ServerFrame> NextFrame() {
    auto block = NextEvent();
    if (!block || !block->starts_with("data: ")) return std::nullopt;
    auto frame = core::json::Unmarshal<models::ServerFrame>(block->substr(6));
    if (!frame) return std::nullopt;
    return *frame;
  }

  // Whether the body ends (final chunk or connection closed) within the wait
  // with nothing more in it.
  bool Ends(Clock::duration wait = 10s) {
    auto deadline = Clock::now() + wait;
    while (!ended_) {
      if (!fill(deadline)) break;
    }
    return ended_ && body_.empty();
  }

  // Body takes the next n bytes of the body as they are; nullopt when the
  // body ends first or they do not come within the wait.
  std::optional<std::string> Body(size_t n, Clock::duration wait = 30s) {
    auto deadline = Clock::now() + wait;
    while (body_.size() < n) {
      if (ended_ || !fill(deadline)) return std::nullopt;
    }
    std::string out = body_.substr(0, n);
    body_.erase(0, n);
    return out;
  }

  int fd() const { return conn_.fd(); }

  int status = 0;
  std::map<std::string, std::string> headers;

 private:
  // Reads what arrives before the deadline; false on timeout or EOF.
  bool fill(Clock::time_point deadline) {
    bool got = conn_.Fill(deadline);
    if (conn_.eof()) ended_ = true;
    if (!got) return false;
    raw_ += conn_.TakePending();
    decode();
    return true;
  }

  // Decodes the chunks as they arrive, so that an event can be read before
  // its chunk's end is in.
  void decode() {
    if (status == 0) return;  // still in the header
    if (!chunked_) {
      body_ += raw_;
      raw_.clear();
      return;
    }
    for (;;) {
      size_t lineEnd = raw_.find("\r\n");
      if (lineEnd == std::string::npos) return;
      size_t size = std::stoul(raw_.substr(0, lineEnd), nullptr, 16);
      if (size == 0) {
        ended_ = true;
        raw_.clear();
        return;
      }
      if (raw_.size() < lineEnd + 2 + size + 2) return;
      body_.append(raw_, lineEnd + 2, size);
      raw_.erase(0, lineEnd + 2 + size + 2);
    }
  }

  platform::testing::RawConn conn_;
  bool chunked_ = false;
  bool ended_ = false;
  std::string raw_;
  std::string body_;
};

// StreamServer serves ServeEvents for every path on 127.0.0.1.
class StreamServer {
 public:
  explicit StreamServer(Bus& bus)
      : server_(
            [this, &bus](platform::http::ResponseWriter& w, platform::http::Request& r) {
              ServeEvents(bus, w, r);
              returned_.fetch_add(1);
            },
            {}, 5s) {}

  uint16_t Port() const { return server_.Port(); }
  core::Result<void> Shutdown(std::chrono::milliseconds grace) { return server_.server().Shutdown(grace); }
  // The handlers that returned. A handler holds the bus until it returns:
  // its client sees the hello before the stream is handed to the fan-out.
  size_t Returned() const { return returned_.load(); }

 private:
  // Above server_: its handlers count here until it has gone.
  std::atomic<size_t> returned_{0};
  platform::testing::TestServer server_;
};

models::ServerFrame botFrame(std::string name = "b") {
  models::ServerFrame f;
  f.kind = "bot";
  models::Bot b;
  b.id = "bot_1";
  b.name = std::move(name);
  f.bot = std::move(b);
  return f;
}

int64_t numberOf(const std::optional<models::ServerFrame>& f) { return f ? ParseCursor(f->cursor).value_or(-1) : -1; }

// A client's receive buffer as small as the system allows, so that a
// client that stops reading stops the server's writes soon.
void shrinkReceiveBuffer(int fd) {
  int small = 4096;
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
}

// Whether the peer reset the connection (or closed it) before the
// deadline, seen without reading a byte of what waits in the socket.
bool resetWithin(int fd, Clock::duration wait) {
  return core::testing::Eventually(
      [&] {
        pollfd p{fd, POLLRDHUP, 0};
        return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP | POLLRDHUP)) != 0;
      },
      wait);
}

// startBody is a body of events about `bytes` long, as a replay is.
std::string startBody(size_t bytes) {
  std::string body;
  while (body.size() < bytes) body += "data: {\"kind\":\"bot\",\"cursor\":\"run:0\"}\n\n";
  return body;
}

// StartServer serves event streams that begin with a body of `start`,
// written into the response before the rest of it is handed to the
// connection: with a start far larger than the sockets hold, nearly all of
// it is still unsent when the stream begins.
class StartServer {
 public:
  StartServer(Bus& bus, std::string start)
      : start_(std::move(start)),
        server_(
            [this, &bus](platform::http::ResponseWriter& w, platform::http::Request&) {
              Fanout& fanout = bus.Streams();
              if (!fanout.Reserve()) {
                platform::http::WriteTextError(w, 503, kTooManyStreams);
                return;
              }
              auto sub = bus.Subscribe("");
              if (!sub) {
                fanout.Release();
                platform::http::WriteTextError(w, 500, sub.error().Text());
                return;
              }
              w.Header().Set("Content-Type", "text/event-stream");
              w.Flush();
              w.WriteOwned(start_);
              if (!fanout.Stream(w, {}, sub->subscriber)) {
                bus.Unsubscribe(*sub->subscriber);
                fanout.Release();
              }
            },
            {}, 5s) {}

  uint16_t Port() const { return server_.Port(); }

 private:
  const std::string start_;
  platform::testing::TestServer server_;
};

TEST(StreamTest, HelloThenLiveFramesAsSingleDataLines) {
  Bus bus;
  StreamServer server(bus);
  EventClient a(server.Port());
  ASSERT_TRUE(a.Get("/api/events"));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.headers["content-type"], "text/event-stream");
  EXPECT_EQ(a.headers["cache-control"], "no-cache");
  EXPECT_EQ(a.headers["connection"], "keep-alive");
  EXPECT_EQ(a.NextEvent(), R"(data: {"kind":"hello","cursor":"run:0"})");
  ASSERT_EQ(bus.SubscriberCount(), 1u);

  models::ServerFrame f;
  f.kind = "message";
  f.threadId = "th_a";
  models::Message m;
  m.id = "msg_1";
  m.threadId = "th_a";
  m.role = "assistant";
  m.content = "line one\nline two <b>&amp;</b> \u2028end";
  m.createdAt = core::Time::FromUnix(1'765'843'200, 500'000'000);
  f.message = m;
  bus.Broadcast(f);
  EXPECT_EQ(a.NextEvent(),
            R"(data: {"kind":"message","cursor":"run:1","message":{"id":"msg_1","threadId":"th_a",)"
            R"("role":"assistant","content":"line one\nline two \u003cb\u003e\u0026amp;\u003c/b\u003e \u2028end",)"
            R"("createdAt":"2025-12-16T00:00:00.5Z"},"threadId":"th_a"})");

  EventClient b(server.Port());
  ASSERT_TRUE(b.Get("/api/events"));
  EXPECT_EQ(b.NextEvent(), R"(data: {"kind":"hello","cursor":"run:1"})");
  bus.Broadcast(botFrame());
  bus.Broadcast(botFrame());
  for (EventClient* c : {&a, &b}) {
    EXPECT_EQ(numberOf(c->NextFrame()), 2);
    EXPECT_EQ(numberOf(c->NextFrame()), 3);
  }
}

// Frames that wait together go out together; each is still its own data
// line and blank line, in order, and a burst the queue can hold never
// costs the stream.
TEST(StreamTest, BurstOfWaitingFramesArrivesWholeAndInOrder) {
  Bus bus;
  StreamServer server(bus);
  EventClient a(server.Port());
  ASSERT_TRUE(a.Get("/api/events"));
  ASSERT_EQ(a.NextEvent(), R"(data: {"kind":"hello","cursor":"run:0"})");
  int64_t want = 1;
  for (int burst = 0; burst < 3; ++burst) {
    for (size_t k = 0; k < Subscriber::kQueueCapacity; ++k) bus.Broadcast(botFrame());
    for (size_t k = 0; k < Subscriber::kQueueCapacity; ++k, ++want) {
      auto event = a.NextEvent();
      ASSERT_TRUE(event) << "frame " << want;
      models::ServerFrame sent = botFrame();
      sent.cursor = "run:" + std::to_string(want);
      ASSERT_EQ(*event, "data: " + core::json::Marshal(sent));
    }
    ASSERT_EQ(bus.SubscriberCount(), 1u) << "burst " << burst;
  }
}

// A burst broadcast faster than the stream's loop can come to it (here by
// a handler that the one loop runs while it broadcasts) does not cost a
// client that reads: past a queue's hundred frames its frames wait for the
// loop, every one arrives in order, and the stream stays.
TEST(StreamTest, AReaderOutlastsABurstItsLoopCannotMeetAtOnce) {
  constexpr int64_t kBurst = 20 * Subscriber::kQueueCapacity;
  Bus bus;
  platform::http::ServerOptions opts;
  opts.ioThreads = 1;  // the stream and the burst's handler share the loop
  platform::testing::TestServer server(
      [&bus](platform::http::ResponseWriter& w, platform::http::Request& r) {
        if (r.path != "/burst") return ServeEvents(bus, w, r);
        for (int64_t i = 0; i < kBurst; ++i) bus.Broadcast(botFrame());
        platform::http::WriteTextError(w, 200, "sent");
      },
      opts, 5s);
  EventClient client(server.Port());
  ASSERT_TRUE(client.Get("/api/events"));
  ASSERT_EQ(client.NextEvent(), R"(data: {"kind":"hello","cursor":"run:0"})");

  platform::testing::RawConn burst(server.Port());
  ASSERT_TRUE(burst.Send("GET /burst HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  auto head = burst.ReadHead();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  for (int64_t want = 1; want <= kBurst; ++want) ASSERT_EQ(numberOf(client.NextFrame()), want);
  EXPECT_EQ(bus.SubscriberCount(), 1u);
  bus.Broadcast(botFrame());
  EXPECT_EQ(numberOf(client.NextFrame()), kBurst + 1);
}

TEST(StreamTest, ReplayFromSince) {
  struct Case {
    const char* target;
    const char* hello;
    std::vector<int64_t> replay;
  } cases[] = {
      {"/api/events?since=run:5", R"({"kind":"hello","cursor":"run:8","resumed":true})", {6, 7, 8}},
      {"/api/events?since=run%3A5", R"({"kind":"hello","cursor":"run:8","resumed":true})", {6, 7, 8}},
      {"/api/events?since=run%3a5&since=run:7", R"({"kind":"hello","cursor":"run:8","resumed":true})", {6, 7, 8}},
      {"/api/events?since=%zz&since=run:6", R"({"kind":"hello","cursor":"run:8","resumed":true})", {7, 8}},
      {"/api/events?x=1&since=run:7", R"({"kind":"hello","cursor":"run:8","resumed":true})", {8}},
      {"/api/events?since=run:%2B5", R"({"kind":"hello","cursor":"run:8","resumed":true})", {6, 7, 8}},
      {"/api/events?since=run:0", R"({"kind":"hello","cursor":"run:8","resumed":true})", {1, 2, 3, 4, 5, 6, 7, 8}},
      // "+" is a space in a query: "run: 5" is no cursor.
      {"/api/events?since=run:+5", R"({"kind":"hello","cursor":"run:8","resumed":true})", {}},
      {"/api/events?since=run:", R"({"kind":"hello","cursor":"run:8","resumed":true})", {}},
      {"/api/events?since=run:abc", R"({"kind":"hello","cursor":"run:8","resumed":true})", {}},
      {"/api/events?since=5", R"({"kind":"hello","cursor":"run:8","resumed":true})", {}},
      {"/api/events?since=run:8", R"({"kind":"hello","cursor":"run:8","resumed":true})", {}},
      {"/api/events?since=run:100", R"({"kind":"hello","cursor":"run:8","resumed":true})", {}},
      {"/api/events?since=", R"({"kind":"hello","cursor":"run:8"})", {}},
      {"/api/events?Since=run:5", R"({"kind":"hello","cursor":"run:8"})", {}},
      {"/api/events", R"({"kind":"hello","cursor":"run:8"})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Bus bus;
    for (int i = 0; i < 8; ++i) bus.Broadcast(botFrame());
    StreamServer server(bus);
    EventClient client(server.Port());
    ASSERT_TRUE(client.Get(c.target));
    EXPECT_EQ(client.NextEvent(), std::string("data: ") + c.hello);
    for (int64_t want : c.replay) EXPECT_EQ(numberOf(client.NextFrame()), want);
    // The next thing on the stream is the next live frame: no more replay.
    bus.Broadcast(botFrame());
    EXPECT_EQ(numberOf(client.NextFrame()), 9);
  }
}

// Clients resume while another thread broadcasts: each stream's replay and
// live frames must join into one unbroken run of frame numbers.
TEST(StreamTest, ResumeDuringBroadcastsHasNoGapOrOverlap) {
  constexpr int64_t kTotal = 2000;
  Bus bus;
  StreamServer server(bus);
  std::vector<std::unique_ptr<EventClient>> clients;
  std::vector<int64_t> sinces;
  {
    std::jthread broadcaster([&] {
      for (int64_t i = 0; i < kTotal; ++i) bus.Broadcast(botFrame());
    });
    for (int i = 0; i < 8; ++i) {
      int64_t since = std::max<int64_t>(0, ParseCursor(bus.CurrentCursor()).value() - 5);
      auto c = std::make_unique<EventClient>(server.Port());
      ASSERT_TRUE(c->Get("/api/events?since=" + FormatCursor(since)));
      clients.push_back(std::move(c));
      sinces.push_back(since);
    }
  }
  for (size_t i = 0; i < clients.size(); ++i) {
    SCOPED_TRACE("since " + std::to_string(sinces[i]));
    auto hello = clients[i]->NextFrame();
    ASSERT_TRUE(hello.has_value());
    EXPECT_EQ(hello->kind, "hello");
    EXPECT_TRUE(hello->resumed);
    // Frames that left the ring of 1000 before the subscription are gone.
    int64_t want = std::max(sinces[i] + 1, ParseCursor(hello->cursor).value() - 999);
    for (; want <= kTotal; ++want) {
      auto f = clients[i]->NextFrame();
      if (!f) break;  // dropped as a slow reader: allowed, but only at the end
      ASSERT_EQ(numberOf(f), want);
    }
    if (want <= kTotal) {
      EXPECT_TRUE(clients[i]->Ends());
    }
  }
}

TEST(StreamTest, ReplayIsBoundedByTheRing) {
  Bus bus;
  for (int i = 0; i < 1500; ++i) bus.Broadcast(botFrame());
  StreamServer server(bus);
  EventClient client(server.Port());
  ASSERT_TRUE(client.Get("/api/events?since=run:0"));
  EXPECT_EQ(client.NextEvent(), R"(data: {"kind":"hello","cursor":"run:1500","resumed":true})");
  for (int64_t want = 501; want <= 1500; ++want) {
    ASSERT_EQ(numberOf(client.NextFrame()), want);
  }
  bus.Broadcast(botFrame());
  EXPECT_EQ(numberOf(client.NextFrame()), 1501);
}

// A client that stops reading: once the socket's buffers are full the stream
// cannot keep up, its queue fills and the bus drops it. The stream then
// writes every frame that was still waiting and ends; nothing is lost before
// the drop and nothing after it is sent.
TEST(StreamTest, SlowClientGetsItsWaitingFramesThenTheStreamEnds) {
  Bus bus(10);
  // The client takes a chunk whole before it decodes a frame of it, and
  // reads nothing more while it decodes the chunk's frames: a hundred big
  // frames can keep it from its socket longer than the ending grace on a
  // busy machine, and the stream would be reset as one whose client stopped
  // reading. The grace has its own test; here only the client's waits count.
  bus.Streams().SetEndingGraceForTest(1h);
  StreamServer server(bus);
  EventClient client(server.Port());
  ASSERT_TRUE(client.Get("/api/events"));
  ASSERT_EQ(client.NextEvent(), R"(data: {"kind":"hello","cursor":"run:0"})");

  const std::string big(256 * 1024, 'x');
  int64_t dropped = 0;
  for (int64_t n = 1; n <= 2000 && dropped == 0; ++n) {
    bus.Broadcast(botFrame(big));
    if (bus.SubscriberCount() == 0) dropped = n;
  }
  ASSERT_GT(dropped, static_cast<int64_t>(Subscriber::kQueueCapacity));
  for (int64_t want = 1; want < dropped; ++want) {
    ASSERT_EQ(numberOf(client.NextFrame()), want);
  }
  EXPECT_TRUE(client.Ends());
}

TEST(StreamTest, ClientLeavingEndsTheStream) {
  Bus bus;
  StreamServer server(bus);
  EventClient client(server.Port());
  ASSERT_TRUE(client.Get("/api/events"));
  ASSERT_TRUE(client.NextEvent().has_value());
  ASSERT_EQ(bus.SubscriberCount(), 1u);
  client.Close();
  EXPECT_TRUE(core::testing::Eventually([&] { return bus.SubscriberCount() == 0; }));
}

TEST(StreamTest, ServerShutdownEndsOpenStreams) {
  Bus bus;
  StreamServer server(bus);
  EventClient client(server.Port());
  ASSERT_TRUE(client.Get("/api/events"));
  ASSERT_TRUE(client.NextEvent().has_value());
  auto start = Clock::now();
  EXPECT_TRUE(server.Shutdown(5s).has_value());
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_TRUE(client.Ends());
  EXPECT_EQ(bus.SubscriberCount(), 0u);
}

// A writer that holds the whole response, as one that cannot stream does.
class BufferingWriter : public platform::http::ResponseWriter {
 public:
  platform::http::Headers& Header() override { return header_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  void Write(std::string_view data) override {
    WriteHeader(200);
    body += data;
  }
  bool Flush() override { return false; }
  int Status() const override { return status_; }

  std::string body;

 private:
  platform::http::Headers header_;
  int status_ = 0;
};

TEST(StreamTest, ConnectionThatCannotStream) {
  Bus bus;
  BufferingWriter w;
  platform::http::Request req;
  req.method = "GET";
  req.target = "/api/events?since=run:1";
  req.rawQuery = "since=run:1";
  ServeEvents(bus, w, req);
  EXPECT_EQ(w.Status(), 500);
  EXPECT_EQ(w.body, "Streaming unsupported\n");
  EXPECT_EQ(w.Header().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(w.Header().Has("Cache-Control"));
  EXPECT_EQ(bus.SubscriberCount(), 0u);
}

// Streams written by the one fan-out thread: a reader that stops reading
// fills its own socket and queue and is cut, while every other stream goes
// on getting every frame, in order; once it reads again it gets what was
// waiting when it was cut, then the end.
TEST(StreamTest, StalledStreamDoesNotHoldUpTheOthers) {
  Bus bus(10);
  StreamServer server(bus);
  std::vector<std::unique_ptr<EventClient>> readers;
  for (int i = 0; i < 3; ++i) {
    readers.push_back(std::make_unique<EventClient>(server.Port()));
    ASSERT_TRUE(readers.back()->Get("/api/events"));
    ASSERT_TRUE(readers.back()->NextEvent());
  }
  EventClient stalled(server.Port());
  ASSERT_TRUE(stalled.Get("/api/events"));
  ASSERT_TRUE(stalled.NextEvent());
  ASSERT_TRUE(core::testing::Eventually([&] { return bus.Streams().Held() == 4; }));

  const std::string big(64 * 1024, 'x');
  int64_t dropped = 0;
  for (int64_t n = 1; n <= 5000 && dropped == 0; ++n) {
    bus.Broadcast(botFrame(big));
    for (auto& r : readers) ASSERT_EQ(numberOf(r->NextFrame()), n);
    if (bus.SubscriberCount() == 3) dropped = n;
  }
  ASSERT_GT(dropped, static_cast<int64_t>(Subscriber::kQueueCapacity));
  bus.Broadcast(botFrame());
  for (auto& r : readers) ASSERT_EQ(numberOf(r->NextFrame()), dropped + 1);
  for (int64_t want = 1; want < dropped; ++want) ASSERT_EQ(numberOf(stalled.NextFrame()), want);
  EXPECT_TRUE(stalled.Ends());
  EXPECT_TRUE(core::testing::Eventually([&] { return bus.Streams().Held() == 3; }));
}

// What a client sends on its stream is dropped; its closing its side ends
// the stream.
TEST(StreamTest, ClientBytesAreIgnoredAndItsHalfCloseEndsTheStream) {
  Bus bus;
  StreamServer server(bus);
  platform::testing::RawConn c(server.Port());
  ASSERT_TRUE(c.Send("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET /api/events HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(c.ReadHead());
  EXPECT_EQ(c.ReadChunk(), "data: {\"kind\":\"hello\",\"cursor\":\"run:0\"}\n\n");
  ASSERT_TRUE(core::testing::Eventually([&] { return bus.Streams().Held() == 1; }));
  ASSERT_TRUE(c.Send("more bytes"));
  bus.Broadcast(botFrame());
  auto chunk = c.ReadChunk();
  ASSERT_TRUE(chunk);
  EXPECT_TRUE(chunk->starts_with("data: {\"kind\":\"bot\",\"cursor\":\"run:1\"")) << *chunk;
  ::shutdown(c.fd(), SHUT_WR);
  EXPECT_TRUE(core::testing::Eventually([&] { return bus.SubscriberCount() == 0 && bus.Streams().Held() == 0; }));
  EXPECT_TRUE(c.WaitClosed(Clock::now() + 10s));
}

// An HTTP/1.0 client has no chunks: frames come bare and the close ends
// the stream.
TEST(StreamTest, Http10StreamRunsUntilTheClose) {
  Bus bus;
  StreamServer server(bus);
  platform::testing::RawConn c(server.Port());
  ASSERT_TRUE(c.Send("GET /api/events HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n"));
  auto head = c.ReadHead();
  ASSERT_TRUE(head);
  EXPECT_FALSE(head->header.Has("Transfer-Encoding"));
  ASSERT_TRUE(core::testing::Eventually([&] { return bus.Streams().Held() == 1; }));
  bus.Broadcast(botFrame());
  ASSERT_TRUE(server.Shutdown(5s).has_value());
  EXPECT_TRUE(c.WaitClosed(Clock::now() + 10s));
  models::ServerFrame sent = botFrame();
  sent.cursor = "run:1";
  EXPECT_EQ(c.pending(),
            "data: {\"kind\":\"hello\",\"cursor\":\"run:0\"}\n\ndata: " + core::json::Marshal(sent) + "\n\n");
}

// A HEAD request has no body to stream: it gets the stream's header and
// its answer ends at once, holding no subscription and no place.
TEST(StreamTest, HeadAnswersTheHeaderAndHoldsNothing) {
  Bus bus;
  StreamServer server(bus);
  platform::testing::RawConn c(server.Port());
  ASSERT_TRUE(c.Send("HEAD /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  auto head = c.Read(/*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header.Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(head->body, "");
  EXPECT_TRUE(core::testing::Eventually([&] { return bus.SubscriberCount() == 0 && bus.Streams().Held() == 0; }));
}

// A bus that goes away ends its streams.
TEST(StreamTest, BusGoingAwayEndsItsStreams) {
  auto bus = std::make_unique<Bus>();
  StreamServer server(*bus);
  EventClient client(server.Port());
  ASSERT_TRUE(client.Get("/api/events"));
  ASSERT_TRUE(client.NextEvent());
  ASSERT_TRUE(core::testing::Eventually([&] { return bus->Streams().Held() == 1; }));
  // The stream is the fan-out's only once its handler returned; a bus that
  // went before that would be freed under the handler.
  ASSERT_TRUE(core::testing::Eventually([&] { return server.Returned() == 1; }));
  bus.reset();
  EXPECT_TRUE(client.Ends());
}

// Past the fan-out's bound a stream is refused at once, before it is
// subscribed, and holds nothing; the streams held get every frame, and a
// place that frees is taken by the next stream.
TEST(StreamTest, StreamsPastTheFanoutsBoundAreRefusedAtOnce) {
  Bus bus;
  StreamServer server(bus);
  std::vector<std::unique_ptr<platform::testing::RawConn>> conns;
  for (size_t i = 0; i < Fanout::kMaxStreams; ++i) {
    conns.push_back(std::make_unique<platform::testing::RawConn>(server.Port()));
    ASSERT_TRUE(conns.back()->Send("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  }
  for (auto& c : conns) {
    auto head = c->ReadHead();
    ASSERT_TRUE(head);
    ASSERT_EQ(head->status, 200);
    ASSERT_EQ(c->ReadChunk(), "data: {\"kind\":\"hello\",\"cursor\":\"run:0\"}\n\n");
  }
  ASSERT_TRUE(core::testing::Eventually([&] { return bus.Streams().Held() == Fanout::kMaxStreams; }));

  for (int i = 0; i < 3; ++i) {
    platform::testing::RawConn past(server.Port(), 2s);
    ASSERT_TRUE(past.Send("GET /api/events?since=run:0 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    auto refused = past.Read();
    ASSERT_TRUE(refused) << "a stream past the bound got no answer";
    EXPECT_EQ(refused->status, 503);
    EXPECT_EQ(refused->body, std::string(kTooManyStreams) + "\n");
    EXPECT_EQ(refused->header.Get("Content-Type"), "text/plain; charset=utf-8");
  }
  EXPECT_EQ(bus.SubscriberCount(), Fanout::kMaxStreams);
  EXPECT_EQ(bus.Streams().Held(), Fanout::kMaxStreams);

  bus.Broadcast(botFrame());
  for (auto& c : conns) {
    auto chunk = c->ReadChunk();
    ASSERT_TRUE(chunk);
    ASSERT_TRUE(chunk->starts_with("data: {\"kind\":\"bot\",\"cursor\":\"run:1\"")) << *chunk;
  }
  conns.pop_back();
  ASSERT_TRUE(core::testing::Eventually([&] { return bus.Streams().Held() == Fanout::kMaxStreams - 1; }));
  EventClient next(server.Port());
  ASSERT_TRUE(next.Get("/api/events"));
  EXPECT_EQ(next.status, 200);
  EXPECT_EQ(next.NextEvent(), R"(data: {"kind":"hello","cursor":"run:1"})");
  conns.clear();
  next.Close();
  EXPECT_TRUE(core::testing::Eventually([&] { return bus.SubscriberCount() == 0 && bus.Streams().Held() == 0; }));
}

// A stream handed over with nearly all of its start unsent (far beyond
// what the socket holds) costs its connection no wait: the live frames
// queue behind it without cutting the reader, and once the client reads it
// gets the start byte for byte, then those frames in order.
TEST(StreamTest, AStreamSendsWhatItsResponseLeftUnsentBeforeQueuedFrames) {
  Bus bus;
  // Far more than the sockets of a loopback connection hold.
  const std::string start = startBody(16 << 20);
  StartServer server(bus, start);
  EventClient client(server.Port());
  ASSERT_TRUE(client.Get("/api/events"));
  ASSERT_TRUE(core::testing::Eventually([&] { return bus.Streams().Held() == 1 && bus.SubscriberCount() == 1; }));

  const size_t live = Subscriber::kQueueCapacity - 1;
  for (size_t i = 0; i < live; ++i) bus.Broadcast(botFrame());
  EXPECT_EQ(bus.SubscriberCount(), 1u);

  auto got = client.Body(start.size());
  ASSERT_TRUE(got);
  ASSERT_TRUE(*got == start) << "the start came changed";
  for (size_t want = 1; want <= live; ++want) ASSERT_EQ(numberOf(client.NextFrame()), static_cast<int64_t>(want));
  bus.Broadcast(botFrame());
  EXPECT_EQ(numberOf(client.NextFrame()), static_cast<int64_t>(live + 1));
}

// A client that reads nothing while its queue overflows: the bus drops it,
// and its stream ends within the ending grace even though the socket never
// took what was waiting; the connection is reset so that nothing of it is
// kept. Both ways a socket can be full when the drop comes: with live
// frames, and with a start its response left unsent.
TEST(StreamTest, DroppedStreamEndsWithinTheGraceThoughItsClientReadsNothing) {
  struct Case {
    const char* name;
    size_t unsentBytes;  // of its start; 0: a stream as ServeEvents serves it
    size_t frameBytes;
  } cases[] = {
      {"through the server", 0, 256 * 1024},
      {"with its start unsent", 8 << 20, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bus bus(10);
    bus.Streams().SetEndingGraceForTest(200ms);
    std::unique_ptr<StreamServer> server;
    std::unique_ptr<StartServer> startServer;
    std::unique_ptr<EventClient> client;
    if (c.unsentBytes == 0) {
      server = std::make_unique<StreamServer>(bus);
      client = std::make_unique<EventClient>(server->Port());
      shrinkReceiveBuffer(client->fd());
      ASSERT_TRUE(client->Get("/api/events"));
      ASSERT_TRUE(client->NextEvent());
    } else {
      startServer = std::make_unique<StartServer>(bus, startBody(c.unsentBytes));
      client = std::make_unique<EventClient>(startServer->Port());
      shrinkReceiveBuffer(client->fd());
      ASSERT_TRUE(client->Get("/api/events"));
    }
    ASSERT_TRUE(core::testing::Eventually([&] { return bus.Streams().Held() == 1; }));

    const std::string big(c.frameBytes, 'x');
    bool dropped = false;
    for (int n = 0; n < 2000 && !dropped; ++n) {
      bus.Broadcast(botFrame(big));
      dropped = bus.SubscriberCount() == 0;
    }
    ASSERT_TRUE(dropped);
    EXPECT_TRUE(core::testing::Eventually([&] { return bus.Streams().Held() == 0; }))
        << "the stream outlived its grace";
    EXPECT_TRUE(resetWithin(client->fd(), core::testing::kPatience));
  }
}

// A client that stops reading while nothing else comes: its stream is not
// dropped by the bus, yet the bytes it leaves unread are kept only for the
// stall time-out, then its connection is reset.
TEST(StreamTest, AStreamWhoseClientStopsReadingEndsAtTheStallTimeout) {
  Bus bus;
  bus.Streams().SetStallTimeout(200ms);
  StartServer server(bus, startBody(8 << 20));
  EventClient client(server.Port());
  shrinkReceiveBuffer(client.fd());
  ASSERT_TRUE(client.Get("/api/events"));
  EXPECT_TRUE(core::testing::Eventually([&] { return bus.Streams().Held() == 0; }))
      << "a stream that takes nothing is kept";
  EXPECT_EQ(bus.SubscriberCount(), 0u);
  EXPECT_TRUE(resetWithin(client.fd(), core::testing::kPatience));
}

// A client that resumes over a full ring of big frames and reads nothing:
// the handler writes the hello and the replay into the response and hands
// the stream over without waiting for the client, so that no thread stays
// with it.
TEST(StreamTest, ReplayToAClientThatReadsNothingHoldsNoThread) {
  // 12.8 MB of replay: more than the sockets between the two hold.
  Bus bus(200);
  const std::string big(64 * 1024, 'x');
  for (int i = 0; i < 200; ++i) bus.Broadcast(botFrame(big));
  StreamServer server(bus);
  constexpr size_t kClients = 4;
  std::vector<std::unique_ptr<platform::testing::RawConn>> conns;
  for (size_t i = 0; i < kClients; ++i) {
    conns.push_back(std::make_unique<platform::testing::RawConn>(server.Port()));
    shrinkReceiveBuffer(conns.back()->fd());
    ASSERT_TRUE(conns.back()->Send("GET /api/events?since=run:0 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  }
  // A stream is in the fan-out's hands only once its handler returned (its
  // place is held from the handler's start).
  ASSERT_TRUE(core::testing::Eventually([&] { return server.Returned() == kClients; }))
      << server.Returned() << " of " << kClients << " handlers returned";
  EXPECT_EQ(bus.Streams().Held(), kClients);
  EXPECT_EQ(bus.SubscriberCount(), kClients);
}

// A client that reads a little, steadily, through a small receive window:
// its reads drain the send queue, which is progress, so its stream
// outlives the stall time-out many times over; once it stops reading the
// stall rule ends it. (That a send buffer which never turns writable
// still makes progress so is the send queue's own test.)
TEST(StreamTest, AReaderThatTakesALittleAtATimeOutlivesTheStallTimeout) {
  constexpr std::chrono::milliseconds kStall = 1s;
  constexpr size_t kSip = 8 * 1024;
  Bus bus;
  bus.Streams().SetStallTimeout(kStall);
  const std::string start = startBody(16 << 20);
  StartServer server(bus, start);
  // A receive window that every sip reopens (set before connecting, so
  // that the window is never offered larger).
  core::UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(client);
  int rcvbuf = 4096;
  ASSERT_EQ(::setsockopt(client.get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf), 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(server.Port());
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  constexpr std::string_view kGet = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(::send(client.get(), kGet.data(), kGet.size(), MSG_NOSIGNAL), static_cast<ssize_t>(kGet.size()));
  ASSERT_TRUE(core::testing::Eventually([&] { return bus.Streams().Held() == 1 && bus.SubscriberCount() == 1; }));

  // A sip every fifth of the stall time-out, for three stall time-outs,
  // each read straight from the socket so that no more is taken.
  const int fd = client.get();
  std::string got;
  char buf[kSip];
  const auto until = Clock::now() + 3 * kStall;
  while (Clock::now() < until) {
    size_t n = 0;
    while (n < kSip) {
      pollfd p{fd, POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 10'000), 1) << "nothing came after " << got.size() << " bytes";
      ssize_t r = ::recv(fd, buf + n, kSip - n, 0);
      ASSERT_GT(r, 0) << "cut after " << got.size() + n << " bytes";
      n += static_cast<size_t>(r);
    }
    got.append(buf, n);
    ASSERT_EQ(bus.Streams().Held(), 1u) << "the stream ended after " << got.size() << " bytes";
    // The reader's own pace, not a wait for the server.
    std::this_thread::sleep_for(kStall / 5);
  }
  // Past the response's header and the start's chunk line, the start as
  // it was.
  const size_t at = got.find("\r\n\r\n");
  ASSERT_NE(at, std::string::npos);
  const size_t body = got.find("\r\n", at + 4);
  ASSERT_NE(body, std::string::npos);
  ASSERT_TRUE(got.substr(body + 2) == start.substr(0, got.size() - body - 2)) << "the start came changed";
  EXPECT_EQ(bus.SubscriberCount(), 1u);
  EXPECT_FALSE(resetWithin(fd, 0ms));

  EXPECT_TRUE(core::testing::Eventually([&] { return bus.Streams().Held() == 0; }))
      << "a stream that stopped taking anything is kept";
  EXPECT_EQ(bus.SubscriberCount(), 0u);
  EXPECT_TRUE(resetWithin(fd, core::testing::kPatience));
}

// A stream that reads nothing while its queue overflows with frames far
// bigger than its socket holds is reset at once rather than keeping more
// than kMaxQueuedBytes of them for the ending grace.
TEST(StreamTest, AStreamThatWouldHoldMoreThanItsBoundIsReset) {
  Bus bus(10);
  bus.Streams().SetEndingGraceForTest(1h);
  bus.Streams().SetStallTimeout(1h);
  StreamServer server(bus);
  EventClient client(server.Port());
  shrinkReceiveBuffer(client.fd());
  ASSERT_TRUE(client.Get("/api/events"));
  ASSERT_TRUE(client.NextEvent());
  ASSERT_TRUE(core::testing::Eventually([&] { return bus.Streams().Held() == 1; }));

  const std::string big(Fanout::kMaxQueuedBytes / (Subscriber::kQueueCapacity * 8 / 10), 'x');
  for (size_t n = 0; n < 4 * Subscriber::kQueueCapacity && bus.SubscriberCount() == 1; ++n) {
    bus.Broadcast(botFrame(big));
  }
  ASSERT_EQ(bus.SubscriberCount(), 0u);
  EXPECT_TRUE(core::testing::Eventually([&] { return bus.Streams().Held() == 0; }))
      << "the stream holds its frames past its bound";
  EXPECT_TRUE(resetWithin(client.fd(), core::testing::kPatience));
}

}  // namespace
}  // namespace sse
