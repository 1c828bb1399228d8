/*
 * Checks the format of an identifier against the clock, and the generator's uniqueness while eight
 * threads draw from it.
 */
#include "pkg/core/ids.h"

#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/core/time.h"

namespace core {
namespace {

TEST(Ids, PrefixAndNanoseconds) {
  int64_t before = UnixNanosNow();
  std::string id = NewID("msg_");
  ASSERT_EQ(id.rfind("msg_", 0), 0u);
  int64_t n = std::stoll(id.substr(4));
  EXPECT_GE(n, before);
  // One second of slack, since issued numbers may run ahead of the clock.
  EXPECT_LT(n, UnixNanosNow() + 1'000'000'000);
  EXPECT_NE(id[4], '0');
}

TEST(Ids, NeverRepeatAcrossThreads) {
  constexpr int kThreads = 8, kEach = 20000;
  std::vector<std::vector<int64_t>> got(kThreads);
  {
    // The jthreads join at the end of this block, so got is complete before it is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&, t] {
        got[t].reserve(kEach);
        for (int i = 0; i < kEach; i++) got[t].push_back(UniqueNanos());
      });
    }
  }
  std::set<int64_t> all;
  for (auto& v : got) {
    for (size_t i = 1; i < v.size(); i++) ASSERT_LT(v[i - 1], v[i]) << "strictly increasing per thread";
    all.insert(v.begin(), v.end());
  }
  // The set drops duplicates, so a full 160000 entries means no number was repeated.
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace core
