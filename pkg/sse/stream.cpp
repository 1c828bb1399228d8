#include "pkg/sse/stream.h"

#include "pkg/core/json.h"
#include "pkg/core/log.h"
#include "pkg/sse/fanout.h"

namespace sse {

std::string EncodeFrame(const models::ServerFrame& frame) {
  constexpr std::string_view kPrefix = "data: ", kEnd = "\n\n";
  const std::string json = core::json::Marshal(frame);
  std::string out;
  out.reserve(kPrefix.size() + json.size() + kEnd.size());
  out += kPrefix;
  out += json;
  out += kEnd;
  return out;
}

namespace {

void writeFrame(platform::http::ResponseWriter& w, const models::ServerFrame& frame) { w.Write(EncodeFrame(frame)); }

// Gives the fan-out's place back and unsubscribes however the handler
// ends, unless the fan-out took the stream.
struct StreamGuard {
  Bus& bus;
  const Subscriber* subscriber = nullptr;
  bool handedOver = false;
  ~StreamGuard() {
    if (handedOver) return;
    if (subscriber != nullptr) bus.Unsubscribe(*subscriber);
    bus.Streams().Release();
  }
};

}  // namespace

void ServeEvents(Bus& bus, platform::http::ResponseWriter& w, platform::http::Request& req) {
  // A place in the fan-out first: a stream it cannot take is refused
  // before anything else is spent on it.
  Fanout& fanout = bus.Streams();
  if (!fanout.Reserve()) {
    platform::http::WriteTextError(w, 503, kTooManyStreams);
    return;
  }
  StreamGuard guard{bus};

  std::string since = platform::http::FirstValue(req.Query(), "since");
  auto subscribed = bus.Subscribe(since);
  if (!subscribed) {
    core::Logf("[sse] subscribe failed: {}", subscribed.error().Text());
    platform::http::WriteTextError(w, 500, subscribed.error().Text());
    return;
  }
  Subscription sub = std::move(*subscribed);
  guard.subscriber = sub.subscriber.get();

  // Registered before anything goes out, so that a client that has seen the
  // answer's header cannot miss a frame broadcast after it.
  auto& h = w.Header();
  h.Set("Content-Type", "text/event-stream");
  h.Set("Cache-Control", "no-cache");
  h.Set("Connection", "keep-alive");
  if (!w.Flush()) {
    h.Del("Cache-Control");
    h.Del("Connection");
    platform::http::WriteTextError(w, 500, "Streaming unsupported");
    return;
  }

  models::ServerFrame hello;
  hello.kind = "hello";
  hello.cursor = sub.cursor;
  hello.resumed = !since.empty();
  writeFrame(w, hello);
  w.Flush();

  // The replay goes with the stream to its connection, which sends it
  // first, as the ring's frames encoded once for every stream replaying
  // them: a replay written here would be a copy of its own, and one larger
  // than the writer queues would keep this thread waiting for a client
  // that may never read it. Encoded here, so that the connection's loop
  // never waits for it.
  for (const auto& f : sub.encoded) f->Bytes();
  sub.replay.clear();
  if (!fanout.Stream(w, std::move(sub.encoded), sub.subscriber)) {
    // A HEAD request, which has no body to stream, or a connection that
    // failed: the header went out, so all that is left is to end the
    // response.
    return;
  }
  guard.handedOver = true;
}

}  // namespace sse
