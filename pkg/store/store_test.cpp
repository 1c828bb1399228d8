#include "pkg/store/store.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/core/json.h"
#include "pkg/store/testing/forwarding_store.h"

namespace store {
namespace {

using core::Time;

const core::Context kCtx;

Time at(int64_t sec) { return Time::FromUnix(1'765'800'000 + sec, 0); }

models::Message message(std::string id, std::string threadId, Time createdAt = {}) {
  models::Message m;
  m.id = std::move(id);
  m.threadId = std::move(threadId);
  m.role = "user";
  m.content = "hello";
  m.createdAt = createdAt;
  return m;
}

models::AuditEntry audit(std::string id, std::string botId, std::string threadId, Time createdAt) {
  models::AuditEntry e;
  e.id = std::move(id);
  e.botId = std::move(botId);
  e.threadId = std::move(threadId);
  e.action = "bot.patched";
  e.actor = "operator";
  e.createdAt = createdAt;
  return e;
}

template <class T>
std::optional<core::Error> errOf(const core::Result<T>& r) {
  if (r.has_value()) return std::nullopt;
  return r.error();
}

std::vector<std::string> idsOf(const auto& records) {
  std::vector<std::string> ids;
  for (const auto& r : records) ids.push_back(r.id);
  return ids;
}

class MemoryStoreTest : public ::testing::Test {
 protected:
  void mustSaveBot(const std::string& id, Time createdAt = {}) {
    models::Bot b;
    b.id = id;
    b.name = "Bot " + id;
    b.createdAt = createdAt;
    ASSERT_TRUE(s.SaveBot(kCtx, &b).has_value());
  }
  void mustSaveThread(const std::string& id, const std::string& botId, Time createdAt = {}) {
    models::Thread t;
    t.id = id;
    t.botId = botId;
    t.title = "T " + id;
    t.createdAt = createdAt;
    ASSERT_TRUE(s.SaveThread(kCtx, &t).has_value());
  }
  void mustAppend(const models::Message& m) { ASSERT_TRUE(s.AppendMessage(kCtx, &m).has_value()); }

  MemoryStore s;
};

TEST_F(MemoryStoreTest, GetMessagesKeepsNewestLimitOldestFirst) {
  // Appended newest first so that only the sort can put them in order.
  for (int i = 149; i >= 0; --i) mustAppend(message("msg_" + std::to_string(i), "th_a", at(i)));
  mustAppend(message("msg_other", "th_b", at(500)));

  struct Case {
    int64_t limit;
    size_t want;
    int firstIndex;
  } cases[] = {{100, 100, 50}, {0, 150, 0}, {-1, 150, 0}, {149, 149, 1}, {150, 150, 0}, {151, 150, 0}, {1, 1, 149}};
  for (const auto& c : cases) {
    SCOPED_TRACE("limit " + std::to_string(c.limit));
    auto got = s.GetMessages(kCtx, "th_a", c.limit);
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->size(), c.want);
    for (size_t i = 0; i < got->size(); ++i) {
      EXPECT_EQ((*got)[i].id, "msg_" + std::to_string(c.firstIndex + static_cast<int>(i)));
    }
  }
}

TEST_F(MemoryStoreTest, GetMessagesOfEmptyOrUnknownThreadIsEmpty) {
  mustSaveThread("th_empty", "bot_a");
  mustAppend(message("msg_1", "th_full"));
  for (const char* id : {"th_empty", "th_nowhere", ""}) {
    SCOPED_TRACE(id);
    auto got = s.GetMessages(kCtx, id, 100);
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(got->empty());
  }
}

// The creation-time rule is shared by bots and threads, so both run it.
template <class T>
void checkSaveRule(std::function<core::Result<void>(const T*)> save, std::function<core::Result<T>()> get) {
  T rec;
  rec.id = "rec_1";

  // A new record without createdAt gets the time of the save.
  Time before = Time::Now();
  ASSERT_TRUE(save(&rec).has_value());
  Time after = Time::Now();
  T first = get().value();
  EXPECT_GE(first.createdAt, before);
  EXPECT_LE(first.createdAt, after);
  EXPECT_GE(first.updatedAt, first.createdAt);

  // Saving again with another createdAt and an old updatedAt keeps the
  // stored creation time and moves updatedAt.
  rec.createdAt = at(-1000);
  rec.updatedAt = at(-1000);
  ASSERT_TRUE(save(&rec).has_value());
  T second = get().value();
  EXPECT_EQ(second.createdAt, first.createdAt);
  EXPECT_GE(second.updatedAt, first.updatedAt);
  EXPECT_GT(second.updatedAt, at(-1000));

  // A new record whose createdAt is set keeps it.
  T other;
  other.id = "rec_2";
  other.createdAt = at(7);
  other.updatedAt = at(7);
  ASSERT_TRUE(save(&other).has_value());
}

TEST_F(MemoryStoreTest, SaveBotKeepsStoredCreationTimeAndMovesUpdatedAt) {
  checkSaveRule<models::Bot>([&](const models::Bot* b) { return s.SaveBot(kCtx, b); },
                             [&] { return s.GetBot(kCtx, "rec_1"); });
  EXPECT_EQ(s.GetBot(kCtx, "rec_2")->createdAt, at(7));
  EXPECT_GE(s.GetBot(kCtx, "rec_2")->updatedAt, Time::Now().Add(-std::chrono::minutes(1)));
}

TEST_F(MemoryStoreTest, SaveThreadKeepsStoredCreationTimeAndMovesUpdatedAt) {
  checkSaveRule<models::Thread>([&](const models::Thread* t) { return s.SaveThread(kCtx, t); },
                                [&] { return s.GetThread(kCtx, "rec_1"); });
  EXPECT_EQ(s.GetThread(kCtx, "rec_2")->createdAt, at(7));
  EXPECT_GE(s.GetThread(kCtx, "rec_2")->updatedAt, Time::Now().Add(-std::chrono::minutes(1)));
}

TEST_F(MemoryStoreTest, AppendMessageToUnknownThreadIsStored) {
  mustAppend(message("msg_1", "th_ghost"));
  auto got = s.GetMessages(kCtx, "th_ghost", 0);
  ASSERT_EQ(idsOf(*got), std::vector<std::string>{"msg_1"});
  EXPECT_FALSE((*got)[0].createdAt.IsZero());
  EXPECT_FALSE(s.GetThread(kCtx, "th_ghost").has_value());
}

TEST_F(MemoryStoreTest, AppendMessageWithStoredIdReplacesIt) {
  mustAppend(message("msg_1", "th_a", at(1)));
  models::Message again = message("msg_1", "th_a", at(2));
  again.content = "edited";
  mustAppend(again);
  auto got = s.GetMessages(kCtx, "th_a", 0);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].content, "edited");
  EXPECT_EQ((*got)[0].createdAt, at(2));
}

TEST_F(MemoryStoreTest, AppendMessageWithStoredIdOfAnotherThreadMovesIt) {
  mustSaveThread("th_a", "bot_a");
  mustAppend(message("msg_1", "th_a", at(1)));
  mustAppend(message("msg_2", "th_a", at(2)));
  mustAppend(message("msg_1", "th_b", at(3)));
  EXPECT_EQ(idsOf(*s.GetMessages(kCtx, "th_a", 0)), std::vector<std::string>{"msg_2"});
  EXPECT_EQ(idsOf(*s.GetMessages(kCtx, "th_b", 0)), std::vector<std::string>{"msg_1"});

  // Deleting the first thread takes only what is still in it; the moved
  // message can be replaced again afterwards.
  ASSERT_TRUE(s.DeleteThread(kCtx, "th_a").has_value());
  EXPECT_EQ(idsOf(*s.GetMessages(kCtx, "th_b", 0)), std::vector<std::string>{"msg_1"});
  mustAppend(message("msg_2", "th_b", at(0)));
  mustAppend(message("msg_1", "th_b", at(4)));
  EXPECT_EQ(idsOf(*s.GetMessages(kCtx, "th_b", 0)), (std::vector<std::string>{"msg_2", "msg_1"}));
}

TEST_F(MemoryStoreTest, AppendMessageMovesThreadLeafAndUpdatedAt) {
  mustSaveThread("th_a", "bot_a", at(0));
  Time savedUpdate = s.GetThread(kCtx, "th_a")->updatedAt;
  mustAppend(message("msg_1", "th_a", at(1)));
  mustAppend(message("msg_2", "th_a", at(2)));
  auto t = s.GetThread(kCtx, "th_a");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->activeLeafId, "msg_2");
  EXPECT_GE(t->updatedAt, savedUpdate);
  EXPECT_EQ(t->createdAt, at(0));
}

