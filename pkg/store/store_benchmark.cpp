// The listings the routes ask for, over a store grown as a long session
// grows it: 40,000 audit entries (a few bots and threads, one in eight
// entries without a bot) and 40,000 messages, most of them in one thread.
//
// BM_ListAudit: GET /api/audit as the client asks for it (newest 50), with
// a bot filter and with a thread filter, and the whole log (limit 0).
// BM_GetMessages: GET /api/threads/{id}/messages (newest 100) of the
// crowded thread and of a thread of 100 messages among the others.

#include <string>

#include <benchmark/benchmark.h>

#include "pkg/store/store.h"

namespace store {
namespace {

constexpr int kEntries = 40'000;
const core::Context kCtx;

core::Time at(int64_t i) {
  return core::Time::FromUnix(1'765'800'000 + i / 1000, static_cast<int32_t>(i % 1000) * 1'000'000);
}

MemoryStore& auditStore() {
  static MemoryStore* s = [] {
    auto* st = new MemoryStore;
    for (int i = 0; i < kEntries; ++i) {
      models::AuditEntry e;
      e.id = "aud_" + std::to_string(1'765'800'000'000'000'000LL + i);
      if (i % 8 != 0) e.botId = "bot_" + std::to_string(i % 4);
      e.threadId = "th_" + std::to_string(i % 16);
      e.action = "turn.initiated";
      e.actor = "operator";
      e.details = "Turn initiated in thread " + e.threadId;
      e.createdAt = at(i);
      (void)st->RecordAudit(kCtx, &e);
    }
    return st;
  }();
  return *s;
}

MemoryStore& messageStore() {
  static MemoryStore* s = [] {
    auto* st = new MemoryStore;
    for (int i = 0; i < kEntries; ++i) {
      models::Message m;
      m.id = "msg_" + std::to_string(1'765'800'000'000'000'000LL + i);
      // One message in 400 goes to a thread of its own, so that it holds 100.
      m.threadId = i % 400 == 0 ? "th_small" : "th_big";
      m.role = i % 2 ? "assistant" : "user";
      m.content = std::string(300, 'x');
      m.createdAt = at(i);
      (void)st->AppendMessage(kCtx, &m);
    }
    return st;
  }();
  return *s;
}

void BM_ListAudit(benchmark::State& state, std::string botId, std::string threadId, int64_t limit) {
  MemoryStore& s = auditStore();
  size_t got = 0;
  for (auto _ : state) {
    auto r = s.ListAudit(kCtx, botId, threadId, limit);
    got = r->size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["entries"] = static_cast<double>(got);
}
BENCHMARK_CAPTURE(BM_ListAudit, newest50, std::string(), std::string(), 50);
BENCHMARK_CAPTURE(BM_ListAudit, bot_newest50, std::string("bot_1"), std::string(), 50);
BENCHMARK_CAPTURE(BM_ListAudit, thread_newest50, std::string(), std::string("th_3"), 50);
BENCHMARK_CAPTURE(BM_ListAudit, all, std::string(), std::string(), 0);

void BM_GetMessages(benchmark::State& state, std::string threadId) {
  MemoryStore& s = messageStore();
  size_t got = 0;
  for (auto _ : state) {
    auto r = s.GetMessages(kCtx, threadId, 100);
    got = r->size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["messages"] = static_cast<double>(got);
}
BENCHMARK_CAPTURE(BM_GetMessages, big_thread_newest100, std::string("th_big"));
BENCHMARK_CAPTURE(BM_GetMessages, small_thread_newest100, std::string("th_small"));

}  // namespace
}  // namespace store
