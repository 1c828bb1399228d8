/*
 * Runs a Reporter against a real bus or an in-memory store, with the other pointer null, and reads
 * back what arrived. Each test sends one item with blanks to be filled and one that brings its own
 * values, which must come through unchanged.
 */
#include "pkg/report/report.h"

#include <map>

#include <gtest/gtest.h>

namespace report {
namespace {

// The tests subscribe only after sending, so the events are taken from the replay that comes with
// the subscription. The events are copied out before unsubscribing.
std::vector<models::RuntimeEvent> eventsOn(sse::Bus& bus) {
  auto sub = bus.Subscribe("run:0");
  EXPECT_TRUE(sub);
  std::vector<models::RuntimeEvent> out;
  for (const auto& f : sub->replay) {
    EXPECT_EQ(f->kind, "runtime");
    out.push_back(*f->event);
  }
  bus.Unsubscribe(*sub->subscriber);
  return out;
}

TEST(ReporterTest, EventsAreStampedUnlessTheCallerStampedThem) {
  sse::Bus bus(10);
  Reporter rep(&bus, nullptr);
  rep.Event("studio.file.saved", "a.txt", core::json::Json{{"path", "a.txt"}});
  models::RuntimeEvent own;
  own.eventId = "evt_qarvo_1";
  own.createdAt = "2026-01-01T00:00:00Z";
  own.type = "qarvo.state";
  own.message = "{}";
  rep.Event(own);
  auto got = eventsOn(bus);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].eventId.starts_with("evt_")) << got[0].eventId;
  EXPECT_FALSE(got[0].createdAt.empty());
  EXPECT_EQ(got[0].type, "studio.file.saved");
  EXPECT_EQ(got[0].summary, "a.txt");
  // The payload arrives as compact JSON text in output, not as a nested value.
  EXPECT_EQ(got[0].output, R"({"path":"a.txt"})");
  EXPECT_EQ(got[1].eventId, "evt_qarvo_1");
  EXPECT_EQ(got[1].createdAt, "2026-01-01T00:00:00Z");
  EXPECT_EQ(got[1].message, "{}");
}

TEST(ReporterTest, AuditEntriesAreStampedUnlessTheCallerStampedThem) {
  store::MemoryStore store;
  Reporter rep(nullptr, &store);
  const core::Context ctx = core::Context::Background();
  rep.Audit(ctx, "aud_apply-p1", "Ann", "plan.applied", "Approved · P · 1 file");
  // This entry brings an id but no time, which shows that each blank is filled on its own.
  models::AuditEntry own;
  own.id = "aud_qarvo_7";
  own.action = "qarvo.claimed";
  ASSERT_TRUE(rep.Audit(ctx, own));
  auto got = store.ListAudit(core::Context::Background(), "", "", 10);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  // Entries are looked up by action, so the test does not depend on the order in which the store
  // lists them.
  std::map<std::string, models::AuditEntry> byAction;
  for (const auto& e : *got) byAction[e.action] = e;
  const auto& applied = byAction["plan.applied"];
  EXPECT_TRUE(applied.id.starts_with("aud_apply-p1_")) << applied.id;
  EXPECT_EQ(applied.actor, "Ann");
  EXPECT_EQ(applied.details, "Approved · P · 1 file");
  EXPECT_FALSE(applied.createdAt.IsZero());
  EXPECT_EQ(byAction["qarvo.claimed"].id, "aud_qarvo_7");
  EXPECT_FALSE(byAction["qarvo.claimed"].createdAt.IsZero());
}

}  // namespace
}  // namespace report