TEST_F(MemoryStoreTest, InvalidParams) {
  models::Message noId = message("", "th_a");
  models::Message noThread = message("msg_1", "");
  models::AuditEntry noAuditId = audit("", "bot_a", "", at(0));
  models::Bot noBotId;
  models::Thread noThreadId;
  struct Case {
    const char* name;
    std::function<core::Result<void>()> op;
  } cases[] = {
      {"AppendMessage missing", [&] { return s.AppendMessage(kCtx, nullptr); }},
      {"AppendMessage no id", [&] { return s.AppendMessage(kCtx, &noId); }},
      {"AppendMessage no threadId", [&] { return s.AppendMessage(kCtx, &noThread); }},
      {"RecordAudit missing", [&] { return s.RecordAudit(kCtx, nullptr); }},
      {"RecordAudit no id", [&] { return s.RecordAudit(kCtx, &noAuditId); }},
      {"SaveBot missing", [&] { return s.SaveBot(kCtx, nullptr); }},
      {"SaveBot no id", [&] { return s.SaveBot(kCtx, &noBotId); }},
      {"SaveThread missing", [&] { return s.SaveThread(kCtx, nullptr); }},
      {"SaveThread no id", [&] { return s.SaveThread(kCtx, &noThreadId); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.op();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(core::Is(r.error(), ErrInvalidParams));
    EXPECT_EQ(r.error().Text(), "invalid request parameters");
  }
  // Nothing was stored by the refused calls.
  EXPECT_TRUE(s.ListAudit(kCtx, "", "", 0)->empty());
  EXPECT_TRUE(s.ListBots(kCtx)->empty());
  EXPECT_TRUE(s.ListThreads(kCtx, "")->empty());
  EXPECT_TRUE(s.GetMessages(kCtx, "th_a", 0)->empty());
}

TEST_F(MemoryStoreTest, NotFoundTexts) {
  struct Case {
    const char* name;
    std::function<std::optional<core::Error>()> op;
    const char* want;
  } cases[] = {
      {"GetBot", [&] { return errOf(s.GetBot(kCtx, "bot_x")); }, "resource not found: bot bot_x"},
      {"DeleteBot", [&] { return errOf(s.DeleteBot(kCtx, "bot_y")); }, "resource not found: bot bot_y"},
      {"GetThread", [&] { return errOf(s.GetThread(kCtx, "th_x")); }, "resource not found: thread th_x"},
      {"DeleteThread", [&] { return errOf(s.DeleteThread(kCtx, "th_y")); }, "resource not found: thread th_y"},
      {"GetBot empty id", [&] { return errOf(s.GetBot(kCtx, "")); }, "resource not found: bot "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto err = c.op();
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->Text(), c.want);
    EXPECT_TRUE(core::Is(*err, ErrNotFound));
    EXPECT_FALSE(core::Is(*err, ErrInvalidParams));
  }
}

TEST_F(MemoryStoreTest, IdsCompareAsExactBytes) {
  mustSaveBot("bot_A");
  EXPECT_FALSE(s.GetBot(kCtx, "bot_a").has_value());
  EXPECT_FALSE(s.GetBot(kCtx, "bot_A ").has_value());
  EXPECT_TRUE(s.GetBot(kCtx, "bot_A").has_value());
}

TEST_F(MemoryStoreTest, DeleteBotLeavesItsThreadsMessagesAndAudit) {
  mustSaveBot("bot_a");
  mustSaveThread("th_a", "bot_a");
  mustAppend(message("msg_1", "th_a"));
  models::AuditEntry e = audit("aud_1", "bot_a", "th_a", at(0));
  ASSERT_TRUE(s.RecordAudit(kCtx, &e).has_value());

  ASSERT_TRUE(s.DeleteBot(kCtx, "bot_a").has_value());
  auto gone = s.GetBot(kCtx, "bot_a");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().Text(), "resource not found: bot bot_a");
  EXPECT_EQ(idsOf(*s.ListThreads(kCtx, "bot_a")), std::vector<std::string>{"th_a"});
  EXPECT_EQ(s.GetMessages(kCtx, "th_a", 0)->size(), 1u);
  EXPECT_EQ(s.ListAudit(kCtx, "bot_a", "", 0)->size(), 1u);
}

TEST_F(MemoryStoreTest, DeleteThreadRemovesOnlyItsMessages) {
  mustSaveThread("th_a", "bot_a");
  mustSaveThread("th_b", "bot_a");
  mustAppend(message("msg_a1", "th_a"));
  mustAppend(message("msg_a2", "th_a"));
  mustAppend(message("msg_b1", "th_b"));
  models::AuditEntry e = audit("aud_1", "bot_a", "th_a", at(0));
  ASSERT_TRUE(s.RecordAudit(kCtx, &e).has_value());

  ASSERT_TRUE(s.DeleteThread(kCtx, "th_a").has_value());
  EXPECT_TRUE(s.GetMessages(kCtx, "th_a", 0)->empty());
  EXPECT_EQ(idsOf(*s.GetMessages(kCtx, "th_b", 0)), std::vector<std::string>{"msg_b1"});
  EXPECT_EQ(idsOf(*s.ListThreads(kCtx, "")), std::vector<std::string>{"th_b"});
  EXPECT_EQ(s.ListAudit(kCtx, "", "th_a", 0)->size(), 1u);

  auto again = s.DeleteThread(kCtx, "th_a");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Text(), "resource not found: thread th_a");
}

