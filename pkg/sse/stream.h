#pragma once
// The event stream: one HTTP response of server-sent events per subscriber.
//
// ServeEvents answers GET /api/events for one request:
//   - `since`, the first value of the query parameter of that name, or "";
//   - a subscription with that `since`, undone however the stream ends;
//   - status 200 with Content-Type "text/event-stream", Cache-Control
//     "no-cache" and Connection "keep-alive";
//   - the hello frame {"kind":"hello","cursor":<the subscription's cursor>,
//     "resumed":true} ("resumed" left out when `since` was empty), then the
//     replayed frames, then live frames as they come.
// Each frame goes out as "data: " + its compact JSON + "\n\n" and is flushed
// at once; frames that were waiting together (the replay, or live frames
// queued while the last write went out) go with one write and one flush
// after them. There are no other lines and no keep-alives.
//
// When the connection cannot stream (the first Flush fails) it answers 500
// with the plain text "Streaming unsupported". Relies on the writer sending
// nothing on a failed Flush, so that the status can still be set. When the
// fan-out holds as many streams as it may (Fanout::kMaxStreams) it answers
// 503 with the plain text kTooManyStreams at once, before subscribing.
//
// Once the hello was written into the response the rest of the body is
// handed to its connection with the replay (see Fanout), and ServeEvents
// returns: the connection's I/O loop sends what it had not sent yet of the
// response first, as the client takes it, then the replay, then the live
// frames, so that no stream holds a thread however long its replay or its
// life.

#include <string>
#include <string_view>

#include "pkg/platform/http.h"
#include "pkg/sse/bus.h"

namespace sse {

// The text of the refusal of a stream past the fan-out's bound.
inline constexpr std::string_view kTooManyStreams = "too many event streams";

// EncodeFrame is the frame as it goes out on a stream: "data: ", its compact
// JSON and "\n\n", without spare capacity, since the bytes may be kept
// while slow clients take them.
std::string EncodeFrame(const models::ServerFrame& frame);

void ServeEvents(Bus& bus, platform::http::ResponseWriter& w, platform::http::Request& req);

}  // namespace sse
