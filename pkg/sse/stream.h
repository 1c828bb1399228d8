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
// nothing on a failed Flush, so that the status can still be set.
//
// Once the hello and the replay were written into the response the stream
// is handed to the bus's fan-out (see Fanout) and ServeEvents returns: the
// fan-out sends what the server had not sent yet of them first, as the
// client takes it, then the live frames, so that a client that does not
// read holds no thread however long its replay. When the fan-out has no
// room, or the connection cannot be handed over, the stream is served on
// the calling thread as follows.
//
// It blocks the calling (connection) thread until the request's ctx ends
// (client gone), the request's shutdown context ends (server stopping), or
// the bus drops the subscriber, in which case the frames still waiting are
// written first. Write errors are not examined: a dead connection ends the
// stream through the request's ctx.

#include "pkg/platform/http.h"
#include "pkg/sse/bus.h"

namespace sse {

// AppendFrame appends the frame as it goes out on a stream: "data: ", its
// compact JSON and "\n\n".
void AppendFrame(std::string& out, const models::ServerFrame& frame);

void ServeEvents(Bus& bus, platform::http::ResponseWriter& w, platform::http::Request& req);

}  // namespace sse