TEST_F(MemoryStoreTest, ListAuditFilters) {
  // Recorded out of time order; the answer is sorted by createdAt.
  models::AuditEntry entries[] = {
      audit("aud_3", "bot_a", "th_a", at(3)), audit("aud_1", "bot_a", "", at(1)),
      audit("aud_2", "", "th_a", at(2)),      audit("aud_4", "", "", at(4)),
      audit("aud_5", "bot_b", "th_b", at(5)), audit("aud_6", "bot_a", "th_b", at(6)),
  };
  for (const auto& e : entries) ASSERT_TRUE(s.RecordAudit(kCtx, &e).has_value());

  struct Case {
    const char* botId;
    const char* threadId;
    int64_t limit;
    std::vector<std::string> want;
  } cases[] = {
      {"", "", 0, {"aud_1", "aud_2", "aud_3", "aud_4", "aud_5", "aud_6"}},
      {"bot_a", "", 0, {"aud_1", "aud_3", "aud_6"}},
      {"", "th_a", 0, {"aud_2", "aud_3"}},
      {"bot_a", "th_b", 0, {"aud_6"}},
      {"bot_a", "", 2, {"aud_3", "aud_6"}},
      {"", "", -3, {"aud_1", "aud_2", "aud_3", "aud_4", "aud_5", "aud_6"}},
      {"bot_z", "", 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("bot=") + c.botId + " thread=" + c.threadId + " limit=" + std::to_string(c.limit));
    auto got = s.ListAudit(kCtx, c.botId, c.threadId, c.limit);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(idsOf(*got), c.want);
  }
}

