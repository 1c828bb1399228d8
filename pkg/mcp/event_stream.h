#pragma once
// EventStreamReader finds the answer to one request in an MCP server's
// text/event-stream reply, fed piece by piece as the body arrives.
//
// Lines end at a line feed (a carriage return before it is dropped).
// Comments (":") and fields other than "data" are skipped; "data:" values
// (less one leading space) are joined with line feeds; an empty line, or
// the end of the body, ends an event. An event is the answer when its data
// is a JSON object without a non-empty `method`, with an `id` whose raw
// text, trimmed, equals the expected id byte for byte, and that reads as a
// JSONRPCResponse. Everything else (the server's requests and
// notifications, answers to other ids, data that is no JSON object) is
// skipped. An object that cannot be read (nested deeper than the JSON
// reader takes, a member of the wrong type, broken JSON) ends the reading
// when it is, or may be, the answer: its id is the expected one, or cannot
// be read; the reply is this request's alone, so no other call waits for
// it.
//
// Not thread-safe; one reader per reply.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/core/result.h"
#include "pkg/mcp/messages.h"

namespace mcp {

// The most bytes of one reply, in all and per line.
inline constexpr size_t kMaxHTTPBody = 16u << 20;

class EventStreamReader {
 public:
  // expectedId: the JSON text of the request's id ("3").
  explicit EventStreamReader(std::string expectedId, size_t limit = kMaxHTTPBody);

  // Feed hands over the next piece of the body; true once the answer was
  // found or could not be read, or the limit was passed (feed no more).
  bool Feed(std::string_view chunk);

  // Finish judges a last event left without its empty line and answers the
  // response, or: "failed to decode response: %w" with the reader's error
  // for an answer that could not be read (a last event that a failed read
  // cut short is that failure instead); "reading mcp event stream: %w"
  // with readErr (a failed read) or with "mcp event stream exceeds <limit>
  // bytes"; otherwise "mcp event stream ended without a response".
  core::Result<JSONRPCResponse> Finish(const std::optional<core::Error>& readErr);

 private:
  void line(std::string_view l);
  void dispatch();
  bool done() const { return answer_ || unreadable_ || overflow_; }

  std::string expected_;
  size_t limit_;
  size_t total_ = 0;
  bool overflow_ = false;
  std::string partial_;
  std::string data_;
  std::optional<JSONRPCResponse> answer_;
  std::optional<core::Error> unreadable_;  // the answer came and could not be read
};

}  // namespace mcp
