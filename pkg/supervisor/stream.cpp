#include "pkg/supervisor/stream.h"

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/json.h"
#include "pkg/core/time.h"

namespace supervisor {

namespace {

namespace json = core::json;

// One content block of an agent event.
struct claudeBlock {
  std::string type;
  std::string text;
  std::string id;
  std::string name;
  json::Json input;
};
constexpr auto JsonFields(const claudeBlock*) {
  using T = claudeBlock;
  return std::make_tuple(json::Field("type", &T::type), json::Field("text", &T::text), json::Field("id", &T::id),
                         json::Field("name", &T::name), json::Field("input", &T::input));
}

struct claudeMessage {
  std::string id;
  std::string role;
  std::vector<claudeBlock> content;
};
constexpr auto JsonFields(const claudeMessage*) {
  using T = claudeMessage;
  return std::make_tuple(json::Field("id", &T::id), json::Field("role", &T::role), json::Field("content", &T::content));
}

struct claudeDelta {
  std::string type;
  std::string text;
};
constexpr auto JsonFields(const claudeDelta*) {
  using T = claudeDelta;
  return std::make_tuple(json::Field("type", &T::type), json::Field("text", &T::text));
}

// ClaudeStreamEvent: one line of the agent program's stream-json output.
struct ClaudeStreamEvent {
  std::string type;
  std::string subtype;
  claudeMessage message;
  std::vector<claudeBlock> content;
  claudeDelta delta;
  std::string result;
};
constexpr auto JsonFields(const ClaudeStreamEvent*) {
  using T = ClaudeStreamEvent;
  return std::make_tuple(json::Field("type", &T::type), json::Field("subtype", &T::subtype),
                         json::Field("message", &T::message), json::Field("content", &T::content),
                         json::Field("delta", &T::delta), json::Field("result", &T::result));
}

constexpr std::array<std::string_view, 8> kPassThrough = {"turn.started",   "turn.completed",  "runtime.error",
                                                          "content.delta",  "item.started",    "item.completed",
                                                          "request.opened", "request.resolved"};

bool isPassThrough(std::string_view type) {
  for (auto t : kPassThrough) {
    if (t == type) return true;
  }
  return false;
}

models::RuntimeEvent made(std::string type) {
  models::RuntimeEvent ev;
  ev.type = std::move(type);
  ev.createdAt = core::EventTimeNow();
  return ev;
}

models::RuntimeEvent textDelta(std::string text) {
  auto ev = made("content.delta");
  ev.streamKind = "assistant_text";
  ev.delta = std::move(text);
  return ev;
}

struct lineState {
  bool textStreamed = false;
};

void handleLine(std::string_view line, lineState& st, const EventCallback& callback) {
  auto parsed = json::Parse(line);
  if (parsed && parsed->is_object()) {
    models::RuntimeEvent ev;
    if (json::Decode(*parsed, ev) && isPassThrough(ev.type)) {
      callback(std::move(ev));
      return;
    }
  }
  ClaudeStreamEvent ce;
  if (!parsed || !parsed->is_object() || !json::Decode(*parsed, ce) || ce.type.empty()) {
    callback(textDelta(std::string(line) + "\n"));
    return;
  }
  if (ce.type == "assistant") {
    const auto& blocks = ce.message.content.empty() ? ce.content : ce.message.content;
    for (const auto& b : blocks) {
      if (b.type == "text" && !b.text.empty()) {
        callback(textDelta(b.text));
        st.textStreamed = true;
      } else if (b.type == "tool_use") {
        auto ev = made("item.started");
        ev.itemType = "tool";
        ev.itemId = b.id;
        ev.summary = b.name + "(" + ToolInputJSON(b.input) + ")";
        callback(std::move(ev));
      }
    }
  } else if (ce.type == "content_block_delta") {
    if (!ce.delta.text.empty()) {
      callback(textDelta(ce.delta.text));
      st.textStreamed = true;
    }
  } else if (ce.type == "result") {
    if (!ce.result.empty() && !st.textStreamed) callback(textDelta(ce.result));
  }
}

}  // namespace

std::string ToolInputJSON(const core::json::Json& input) {
  if (input.is_null()) return "null";
  return core::json::ToWireSorted(input);
}

core::Result<void> StreamNDJSON(const core::Context& ctx, TrackedReader& reader, const EventCallback& callback) {
  lineState st;
  std::string pending;
  std::vector<char> buf(64 * 1024);
  bool atEnd = false;
  while (true) {
    size_t nl = pending.find('\n');
    if (nl == std::string::npos) {
      if (atEnd) {
        if (pending.empty()) return {};
        nl = pending.size();
      } else {
        if (pending.size() > kMaxLineBytes) return core::Fail(ErrLineTooLong);
        size_t n = TRY(reader.Read(ctx, buf.data(), buf.size()));
        if (n == 0) {
          atEnd = true;
        } else {
          pending.append(buf.data(), n);
        }
        continue;
      }
    }
    if (nl > kMaxLineBytes) return core::Fail(ErrLineTooLong);
    std::string_view line(pending.data(), nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto e = ctx.Err()) return core::Fail(*e);
    if (!line.empty()) handleLine(line, st, callback);
    pending.erase(0, nl < pending.size() ? nl + 1 : nl);
  }
}

}  // namespace supervisor
