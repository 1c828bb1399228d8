// The large answers, end to end in one process: each request sent over a
// loopback connection to the routes as the program mounts them and its
// whole answer read back. Besides the time of one request, each reports
// what the server allocated for it: alloc_kb (the bytes of every block it
// took, per request), peak_kb (how far its heap rose at most during one
// request) and answer_kb (the answer's body), as the heap counter counts
// the blocks; the benchmark's own client is not counted.
//
// BM_ListBotsAnswer: GET /api/bots with 1,000 bots. BM_NewestMessagesAnswer:
// GET /api/threads/{id}/messages, the newest 100 of 10,000.
// BM_DiffRouteAnswer: POST /api/diff of two 130,000-line texts with 10% of
// their lines changed (200,000 of these lines pass the route's body limit). BM_FileAnswer: GET /api/studio/file of a 4
// MB file of source-like text with characters its JSON escapes.

#include <chrono>
#include <string>
#include <utility>

#include <benchmark/benchmark.h>

#include "pkg/api/testing/api_test_harness.h"
#include "pkg/core/testing/files.h"
#include "pkg/core/testing/heap_counter.h"
#include "pkg/core/testing/temp_dir.h"
#include "pkg/planner/testing/source_texts.h"
#include "pkg/platform/router.h"
#include "pkg/studio/studio.h"

namespace {

namespace heap = core::testing::heap;
using api::testing::Conn;
using api::testing::Reply;

struct Request {
  std::string method;
  std::string target;
  std::string body;
};

Reply send(uint16_t port, const Request& req) {
  heap::NotCounted client;
  Conn c(port);
  c.Send(req.method, req.target, req.body);
  return c.Read().value_or(Reply{});
}

// measure times each request and reports the allocation counters.
void measure(benchmark::State& state, uint16_t port, const Request& req) {
  using Clock = std::chrono::steady_clock;
  Reply first = send(port, req);
  if (first.status != 200) {
    return state.SkipWithError(("the answer to " + std::to_string(req.body.size()) + " bytes was " +
                                std::to_string(first.status) + ": " + first.body.substr(0, 200))
                                   .c_str());
  }
  size_t allocated = 0;
  for (auto _ : state) {
    const size_t before = heap::Allocated();
    auto start = Clock::now();
    Reply r = send(port, req);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    allocated += heap::Allocated() - before;
    benchmark::DoNotOptimize(r);
  }
  const size_t inUse = heap::InUse();
  heap::ResetPeak();
  benchmark::DoNotOptimize(send(port, req));
  state.counters["alloc_kb"] = static_cast<double>(allocated) / static_cast<double>(state.iterations()) / 1024;
  state.counters["peak_kb"] = static_cast<double>(heap::Peak() - inUse) / 1024;
  state.counters["answer_kb"] = static_cast<double>(first.body.size()) / 1024;
}

void BM_ListBotsAnswer(benchmark::State& state) {
  api::testing::Harness h;
  for (int k = 0; k < 1000; ++k) {
    std::string body = R"({"name":"Bot )" + std::to_string(k) +
                       R"(","description":"Reviews <pull requests> & keeps notes","systemPrompt":"You are a careful )"
                       R"(engineer.\nPrefer small changes; explain \"why\" in one line. Na\u00efve is fine.",)"
                       R"("approvalMode":"manual","approvalTimeout":120})";
    if (h.Do("POST", "/api/bots", body).status != 201) return state.SkipWithError("a bot was not made");
  }
  measure(state, h.port(), {"GET", "/api/bots", ""});
}
BENCHMARK(BM_ListBotsAnswer)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_NewestMessagesAnswer(benchmark::State& state) {
  api::testing::Harness h;
  core::Context bg;
  models::Thread th;
  th.id = "th_bench";
  th.botId = "bot_bench";
  th.title = "bench";
  if (!h.memory.SaveThread(bg, &th)) return state.SkipWithError("no thread");
  for (int k = 0; k < 10000; ++k) {
    models::Message m;
    m.id = "msg_" + std::to_string(k);
    m.threadId = th.id;
    m.role = k % 2 == 0 ? "user" : "assistant";
    m.content = "Message " + std::to_string(k) + ": a reply of a few lines <with markup> & \"quotes\".\n" +
                std::string(400, 'x');
    m.createdAt = core::Time::Now();
    if (!h.memory.AppendMessage(bg, &m)) return state.SkipWithError("a message was not stored");
  }
  measure(state, h.port(), {"GET", "/api/threads/th_bench/messages", ""});
}
BENCHMARK(BM_NewestMessagesAnswer)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_DiffRouteAnswer(benchmark::State& state) {
  api::testing::Harness h;
  auto [a, b] = planner::testing::ChangedPair(130000, 100);
  core::json::Json body = core::json::Json::object();
  body["path"] = "big.txt";
  body["oldText"] = std::move(a);
  body["newText"] = std::move(b);
  measure(state, h.port(), {"POST", "/api/diff", core::json::ToWire(body)});
}
BENCHMARK(BM_DiffRouteAnswer)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_FileAnswer(benchmark::State& state) {
  core::testing::TempDir ws("torvex-answers-bench");
  const size_t size = 4'000'000;
  const std::string line = "\tif (a < b && c > \"d\") { return x; }  // 0123456789abcdef0123456789abcdef0123\n";
  std::string text;
  while (text.size() < size) text += line;
  text.resize(size);
  core::testing::WriteFile(ws.path() + "/big.c", text);
  studio::Config cfg;
  cfg.Workspace = ws.path();
  auto s = studio::Studio::New(cfg);
  if (!s) return state.SkipWithError(s.error().Text().c_str());
  platform::http::ServeMux mux;
  (*s)->Register(mux);
  platform::testing::TestServer server(
      [&](platform::http::ResponseWriter& w, platform::http::Request& r) { mux.ServeHTTP(w, r); });
  measure(state, server.Port(), {"GET", "/api/studio/file?path=big.c", ""});
}
BENCHMARK(BM_FileAnswer)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
