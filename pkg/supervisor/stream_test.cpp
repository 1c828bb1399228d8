#include "pkg/supervisor/stream.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace supervisor {
namespace {

// A stream fed by a writer thread, read by the reader under test. A socket
// pair, so that a writer whose reader gave up gets an error, not SIGPIPE.
struct Fed {
  std::jthread writer;
  std::unique_ptr<TrackedReader> reader;  // destroyed first: unblocks the writer
};

Fed feed(std::string data) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  Fed f;
  f.reader = std::make_unique<TrackedReader>(core::UniqueFd(fds[0]));
  f.writer = std::jthread([w = fds[1], data = std::move(data)] {
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::send(w, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::close(w);
  });
  return f;
}

struct Got {
  std::vector<models::RuntimeEvent> events;
  core::Result<void> result;
};

Got stream(std::string data, const core::Context& ctx = core::Context::Background()) {
  Fed f = feed(std::move(data));
  Got g{{}, {}};
  g.result = StreamNDJSON(ctx, *f.reader, [&](models::RuntimeEvent ev) { g.events.push_back(std::move(ev)); });
  f.reader->Close();
  return g;
}

// What a test looks at of one event: type, streamKind, delta, itemType,
// itemId, summary.
std::vector<std::string> shape(const models::RuntimeEvent& ev) {
  return {ev.type, ev.streamKind, ev.delta, ev.itemType, ev.itemId, ev.summary};
}

TEST(StreamNDJSON, LinesBecomeEvents) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::vector<std::string>> want;
  };
  const std::vector<Case> cases = {
      {"our own event passes through with its stream kind",
       R"({"type":"content.delta","streamKind":"reasoning_text","delta":"thinking","itemId":"i1"})"
       "\n",
       {{"content.delta", "reasoning_text", "thinking", "", "i1", ""}}},
      {"plain text is shown with its newline",
       "hello there\n",
       {{"content.delta", "assistant_text", "hello there\n", "", "", ""}}},
      {"JSON without a type is shown as text",
       "{\"x\":1}\n[1,2]\n",
       {{"content.delta", "assistant_text", "{\"x\":1}\n", "", "", ""},
        {"content.delta", "assistant_text", "[1,2]\n", "", "", ""}}},
      {"text then the same result gives the text once",
       R"({"type":"assistant","message":{"id":"m1","role":"assistant","content":[{"type":"text","text":"Done."}]}})"
       "\n"
       R"({"type":"result","subtype":"success","result":"Done."})"
       "\n",
       {{"content.delta", "assistant_text", "Done.", "", "", ""}}},
      {"a result alone is the reply",
       R"({"type":"result","subtype":"success","result":"All good"})"
       "\n",
       {{"content.delta", "assistant_text", "All good", "", "", ""}}},
      {"a tool use is an item with its input, keys sorted",
       R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"toolu_1","name":"Bash","input":{"description":"list","command":"ls -la"}}]}})"
       "\n",
       {{"item.started", "", "", "tool", "toolu_1", R"(Bash({"command":"ls -la","description":"list"}))"}}},
      {"a tool use without input",
       R"({"type":"assistant","content":[{"type":"tool_use","id":"t2","name":"LS"}]})"
       "\n",
       {{"item.started", "", "", "tool", "t2", "LS(null)"}}},
      {"deltas stream and suppress the result",
       R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"Hel"}})"
       "\n"
       R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"lo"}})"
       "\n"
       R"({"type":"result","result":"Hello"})"
       "\n",
       {{"content.delta", "assistant_text", "Hel", "", "", ""}, {"content.delta", "assistant_text", "lo", "", "", ""}}},
      {"system and user lines give nothing",
       R"({"type":"system","subtype":"init","session_id":"s"})"
       "\n"
       R"({"type":"user","message":{"content":[{"type":"tool_result","content":"x"}]}})"
       "\n",
       {}},
      {"CRLF, empty lines and a last line without newline",
       "one\r\n\r\n\ntwo",
       {{"content.delta", "assistant_text", "one\n", "", "", ""},
        {"content.delta", "assistant_text", "two\n", "", "", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Got g = stream(c.input);
    ASSERT_TRUE(g.result.has_value()) << g.result.error().Text();
    std::vector<std::vector<std::string>> got;
    for (const auto& ev : g.events) got.push_back(shape(ev));
    EXPECT_EQ(got, c.want);
    // Events made here are stamped; passed-through ones keep what they had.
    for (const auto& ev : g.events) EXPECT_EQ(ev.createdAt.empty(), ev.streamKind == "reasoning_text");
  }
}

TEST(StreamNDJSON, ALineOverTheLimitEndsTheReading) {
  Got g = stream("before\n" + std::string(2 << 20, 'a') + "\nafter\n");
  ASSERT_FALSE(g.result.has_value());
  EXPECT_TRUE(core::Is(g.result.error(), ErrLineTooLong));
  ASSERT_EQ(g.events.size(), 1u);
  EXPECT_EQ(g.events[0].delta, "before\n");
}

TEST(StreamNDJSON, AnEndedContextEndsTheReading) {
  // The writer keeps its end open: only the context can end the read.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  core::UniqueFd writer(fds[1]);
  TrackedReader reader{core::UniqueFd(fds[0])};
  ASSERT_EQ(::write(writer.get(), "hi\n", 3), 3);
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  std::vector<models::RuntimeEvent> events;
  auto r = StreamNDJSON(ctx, reader, [&](models::RuntimeEvent ev) {
    events.push_back(std::move(ev));
    cancel();
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(core::Is(r.error(), core::ErrCanceled));
  EXPECT_EQ(events.size(), 1u);
}

}  // namespace
}  // namespace supervisor