TEST_F(MemoryStoreTest, ListAuditNewestFiftyOfAll) {
  for (int i = 0; i < 60; ++i) {
    models::AuditEntry e = audit("aud_" + std::to_string(i), i % 2 ? "bot_a" : "", "", at(i));
    ASSERT_TRUE(s.RecordAudit(kCtx, &e).has_value());
  }
  auto got = s.ListAudit(kCtx, "", "", 50);
  ASSERT_EQ(got->size(), 50u);
  EXPECT_EQ(got->front().id, "aud_10");
  EXPECT_EQ(got->back().id, "aud_59");
}

// The listings answer what filtering the records in recorded order, a
// stable sort by creation time and a cut to the newest `limit` give: over a
// log recorded out of time order, with many equal times, for every filter
// and for limits around the edges (the routes ask for 50 and 100).
TEST_F(MemoryStoreTest, NewestListingsMatchSortAndCutOfEverything) {
  struct Rec {
    std::string id, botId, threadId;
    Time createdAt;
  };
  std::vector<Rec> recs;
  uint32_t seed = 12345;
  auto next = [&seed](uint32_t n) {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 8) % n;
  };
  const char* bots[] = {"", "bot_a", "bot_b"};
  const char* threads[] = {"", "th_a", "th_b"};
  for (int i = 0; i < 300; ++i) {
    recs.push_back({"id_" + std::to_string(i), bots[next(3)], threads[next(3)], at(next(40))});
  }
  for (const Rec& r : recs) {
    models::AuditEntry e = audit(r.id, r.botId, r.threadId, r.createdAt);
    ASSERT_TRUE(s.RecordAudit(kCtx, &e).has_value());
    if (!r.threadId.empty()) mustAppend(message(r.id, r.threadId, r.createdAt));
  }
  auto reference = [&](auto passes, int64_t limit) {
    std::vector<Rec> kept;
    for (const Rec& r : recs) {
      if (passes(r)) kept.push_back(r);
    }
    std::stable_sort(kept.begin(), kept.end(), [](const Rec& a, const Rec& b) { return a.createdAt < b.createdAt; });
    if (limit > 0 && static_cast<size_t>(limit) < kept.size()) kept.erase(kept.begin(), kept.end() - limit);
    return idsOf(kept);
  };
  const int64_t limits[] = {-1, 0, 1, 7, 50, 99, 100, 101, 299, 300, 301, 1000, INT64_MAX};
  for (const char* bot : bots) {
    for (const char* thread : threads) {
      for (int64_t limit : limits) {
        SCOPED_TRACE(std::string("bot=") + bot + " thread=" + thread + " limit=" + std::to_string(limit));
        auto got = s.ListAudit(kCtx, bot, thread, limit);
        ASSERT_TRUE(got.has_value());
        auto want = reference(
            [&](const Rec& r) { return (!*bot || r.botId == bot) && (!*thread || r.threadId == thread); }, limit);
        EXPECT_EQ(idsOf(*got), want);
      }
    }
  }
  for (const char* thread : {"th_a", "th_b"}) {
    for (int64_t limit : limits) {
      SCOPED_TRACE(std::string("messages of ") + thread + " limit=" + std::to_string(limit));
      auto got = s.GetMessages(kCtx, thread, limit);
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(idsOf(*got), reference([&](const Rec& r) { return r.threadId == thread; }, limit));
    }
  }
}

