/*
 * Exercises a persistent vector whose push_back and append return a new version and leave the old
 * one readable. Versions share full chunks of 32 elements and keep their own tails, so the tests
 * concentrate on lengths around chunk and level boundaries. They compare old versions, diverging
 * successors and both ways of growing, then use reference counts to check sharing and release.
 */
#include "db/pvector.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace tolvek_db {
namespace {

std::vector<int> contents(const PVector<int>& v) { return {v.begin(), v.end()}; }

std::vector<int> iota(int from, int to) {
  std::vector<int> out;
  for (int i = from; i < to; ++i) out.push_back(i);
  return out;
}

// Sizes on both sides of every chunk and trie-level boundary up to three
// levels (32, 32^2 + 32 with the tail, 32^3 + 32).
TEST(PVectorTest, PushBackKeepsEveryOldVersion) {
  PVector<int> v;
  std::vector<PVector<int>> versions{v};
  // This gives 32868 elements, past the boundary at 32^3 + 32 = 32800. Since the empty vector is
  // stored first, versions[len] has exactly len elements.
  const int n = 32 * 32 * 32 + 100;
  for (int i = 0; i < n; ++i) {
    v = v.push_back(i);
    versions.push_back(v);
  }
  for (size_t len = 0; len < versions.size(); len += (len < 2000 ? 1 : 97)) {
    const auto& old = versions[len];
    ASSERT_EQ(old.size(), len);
    if (len > 0) {
      ASSERT_EQ(old[len - 1], static_cast<int>(len - 1));
      ASSERT_EQ(old[len / 2], static_cast<int>(len / 2));
    }
  }
  EXPECT_EQ(contents(versions[1057]), iota(0, 1057));
  EXPECT_EQ(contents(v), iota(0, n));
  EXPECT_EQ(v.get(static_cast<size_t>(n)), nullptr);
  EXPECT_EQ(*v.get(0), 0);
}

TEST(PVectorTest, SuccessorsOfOneBaseDiverge) {
  // Bases whose tail is partly full, exactly full, and just after a trie level.
  for (int base_len : {0, 5, 31, 32, 33, 1024, 1056, 1057}) {
    const std::vector<int> head = iota(0, base_len);
    PVector<int> base = PVector<int>().append(head.begin(), head.end());
    // Both pushes start from the same base. If a push wrote into a shared tail slot, -2 would
    // replace the -1 that a must still hold.
    PVector<int> a = base.push_back(-1);
    PVector<int> b = base.push_back(-2);
    std::vector<int> more = iota(1000000, 1000070);
    PVector<int> c = base.append(more.begin(), more.end());
    PVector<int> a2 = a.push_back(-3);
    PVector<int> b2 = b.push_back(-4);

    std::vector<int> want = iota(0, base_len);
    EXPECT_EQ(contents(base), want) << base_len;
    want.push_back(-1);
    EXPECT_EQ(contents(a), want) << base_len;
    want.push_back(-3);
    EXPECT_EQ(contents(a2), want) << base_len;
    want = iota(0, base_len);
    want.push_back(-2);
    EXPECT_EQ(contents(b), want) << base_len;
    want.push_back(-4);
    EXPECT_EQ(contents(b2), want) << base_len;
    want = iota(0, base_len);
    want.insert(want.end(), more.begin(), more.end());
    EXPECT_EQ(contents(c), want) << base_len;
  }
}

TEST(PVectorTest, AppendEqualsPushingOneByOne) {
  PVector<int> pushed, appended;
  for (int round = 0; round < 40; ++round) {
    // Batch sizes run from 0 in round 0 to 44 in round 32, so an append may add nothing, part of a
    // chunk or more than a chunk.
    std::vector<int> batch = iota(round * 1000, round * 1000 + round * 7 % 45);
    for (int x : batch) pushed = pushed.push_back(x);
    appended = appended.append(batch.begin(), batch.end());
  }
  EXPECT_EQ(contents(appended), contents(pushed));
  for (size_t i = 0; i < pushed.size(); ++i) ASSERT_EQ(appended[i], pushed[i]);
}

TEST(PVectorTest, ElementsAreReleasedWithTheLastVersion) {
  auto token = std::make_shared<std::string>("datom");
  {
    PVector<std::shared_ptr<std::string>> v;
    std::vector<PVector<std::shared_ptr<std::string>>> kept;
    for (int i = 0; i < 5000; ++i) {
      v = v.push_back(token);
      // Happens 16 times, for i = 0, 333, up to 4995. The count must then lie between 5017 and
      // 5545, whereas full copies would push it far higher.
      if (i % 333 == 0) kept.push_back(v.push_back(token));
    }
    // Full chunks are shared; only each version's tail (at most 32) is its own.
    EXPECT_GE(token.use_count(), 1 + 5000 + static_cast<long>(kept.size()));
    EXPECT_LE(token.use_count(), 1 + 5000 + 32 * static_cast<long>(kept.size() + 1));
  }
  EXPECT_EQ(token.use_count(), 1);
}

}  // namespace
}  // namespace tolvek_db
