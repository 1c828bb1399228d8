#include "pkg/api/wire_memo.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/core/json.h"
#include "pkg/models/models.h"

namespace api {
namespace {

using Shared = std::shared_ptr<const models::Bot>;

Shared bot(std::string id, std::string description) {
  models::Bot b;
  b.id = std::move(id);
  b.name = "Reviewer";
  b.description = std::move(description);
  b.model.model = "m";
  b.approvalTimeout = 120;
  b.createdAt = core::Time::FromUnixNanos(1765000000123456789);
  b.updatedAt = core::Time::FromUnixNanos(1765000001000000000);
  // Not make_shared: a record's memory is then given back as soon as the
  // record is dropped, so that a later one may take its address.
  return Shared(new models::Bot(std::move(b)));
}

std::string listed(WireMemo<models::Bot>& memo, const std::vector<Shared>& list) {
  std::string out;
  memo.AppendList(out, list);
  return out;
}

TEST(WireMemo, WritesWhatTheEncoderWritesAsRecordsComeAndGo) {
  WireMemo<models::Bot> memo;
  std::vector<Shared> list = {bot("bot_1", "Keeps <notes> & \"quotes\""), nullptr, bot("bot_2", "caf\xC3\xA9\n")};
  EXPECT_EQ(listed(memo, list), core::json::Marshal(list));
  EXPECT_EQ(listed(memo, list), core::json::Marshal(list)) << "written again from what was kept";

  // A saved change is a new record, at an address of its own or at the
  // dropped one's: either way it is written anew.
  for (int round = 0; round < 50; ++round) {
    list[0] = bot("bot_1", "round " + std::to_string(round));
    ASSERT_EQ(listed(memo, list), core::json::Marshal(list)) << round;
  }
  EXPECT_LE(memo.Size(), 2 * list.size() + 16) << "dropped records are forgotten";
  EXPECT_EQ(listed(memo, {}), "[]");
}

}  // namespace
}  // namespace api