// An entry recorded with a time older than the newest lands in its place,
// after the entries of its own time; a cut then keeps the right ones.
TEST_F(MemoryStoreTest, ListAuditPlacesLateEntriesByTime) {
  for (auto [id, sec] :
       {std::pair{"aud_a", 10}, {"aud_b", 20}, {"aud_c", 30}, {"aud_d", 20}, {"aud_e", 5}, {"aud_f", 30}}) {
    models::AuditEntry e = audit(id, "bot_a", "", at(sec));
    ASSERT_TRUE(s.RecordAudit(kCtx, &e).has_value());
  }
  EXPECT_EQ(idsOf(*s.ListAudit(kCtx, "", "", 0)),
            (std::vector<std::string>{"aud_e", "aud_a", "aud_b", "aud_d", "aud_c", "aud_f"}));
  EXPECT_EQ(idsOf(*s.ListAudit(kCtx, "bot_a", "", 3)), (std::vector<std::string>{"aud_d", "aud_c", "aud_f"}));
  EXPECT_EQ(idsOf(*s.ListAudit(kCtx, "", "", 1)), (std::vector<std::string>{"aud_f"}));
}

TEST_F(MemoryStoreTest, RecordAuditStampsUnsetCreationTime) {
  models::AuditEntry e = audit("aud_1", "", "", Time{});
  Time before = Time::Now();
  ASSERT_TRUE(s.RecordAudit(kCtx, &e).has_value());
  auto got = s.ListAudit(kCtx, "", "", 0);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_GE((*got)[0].createdAt, before);
}

TEST_F(MemoryStoreTest, ListsSortByCreationTime) {
  mustSaveBot("bot_c", at(3));
  mustSaveBot("bot_a", at(1));
  mustSaveBot("bot_b", at(2));
  mustSaveThread("th_3", "bot_a", at(30));
  mustSaveThread("th_1", "bot_b", at(10));
  mustSaveThread("th_2", "bot_a", at(20));

  EXPECT_EQ(idsOf(*s.ListBots(kCtx)), (std::vector<std::string>{"bot_a", "bot_b", "bot_c"}));
  EXPECT_EQ(idsOf(*s.ListThreads(kCtx, "")), (std::vector<std::string>{"th_1", "th_2", "th_3"}));
  EXPECT_EQ(idsOf(*s.ListThreads(kCtx, "bot_a")), (std::vector<std::string>{"th_2", "th_3"}));
  EXPECT_TRUE(s.ListThreads(kCtx, "bot_none")->empty());
}

