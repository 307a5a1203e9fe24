// Batch edits (PMap::Transient) against a std::map model: random batches of
// inserts and erases, every earlier version checked unchanged afterwards,
// use after persist() refused, and readers of the source version on other
// threads while a transient edits (meant to run under ThreadSanitizer too).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "db/pmap.h"

namespace tolvek_db {
namespace {

struct ByteLess {
  bool operator()(const std::string& a, const std::string& b) const { return compare_bytes(a, b) < 0; }
};

template <class Map, class Model, class Get>
void expect_same(const Map& m, const Model& model, Get get) {
  ASSERT_TRUE(m.check_invariants());
  ASSERT_EQ(m.size(), model.size());
  auto it = model.begin();
  for (auto [k, v] : m) {
    ASSERT_NE(it, model.end());
    ASSERT_EQ(std::string(k), it->first);
    ASSERT_EQ(get(v), it->second);
    ++it;
  }
  ASSERT_EQ(it, model.end());
}

// Keys of three shapes: short ones over a tiny alphabet with extreme bytes
// (prefixes of each other), long ones sharing a head, and index-like keys
// (entity, attribute, value) that make runs of neighbours.
std::string random_key(std::mt19937_64& rng) {
  static const char kAlphabet[] = {'\x00', '\x01', 'a', '\x7f', '\x80', '\xff'};
  std::string k;
  switch (rng() % 3) {
    case 0:
      for (size_t n = rng() % 5; n > 0; --n) k.push_back(kAlphabet[rng() % 6]);
      break;
    case 1:
      k = std::string(9, '\x00');
      for (size_t n = 4 + rng() % 40; n > 0; --n) k.push_back(kAlphabet[rng() % 6]);
      break;
    default: {
      const uint64_t e = rng() % 3000, a = rng() % 8;
      for (int i = 7; i >= 0; --i) k.push_back(static_cast<char>((e >> (8 * i)) & 0xFF));
      k.push_back(static_cast<char>(a));
      k += "value-" + std::to_string(rng() % 50);
      break;
    }
  }
  return k;
}

// Runs random batches (sizes from one change to thousands, skewed to grow
// then shrink the map, so splits, merges, root growth and an empty map all
// happen), keeping every persisted version and its model.
template <class V, class MakeV, class GetV>
void run_random_batches(uint64_t seed, MakeV make_v, GetV get_v) {
  using Map = PMap<V>;
  using Model = std::map<std::string, int, ByteLess>;
  std::mt19937_64 rng(seed);
  std::vector<std::pair<Map, Model>> versions;
  versions.emplace_back(Map(), Model());
  int next_value = 0;
  for (int batch = 0; batch < 60; ++batch) {
    const auto& [src, src_model] = versions[rng() % versions.size()];
    Model model = src_model;
    typename Map::Transient t = src.transient();
    const size_t n = batch % 10 == 0 ? 1 : rng() % (batch < 30 ? 3000 : 600);
    const int erase_pct = batch < 30 ? 25 : 70;
    for (size_t c = 0; c < n; ++c) {
      if (static_cast<int>(rng() % 100) < erase_pct && !model.empty()) {
        // Mostly present keys, sometimes absent ones.
        std::string k =
            rng() % 4 == 0 ? random_key(rng) : std::next(model.begin(), rng() % model.size())->first;
        const bool had = model.erase(k) > 0;
        ASSERT_EQ(t.erase(k), had);
      } else {
        std::string k = random_key(rng);
        const int v = next_value++;
        model[k] = v;
        t.insert(k, make_v(v));
      }
      if (c % 97 == 0) {
        ASSERT_EQ(t.size(), model.size());
        const std::string probe = random_key(rng);
        const V* found = t.find(probe);
        auto mit = model.find(probe);
        ASSERT_EQ(found != nullptr, mit != model.end());
        if (found != nullptr) {
          ASSERT_EQ(get_v(*found), mit->second);
        }
      }
    }
    Map next = std::move(t).persist();
    expect_same(next, model, get_v);
    versions.emplace_back(std::move(next), std::move(model));
  }
  // No batch changed any version it started from, or any other.
  for (const auto& [m, model] : versions) expect_same(m, model, get_v);
}

TEST(PMapTransientTest, RandomBatchesMatchModelWithSharedValues) {
  for (uint64_t seed : {1, 2, 3})
    run_random_batches<std::shared_ptr<const int>>(
        seed, [](int v) { return std::make_shared<const int>(v); },
        [](const std::shared_ptr<const int>& p) { return *p; });
}

TEST(PMapTransientTest, RandomBatchesMatchModelWithPlainValues) {
  for (uint64_t seed : {4, 5})
    run_random_batches<uint64_t>(
        seed, [](int v) { return static_cast<uint64_t>(v); }, [](uint64_t v) { return static_cast<int>(v); });
}

TEST(PMapTransientTest, IntegerKeysInOrderAndReverse) {
  using Map = PMap<int64_t, Int64Keys>;
  Map::Transient t = Map().transient();
  for (int64_t i = 0; i < 5000; ++i) t.insert(i % 2 ? i : -i, i);
  Map m = std::move(t).persist();
  ASSERT_TRUE(m.check_invariants());
  ASSERT_EQ(m.size(), 5000u);
  Map::Transient u = m.transient();
  for (int64_t i = 4999; i >= 0; --i) u.erase(i % 2 ? i : -i);
  Map empty = std::move(u).persist();
  EXPECT_TRUE(empty.empty());
  EXPECT_TRUE(empty.check_invariants());
  EXPECT_EQ(m.size(), 5000u);
  EXPECT_TRUE(m.check_invariants());
}

TEST(PMapTransientTest, UseAfterPersistIsRefused) {
  PMap<int> base = PMap<int>().insert("a", 1);
  PMap<int>::Transient t = base.transient();
  t.insert("b", 2);
  PMap<int> out = std::move(t).persist();
  EXPECT_THROW(t.insert("c", 3), std::logic_error);
  EXPECT_THROW(t.erase("a"), std::logic_error);
  EXPECT_THROW(t.find("a"), std::logic_error);
  EXPECT_THROW(t.size(), std::logic_error);
  EXPECT_THROW((void)std::move(t).persist(), std::logic_error);
  EXPECT_EQ(out.size(), 2u);
  EXPECT_EQ(base.size(), 1u);

  PMap<int>::Transient from = base.transient();
  PMap<int>::Transient to = std::move(from);
  EXPECT_THROW(from.insert("x", 1), std::logic_error);
  to.insert("x", 1);
  EXPECT_EQ(std::move(to).persist().size(), 2u);
}

TEST(PMapTransientTest, DroppedTransientLeavesSourceAndFreesItsCopies) {
  using Map = PMap<std::shared_ptr<const int>>;
  auto value = std::make_shared<const int>(7);
  Map::Builder b;
  for (int i = 0; i < 2000; ++i) b.push_back("key" + std::to_string(100000 + i), value);
  const Map base = b.finish();
  const long held = value.use_count();
  {
    Map::Transient t = base.transient();
    for (int i = 0; i < 2000; i += 3) t.erase("key" + std::to_string(100000 + i));
    for (int i = 0; i < 500; ++i) t.insert("new" + std::to_string(i), value);
  }
  EXPECT_EQ(value.use_count(), held);
  EXPECT_EQ(base.size(), 2000u);
  EXPECT_TRUE(base.check_invariants());
}

TEST(PMapTransientTest, SoleOwnerEditsInPlaceAndStaysCorrect) {
  // A map moved into its transient is reachable from the transient alone,
  // so its nodes may be edited without copying; the result must still be
  // right, and a copy taken before must not change.
  using Map = PMap<int>;
  Map m;
  std::map<std::string, int, ByteLess> model;
  std::mt19937_64 rng(9);
  for (int round = 0; round < 20; ++round) {
    const Map kept = round % 2 ? m : Map();
    const auto kept_model = round % 2 ? model : decltype(model)();
    Map::Transient t = std::move(m).transient();
    for (int c = 0; c < 400; ++c) {
      std::string k = random_key(rng);
      if (rng() % 3 == 0) {
        model.erase(k);
        t.erase(k);
      } else {
        model[k] = c;
        t.insert(k, c);
      }
    }
    m = std::move(t).persist();
    expect_same(m, model, [](int v) { return v; });
    expect_same(kept, kept_model, [](int v) { return v; });
  }
}

TEST(PMapTransientTest, ReadersOfTheSourceOnOtherThreadsSeeItUnchanged) {
  using Map = PMap<std::shared_ptr<const int>>;
  auto key_of = [](int i) { return "k" + std::to_string(100000 + i); };
  Map::Builder b;
  for (int i = 0; i < 6000; ++i) b.push_back(key_of(i), std::make_shared<const int>(i));
  const Map base = b.finish();
  std::atomic<bool> done{false};
  std::atomic<int> scans{0};
  auto reader = [&] {
    while (!done.load() || scans.load() < 3) {
      Map m = base;
      int n = 0;
      for (auto [k, v] : m) {
        ASSERT_EQ(k, key_of(*v));
        ++n;
      }
      ASSERT_EQ(n, 6000);
      ASSERT_NE(m.find(key_of(4242)), nullptr);
      scans.fetch_add(1);
    }
  };
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) readers.emplace_back(reader);
  for (int round = 0; round < 20; ++round) {
    Map::Transient t = base.transient();
    for (int i = round; i < 6000; i += 5) t.erase(key_of(i));
    for (int i = 0; i < 300; ++i) t.insert(key_of(6000 + round * 300 + i), std::make_shared<const int>(-1));
    Map out = std::move(t).persist();
    const size_t erased = (6000 - round + 4) / 5;
    EXPECT_EQ(out.size(), 6000u - erased + 300u);
    EXPECT_TRUE(out.check_invariants());
  }
  done = true;
  for (auto& th : readers) th.join();
  EXPECT_EQ(base.size(), 6000u);
  EXPECT_TRUE(base.check_invariants());
}

}  // namespace
}  // namespace tolvek_db
