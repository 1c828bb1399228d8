#include "pkg/sse/stream.h"

#include <poll.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "pkg/core/json.h"
#include "pkg/core/log.h"
#include "pkg/sse/fanout.h"

namespace sse {

void AppendFrame(std::string& out, const models::ServerFrame& frame) {
  out += "data: ";
  out += core::json::Marshal(frame);
  out += "\n\n";
}

namespace {

void writeFrame(platform::http::ResponseWriter& w, const models::ServerFrame& frame) {
  std::string line;
  AppendFrame(line, frame);
  w.Write(line);
}

// Unsubscribes however the stream ends, unless the fan-out took it.
struct SubscriptionGuard {
  Bus& bus;
  const Subscriber& subscriber;
  bool handedOver = false;
  ~SubscriptionGuard() {
    if (!handedOver) bus.Unsubscribe(subscriber);
  }
};

// handOver gives the stream to the bus's fan-out, with the replay's frames
// (already encoded) as bytes it sends before any other; false when the
// stream stays here, its replay not sent yet.
bool handOver(Bus& bus, platform::http::ResponseWriter& w, platform::http::Request& req, Subscription& sub,
              std::string& replay) {
  Fanout& fanout = bus.Streams();
  if (!fanout.Reserve()) return false;
  auto taken = w.TakeStream();
  if (!taken) {
    fanout.Release();
    return false;
  }
  if (!replay.empty()) {
    if (taken->chunked) {
      taken->unsent += fmt::format("{:x}\r\n", replay.size());
      taken->unsent += replay;
      taken->unsent += "\r\n";
    } else {
      taken->unsent += replay;
    }
  }
  fanout.Adopt(*std::move(taken), sub.subscriber, req.shutdown);
  return true;
}

}  // namespace

void ServeEvents(Bus& bus, platform::http::ResponseWriter& w, platform::http::Request& req) {
  std::string since = platform::http::FirstValue(req.Query(), "since");

  auto subscribed = bus.Subscribe(since);
  if (!subscribed) {
    core::Logf("[sse] subscribe failed: {}", subscribed.error().Text());
    platform::http::WriteTextError(w, 500, subscribed.error().Text());
    return;
  }
  Subscription sub = std::move(*subscribed);
  SubscriptionGuard guard{bus, *sub.subscriber};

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

  // The replay goes with the stream to the fan-out, which sends it first:
  // written here, a replay larger than the writer queues would keep this
  // thread waiting for a client that may never read it.
  std::string replay;
  for (const FramePtr& f : sub.replay) AppendFrame(replay, *f);
  sub.replay.clear();
  if (handOver(bus, w, req, sub, replay)) {
    guard.handedOver = true;
    return;
  }
  if (!replay.empty()) {
    w.WriteOwned(std::move(replay));
    w.Flush();
  }

  Subscriber& queue = *sub.subscriber;
  pollfd fds[3] = {
      {queue.WakeFd(), POLLIN, 0},
      {req.ctx.DoneFd(), POLLIN, 0},
      {req.shutdown.DoneFd(), POLLIN, 0},
  };
  // Every frame already waiting goes out with one write and one flush: a
  // burst then costs the reader's side a system call per batch, not per
  // frame, and the queue empties faster than the bus can fill it.
  std::vector<FramePtr> waiting;
  std::string batch;
  for (;;) {
    if (req.ctx.Done() || req.shutdown.Done()) return;
    waiting.clear();
    switch (queue.TryReceiveAll(waiting)) {
      case Subscriber::Status::kFrame:
        batch.clear();
        for (const FramePtr& f : waiting) AppendFrame(batch, *f);
        waiting.clear();  // the frames are shared with the ring: let go of them before the write blocks
        w.Write(batch);
        w.Flush();
        continue;
      case Subscriber::Status::kClosed:
        return;
      case Subscriber::Status::kEmpty:
        break;
    }
    if (::poll(fds, 3, -1) < 0 && errno != EINTR) {
      core::Logf("[sse] poll failed: {}", std::strerror(errno));
      return;
    }
  }
}

}  // namespace sse