TEST_F(MemoryStoreTest, RecordsGoInAndOutAsCopies) {
  models::Bot b;
  b.id = "bot_a";
  b.name = "Original";
  b.skills = {{"lint", "d", "i", true}};
  b.memory = models::BotMemory{{"note"}, {}};
  b.apps = {{"app", "", "npx", {"-y"}, {{"K", "V"}}}};
  ASSERT_TRUE(s.SaveBot(kCtx, &b).has_value());

  // The caller's record changes after the save.
  b.name = "Changed by caller";
  b.skills[0].enabled = false;
  b.memory->notes.push_back("more");
  b.apps[0].env["K"] = "other";

  // A record read and changed without saving.
  models::Bot read = s.GetBot(kCtx, "bot_a").value();
  read.name = "Changed by reader";
  read.skills.clear();
  read.memory.reset();
  std::vector<models::Bot> listed = s.ListBots(kCtx).value();
  listed[0].apps.clear();

  models::Bot stored = s.GetBot(kCtx, "bot_a").value();
  EXPECT_EQ(stored.name, "Original");
  ASSERT_EQ(stored.skills.size(), 1u);
  EXPECT_TRUE(stored.skills[0].enabled);
  ASSERT_TRUE(stored.memory.has_value());
  EXPECT_EQ(stored.memory->notes, std::vector<std::string>{"note"});
  ASSERT_EQ(stored.apps.size(), 1u);
  EXPECT_EQ(stored.apps[0].env.at("K"), "V");

  models::Message m = message("msg_1", "th_a", at(1));
  mustAppend(m);
  m.content = "changed";
  auto msgs = s.GetMessages(kCtx, "th_a", 0).value();
  msgs[0].content = "changed too";
  EXPECT_EQ(s.GetMessages(kCtx, "th_a", 0)->at(0).content, "hello");
}

TEST_F(MemoryStoreTest, BotSnapshotsListWhatListBotsDoesAndKeepTheirValue) {
  mustSaveBot("bot_b", at(2));
  mustSaveBot("bot_a", at(1));
  auto snaps = s.ListBotSnapshots(kCtx).value();
  ASSERT_EQ(snaps.size(), 2u);
  std::vector<models::Bot> listed = s.ListBots(kCtx).value();
  for (size_t k = 0; k < snaps.size(); ++k) EXPECT_EQ(core::json::Marshal(*snaps[k]), core::json::Marshal(listed[k]));

  // A later save stores a new record; the snapshot already handed out
  // stays as it was, and the next list shows the change in the same place.
  models::Bot changed = listed[0];
  changed.name = "Renamed";
  ASSERT_TRUE(s.SaveBot(kCtx, &changed).has_value());
  EXPECT_EQ(snaps[0]->name, listed[0].name);
  auto again = s.ListBotSnapshots(kCtx).value();
  EXPECT_EQ(again[0]->id, "bot_a");
  EXPECT_EQ(again[0]->name, "Renamed");
  EXPECT_EQ(again[0]->createdAt, at(1));
  EXPECT_EQ(again[1], snaps[1]) << "an unchanged bot is the same record";
}

TEST_F(MemoryStoreTest, ConcurrentWritersAndReadersLoseNothing) {
  mustSaveThread("th_a", "bot_a");
  constexpr int kWriters = 4;
  constexpr int kEach = 250;
  {
    std::vector<std::jthread> threads;
    for (int w = 0; w < kWriters; ++w) {
      threads.emplace_back([this, w] {
        for (int i = 0; i < kEach; ++i) {
          models::Message m = message("msg_" + std::to_string(w) + "_" + std::to_string(i), "th_a");
          EXPECT_TRUE(s.AppendMessage(kCtx, &m).has_value());
          models::AuditEntry e = audit("aud_" + std::to_string(w) + "_" + std::to_string(i), "bot_a", "th_a", {});
          EXPECT_TRUE(s.RecordAudit(kCtx, &e).has_value());
        }
      });
    }
    threads.emplace_back([this] {
      for (int i = 0; i < 200; ++i) {
        auto msgs = s.GetMessages(kCtx, "th_a", 10);
        EXPECT_LE(msgs->size(), 10u);
        (void)s.GetThread(kCtx, "th_a");
        (void)s.ListAudit(kCtx, "bot_a", "", 5);
      }
    });
  }
  EXPECT_EQ(s.GetMessages(kCtx, "th_a", 0)->size(), static_cast<size_t>(kWriters * kEach));
  EXPECT_EQ(s.ListAudit(kCtx, "", "", 0)->size(), static_cast<size_t>(kWriters * kEach));
  EXPECT_FALSE(s.GetThread(kCtx, "th_a")->activeLeafId.empty());
}

