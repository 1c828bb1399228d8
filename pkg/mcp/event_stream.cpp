#include "pkg/mcp/event_stream.h"

#include "pkg/core/gotext.h"

namespace mcp {

EventStreamReader::EventStreamReader(std::string expectedId, size_t limit)
    : expected_(std::move(expectedId)), limit_(limit) {}

bool EventStreamReader::Feed(std::string_view chunk) {
  if (done()) return true;
  if (total_ + chunk.size() > limit_) {
    overflow_ = true;
    return true;
  }
  total_ += chunk.size();
  partial_.append(chunk);
  size_t start = 0;
  for (size_t nl; (nl = partial_.find('\n', start)) != std::string::npos; start = nl + 1) {
    line(std::string_view(partial_).substr(start, nl - start));
    if (done()) return true;
  }
  partial_.erase(0, start);
  return false;
}

void EventStreamReader::line(std::string_view l) {
  if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
  if (l.empty()) {
    dispatch();
    return;
  }
  if (l.front() == ':') return;
  if (!l.starts_with("data:")) return;
  std::string_view value = l.substr(5);
  if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  if (!data_.empty()) data_ += '\n';
  data_.append(value);
}

void EventStreamReader::dispatch() {
  std::string data = std::move(data_);
  data_.clear();
  if (data.empty()) return;
  auto msg = ParseMessage(data);
  if (!msg) {
    auto id = UnreadableAnswerID(data);
    if (id && (id->empty() || core::TrimSpace(id->text) == expected_)) {
      unreadable_ = core::WithPrefix(msg.error(), "failed to decode response");
    }
    return;
  }
  if (!msg->method.empty() || !msg->hasId) return;
  if (core::TrimSpace(msg->response.id.text) != expected_) return;
  answer_ = std::move(msg->response);
}

core::Result<JSONRPCResponse> EventStreamReader::Finish(const std::optional<core::Error>& readErr) {
  // A last event cut short by a failed read is the read's failure, not
  // the server's.
  const bool cut = readErr.has_value() && !done();
  if (!done()) {
    if (!partial_.empty()) {
      std::string last = std::move(partial_);
      partial_.clear();
      line(last);
    }
    if (!done()) dispatch();
  }
  if (answer_) return std::move(*answer_);
  if (unreadable_ && !cut) return core::Fail(*unreadable_);
  if (overflow_) return core::Failf("reading mcp event stream: mcp event stream exceeds {} bytes", limit_);
  if (readErr) return core::Fail(core::WithPrefix(*readErr, "reading mcp event stream"));
  return core::Failf("mcp event stream ended without a response");
}

}  // namespace mcp
