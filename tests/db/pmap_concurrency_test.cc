// Readers on other threads iterate old versions while a writer derives new
// ones from the same nodes; meant to run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "db/pmap.h"
#include "db/pvector.h"

namespace tolvek_db {
namespace {

// The offset gives every number six digits, so byte order equals numeric order, and the builder
// below receives its keys in ascending order.
std::string key_of(int i) { return "k" + std::to_string(100000 + i); }

TEST(PMapConcurrencyTest, ReadersOfOldVersionsSeeThemUnchangedWhileWritersDerive) {
  using Map = PMap<std::shared_ptr<const int>>;
  Map::Builder b;
  for (int i = 0; i < 4000; ++i) b.push_back(key_of(i), std::make_shared<const int>(i));
  const Map base = b.finish();

  std::mutex mu;
  std::vector<Map> published{base};  // version j holds keys 0..3999 minus multiples of 7 below j*50
  std::atomic<bool> done{false};
  std::atomic<int> checks{0};

  // Each pass copies one published version and checks its keys, size and a prefix scan.
  auto reader = [&] {
    size_t j = 0;
    // Leaves only after a pass with j other than 0, so each reader has checked a derived version
    // and not just the base.
    while (!done.load() || j == 0) {
      Map m;
      {
        // The lock covers only the choice and the copy. The iteration runs without it, because
        // reading nodes shared with the writers is what is being tested.
        std::lock_guard lock(mu);
        j = (j * 31 + 7) % published.size();
        m = published[j];
      }
      int expected_size = 4000;
      // For j = 1 the loop visits 0, 7, up to 49, which is 8 erased keys, so 3992 remain.
      for (int i = 0; i < static_cast<int>(j) * 50 && i < 4000; i += 7) --expected_size;
      int n = 0;
      for (auto [k, v] : m) {
        ASSERT_EQ(k, key_of(*v));
        ++n;
      }
      ASSERT_EQ(n, expected_size);
      ASSERT_EQ(m.size(), static_cast<size_t>(expected_size));
      for (auto [k, v] : m.prefix("k1001")) ASSERT_EQ(k.substr(0, 5), "k1001");
      checks.fetch_add(1);
    }
  };
  // Two writers derive from the same versions; one publishes, one discards.
  auto writer = [&](bool publish) {
    Map m = base;
    for (int step = 1; step <= 60; ++step) {
      for (int i = (step - 1) * 50; i < step * 50 && i < 4000; ++i)
        if (i % 7 == 0) m = m.erase(key_of(i));
      // Edits nodes shared with m and drops the result at once; m must not change.
      Map scratch = m.insert("zzz", std::make_shared<const int>(-1)).erase("zzz");
      // Only one writer publishes, so the index in published equals its step, which the readers'
      // size formula relies on.
      if (publish) {
        std::lock_guard lock(mu);
        published.push_back(m);
      }
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) threads.emplace_back(reader);
  std::thread w1(writer, true), w2(writer, false);
  w1.join();
  w2.join();
  done = true;
  for (auto& th : threads) th.join();
  // Three readers with at least one pass each give 3; the test asks for more.
  EXPECT_GT(checks.load(), 3);
}

// All four threads append to the same base of 100 elements. An append that wrote into shared
// storage would show up in a sibling's result.
TEST(PVectorConcurrencyTest, SiblingAppendsOnThreadsStayApart) {
  PVector<int> base;
  for (int i = 0; i < 100; ++i) base = base.push_back(i);
  std::vector<PVector<int>> results(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      PVector<int> v = base;
      for (int i = 0; i < 2000; ++i) v = v.push_back(t * 100000 + i);
      // Each thread writes only its own slot, and the vector never changes size, so no lock is
      // needed.
      results[t] = v;
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) {
    ASSERT_EQ(results[t].size(), 2100u);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(results[t][i], i);
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(results[t][100 + i], t * 100000 + i);
  }
}

}  // namespace
}  // namespace tolvek_db