// The memory store's own UpdateBot and the default one.
struct StoreCase {
  const char* name;
  std::function<std::unique_ptr<Store>()> make;
};
const StoreCase kStores[] = {
    {"MemoryStore", [] { return std::make_unique<MemoryStore>(); }},
    {"the default", [] { return std::make_unique<testing::ForwardingStore>(); }},
};

void saveBot(Store& st, const std::string& id, Time createdAt) {
  models::Bot b;
  b.id = id;
  b.name = "Bot " + id;
  b.createdAt = createdAt;
  ASSERT_TRUE(st.SaveBot(kCtx, &b).has_value());
}

TEST(UpdateBot, ConcurrentUpdatesOfOneBotAllLand) {
  for (const StoreCase& c : kStores) {
    SCOPED_TRACE(c.name);
    auto st = c.make();
    saveBot(*st, "bot_a", at(1));
    constexpr int kEach = 200;
    auto writer = [&](std::string prefix) {
      for (int i = 0; i < kEach; ++i) {
        auto saved = st->UpdateBot(kCtx, "bot_a", [&](models::Bot& b) -> core::Result<void> {
          // Between the read and the save another writer would slip in, were
          // they not one step.
          std::this_thread::yield();
          b.skills.push_back(models::Skill{prefix + std::to_string(i), "", "i", true});
          return {};
        });
        EXPECT_TRUE(saved.has_value());
      }
    };
    {
      std::jthread a(writer, "a");
      std::jthread b(writer, "b");
    }
    auto bot = st->GetBot(kCtx, "bot_a");
    ASSERT_TRUE(bot.has_value());
    EXPECT_EQ(bot->skills.size(), size_t{2 * kEach});
  }
}

TEST(UpdateBot, SavesTheChangeOrNothing) {
  for (const StoreCase& c : kStores) {
    SCOPED_TRACE(c.name);
    auto st = c.make();
    saveBot(*st, "bot_a", at(1));
    const Time before = st->GetBot(kCtx, "bot_a")->updatedAt;

    bool called = false;
    auto missing = st->UpdateBot(kCtx, "bot_x", [&](models::Bot&) -> core::Result<void> {
      called = true;
      return {};
    });
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().Text(), "resource not found: bot bot_x");
    EXPECT_TRUE(core::Is(missing.error(), ErrNotFound));
    EXPECT_FALSE(called) << "no bot, no change";

    const core::Error refused("no such colour");
    auto failed = st->UpdateBot(kCtx, "bot_a", [&](models::Bot& b) -> core::Result<void> {
      b.name = "Changed";
      return core::Fail(refused);
    });
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().Text(), "no such colour");
    EXPECT_EQ(st->GetBot(kCtx, "bot_a")->name, "Bot bot_a") << "a refused change is not saved";

    auto saved = st->UpdateBot(kCtx, "bot_a", [&](models::Bot& b) -> core::Result<void> {
      b.name = "Renamed";
      b.id = "bot_other";
      b.createdAt = at(99);
      return {};
    });
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->id, "bot_a") << "the bot keeps its id";
    EXPECT_EQ(saved->name, "Renamed");
    EXPECT_EQ(saved->createdAt, at(1)) << "SaveBot's rule: the stored creation time wins";
    EXPECT_GE(saved->updatedAt, before);
    auto stored = st->GetBot(kCtx, "bot_a");
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->name, "Renamed");
    EXPECT_EQ(stored->updatedAt, saved->updatedAt) << "the answer is the bot as stored";
    EXPECT_EQ(st->ListBots(kCtx)->size(), 1u);
  }
}

}  // namespace
}  // namespace store
